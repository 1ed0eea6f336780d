// The broadcast engine's own cost, as ratios against baselines measured in the same run:
//
//  1. CPU time per second of audio of the engine's path (capture callback with encoding and
//     queueing, send thread to a local icecast2, record thread), each thread counted on its
//     own, against encoding the same samples with bare LAME at the same settings; for the
//     Standard (default) and the Premium quality. Target: at most 1.1x.
//  2. Whole-process CPU of a broadcast against ffmpeg streaming the same audio to the same
//     icecast2 with the same encoder settings, each over a window of the same length once on
//     air (start-up left out of both).
//  3. The time from Start to the first audio byte at the server (through a relay that
//     timestamps it), against the length of one capture buffer, the least it can take.
//
// Usage: castora-bench-engine --icecast-port PORT [--seconds N] [--rows]
//        (bench/engine-bench runs it; --rows adds the result rows that bench/run-all tabulates)
//
//        castora-bench-engine --stream --icecast-port PORT --mount MOUNT [--quality Q]
//        broadcasts the default PulseAudio input through the engine as the program does (real
//        capture, encoder, send and record threads) until SIGTERM or SIGINT: the engine as one
//        process among the streaming peers of castora-bench-peers.
#include "BenchSupport.h"
#include "BroadcastEngine.h"
#include "ProcessSignals.h"
#include "RtAudioInput.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QUuid>

#include <lame/lame.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace castora::engine;
using Clock = std::chrono::steady_clock;

namespace {

constexpr unsigned int kBufferFrames = 16384; // what the engine asks of the audio library

double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double processCpuSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    const auto seconds = [](const timeval &tv) { return double(tv.tv_sec) + tv.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// CPU seconds of this process's thread called `name`.
double namedThreadCpuSeconds(const QByteArray &name) {
    return castora::bench::threadCpuSeconds(getpid(), name);
}

// A speaking-level tone with some noise, computed before anything is measured.
std::vector<qint16> makeAudio(unsigned int rate, double seconds) {
    std::vector<qint16> samples(std::size_t(rate * seconds));
    quint32 seed = 7;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        const double noise = double(qint32(seed >> 16) - 32768) / 32768.0;
        const double value = 0.4 * std::sin(2.0 * M_PI * 440.0 * double(i) / rate) +
                             0.2 * std::sin(2.0 * M_PI * 1330.0 * double(i) / rate) + 0.05 * noise;
        samples[i] = qint16(std::lround(value * 32767.0));
    }
    return samples;
}

lame_t bareEncoder(unsigned int rate, const EncoderSettings &s) {
    lame_t lame = lame_init();
    lame_set_num_channels(lame, 1);
    lame_set_mode(lame, MONO);
    lame_set_in_samplerate(lame, int(rate));
    lame_set_out_samplerate(lame, int(rate));
    lame_set_brate(lame, s.bitrate);
    lame_set_VBR(lame, vbr_off);
    lame_set_quality(lame, s.quality);
    lame_set_bWriteVbrTag(lame, 0);
    lame_init_params(lame);
    return lame;
}

// The audio library's part, played by a thread that hands prepared buffers to the engine's
// callback at real-time pace and counts only the CPU time spent inside the callback.
class BenchInput final : public AudioInput {
public:
    // With `baseline` settings, every buffer is also encoded by a bare LAME of those settings
    // on the same thread, alternately before and after the callback, so both see the same
    // caches and the same machine load.
    explicit BenchInput(const std::vector<qint16> &audio,
                        std::optional<EncoderSettings> baseline = std::nullopt)
        : m_audio(audio)
        , m_baseline(baseline) {}
    ~BenchInput() override {
        close();
        if (m_lame)
            lame_close(m_lame);
    }

