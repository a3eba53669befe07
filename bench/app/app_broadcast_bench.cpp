// The broadcast through the whole program against the core alone and against what a user would run
// instead: the same 1920x1080 screen and the same PulseAudio tone, published at 1280x720 and
// 2,252,800 bit/s to nginx-rtmp, one side after another:
//   - program: the broadcaster started by ./tools/run.sh (no build) with this side's display, the
//     tone's sound server and the relay as "Live"'s ingest, signed in by its stored token; the run's
//     walk (tools/run.d/walk.sh) clicks "Start a broadcast", "Live", Done and Start with real X
//     events; its window stays where it opens, on the captured screen;
//   - core: bench_broadcast_ours, the broadcaster set up as the program sets it up, nothing else;
//   - ffmpeg and ffmpeg-bilinear: the core benchmark's ffmpeg commands, unchanged.
// Each side gets a fresh Xvfb (1920x1080x24, -noreset, displays :570 to :589) with the seeded
// pattern painter, its own nginx, relay and wall-clock latency peer (127.0.5x.195 to .197, x from 3
// to 6; the program's fake service on 127.0.53.198).
//
//   bench_app_broadcast [--seconds 60] [--warmup 5] [--sides program,core,ffmpeg,ffmpeg-bilinear]
//                       [--rounds 1] [--keep DIR] [--build-dir DIR]
//
// Per side, measured for --seconds after --warmup seconds (for the program, from the moment its
// title bar says "Live"): CPU seconds (user + system, every thread) of the publisher and its
// children, of its X server apart (the fake service's are not counted); the publisher's peak
// resident memory; video frames and their rate in nginx's recording, the picture size and video
// bit rate there; frames that reached the ingest in the window; glass-to-ingest latency, median and
// p95; CPU by thread and the main thread's busy share. Then the ratios against the default ffmpeg
// command and the goals: the program's CPU at most 0.7 x, what it adds over the core at most
// 0.05 x, memory at most 1.0 x, 30 frames a second, latency p95 at most 1.2 s.
//
// Not part of ctest: it takes minutes and needs a whole build, Xvfb, PulseAudio, nginx with the
// RTMP module, ffmpeg and python3.

#include "bench/support/broadcast_measures.h"
#include "tests/support/pattern_painter.h"
#include "tests/support/peers.h"
#include "tests/support/ui_driver_client.h"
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
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef TESSARINE_BROADCAST_DRIVER
#define TESSARINE_BROADCAST_DRIVER ""
#endif
#ifndef TESSARINE_SOURCE_DIR_DEFAULT
#define TESSARINE_SOURCE_DIR_DEFAULT ""
#endif
#ifndef TESSARINE_BINARY_DIR_DEFAULT
#define TESSARINE_BINARY_DIR_DEFAULT ""
#endif

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace broadcast_measures;

