// The capture manager as a broadcast runs it, against what a user would run instead for the sound:
// for 60 s a synthetic 1280x720 source at 30 pictures a second feeds a composer that copies the
// latest picture into every output picture, and the microphone (a 1 kHz tone on a private
// PulseAudio daemon) is recorded, metered and encoded to AAC; at the same time
// `ffmpeg -f pulse -i <same source> -ac 2 -ar 44100 -c:a aac -f null -` records the same source.
//
// Reports: the CPU of the audio road (the sound server's client thread and the audio queue) and
// ffmpeg's CPU, with their ratio (goal: at most 1.0); the video road's CPU per tick (the composer
// queue; goal: under 1 ms), also without the stand-in composer's own copy of each picture; the
// jitter of the composer ticks, p50 and p99 (goal: p99 under 2 ms on an idle machine), their
// lateness against the timer's schedule and the ticks skipped because the previous one still
// waited; beside them the jitter of a bare timerfd thread at the same period, as the machine's
// own floor at that moment, and our p99 as a multiple of it. The machine's load average is printed in the header: run it also under `nice -n -5`
// when others are building.

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFDesktopCaptureManager.h"
#include "HVFramework/Lumeq/LQListenable.h"
#include "platform/dispatch/periodic_timer.h"
#include "platform/foundation/clock.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/pump.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

int benchSeconds()
{
    const char* env = std::getenv("TESSARINE_CAPTURE_MANAGER_BENCH_SECONDS");
    return env && std::atoi(env) > 0 ? std::atoi(env) : 60;
}

// CPU seconds (user + system) of one thread of this process.
double threadCpu(pid_t tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14)
            utime = std::stoll(field);
        if (i == 15)
            stime = std::stoll(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

pid_t threadNamed(const std::string& name)
{
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(e.path() / "comm");
        std::string n;
        std::getline(comm, n);
        if (n == name)
            return pid_t(std::stoi(e.path().filename().string()));
    }
    return 0;
}

pid_t currentTid() { return pid_t(::syscall(SYS_gettid)); }

class Source : public MFSampleBufferSource {
    PLATFORM_OBJECT(Source, MFSampleBufferSource)
public:
    void start() override
    {
        timer_ = std::make_unique<platform::PeriodicTimer>("bench.source", std::chrono::nanoseconds(kMFComposerPeriodNs),
                                                           [this](std::uint64_t) { tick(); });
        timer_->start();
    }
    void stop() override
    {
        if (timer_)
            timer_->stop();
    }
    bool isRunning() const override { return timer_ && timer_->isRunning(); }

private:
    void tick()
    {
        auto picture = pool_->createPixelBuffer();
        std::memset(picture->baseAddress(0), int(number_++ & 0xff), picture->bytesPerRow(0) * 720);
        deliverSampleBuffer(platform::SampleBuffer::createWithImage(
            picture, platform::MediaTime::make(platform::clock().hostTimeNanoseconds(), 1000000000)));
    }
    std::shared_ptr<platform::PixelBufferPool> pool_ =
        platform::PixelBufferPool::create(platform::PixelFormat::BGRA, 1280, 720);
    std::unique_ptr<platform::PeriodicTimer> timer_;
    std::uint64_t number_ = 0;
};

// Keeps the latest picture and copies it into each output picture.
class CopyComposer : public IVideoFrameComposer {
public:
    std::mutex mutex;
    platform::PixelBufferRef latest;
    std::vector<std::int64_t> ticks;
    std::atomic<pid_t> tid{0};
    void didOutputPixelBuffer(const platform::PixelBufferRef& p, const std::shared_ptr<platform::Object>&,
                              platform::MediaTime) override
    {
        std::lock_guard<std::mutex> g(mutex);
        latest = p;
    }
    // CPU spent inside this composer (its copy), so the road's own share can be told apart.
    std::atomic<std::int64_t> ownCpuNs{0};
    static std::int64_t threadCpuNs()
    {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
    }
    bool requestToRenderVideoFrameInPixelBuffer(const platform::PixelBufferRef& out) override
    {
        const std::int64_t cpuStart = threadCpuNs();
        struct Account {
            std::atomic<std::int64_t>& total;
            std::int64_t start;
            ~Account() { total += threadCpuNs() - start; }
        } account{ownCpuNs, cpuStart};
        tid = currentTid();
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        platform::PixelBufferRef in;
        {
            std::lock_guard<std::mutex> g(mutex);
            ticks.push_back(std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec);
            in = latest;
        }
        if (!in || in->width() != out->width() || in->height() != out->height())
            return true;
        for (int y = 0; y < out->height(); ++y)
            std::memcpy(out->baseAddress(0) + std::size_t(y) * out->bytesPerRow(0),
                        in->baseAddress(0) + std::size_t(y) * in->bytesPerRow(0), std::size_t(out->width()) * 4);
        return true;
    }
};