    std::vector<AudioDevice> devices() override { return {device()}; }
    std::optional<AudioDevice> defaultInput() override { return device(); }
    void setDevicesChanged(std::function<void()>) override {}
    bool open(const AudioDevice &, unsigned int sampleRate, unsigned int &frames,
              Callback callback) override {
        m_rate = sampleRate;
        m_frames = frames;
        m_callback = std::move(callback);
        if (m_baseline) {
            m_lame = bareEncoder(sampleRate, *m_baseline);
            m_out.resize(frames * 5 / 4 + 7200);
        }
        m_open = true;
        return true;
    }
    bool start() override {
        m_running = true;
        m_thread = std::thread([this] { feed(); });
        return true;
    }
    void stop() override {
        m_running = false;
        m_wake.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }
    void close() override {
        stop();
        m_open = false;
    }
    bool isOpen() const override { return m_open; }
    bool isRunning() const override { return m_running; }
    bool failed() const override { return false; }
    QString errorText() const override { return QString(); }

    double callbackCpu() const { return m_callbackCpu.load(); }
    double baselineCpu() const { return m_baselineCpu.load(); }
    double deliveredSeconds() const { return double(m_delivered.load()) / m_rate; }
    void reset() {
        m_callbackCpu = 0.0;
        m_delivered = 0;
        m_position = 0;
    }

private:
    static AudioDevice device() {
        AudioDevice d;
        d.name = QStringLiteral("Bench Microphone");
        d.inputChannels = 1;
        d.sampleRates = {22050, 44100, 48000};
        d.preferredRate = 44100;
        d.isDefaultInput = true;
        return d;
    }
    void feed() {
        const auto period = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(double(m_frames) / m_rate));
        auto next = Clock::now() + period;
        while (m_running) {
            {
                std::unique_lock lock(m_mutex);
                if (m_wake.wait_until(lock, next, [this] { return !m_running.load(); }))
                    break;
            }
            next += period;
            if (m_position + m_frames > m_audio.size())
                m_position = 0;
            const qint16 *samples = m_audio.data() + m_position;
            const bool lameFirst = m_baseline && (m_delivered / m_frames) % 2 == 0;
            if (lameFirst)
                encodeBaseline(samples);
            const double before = threadCpuSeconds();
            m_callback(samples, m_frames);
            m_callbackCpu = m_callbackCpu.load() + (threadCpuSeconds() - before);
            if (m_baseline && !lameFirst)
                encodeBaseline(samples);
            m_position += m_frames;
            m_delivered += m_frames;
        }
    }

    void encodeBaseline(const qint16 *samples) {
        const double before = threadCpuSeconds();
        lame_encode_buffer(m_lame, samples, samples, int(m_frames), m_out.data(),
                           int(m_out.size()));
        m_baselineCpu = m_baselineCpu.load() + (threadCpuSeconds() - before);
    }

    const std::vector<qint16> &m_audio;
    std::optional<EncoderSettings> m_baseline;
    lame_t m_lame = nullptr;
    std::vector<unsigned char> m_out;
    std::atomic<double> m_baselineCpu{0.0};
    Callback m_callback;
    unsigned int m_rate = 44100;
    unsigned int m_frames = kBufferFrames;
    std::size_t m_position = 0;
    std::atomic<bool> m_open{false};
    std::atomic<bool> m_running{false};
    std::atomic<double> m_callbackCpu{0.0};
    std::atomic<quint64> m_delivered{0};
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::thread m_thread;
};

// Forwards one connection to icecast2 and notes when the first audio byte (after the source
// request's header) goes through.
class Relay {
public:
    explicit Relay(quint16 target)
        : m_target(target) {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address);
        ::listen(m_listener, 1);
        socklen_t length = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { run(); });
    }
    ~Relay() {
        m_done = true;
        m_thread.join();
        for (std::thread &t : m_handlers)
            t.join();
        ::close(m_listener);
    }
    quint16 port() const { return m_port; }
    std::optional<Clock::time_point> firstAudioByte() {
        std::lock_guard lock(m_mutex);
        return m_first;
    }

