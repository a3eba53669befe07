// The display road against what a user would run instead: capture a 1920x1080 Xvfb with moving
// content at 30 fps for 20 s and compose it to 1280x720 (the screen source, its cursor, the
// composer), then the same with ffmpeg's x11grab and its default scaler, then with its bilinear
// scaler. Reports for each the CPU time, the frames delivered and the peak resident memory, and
// our CPU as a share of each ffmpeg's.
//
//   bench_capture                      (TESSARINE_CAPTURE_BENCH_SECONDS changes the 20 s)
//
// The moving content is drawn by a second process (this program with --animate), so neither side
// pays for it.
//
// Then the X server's share: its CPU with the program's window on the captured monitor (windows
// kept off screen, pictures composed) against on another monitor and against no capture
// (BM_XServerWhileLeavingTheWindowOut). Figures in README.md.

#include "app/model/PiPComposer.h"
#include "app/model/ScreenShotSampleBufferSource.h"
#include "platform/coregraphics/window_mark.h"
#include "platform/dispatch/dispatch_timer.h"
#include "tests/support/xvfb.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>

#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

double seconds(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }
double cpuSeconds(const rusage& usage) { return seconds(usage.ru_utime) + seconds(usage.ru_stime); }

int runSeconds()
{
    const char* value = std::getenv("TESSARINE_CAPTURE_BENCH_SECONDS");
    return value ? std::max(1, std::atoi(value)) : 20;
}

struct Result {
    double cpu = 0;      // seconds of CPU, every thread
    long frames = 0;
    double peakMiB = 0;  // peak resident set
};

// Colours that change every frame and a block that crosses the screen: every picture differs.
int animate(const char* display)
{
    xcb_connection_t* c = xcb_connect(display, nullptr);
    if (xcb_connection_has_error(c))
        return 1;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t window = xcb_generate_id(c);
    const std::uint32_t values[] = {0x202020, 1};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, screen->width_in_pixels,
                      screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c, window);
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, window, 0, nullptr);
    for (std::uint32_t frame = 0;; ++frame) {
        for (int band = 0; band < 8; ++band) {
            const std::uint32_t colour = (frame * 2654435761u + std::uint32_t(band) * 40503u) & 0xffffff;
            xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
            const xcb_rectangle_t r = {0, std::int16_t(band * 135), screen->width_in_pixels, 135};
            xcb_poly_fill_rectangle(c, window, gc, 1, &r);
        }
        const std::uint32_t white = 0xffffff;
        xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &white);
        const xcb_rectangle_t block = {std::int16_t((frame * 16) % 1720), 440, 200, 200};
        xcb_poly_fill_rectangle(c, window, gc, 1, &block);
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        if (xcb_connection_has_error(c))
            return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
}

// Runs the program to its end and reads its own CPU and peak memory; its stderr is kept.
Result runChild(const std::vector<std::string>& argv, std::string* errors)
{
    char path[] = "/tmp/capture-bench-XXXXXX";
    const int fd = mkstemp(path);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fd, 2);
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    close(fd);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    *errors = text.str();
    unlink(path);
    Result result;
    result.cpu = cpuSeconds(usage);
    result.peakMiB = double(usage.ru_maxrss) / 1024.0;
    // ffmpeg's last progress line: "frame=  601 fps= 30 ...".
    std::regex frameCount(R"(frame=\s*(\d+))");
    for (std::sregex_iterator it(errors->begin(), errors->end(), frameCount), end; it != end; ++it)
        result.frames = std::stol((*it)[1].str());
    return result;
}