class Counter : public platform::Object, public IMFCaptureMangerListener {
    PLATFORM_OBJECT(Counter, platform::Object)
public:
    std::atomic<std::uint64_t> packets{0}, pictures{0};
    std::atomic<pid_t> audioTid{0};
    void captureManagerDidOutputAudioSampleBuffer(MFCaptureManager&, const platform::AudioSampleBufferRef& a) override
    {
        audioTid = currentTid();
        packets += a->packets().size();
    }
    void captureManagerDidOutputPixelBuffer(MFCaptureManager&, const platform::PixelBufferRef&, platform::MediaTime) override
    {
        ++pictures;
    }
};

// The machine's own timer jitter at the same moment: a bare CLOCK_MONOTONIC timerfd at the same
// period on a thread of its own, recording when it wakes (nothing posted, nothing composed).
class BareTimer {
public:
    explicit BareTimer(int seconds)
    {
        thread_ = std::thread([this, seconds] {
            const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
            if (fd < 0)
                return;
            itimerspec spec{};
            spec.it_interval.tv_nsec = kMFComposerPeriodNs;
            spec.it_value.tv_nsec = kMFComposerPeriodNs;
            timerfd_settime(fd, 0, &spec, nullptr);
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
            while (std::chrono::steady_clock::now() < end) {
                std::uint64_t expirations = 0;
                if (::read(fd, &expirations, sizeof expirations) != sizeof expirations)
                    break;
                timespec now{};
                clock_gettime(CLOCK_MONOTONIC, &now);
                wakes.push_back(std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec);
            }
            ::close(fd);
        });
    }
    ~BareTimer() { join(); }
    void join()
    {
        if (thread_.joinable())
            thread_.join();
    }
    std::vector<std::int64_t> wakes; // read after join()

private:
    std::thread thread_;
};

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(p * double(v.size() - 1) + 0.5))];
}

