// The broadcast as a whole against what a user would run instead: the same 1920x1080 screen and the
// same PulseAudio tone, published at 1280x720 and 2,252,800 bit/s to nginx-rtmp, first by our
// broadcaster (bench_broadcast_ours: capture manager, screen source, composer and broadcaster set up
// as the program sets them up), then by ffmpeg with the same settings (x11grab, its default scaler),
// then by ffmpeg with the bilinear scaler. One side at a time, each measured for --seconds after
// --warmup seconds; the sides run --rounds times (default 2), every other round in the reverse
// order, so neither side always meets the machine first. Each run is reported, then each side's
// median, on which the goals are judged.
//
//   bench_broadcast [--seconds 60] [--warmup 5] [--sides ours,ffmpeg,ffmpeg-bilinear] [--rounds 2]
//                   [--picture pattern|fullscreen-testsrc] [--keep DIR]
//                   [--rtmp-log]   (our side's RTMP log in DIR/<side>-<round>/program.log)
//
// Pictures: `pattern` (default) is the drawing client's seeded moving pattern; `fullscreen-testsrc`
// is ffmpeg's testsrc2 at 1920x1080 and 30 fps shown full screen by ffplay, with only the clock
// strip drawn over it, a busier picture for the scaler and the encoder.
//
// Per side: CPU seconds (user + system, every thread) of the publishing program and, apart, of the
// X server; the program's peak resident memory; video frames and their rate in nginx's recording;
// frames that reached the ingest in the measured window; glass-to-ingest latency, median and p95;
// the standard deviation of the intervals between the recording's picture times. Then the ratios
// against the goals: CPU at most 0.6 x and memory at most 0.8 x the default ffmpeg command's, 30
// frames a second, latency p95 under 1.2 s, picture intervals steady within 2 ms.
//
// Sound: a 1 kHz tone from a pipe source on a private PulseAudio daemon, written in real time by
// this program (tests/support/click_microphone.h). PulseAudio's own sine source is not used: it
// answers with about 2 s of latency, on which ffmpeg's pulse input starves its x11grab input to a
// few pictures a second, something no real microphone causes.
//
// Latency: a drawing client (this program with --paint) paints the wall clock into the picture
// every 5 ms (tests/support/clock_strip.h) over a seeded moving pattern. nginx pushes the stream on
// to `ffmpeg -use_wallclock_as_timestamps 1 -listen 1 ... -c copy -copyts -f nut`, whose packet
// times are the wall-clock times the frames arrived; decoding that file and reading the clock in
// each picture gives arrival minus the time the picture was on the glass.
//
// Not part of ctest: it takes minutes and needs Xvfb, PulseAudio, nginx with the RTMP module and
// ffmpeg. Addresses 127.0.0.195 (nginx), 127.0.0.196 (the latency peer) and 127.0.0.197 (the relay
// publishers connect to, see AckRelay).

#include "bench/support/broadcast_measures.h"
#include "tests/support/click_microphone.h"
#include "tests/support/pattern_painter.h"
#include "tests/support/peers.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/xvfb.h"

#include <QCoreApplication>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef TESSARINE_BROADCAST_DRIVER
#define TESSARINE_BROADCAST_DRIVER ""
#endif

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace broadcast_measures;