// The capture manager's side of the road: each picture moves to the composer queue, whose own
// 1/30 s timer composes the latest one into a 1280x720 buffer of an output pool.
class Composer : public platform::Object, public MFSampleBufferSourceDelegate {
    PLATFORM_OBJECT(Composer, platform::Object)
public:
    void sampleBufferSourceDidOutputSampleBuffer(MFSampleBufferSource& source,
                                                 const platform::SampleBufferRef& sample) override
    {
        ++captured;
        const std::int64_t at = sample->presentationTime().value;
        if (last != 0 && at - last > 50000000)
            ++gaps;
        last = at;
        queue->async([this, source = source.shared_from_this(), sample] {
            composer->didOutputPixelBuffer(sample->imageBuffer(), source, sample->presentationTime());
        });
    }
    void tick()
    {
        auto output = pool->createPixelBuffer();
        if (composer->requestToRenderVideoFrameInPixelBuffer(output))
            ++composed;
    }
    std::shared_ptr<platform::DispatchQueue> queue = platform::DispatchQueue::createSerial("bench.capture.composer");
    std::shared_ptr<PiPComposer> composer = PiPComposer::create();
    std::shared_ptr<platform::PixelBufferPool> pool =
        platform::PixelBufferPool::create(platform::PixelFormat::BGRA, 1280, 720);
    std::atomic<long> captured{0};
    std::int64_t last = 0;
    std::atomic<long> gaps{0}; // pictures more than 50 ms after the one before
    std::atomic<long> composed{0};
};

struct OurResult : Result {
    long composed = 0;
    long gaps = 0;
};

OurResult runOurs(int duration)
{
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    auto source = ScreenShotSampleBufferSource::create();
    auto composer = platform::makeObject<Composer>();
    composer->composer->setMainSource(source);
    source->setDelegate(composer, nullptr);
    auto timer = std::make_unique<platform::DispatchTimer>(composer->queue, [&] { composer->tick(); });
    source->start();
    // Started on its own queue, so its loop owns it from the first firing.
    composer->queue->sync([&] { timer->start(std::chrono::nanoseconds(33333336), true); });
    std::this_thread::sleep_for(std::chrono::seconds(duration));
    source->stop();
    source->queue()->sync([] {});
    composer->queue->sync([&] { timer->stop(); });
    getrusage(RUSAGE_SELF, &after);
    OurResult result;
    result.cpu = cpuSeconds(after) - cpuSeconds(before);
    result.frames = composer->captured;
    result.composed = composer->composed;
    result.gaps = composer->gaps;
    result.peakMiB = double(after.ru_maxrss) / 1024.0;
    return result;
}

void BM_CaptureAndComposeAgainstFfmpeg(benchmark::State& state)
{
    const int duration = runSeconds();
    testing_support::XvfbDisplay xvfb;
    if (!xvfb.start({"-screen", "0", "1920x1080x24", "-noreset"})) {
        state.SkipWithError("no Xvfb");
        return;
    }
    const std::string self = "/proc/" + std::to_string(getpid()) + "/exe";
    testing_support::ChildProcess animation;
    animation.start({self, "--animate", xvfb.name()}, "/dev/null");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    for (auto _ : state) {
        const OurResult ours = runOurs(duration);
        std::string errors;
        auto ffmpeg = [&](const std::string& filter) {
            return std::vector<std::string>{"ffmpeg", "-nostdin", "-hide_banner", "-f", "x11grab", "-draw_mouse", "1",
                                            "-framerate", "30", "-video_size", "1920x1080", "-t",
                                            std::to_string(duration), "-i", xvfb.name(), "-vf", filter, "-f", "null",
                                            "-"};
        };
        const Result byDefault = runChild(ffmpeg("scale=1280:720"), &errors);
        const Result bilinear = runChild(ffmpeg("scale=1280:720:flags=bilinear"), &errors);
        state.counters["ours_cpu_s"] = ours.cpu;
        state.counters["ours_frames"] = double(ours.frames);
        state.counters["ours_composed"] = double(ours.composed);
        state.counters["ours_late_pictures"] = double(ours.gaps);
        state.counters["ours_peak_MiB"] = ours.peakMiB;
        state.counters["ffmpeg_default_cpu_s"] = byDefault.cpu;
        state.counters["ffmpeg_default_frames"] = double(byDefault.frames);
        state.counters["ffmpeg_default_peak_MiB"] = byDefault.peakMiB;
        state.counters["ffmpeg_bilinear_cpu_s"] = bilinear.cpu;
        state.counters["ffmpeg_bilinear_frames"] = double(bilinear.frames);
        state.counters["ffmpeg_bilinear_peak_MiB"] = bilinear.peakMiB;
        state.counters["ratio_to_default"] = byDefault.cpu > 0 ? ours.cpu / byDefault.cpu : 0;
        state.counters["ratio_to_bilinear"] = bilinear.cpu > 0 ? ours.cpu / bilinear.cpu : 0;
    }
    animation.stop();
}
BENCHMARK(BM_CaptureAndComposeAgainstFfmpeg)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The X server's CPU (user and system), from its /proc entry, in seconds.
double serverCpuSeconds(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fields after the command's closing parenthesis: state is the 3rd field, utime the 14th.
    const auto end = text.rfind(')');
    if (end == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i >= 14)
            ticks += std::stod(field);
    return ticks / double(sysconf(_SC_CLK_TCK));
}