private:
    void noteAudio() {
        std::lock_guard lock(m_mutex);
        if (!m_first)
            m_first = Clock::now();
    }
    // libshout may probe with one connection and stream on the next: serve every one.
    void run() {
        pollfd accept{m_listener, POLLIN, 0};
        while (!m_done) {
            if (::poll(&accept, 1, 50) <= 0)
                continue;
            const int client = ::accept(m_listener, nullptr, nullptr);
            if (client >= 0)
                m_handlers.emplace_back([this, client] { forward(client); });
        }
    }
    void forward(int client) {
        const int server = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(m_target);
        ::connect(server, reinterpret_cast<sockaddr *>(&address), sizeof address);
        QByteArray header;
        bool inBody = false;
        char buffer[65536];
        pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        while (!m_done) {
            if (::poll(fds, 2, 50) <= 0)
                continue;
            if (fds[0].revents) {
                const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                if (inBody) {
                    noteAudio();
                } else {
                    // The source request's header ends with an empty line; audio follows.
                    header.append(buffer, n);
                    const qsizetype end = header.indexOf("\r\n\r\n");
                    if (end >= 0) {
                        inBody = true;
                        if (header.size() > end + 4)
                            noteAudio();
                    }
                }
                ::send(server, buffer, size_t(n), MSG_NOSIGNAL);
            }
            if (fds[1].revents) {
                const ssize_t n = ::recv(server, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                ::send(client, buffer, size_t(n), MSG_NOSIGNAL);
            }
        }
        ::close(client);
        ::close(server);
    }

    quint16 m_target;
    quint16 m_port = 0;
    int m_listener = -1;
    std::atomic<bool> m_done{false};
    std::mutex m_mutex;
    std::optional<Clock::time_point> m_first;
    std::thread m_thread;
    std::vector<std::thread> m_handlers;
};