namespace {

constexpr const char* kNginxAddress = "127.0.0.195";
constexpr const char* kPeerAddress = "127.0.0.196";
constexpr const char* kRelayAddress = "127.0.0.197";
constexpr const char* kToneSource = Tone::kSource;

struct Options {
    int seconds = 60;
    int warmup = 5;
    std::vector<std::string> sides = {"ours", "ffmpeg", "ffmpeg-bilinear"};
    std::string keep; // folder to keep every side's files in
    bool rtmpLog = false; // our side logs the RTMP library and the session manager's events
    int rounds = 2;
    std::string picture = "pattern"; // or "fullscreen-testsrc"
};

// ---- one side ---------------------------------------------------------------------------------

struct SideResult {
    std::string name;
    bool ran = false;
    std::string problem;
    double cpu = 0, xvfbCpu = 0, peakMiB = 0, windowSeconds = 0;
    std::vector<std::pair<std::string, double>> threads; // CPU in the window by thread name
    long relayAcknowledgements = 0;
    Recording recording;
    Latency latency;
    int exitStatus = 0;
};

SideResult runSide(const std::string& name, const Options& options, const std::string& display, pid_t xvfb,
                   const fs::path& dir)
{
    SideResult r;
    r.name = name;
    fs::create_directories(dir);
    Ingest ingest(dir, {kNginxAddress, kPeerAddress, kRelayAddress});
    if (!ingest.start()) {
        r.problem = "nginx or the latency peer did not listen (see " + dir.string() + ")";
        return r;
    }
    std::vector<std::string> argv;
    if (name == "ours") {
        const std::string driver = TESSARINE_BROADCAST_DRIVER;
        if (driver.empty() || !fs::exists(driver)) {
            r.problem = "bench_broadcast_ours was not built (it needs BCBroadcaster)";
            return r;
        }
        argv = {driver, "--url", std::string("rtmp://") + kRelayAddress + "/live", "--key", "bench", "--rtmp-log",
                options.rtmpLog ? "1" : "0"};
    } else {
        argv = ffmpegCommand(display, kToneSource, ingest.url(), name == "ffmpeg-bilinear");
    }
    const pid_t pid = spawn(argv, dir / "program.out", dir / "program.log");
    std::this_thread::sleep_for(std::chrono::seconds(options.warmup));
    if (waitFor(pid, 0ms) != -1) {
        r.problem = "the program ended during the warm-up (see " + (dir / "program.log").string() + ")";
        return r;
    }
    const WindowReading window = measureWindow(pid, xvfb, options.seconds, false);
    if (!window.problem.empty())
        r.problem = window.problem + " (see " + (dir / "program.log").string() + ")";
    r.threads = window.threads;
    r.peakMiB = window.peakMiB;
    r.windowSeconds = window.seconds;
    r.cpu = window.cpu;
    r.xvfbCpu = window.xServerCpu;
    // ffmpeg finishes its output on SIGINT; the driver stops its broadcast on it.
    r.exitStatus = endChild(pid, SIGINT, 15s);
    r.relayAcknowledgements = ingest.acknowledgementsSent();
    ingest.stop();
    r.ran = window.ran;
    if (auto file = ingest.recording())
        r.recording = readRecording(*file);
    else if (r.problem.empty())
        r.problem = "nginx recorded nothing";
    r.latency = readLatency(ingest.peerFile(), window.fromMs, window.toMs, dir);
    return r;
}

// ---- report -----------------------------------------------------------------------------------

// One row of figures: a run, or a side's median over its runs.
struct Figures {
    double cpu = 0, xvfbCpu = 0, peakMiB = 0, frames = 0, recFps = 0, windowFrames = 0, windowFps = 0, p50 = 0,
           p95 = 0, unreadable = 0, intervalSd = 0;
};

Figures figuresOf(const SideResult& r)
{
    return {r.cpu,
            r.xvfbCpu,
            r.peakMiB,
            double(r.recording.frames),
            r.recording.fps(),
            double(r.latency.frames),
            double(r.latency.frames) / r.windowSeconds,
            r.latency.medianMs,
            r.latency.p95Ms,
            double(r.latency.unreadable),
            r.recording.intervalSdMs};
}

Figures medianOf(const std::vector<SideResult>& runs)
{
    Figures m;
    // A run whose latency peer recorded nothing has no latency figures: it does not count for them.
    auto of = [&](double Figures::*field, bool fromTheLatencyPeer) {
        std::vector<double> values;
        for (const auto& r : runs)
            if (r.ran && !(fromTheLatencyPeer && r.latency.frames == 0))
                values.push_back(figuresOf(r).*field);
        m.*field = median(values);
    };
    for (auto field : {&Figures::cpu, &Figures::xvfbCpu, &Figures::peakMiB, &Figures::frames, &Figures::recFps,
                       &Figures::intervalSd})
        of(field, false);
    for (auto field : {&Figures::windowFrames, &Figures::windowFps, &Figures::p50, &Figures::p95, &Figures::unreadable})
        of(field, true);
    return m;
}

void printRow(const std::string& label, const Figures& f)
{
    std::printf("%-20s %8.2f %8.2f %9.1f %7.0f %7.2f %7.0f %7.2f %7.0fms %7.0fms %6.0f %7.2fms\n", label.c_str(), f.cpu,
                f.xvfbCpu, f.peakMiB, f.frames, f.recFps, f.windowFrames, f.windowFps, f.p50, f.p95, f.unreadable,
                f.intervalSd);
}

// `runs` holds each side's runs in round order.
void report(const std::map<std::string, std::vector<SideResult>>& runs, const Options& options)
{
    std::printf("\nBroadcast benchmark: 1920x1080 screen (%s) to 1280x720 at %ld bit/s, %d s measured after %d s "
                "warm-up, %d round(s)\n\n",
                options.picture.c_str(), kVideoBitrate, options.seconds, options.warmup, options.rounds);
    std::printf("%-20s %8s %8s %9s %7s %7s %7s %7s %9s %9s %6s %9s\n", "run", "cpu s", "xvfb s", "peak MiB",
                "frames", "rec fps", "window", "win fps", "lat p50", "lat p95", "unread", "interval sd");
    std::map<std::string, Figures> medians;
    for (const auto& side : options.sides) {
        const auto found = runs.find(side);
        if (found == runs.end())
            continue;
        for (std::size_t i = 0; i < found->second.size(); ++i) {
            const SideResult& r = found->second[i];
            const std::string label = side + " #" + std::to_string(i + 1);
            if (!r.ran) {
                std::printf("%-20s not measured: %s\n", label.c_str(), r.problem.c_str());
                continue;
            }
            printRow(label, figuresOf(r));
            printRunNotes(20, side, i + 1, r.latency.frames, r.problem, r.relayAcknowledgements);
        }
        if (std::any_of(found->second.begin(), found->second.end(), [](const SideResult& r) { return r.ran; })) {
            medians[side] = medianOf(found->second);
            printRow(side + " median", medians[side]);
        }
    }
    std::printf("\nCPU seconds in the window by thread (name as the system shows it)\n");
    for (const auto& side : options.sides) {
        const auto found = runs.find(side);
        if (found == runs.end())
            continue;
        for (std::size_t i = 0; i < found->second.size(); ++i) {
            const SideResult& r = found->second[i];
            if (!r.ran)
                continue;
            std::printf("  %-20s", (side + " #" + std::to_string(i + 1)).c_str());
            printThreads(r.threads, 8);
            std::printf("\n");
        }
    }
    const auto ours = medians.find("ours"), byDefault = medians.find("ffmpeg"), bilinear = medians.find("ffmpeg-bilinear");
    std::printf("\nGoals (on the medians)\n");
    if (ours != medians.end() && byDefault != medians.end()) {
        // Each round's own ratio too: the two sides of a round met the same machine.
        const auto& oursRuns = runs.at("ours");
        const auto& ffmpegRuns = runs.at("ffmpeg");
        for (std::size_t i = 0; i < std::min(oursRuns.size(), ffmpegRuns.size()); ++i)
            if (oursRuns[i].ran && ffmpegRuns[i].ran)
                std::printf("  round %zu   CPU ours / ffmpeg %.2f, memory %.2f\n", i + 1,
                            oursRuns[i].cpu / ffmpegRuns[i].cpu, oursRuns[i].peakMiB / ffmpegRuns[i].peakMiB);
        const double cpuRatio = ours->second.cpu / byDefault->second.cpu;
        const double memRatio = ours->second.peakMiB / byDefault->second.peakMiB;
        std::printf("  CPU      ours / ffmpeg default   %.2f  (goal <= 0.60)  %s\n", cpuRatio,
                    cpuRatio <= 0.6 ? "met" : "MISSED");
        if (bilinear != medians.end())
            std::printf("  CPU      ours / ffmpeg bilinear  %.2f\n", ours->second.cpu / bilinear->second.cpu);
        std::printf("  memory   ours / ffmpeg default   %.2f  (goal <= 0.80)  %s\n", memRatio,
                    memRatio <= 0.8 ? "met" : "MISSED");
    }
    for (const auto& [name, f] : medians) {
        std::printf("  %-16s frame rate %.2f (goal 30: %s), latency p95 %.0f ms (goal < 1200: %s), picture "
                    "interval sd %.2f ms (goal <= 2: %s)\n",
                    name.c_str(), f.windowFps, f.windowFps >= 29.5 ? "met" : "MISSED", f.p95,
                    f.p95 > 0 && f.p95 < 1200 ? "met" : "MISSED", f.intervalSd, f.intervalSd <= 2 ? "met" : "MISSED");
    }
    std::fflush(stdout);
}

Options parse(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--seconds")
            o.seconds = std::max(1, std::atoi(value().c_str()));
        else if (a == "--warmup")
            o.warmup = std::max(0, std::atoi(value().c_str()));
        else if (a == "--keep")
            o.keep = value();
        else if (a == "--rtmp-log")
            o.rtmpLog = true;
        else if (a == "--rounds")
            o.rounds = std::max(1, std::atoi(value().c_str()));
        else if (a == "--picture") {
            o.picture = value();
            if (o.picture != "pattern" && o.picture != "fullscreen-testsrc") {
                std::fprintf(stderr, "--picture is pattern or fullscreen-testsrc\n");
                std::exit(2);
            }
        }
        else if (a == "--sides") {
            o.sides.clear();
            std::istringstream list(value());
            std::string side;
            while (std::getline(list, side, ','))
                if (!side.empty())
                    o.sides.push_back(side);
        } else {
            std::fprintf(stderr,
                         "usage: %s [--seconds N] [--warmup N] [--sides ours,ffmpeg,ffmpeg-bilinear] [--rounds N]\n"
                         "          [--picture pattern|fullscreen-testsrc] [--keep DIR] [--rtmp-log]\n",
                         argv[0]);
            std::exit(2);
        }
    }
    return o;
}

} // namespace