namespace {

constexpr const char* kToneSource = Tone::kSource;

struct Options {
    int seconds = 60;
    int warmup = 5;
    std::vector<std::string> sides = {"program", "core", "ffmpeg", "ffmpeg-bilinear"};
    int rounds = 1;
    std::string keep;
    fs::path buildDir = TESSARINE_BINARY_DIR_DEFAULT;
    fs::path sourceDir = TESSARINE_SOURCE_DIR_DEFAULT;
};

// Each side's own addresses, so that no side meets another's sockets in TIME_WAIT; high in each
// block, away from the first addresses other runs on the machine pick.
IngestAddresses addressesOf(const std::string& side)
{
    const std::string net = side == "program" ? "127.0.53." : side == "core" ? "127.0.54." : side == "ffmpeg" ? "127.0.55." : "127.0.56.";
    return {net + "195", net + "196", net + "197"};
}
constexpr const char* kFakeAddress = "127.0.53.198";

struct SideResult {
    std::string name;
    bool ran = false;
    std::string problem;
    double cpu = 0, xvfbCpu = 0, peakMiB = 0, windowSeconds = 0, mainThreadCpu = 0;
    std::vector<std::pair<std::string, double>> threads; // the publisher's CPU in the window by thread name
    std::vector<std::pair<std::string, double>> children; // its child processes' CPU in the window, by name
    long relayAcknowledgements = 0;
    long bandwidthEstimates = 0; // the program's adaptation reports in its log
    Recording recording;
    Latency latency;
    int exitStatus = 0;
};

// The program side's start: ./tools/run.sh, the walk to a broadcast on "Live", the title bar's
// "Live". The publisher's pid, or -1 with the problem said.
struct ProgramRun {
    pid_t script = -1;
    pid_t program = -1;
    std::string problem;
};

ProgramRun startProgram(const Options& options, const std::string& display, const std::string& pulseServer,
                        const Ingest& ingest, const fs::path& dir)
{
    ProgramRun run;
    const fs::path runDir = dir / "run";
    const fs::path socket = runDir / "driver" / "ui.sock";
    run.script = spawn({"bash", (options.sourceDir / "tools" / "run.sh").string(), "--no-build", "--build-dir",
                        options.buildDir.string(), "--display", display, "--pulse-server", pulseServer, "--ingest",
                        ingest.applicationUrl()},
                       dir / "run.out", dir / "run.log",
                       {{"RUN_DIR", runDir.string()}, {"RUN_FAKE_ADDRESS", kFakeAddress}, {"RUN_FAKE_MAX_SECONDS", "1800"}});
    // The driver's socket appears once the program's event loop runs.
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!fs::exists(socket)) {
        if (waitFor(run.script, 0ms) != -1) {
            run.problem = "./tools/run.sh ended before the program listened (see " + (dir / "run.log").string() + ")";
            return run;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            run.problem = "the program's UI driver did not start within 120 s (see " + (dir / "run.out").string() + ")";
            return run;
        }
        std::this_thread::sleep_for(100ms);
    }
    const fs::path x11Input = options.buildDir / "tools" / "ui-driver" / "tessarine-x11-input";
    const pid_t walk = spawn({"bash", (options.sourceDir / "tools" / "run.d" / "walk.sh").string(), socket.string(),
                              x11Input.string(), display, ingest.playUrl(), (dir / "walk").string()},
                             dir / "walk.out", dir / "walk.log");
    const int walked = waitFor(walk, 300s);
    if (walked != 0) {
        if (walked == -1)
            endChild(walk, SIGTERM, 5s);
        run.problem = "the walk did not start the broadcast (see " + (dir / "walk.log").string() + ")";
        return run;
    }
    const auto driver = testing_support::UiDriverClient::atSocket(socket);
    const auto live = driver.waitForWidget(
        "subLabel", [](const testing_support::JsonValue& w) { return w["text"].asString() == "Live"; }, 60s);
    if (live.isNull()) {
        run.problem = "the title bar did not say \"Live\" within 60 s of the walk";
        return run;
    }
    run.program = driver.pid();
    if (run.program <= 0)
        run.problem = "the UI driver did not say the program's process id";
    return run;
}

// Ends the program as a logout would (SIGTERM to the script, which passes it on and stops its
// stand-ins); the program itself is killed only when it does not end.
int endProgram(const ProgramRun& run)
{
    if (run.script <= 0)
        return -1;
    kill(run.script, SIGTERM);
    int status = waitFor(run.script, 60s);
    if (status == -1) {
        if (run.program > 0)
            kill(run.program, SIGKILL);
        status = endChild(run.script, SIGTERM, 15s);
    }
    return status;
}