BroadcastRequest requestFor(quint16 port, int quality, const QString &folder) {
    BroadcastRequest r;
    r.deviceName = QStringLiteral("Bench Microphone");
    r.quality = quality;
    r.bufferFrames = kBufferFrames;
    r.icecast.host = QStringLiteral("127.0.0.1");
    r.icecast.port = port;
    r.icecast.password = QStringLiteral("rubel@ki");
    r.icecast.mount = QStringLiteral("bench-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    r.recordingsFolder = folder;
    r.title = QStringLiteral("Bench");
    return r;
}

struct PathCost {
    double audioSeconds = 0;
    double callback = 0;
    double send = 0;
    double record = 0;
    double process = 0;
    double lame = 0;
};

PathCost measurePath(quint16 port, int quality, double seconds, const QString &folder) {
    PathCost cost;
    const EncoderSettings settings = settingsForQuality(quality);
    const unsigned int rate = chooseSampleRate({22050, 44100, 48000}, quality);
    const std::vector<qint16> audio = makeAudio(rate, seconds + 1.0);
    BenchInput input(audio, settings);
    BroadcastEngine engine(input);
    const StartResult started = engine.start(requestFor(port, quality, folder));
    if (!started.ok()) {
        std::fprintf(stderr, "start failed: %s\n", qPrintable(started.message));
        std::exit(1);
    }
    const double processBefore = processCpuSeconds(RUSAGE_SELF);
    const double baselineBefore = input.baselineCpu();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    cost.send = namedThreadCpuSeconds("castora-send");
    cost.record = namedThreadCpuSeconds("castora-record");
    cost.callback = input.callbackCpu();
    cost.audioSeconds = input.deliveredSeconds();
    // The whole process, less the bench's own baseline encoding done meanwhile.
    cost.process =
        processCpuSeconds(RUSAGE_SELF) - processBefore - (input.baselineCpu() - baselineBefore);
    cost.lame = input.baselineCpu();
    engine.stop();
    return cost;
}

// ffmpeg's CPU time over `seconds` of steady streaming, read from /proc like the engine's
// window (its start-up, a tenth of a second of CPU or more, is left out as the engine's is).
double ffmpegCpu(quint16 port, double seconds, const QString &folder) {
    constexpr double kWarmUp = 2.0;
    const unsigned int rate = 22050;
    const std::vector<qint16> audio = makeAudio(rate, kWarmUp + seconds + 3.0);
    const QString raw = folder + QStringLiteral("/bench.raw");
    QFile file(raw);
    file.open(QIODevice::WriteOnly);
    file.write(reinterpret_cast<const char *>(audio.data()), qint64(audio.size() * 2));
    file.close();
    castora::bench::Child ffmpeg(QStringLiteral("ffmpeg"));
    if (!ffmpeg.start(
            QStringLiteral("ffmpeg"),
            {QStringLiteral("-v"),
             QStringLiteral("error"),
             QStringLiteral("-nostdin"),
             QStringLiteral("-re"),
             QStringLiteral("-f"),
             QStringLiteral("s16le"),
             QStringLiteral("-ar"),
             QString::number(rate),
             QStringLiteral("-ac"),
             QStringLiteral("1"),
             QStringLiteral("-i"),
             raw,
             QStringLiteral("-c:a"),
             QStringLiteral("libmp3lame"),
             QStringLiteral("-b:a"),
             QStringLiteral("96k"),
             QStringLiteral("-compression_level"),
             QStringLiteral("5"),
             QStringLiteral("-content_type"),
             QStringLiteral("audio/mpeg"),
             QStringLiteral("-f"),
             QStringLiteral("mp3"),
             QStringLiteral("icecast://source:rubel%40ki@127.0.0.1:%1/bench-ffmpeg").arg(port)}))
        return -1;
    std::this_thread::sleep_for(std::chrono::duration<double>(kWarmUp));
    const double before = castora::bench::processCpuSeconds(ffmpeg.pid());
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double after = castora::bench::processCpuSeconds(ffmpeg.pid());
    ffmpeg.poll(std::chrono::milliseconds(0));
    if (!ffmpeg.isRunning()) {
        std::fprintf(stderr, "ffmpeg stopped early: %s\n", ffmpeg.output().constData());
        return -1;
    }
    ffmpeg.stop();
    return after - before;
}

// The engine as the program runs it, capturing the default input of the audio library
// (PulseAudio), until SIGTERM or SIGINT; then a regular stop (encoder flushed, file closed).
int streamUntilSignalled(quint16 port, const QString &mount, int quality) {
    // Blocked before any thread starts (the audio library's included), so a stop request waits
    // for sigwait below instead of ending the process in the middle of a buffer.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    QTemporaryDir folder;
    RtAudioInput input;
    BroadcastEngine engine(input);
    BroadcastRequest request = requestFor(port, quality, folder.path());
    request.deviceName.clear(); // the default input, as on a first start of the program
    request.icecast.mount = mount;
    const StartResult started = engine.start(request);
    if (!started.ok()) {
        std::fprintf(stderr, "castora-bench-engine: start failed: %s\n",
                     qPrintable(started.message));
        return 1;
    }
    std::printf("on air from \"%s\" at %u Hz, %u-frame buffers\n", qPrintable(started.device.name),
                started.sampleRate, started.bufferFrames);
    std::fflush(stdout);
    int received = 0;
    sigwait(&stopSignals, &received);
    const StopResult stopped = engine.stop();
    std::printf("stopped: %lld bytes recorded\n", static_cast<long long>(stopped.recordedBytes));
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    ignoreBrokenPipe();
    const QStringList args = app.arguments();
    using castora::bench::valueOf;
    const quint16 port = quint16(valueOf(args, QStringLiteral("--icecast-port")).toUInt());
    const double seconds =
        valueOf(args, QStringLiteral("--seconds"), QStringLiteral("20")).toDouble();
    const bool rows = args.contains(QStringLiteral("--rows"));
    if (port == 0) {
        std::fprintf(stderr, "usage: castora-bench-engine --icecast-port PORT [--seconds N] "
                             "[--rows]\n"
                             "       castora-bench-engine --stream --icecast-port PORT "
                             "--mount MOUNT [--quality Q]\n");
        return 2;
    }
    if (args.contains(QStringLiteral("--stream"))) {
        const int quality = valueOf(args, QStringLiteral("--quality"), QStringLiteral("1")).toInt();
        const QString mount =
            valueOf(args, QStringLiteral("--mount"), QStringLiteral("bench-castora"));
        return streamUntilSignalled(port, mount, quality);
    }
    QTemporaryDir folder;

    std::printf("Engine path CPU per second of audio (%.0f s each, 16384-frame buffers)\n",
                seconds);
    PathCost standard;
    for (const auto &[quality, label] :
         {std::pair{2, "Standard 96k"}, std::pair{0, "Premium 192k"}}) {
        const PathCost c = measurePath(port, quality, seconds, folder.path());
        if (quality == 2)
            standard = c;
        const double path = c.callback + c.send + c.record;
        std::printf("  %-13s callback %.3f + send %.3f + record %.3f = %.3f ms/s; bare LAME %.3f "
                    "ms/s (same buffers, same thread); ratio %.2fx (target <= 1.10x)\n",
                    label, 1e3 * c.callback / c.audioSeconds, 1e3 * c.send / c.audioSeconds,
                    1e3 * c.record / c.audioSeconds, 1e3 * path / c.audioSeconds,
                    1e3 * c.lame / c.audioSeconds, path / c.lame);
        if (rows)
            castora::bench::printRow(
                {QStringLiteral("Engine path CPU per audio second, %1 (capture callback + send + "
                                "record threads)")
                     .arg(QLatin1String(label)),
                 QStringLiteral("%1 ms/s").arg(1e3 * path / c.audioSeconds, 0, 'f', 2),
                 QStringLiteral("bare LAME, same samples and settings"),
                 QStringLiteral("%1 ms/s").arg(1e3 * c.lame / c.audioSeconds, 0, 'f', 2),
                 path / c.lame, QStringLiteral("<= 1.10")});
    }

    const double ffmpeg = ffmpegCpu(port, seconds, folder.path());
    if (ffmpeg <= 0) {
        std::fprintf(stderr, "castora-bench-engine: ffmpeg could not be measured\n");
        return 1;
    }
    std::printf("Whole-process CPU streaming %.0f s at Standard: engine %.3f s, ffmpeg %.3f s; "
                "ratio %.2fx\n",
                seconds, standard.process, ffmpeg, standard.process / ffmpeg);
    if (rows)
        castora::bench::printRow(
            {QStringLiteral("Whole-process CPU streaming generated audio at Standard 96k"),
             QStringLiteral("%1 ms/s").arg(1e3 * standard.process / seconds, 0, 'f', 2),
             QStringLiteral("ffmpeg streaming the same samples to the same icecast2"),
             QStringLiteral("%1 ms/s").arg(1e3 * ffmpeg / seconds, 0, 'f', 2),
             standard.process / ffmpeg, QString()});

    std::vector<double> delays;
    for (int i = 0; i < 5; ++i) {
        const std::vector<qint16> audio = makeAudio(22050, 5.0);
        BenchInput input(audio);
        BroadcastEngine engine(input);
        Relay relay(port);
        const auto pressed = Clock::now();
        const StartResult started = engine.start(requestFor(relay.port(), 2, folder.path()));
        if (!started.ok())
            return 1;
        std::optional<Clock::time_point> first;
        while (!(first = relay.firstAudioByte()) &&
               Clock::now() - pressed < std::chrono::seconds(10))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        engine.stop();
        if (first)
            delays.push_back(std::chrono::duration<double, std::milli>(*first - pressed).count());
    }
    const double firstByteMs = castora::bench::median(delays);
    const double bufferMs = 1000.0 * kBufferFrames / 22050;
    if (!delays.empty())
        std::printf("Start to first audio byte at the server (median of %zu): %.0f ms; one "
                    "capture buffer is %.0f ms; ratio %.2fx\n",
                    delays.size(), firstByteMs, bufferMs, firstByteMs / bufferMs);
    if (rows && !delays.empty())
        castora::bench::printRow(
            {QStringLiteral("Start to first audio byte at the server (median of %1)")
                 .arg(delays.size()),
             QStringLiteral("%1 ms").arg(firstByteMs, 0, 'f', 0),
             QStringLiteral("one capture buffer (%1 frames at 22050 Hz)").arg(kBufferFrames),
             QStringLiteral("%1 ms").arg(bufferMs, 0, 'f', 0), firstByteMs / bufferMs, QString()});
    return 0;
}