int main(int argc, char** argv)
{
    if ((argc == 4 || argc == 5) && std::string(argv[1]) == "--paint")
        return testing_support::runPatternPainter(argv[2], std::uint32_t(std::stoul(argv[3])), nullptr,
                                                  argc == 5 && std::string(argv[4]) == "strip");
    const Options options = parse(argc, argv);
    QCoreApplication app(argc, argv); // the sound daemon's helper waits with the event loop

    for (const char* program : {"Xvfb", "nginx", "ffmpeg", "ffprobe", "pulseaudio", "ffplay"}) {
        if (std::string(program) == "ffplay" && options.picture != "fullscreen-testsrc")
            continue;
        if (!testing_support::programExists(program)) {
            std::fprintf(stderr, "%s is not installed\n", program);
            return 1;
        }
    }
    testing_support::XvfbDisplay xvfb;
    if (!xvfb.start({"-screen", "0", "1920x1080x24", "-noreset", "-nolisten", "tcp"})) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    // The server's lock file names its pid.
    pid_t xvfbPid = -1;
    std::ifstream("/tmp/.X" + xvfb.name().substr(1) + "-lock") >> xvfbPid;
    // The tone both sides record.
    Tone tone;
    if (!tone.error().empty()) {
        std::fprintf(stderr, "%s\n", tone.error().c_str());
        return 1;
    }
    ::setenv("PULSE_SERVER", tone.server().c_str(), 1);

    testing_support::TempDir temp;
    const fs::path work = options.keep.empty() ? temp.path() : fs::path(options.keep);
    fs::create_directories(work);
    const std::string self = "/proc/" + std::to_string(getpid()) + "/exe";
    pid_t testsrc = -1;
    const bool fullscreenTestsrc = options.picture == "fullscreen-testsrc";
    if (fullscreenTestsrc) {
        // ffplay draws testsrc2 over the whole screen with SDL's software renderer (no GL threads
        // on the X server's CPU); the painter's strip window stays above it.
        ::setenv("DISPLAY", xvfb.name().c_str(), 1);
        ::setenv("SDL_RENDER_DRIVER", "software", 1);
        testsrc = spawn({"ffplay", "-hide_banner", "-loglevel", "error", "-an", "-noborder", "-left", "0", "-top",
                         "0", "-x", "1920", "-y", "1080", "-f", "lavfi", "testsrc2=size=1920x1080:rate=30"},
                        work / "testsrc.out", work / "testsrc.log");
        std::this_thread::sleep_for(1s);
    }
    std::vector<std::string> paint = {self, "--paint", xvfb.name(), std::to_string(kPatternSeed)};
    if (fullscreenTestsrc)
        paint.push_back("strip");
    const pid_t painter = spawn(paint, work / "painter.out", work / "painter.log");
    std::this_thread::sleep_for(1s);

    // Every other round runs the sides in the reverse order.
    std::map<std::string, std::vector<SideResult>> runs;
    for (int round = 0; round < options.rounds; ++round) {
        std::vector<std::string> order = options.sides;
        if (round % 2)
            std::reverse(order.begin(), order.end());
        for (const auto& side : order) {
            std::fprintf(stderr, "round %d: measuring %s ...\n", round + 1, side.c_str());
            runs[side].push_back(
                runSide(side, options, xvfb.name(), xvfbPid, work / (side + "-" + std::to_string(round + 1))));
        }
    }
    endChild(painter, SIGTERM, 5s);
    if (testsrc > 0)
        endChild(testsrc, SIGTERM, 5s);
    report(runs, options);
    return 0;
}