SideResult runSide(const std::string& name, const Options& options, const std::string& pulseServer, const fs::path& dir)
{
    SideResult r;
    r.name = name;
    fs::create_directories(dir);
    testing_support::XvfbDisplay xvfb;
    if (!xvfb.start({"-screen", "0", "1920x1080x24", "-noreset", "-nolisten", "tcp"}, 570, 589)) {
        r.problem = "no Xvfb started on :570 to :589";
        return r;
    }
    const std::string display = xvfb.name();
    const pid_t xvfbPid = xvfb.pid();
    Ingest ingest(dir, addressesOf(name), name == "program");
    if (!ingest.start()) {
        r.problem = ingest.problem() + " (see " + dir.string() + ")";
        return r;
    }
    const std::string self = "/proc/" + std::to_string(getpid()) + "/exe";
    pid_t painter = -1;
    auto startPainter = [&](bool below) {
        std::vector<std::string> argv = {self, "--paint", display, std::to_string(kPatternSeed)};
        if (below)
            argv.push_back("below");
        painter = spawn(argv, dir / "painter.out", dir / "painter.log");
    };
    ProgramRun program;
    pid_t pid = -1;
    if (name == "program") {
        // The painter moves the pointer: it starts once the walk's clicks are done, beneath the
        // program's window.
        program = startProgram(options, display, pulseServer, ingest, dir);
        if (!program.problem.empty()) {
            r.problem = program.problem;
            endProgram(program);
            return r;
        }
        pid = program.program;
        startPainter(true);
    } else {
        startPainter(false);
        std::this_thread::sleep_for(1s);
        std::vector<std::string> argv;
        if (name == "core") {
            const std::string driver = TESSARINE_BROADCAST_DRIVER;
            if (driver.empty() || !fs::exists(driver)) {
                r.problem = "bench_broadcast_ours was not built (it needs BCBroadcaster)";
                endChild(painter, SIGTERM, 5s);
                return r;
            }
            argv = {driver, "--url", ingest.applicationUrl(), "--key", "bench", "--rtmp-log", "0"};
        } else {
            argv = ffmpegCommand(display, kToneSource, ingest.url(), name == "ffmpeg-bilinear");
        }
        pid = spawn(argv, dir / "program.out", dir / "program.log", {{"DISPLAY", display}});
    }
    // ffmpeg finishes its output on SIGINT; the core's driver stops its broadcast on it.
    auto stopPublisher = [&] {
        const int status = name == "program" ? endProgram(program) : endChild(pid, SIGINT, 15s);
        endChild(painter, SIGTERM, 5s);
        return status;
    };
    std::this_thread::sleep_for(std::chrono::seconds(options.warmup));
    if (!isRunning(pid)) {
        r.problem = "the publisher ended during the warm-up (see " + dir.string() + ")";
        stopPublisher();
        return r;
    }
    const WindowReading window = measureWindow(pid, xvfbPid, options.seconds, true);
    if (!window.problem.empty())
        r.problem = window.problem + " (see " + dir.string() + ")";
    r.ran = window.ran;
    r.cpu = window.cpu;
    r.xvfbCpu = window.xServerCpu;
    r.peakMiB = window.peakMiB;
    r.windowSeconds = window.seconds;
    r.mainThreadCpu = window.mainThreadCpu;
    r.threads = window.threads;
    r.children = window.children;
    r.exitStatus = stopPublisher();
    r.relayAcknowledgements = ingest.acknowledgementsSent();
    ingest.stop();
    if (auto file = ingest.recording())
        r.recording = readRecording(*file);
    else if (r.problem.empty())
        r.problem = "nginx recorded nothing";
    r.latency = readLatency(ingest.peerFile(), window.fromMs, window.toMs, dir);
    if (name == "program") {
        // With adaptation on the broadcaster estimates the bandwidth every two seconds and says so
        // in its log (the script's terminal shows only its warnings and errors).
        const std::string log = readFile(dir / "run" / "logs" / "tessarine.log");
        for (auto at = log.find("estimatedBandwidth"); at != std::string::npos; at = log.find("estimatedBandwidth", at + 1))
            ++r.bandwidthEstimates;
    }
    return r;
}