void BM_CaptureManagerRoads(benchmark::State& state)
{
    testing_support::PulseDaemon daemon;
    if (!daemon.ok()) {
        state.SkipWithError(daemon.error().c_str());
        return;
    }
    ::setenv("PULSE_SERVER", daemon.server().c_str(), 1);
    platform::setSyntheticCameraCount(0);
    const int seconds = benchSeconds();
    for (auto _ : state) {
        auto manager = MFDesktopCaptureManager::create();
        manager->setPreferredOutputResolution({1280, 720});
        // Without a running main loop the preview holds pictures a while: room for them.
        manager->setMaxBuffersInFlight(8);
        auto counter = platform::makeObject<Counter>();
        LQ::addListener(*manager, counter);
        manager->setSampleBufferSource(platform::makeObject<Source>());
        if (!manager->setupWithCaptureSettings(MFCaptureSettings::captureSettingForQuality(3), 2)) {
            state.SkipWithError("set-up failed");
            return;
        }
        auto composer = std::make_shared<CopyComposer>();
        manager->startSession(nullptr);
        manager->startRecording(nullptr);
        manager->setVideoFrameComposer(composer);

        // ffmpeg records the same source meanwhile.
        const pid_t ffmpeg = fork();
        if (ffmpeg == 0) {
            int null = ::open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execlp("ffmpeg", "ffmpeg", "-nostdin", "-f", "pulse", "-server", daemon.server().c_str(), "-i", "tone1k",
                   "-t", std::to_string(seconds).c_str(), "-ac", "2", "-ar", "44100", "-c:a", "aac", "-f", "null", "-",
                   (char*)nullptr);
            _exit(127);
        }
        BareTimer bare(seconds);
        const pid_t pulseThread = threadNamed("audio-server");
        const double mainStart = threadCpu(currentTid());
        const double pulseStart = pulseThread ? threadCpu(pulseThread) : 0;
        // The main thread runs its event loop as the program's would (the preview is drawn there);
        // a polling loop would add its own wake-ups to the figure.
        {
            QEventLoop loop;
            QTimer::singleShot(std::chrono::seconds(seconds), &loop, &QEventLoop::quit);
            loop.exec();
        }
        int status = 0;
        rusage usage{};
        wait4(ffmpeg, &status, 0, &usage);
        const double ffmpegCpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                                 double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        const double pulseCpu = pulseThread ? threadCpu(pulseThread) - pulseStart : 0;
        const double audioQueueCpu = counter->audioTid ? threadCpu(counter->audioTid) : 0;
        const double composerCpu = composer->tid ? threadCpu(composer->tid) : 0;
        // The main thread draws the preview (and runs this loop).
        const double mainCpu = threadCpu(currentTid()) - mainStart;
        manager->setVideoFrameComposer(nullptr);
        bool stopped = false;
        manager->stopSession([&] { stopped = true; });
        testing_support::pumpUntil([&] { return stopped; });

        std::vector<double> jitterMs, lateMs;
        std::size_t ticks = 0, missed = 0;
        {
            std::lock_guard<std::mutex> g(composer->mutex);
            ticks = composer->ticks.size();
            const auto& t = composer->ticks;
            for (std::size_t i = 1; i < t.size(); ++i) {
                const std::int64_t interval = t[i] - t[i - 1];
                jitterMs.push_back(std::abs(double(interval - kMFComposerPeriodNs)) / 1e6);
                // A tick skipped because the one before still waited on the composer queue.
                if (interval > kMFComposerPeriodNs * 3 / 2)
                    ++missed;
            }
            // Lateness against the timer's schedule, anchored at its first tick (the first
            // composition, at once, is not on it): separates late wake-ups from skipped ticks.
            if (t.size() > 2) {
                const std::int64_t slack = 2000000;
                for (std::size_t i = 1; i < t.size(); ++i) {
                    const std::int64_t n = (t[i] - t[1] + slack) / kMFComposerPeriodNs;
                    lateMs.push_back(double(t[i] - t[1] - n * kMFComposerPeriodNs) / 1e6);
                }
            }
        }
        bare.join();
        std::vector<double> bareJitterMs;
        for (std::size_t i = 1; i < bare.wakes.size(); ++i)
            bareJitterMs.push_back(std::abs(double(bare.wakes[i] - bare.wakes[i - 1] - kMFComposerPeriodNs)) / 1e6);
        const double audioCpu = pulseCpu + audioQueueCpu;
        state.counters["audio_cpu_s"] = audioCpu;
        state.counters["ffmpeg_cpu_s"] = ffmpegCpu;
        state.counters["audio_vs_ffmpeg"] = ffmpegCpu > 0 ? audioCpu / ffmpegCpu : 0;
        state.counters["aac_packets"] = double(counter->packets.load());
        state.counters["video_ms_per_tick"] = ticks ? composerCpu * 1000.0 / double(ticks) : 0;
        // Without the stand-in composer's own copy of a 1280x720 picture: what the capture manager adds.
        state.counters["video_ours_ms_per_tick"] =
            ticks ? (composerCpu - double(composer->ownCpuNs.load()) / 1e9) * 1000.0 / double(ticks) : 0;
        state.counters["preview_ms_per_tick"] = ticks ? mainCpu * 1000.0 / double(ticks) : 0;
        state.counters["ticks"] = double(ticks);
        state.counters["pictures"] = double(counter->pictures.load());
        state.counters["skipped"] = double(manager->skippedPictures());
        state.counters["late_source_pictures"] = double(manager->latePictures());
        state.counters["jitter_p50_ms"] = percentile(jitterMs, 0.50);
        state.counters["jitter_p99_ms"] = percentile(jitterMs, 0.99);
        state.counters["late_p99_ms"] = percentile(lateMs, 0.99);
        // The same figure for a bare timerfd thread beside it: what the machine itself allows now.
        state.counters["bare_timer_jitter_p99_ms"] = percentile(bareJitterMs, 0.99);
        state.counters["jitter_p99_vs_bare"] =
            percentile(bareJitterMs, 0.99) > 0 ? percentile(jitterMs, 0.99) / percentile(bareJitterMs, 0.99) : 0;
        state.counters["missed_ticks"] = double(missed);
    }
}
BENCHMARK(BM_CaptureManagerRoads)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