// What leaving the program's window out costs the X server: a 3840x1080 Xvfb split into two
// monitors, moving content over both (drawn by a second process), the screen source capturing the
// first at 30 fps for 20 s with a window marked not shared on the other monitor (nothing is kept
// off screen) or on the captured one (every window redirected, each picture composed). The X
// server's CPU is reported per minute, beside the same display with no capture at all and with
// the capture but no window marked.
//
//   bench_capture --benchmark_filter=XServer
void BM_XServerWhileLeavingTheWindowOut(benchmark::State& state)
{
    enum Where { NoCapture, OtherMonitor, CapturedMonitor, NoWindow };
    const auto where = Where(state.range(0));
    const int duration = runSeconds();
    testing_support::XvfbDisplay xvfb;
    if (!xvfb.start() || !testing_support::XvfbDisplay::splitIntoTwoMonitors()) {
        state.SkipWithError("no Xvfb with two monitors");
        return;
    }
    const std::string self = "/proc/" + std::to_string(getpid()) + "/exe";
    testing_support::ChildProcess animation;
    animation.start({self, "--animate", xvfb.name()}, "/dev/null");
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (where != NoWindow) {
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        const xcb_window_t window = xcb_generate_id(c);
        const std::uint32_t values[] = {0x3050a0, 1};
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root,
                          std::int16_t(where == CapturedMonitor ? 560 : 1920 + 560), 240, 800, 600, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(c, window);
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        platform::setWindowNotShared(window, true);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    for (auto _ : state) {
        std::shared_ptr<ScreenShotSampleBufferSource> source;
        if (where != NoCapture) {
            source = ScreenShotSampleBufferSource::create();
            source->start();
        }
        const double serverBefore = serverCpuSeconds(xvfb.pid());
        rusage before{}, after{};
        getrusage(RUSAGE_SELF, &before);
        std::this_thread::sleep_for(std::chrono::seconds(duration));
        const double server = serverCpuSeconds(xvfb.pid()) - serverBefore;
        getrusage(RUSAGE_SELF, &after);
        if (source) {
            source->stop();
            source->queue()->sync([] {});
        }
        state.counters["xserver_cpu_s_per_min"] = server * 60.0 / duration;
        state.counters["ours_cpu_s_per_min"] = (cpuSeconds(after) - cpuSeconds(before)) * 60.0 / duration;
        state.counters["frames"] = source ? double(source->sequenceNumber()) : 0.0;
    }
    xcb_disconnect(c);
    animation.stop();
}
BENCHMARK(BM_XServerWhileLeavingTheWindowOut)
    ->ArgName("where")
    ->Arg(0)  // no capture
    ->Arg(1)  // the window on the other monitor
    ->Arg(2)  // the window on the captured monitor
    ->Arg(3)  // capture with no window marked at all
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::string(argv[1]) == "--animate")
        return animate(argv[2]);
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