// ---- report -----------------------------------------------------------------------------------

struct Figures {
    double cpu = 0, xvfbCpu = 0, peakMiB = 0, frames = 0, recFps = 0, windowFrames = 0, windowFps = 0, p50 = 0,
           p95 = 0, unreadable = 0, mainBusy = 0, width = 0, height = 0, videoKbps = 0;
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
            r.mainThreadCpu / r.windowSeconds,
            double(r.recording.width),
            double(r.recording.height),
            r.recording.videoBitsPerSecond() / 1000};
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
                       &Figures::mainBusy, &Figures::width, &Figures::height, &Figures::videoKbps})
        of(field, false);
    for (auto field : {&Figures::windowFrames, &Figures::windowFps, &Figures::p50, &Figures::p95, &Figures::unreadable})
        of(field, true);
    return m;
}

void printRow(const std::string& label, const Figures& f)
{
    std::printf("%-24s %8.2f %8.2f %9.1f %7.0f %7.2f %7.0f %7.2f %7.0fms %7.0fms %6.0f %6.1f%% %4.0fx%-4.0f %6.0f\n",
                label.c_str(), f.cpu, f.xvfbCpu, f.peakMiB, f.frames, f.recFps, f.windowFrames, f.windowFps, f.p50,
                f.p95, f.unreadable, f.mainBusy * 100, f.width, f.height, f.videoKbps);
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

void report(const std::map<std::string, std::vector<SideResult>>& runs, const Options& options, double loadBefore,
            double loadAfter)
{
    std::printf("\nBroadcast through the program: 1920x1080 screen (pattern) to 1280x720 at %ld bit/s, %d s measured "
                "after %d s warm-up, %d round(s); load average (1 min) %.2f before, %.2f after\n\n",
                kVideoBitrate, options.seconds, options.warmup, options.rounds, loadBefore, loadAfter);
    std::printf("%-24s %8s %8s %9s %7s %7s %7s %7s %9s %9s %6s %7s %9s %6s\n", "run", "cpu s", "xvfb s", "peak MiB",
                "frames", "rec fps", "window", "win fps", "lat p50", "lat p95", "unread", "main", "size", "kbit/s");
    std::map<std::string, Figures> medians;
    for (const auto& side : options.sides) {
        const auto found = runs.find(side);
        if (found == runs.end())
            continue;
        for (std::size_t i = 0; i < found->second.size(); ++i) {
            const SideResult& r = found->second[i];
            const std::string label = side + " #" + std::to_string(i + 1);
            if (!r.ran) {
                std::printf("%-24s not measured: %s\n", label.c_str(), r.problem.c_str());
                continue;
            }
            printRow(label, figuresOf(r));
            printRunNotes(24, side, i + 1, r.latency.frames, r.problem, r.relayAcknowledgements);
            // ffmpeg ends with 255 when a signal stopped it, as the benchmark does.
            if (r.exitStatus != 0 && !(side.rfind("ffmpeg", 0) == 0 && r.exitStatus == 255))
                std::printf("%-24s note: the publisher ended with status %d\n", "", r.exitStatus);
        }
        if (std::any_of(found->second.begin(), found->second.end(), [](const SideResult& r) { return r.ran; })) {
            medians[side] = medianOf(found->second);
            if (found->second.size() > 1)
                printRow(side + " median", medians[side]);
        }
    }
    std::printf("\nCPU seconds in the window by thread of the publisher (name as the system shows it); its children\n");
    for (const auto& side : options.sides) {
        const auto found = runs.find(side);
        if (found == runs.end())
            continue;
        for (std::size_t i = 0; i < found->second.size(); ++i) {
            const SideResult& r = found->second[i];
            if (!r.ran)
                continue;
            std::printf("  %-20s", (side + " #" + std::to_string(i + 1)).c_str());
            printThreads(r.threads, 12);
            std::printf("  main thread %.2f s (%.1f %% busy)", r.mainThreadCpu, 100 * r.mainThreadCpu / r.windowSeconds);
            if (!r.children.empty()) {
                std::printf("; children:");
                for (const auto& [child, seconds] : r.children)
                    std::printf(" %s %.2f;", child.c_str(), seconds);
            }
            std::printf("\n");
        }
    }
    const auto at = [&](const char* side) -> const Figures* {
        const auto found = medians.find(side);
        return found == medians.end() ? nullptr : &found->second;
    };
    const Figures *program = at("program"), *core = at("core"), *ffmpeg = at("ffmpeg"), *bilinear = at("ffmpeg-bilinear");
    std::printf("\nGoals (against the default ffmpeg command%s)\n", options.rounds > 1 ? ", on the medians" : "");
    // Each round's own ratios too: the sides of a round met the same machine.
    const auto roundsOf = [&](const char* side) -> const std::vector<SideResult>* {
        const auto found = runs.find(side);
        return found == runs.end() ? nullptr : &found->second;
    };
    const auto *programRuns = roundsOf("program"), *coreRuns = roundsOf("core"), *ffmpegRuns = roundsOf("ffmpeg");
    if (options.rounds > 1 && programRuns && ffmpegRuns)
        for (std::size_t i = 0; i < std::min(programRuns->size(), ffmpegRuns->size()); ++i) {
            const SideResult &p = (*programRuns)[i], &f = (*ffmpegRuns)[i];
            if (!p.ran || !f.ran)
                continue;
            std::printf("  round %zu  CPU program / ffmpeg %.2f", i + 1, p.cpu / f.cpu);
            if (coreRuns && i < coreRuns->size() && (*coreRuns)[i].ran)
                std::printf(", (program - core) / ffmpeg %.2f", (p.cpu - (*coreRuns)[i].cpu) / f.cpu);
            std::printf(", memory program / ffmpeg %.2f\n", p.peakMiB / f.peakMiB);
        }
    if (ffmpeg) {
        if (program) {
            const double cpu = program->cpu / ffmpeg->cpu, memory = program->peakMiB / ffmpeg->peakMiB;
            std::printf("  CPU      program / ffmpeg default            %.2f  (goal <= 0.70)  %s\n", cpu, verdict(cpu <= 0.7));
            if (core) {
                const double added = (program->cpu - core->cpu) / ffmpeg->cpu;
                std::printf("  CPU      (program - core) / ffmpeg default   %.3f (goal <= 0.05)  %s\n", added,
                            verdict(added <= 0.05));
            }
            if (bilinear)
                std::printf("  CPU      program / ffmpeg bilinear           %.2f\n", program->cpu / bilinear->cpu);
            std::printf("  memory   program / ffmpeg default            %.2f  (goal <= 1.00)  %s\n", memory,
                        verdict(memory <= 1.0));
        }
        if (core) {
            std::printf("  CPU      core / ffmpeg default               %.2f\n", core->cpu / ffmpeg->cpu);
            std::printf("  memory   core / ffmpeg default               %.2f\n", core->peakMiB / ffmpeg->peakMiB);
        }
    }
    for (const auto& side : options.sides) {
        const Figures* f = at(side.c_str());
        if (!f)
            continue;
        std::printf("  %-16s frame rate %.2f (goal 30: %s), latency p95 %.0f ms (goal <= 1200: %s)\n", side.c_str(),
                    f->windowFps, verdict(f->windowFps >= 29.5), f->p95, verdict(f->p95 > 0 && f->p95 <= 1200));
    }
    if (program) {
        // The 1280x720 row: its picture size, and a video rate near the row's 2,252,800 bit/s (the
        // adaptation starts at the top of the row and only lowers it under congestion).
        const bool size = program->width == 1280 && program->height == 720;
        std::printf("  program row      %.0fx%.0f at %.0f kbit/s in the recording (row 1280x720 at %ld kbit/s: %s)\n",
                    program->width, program->height, program->videoKbps, kVideoBitrate / 1000, verdict(size));
        for (std::size_t i = 0; programRuns && i < programRuns->size(); ++i)
            if ((*programRuns)[i].ran)
                std::printf("  program #%zu      adaptation %s: %ld bandwidth estimates in its log\n", i + 1,
                            (*programRuns)[i].bandwidthEstimates > 0 ? "on" : "OFF", (*programRuns)[i].bandwidthEstimates);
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
        else if (a == "--rounds")
            o.rounds = std::max(1, std::atoi(value().c_str()));
        else if (a == "--build-dir")
            o.buildDir = value();
        else if (a == "--sides") {
            o.sides.clear();
            std::istringstream list(value());
            std::string side;
            while (std::getline(list, side, ','))
                if (side == "program" || side == "core" || side == "ffmpeg" || side == "ffmpeg-bilinear")
                    o.sides.push_back(side);
                else if (!side.empty()) {
                    std::fprintf(stderr, "unknown side %s (program, core, ffmpeg, ffmpeg-bilinear)\n", side.c_str());
                    std::exit(2);
                }
        } else {
            std::fprintf(stderr,
                         "usage: %s [--seconds N] [--warmup N] [--sides program,core,ffmpeg,ffmpeg-bilinear]\n"
                         "          [--rounds N] [--keep DIR] [--build-dir DIR]\n",
                         argv[0]);
            std::exit(2);
        }
    }
    return o;
}

double loadAverage()
{
    double load = 0;
    std::istringstream(readFile("/proc/loadavg")) >> load;
    return load;
}

} // namespace

int main(int argc, char** argv)
{
    if ((argc == 4 || argc == 5) && std::string(argv[1]) == "--paint")
        return testing_support::runPatternPainter(argv[2], std::uint32_t(std::stoul(argv[3])), nullptr, false,
                                                  argc == 5 && std::string(argv[4]) == "below");
    const Options options = parse(argc, argv);
    QCoreApplication app(argc, argv); // the sound daemon's helper and the driver's waits use the event loop

    for (const char* program : {"Xvfb", "nginx", "ffmpeg", "ffprobe", "pulseaudio", "python3"}) {
        if (!testing_support::programExists(program)) {
            std::fprintf(stderr, "%s is not installed\n", program);
            return 1;
        }
    }
    if (std::find(options.sides.begin(), options.sides.end(), "program") != options.sides.end() &&
        !fs::exists(options.buildDir / "Tessarine.app" / "Contents" / "MacOS" / "Tessarine")) {
        std::fprintf(stderr, "no program in %s: build the tree first (or give --build-dir)\n", options.buildDir.c_str());
        return 1;
    }
    // The tone every side records.
    Tone tone;
    if (!tone.error().empty()) {
        std::fprintf(stderr, "%s\n", tone.error().c_str());
        return 1;
    }
    ::setenv("PULSE_SERVER", tone.server().c_str(), 1);
    testing_support::TempDir temp;
    const fs::path work = options.keep.empty() ? temp.path() : fs::absolute(options.keep);
    fs::create_directories(work);

    const double loadBefore = loadAverage();
    // Every other round runs the sides in the reverse order.
    std::map<std::string, std::vector<SideResult>> runs;
    for (int round = 0; round < options.rounds; ++round) {
        std::vector<std::string> order = options.sides;
        if (round % 2)
            std::reverse(order.begin(), order.end());
        for (const auto& side : order) {
            std::fprintf(stderr, "round %d: measuring %s (load average %.2f) ...\n", round + 1, side.c_str(), loadAverage());
            runs[side].push_back(runSide(side, options, tone.server(), work / (side + "-" + std::to_string(round + 1))));
        }
    }
    report(runs, options, loadBefore, loadAverage());
    return 0;
}
