// A long broadcast's memory: our broadcaster (bench_broadcast_ours, set up as the program sets it
// up) and the ffmpeg command a user would run instead publish the same 1920x1080 screen (the seeded
// moving pattern) and the same tone to nginx-rtmp at the same time, each to an ingest of its own,
// for TESSARINE_SOAK_MINUTES minutes (default 10) at the real rate. Every 5 s the benchmark reads
// each publisher's resident size (VmRSS), and ours prints its allocator's figures (bytes in use,
// bytes the arenas hold); after the time is up ours stops the broadcast and disconnects, then
// stays 20 s, as the program stays after Stop.
//
// Growth is the least-squares slope of the resident size from the end of the first minute to the
// stop, in MB an hour (10^6 bytes). Counters (Google Benchmark, one iteration):
//   ours_rss_MB_per_hour, ffmpeg_rss_MB_per_hour, ours_heap_MB_per_hour (bytes in use),
//   ours_arena_MB_per_hour (bytes the allocator holds), ours_rss_1min_MiB, ours_rss_end_MiB,
//   ours_rss_after_stop_MiB, ours_peak_MiB, ffmpeg_peak_MiB, peak_ratio (ours / ffmpeg),
//   ffmpeg_rss_1min_MiB, ffmpeg_rss_end_MiB.
// The samples are printed too (minute, then each side's MiB), and with TESSARINE_SOAK_KEEP=DIR
// every side's files stay in DIR. TESSARINE_SOAK_DRIVER=PATH runs another build's
// bench_broadcast_ours (an earlier commit's, for a before and after), and
// TESSARINE_SOAK_OURS_ENV="NAME=VALUE" adds one variable to our side's environment only (e.g.
// GLIBC_TUNABLES=glibc.malloc.arena_max=2, to try the allocator's settings).
//
// Run it by hand (not part of ctest; needs Xvfb, PulseAudio, nginx with the RTMP module and ffmpeg)
// in a network namespace of its own: addresses 127.0.57.195 to .197 (ours) and 127.0.58.195 to
// .197 (ffmpeg).

#include "bench/support/broadcast_measures.h"
#include "tests/support/pattern_painter.h"
#include "tests/support/peers.h"
#include "tests/support/xvfb.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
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

constexpr int kSampleSeconds = 5;
constexpr int kLingerSeconds = 20;
constexpr double kMiB = 1024.0 * 1024.0;

int soakMinutes()
{
    const char* value = std::getenv("TESSARINE_SOAK_MINUTES");
    const int minutes = value ? std::atoi(value) : 10;
    return std::max(2, minutes);
}

// VmRSS in bytes, -1 when the process is gone.
double residentBytes(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atof(line.c_str() + 6) * 1024.0;
    return -1;
}

struct Sample {
    double seconds = 0; // since the publisher started
    double bytes = 0;
};

// The least-squares slope of the samples from `fromSeconds` to `toSeconds`, in MB (10^6 bytes) an
// hour.
double mbPerHour(const std::vector<Sample>& samples, double fromSeconds, double toSeconds)
{
    double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (const auto& s : samples) {
        if (s.seconds < fromSeconds || s.seconds > toSeconds || s.bytes < 0)
            continue;
        n += 1;
        sx += s.seconds;
        sy += s.bytes;
        sxx += s.seconds * s.seconds;
        sxy += s.seconds * s.bytes;
    }
    const double d = n * sxx - sx * sx;
    if (n < 3 || d <= 0)
        return 0;
    return (n * sxy - sx * sy) / d * 3600.0 / 1e6;
}

// The sample nearest to `seconds`, in MiB.
double at(const std::vector<Sample>& samples, double seconds)
{
    const Sample* best = nullptr;
    for (const auto& s : samples)
        if (s.bytes >= 0 && (!best || std::abs(s.seconds - seconds) < std::abs(best->seconds - seconds)))
            best = &s;
    return best ? best->bytes / kMiB : 0;
}

struct Side {
    std::string name;
    std::unique_ptr<Ingest> ingest;
    pid_t pid = -1;
    fs::path dir;
    std::vector<Sample> rss;
    double peakMiB = 0;
    std::string problem;
    double cpu = 0; // CPU seconds (user + system) up to the stop
};

// The driver's "heap <ms> <in use> <arenas> <mapped>" lines.
void readHeap(const fs::path& out, std::vector<Sample>& inUse, std::vector<Sample>& arenas)
{
    std::istringstream lines(readFile(out));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string tag;
        double ms = 0, used = 0, held = 0, mapped = 0;
        if (words >> tag >> ms >> used >> held >> mapped && tag == "heap") {
            inUse.push_back({ms / 1000.0, used});
            arenas.push_back({ms / 1000.0, held + mapped});
        }
    }
}

void BM_BroadcastSoak(benchmark::State& state)
{
    const char* otherDriver = std::getenv("TESSARINE_SOAK_DRIVER");
    const std::string driver = otherDriver ? otherDriver : TESSARINE_BROADCAST_DRIVER;
    std::vector<std::pair<std::string, std::string>> oursEnvironment;
    if (const char* extra = std::getenv("TESSARINE_SOAK_OURS_ENV")) {
        const std::string assignment = extra;
        const auto equals = assignment.find('=');
        if (equals != std::string::npos)
            oursEnvironment.emplace_back(assignment.substr(0, equals), assignment.substr(equals + 1));
    }
    if (driver.empty() || !fs::exists(driver)) {
        state.SkipWithError("bench_broadcast_ours was not built");
        return;
    }
    for (const char* program : {"Xvfb", "nginx", "ffmpeg", "ffprobe", "pulseaudio"}) {
        if (!testing_support::programExists(program)) {
            state.SkipWithError((std::string(program) + " is not installed").c_str());
            return;
        }
    }
    const int minutes = soakMinutes();
    for (auto _ : state) {
        testing_support::XvfbDisplay xvfb;
        if (!xvfb.start({"-screen", "0", "1920x1080x24", "-noreset", "-nolisten", "tcp"})) {
            state.SkipWithError("Xvfb did not start");
            return;
        }
        Tone tone;
        if (!tone.error().empty()) {
            state.SkipWithError(tone.error().c_str());
            return;
        }
        ::setenv("PULSE_SERVER", tone.server().c_str(), 1);
        testing_support::TempDir temp;
        const char* keep = std::getenv("TESSARINE_SOAK_KEEP");
        const fs::path work = keep ? fs::path(keep) : temp.path();
        fs::create_directories(work);
        const std::string self = "/proc/" + std::to_string(getpid()) + "/exe";
        const pid_t painter =
            spawn({self, "--paint", xvfb.name(), std::to_string(kPatternSeed)}, work / "painter.out", work / "painter.log");
        std::this_thread::sleep_for(1s);

        Side ours{"ours", nullptr, -1, work / "ours", {}, 0, {}, 0};
        Side ffmpeg{"ffmpeg", nullptr, -1, work / "ffmpeg", {}, 0, {}, 0};
        ours.ingest = std::make_unique<Ingest>(ours.dir, IngestAddresses{"127.0.57.195", "127.0.57.196", "127.0.57.197"});
        ffmpeg.ingest =
            std::make_unique<Ingest>(ffmpeg.dir, IngestAddresses{"127.0.58.195", "127.0.58.196", "127.0.58.197"});
        for (Side* side : {&ours, &ffmpeg}) {
            fs::create_directories(side->dir);
            if (!side->ingest->start())
                side->problem = "nginx or the latency peer did not listen: " + side->ingest->problem();
        }
        if (!ours.problem.empty() || !ffmpeg.problem.empty()) {
            endChild(painter, SIGTERM, 5s);
            state.SkipWithError((ours.problem + " " + ffmpeg.problem).c_str());
            return;
        }
        const int seconds = minutes * 60;
        ours.pid = spawn({driver, "--url", "rtmp://127.0.57.197/live", "--key", "bench", "--seconds",
                          std::to_string(seconds), "--heap-every", std::to_string(kSampleSeconds), "--linger",
                          std::to_string(kLingerSeconds)},
                         ours.dir / "program.out", ours.dir / "program.log", oursEnvironment);
        ffmpeg.pid = spawn(ffmpegCommand(xvfb.name(), Tone::kSource, ffmpeg.ingest->url(), false),
                           ffmpeg.dir / "program.out", ffmpeg.dir / "program.log");
        const auto began = std::chrono::steady_clock::now();
        auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(); };
        bool ffmpegEnded = false, oursEnded = false;
        for (int tick = 0;; ++tick) {
            std::this_thread::sleep_until(began + std::chrono::seconds(kSampleSeconds * tick));
            const double now = elapsed();
            for (Side* side : {&ours, &ffmpeg}) {
                if ((side == &ours && oursEnded) || (side == &ffmpeg && ffmpegEnded))
                    continue;
                side->peakMiB = std::max(side->peakMiB, peakRssMiB(side->pid));
                side->rss.push_back({now, residentBytes(side->pid)});
                if (now <= seconds)
                    side->cpu = processCpu(side->pid);
            }
            if (!ffmpegEnded && now >= seconds) {
                endChild(ffmpeg.pid, SIGINT, 15s);
                ffmpegEnded = true;
            }
            if (!oursEnded && waitFor(ours.pid, 0ms) != -1)
                oursEnded = true;
            if (!ffmpegEnded && waitFor(ffmpeg.pid, 0ms) != -1) {
                ffmpeg.problem = "ffmpeg ended early";
                ffmpegEnded = true;
            }
            if (oursEnded && ffmpegEnded)
                break;
            if (now > seconds + kLingerSeconds + 30) {
                endChild(ours.pid, SIGKILL, 1s);
                ours.problem = "the driver did not leave after its stop";
                oursEnded = true;
            }
        }
        if (ours.rss.empty() || ours.rss.back().seconds < seconds - kSampleSeconds)
            ours.problem = "the driver ended early (see " + (ours.dir / "program.log").string() + ")";
        endChild(painter, SIGTERM, 5s);
        for (Side* side : {&ours, &ffmpeg})
            side->ingest->stop();

        std::vector<Sample> inUse, arenas;
        readHeap(ours.dir / "program.out", inUse, arenas);
        // The last sample before the stop: the one at the stop may already see it.
        const double from = 60, to = seconds - kSampleSeconds;
        // The samples after the stop: the last ones while the driver lingered.
        double afterStop = 0;
        for (const auto& s : ours.rss)
            if (s.seconds > seconds + kLingerSeconds / 2 && s.bytes >= 0)
                afterStop = s.bytes / kMiB;

        std::printf("\nminute   ours RSS MiB   ours in use MiB   ours arenas MiB   ffmpeg RSS MiB\n");
        for (double t = 60; t <= seconds + kLingerSeconds; t += 60)
            std::printf("%6.0f %14.1f %17.1f %17.1f %16.1f\n", t / 60, at(ours.rss, t), at(inUse, t), at(arenas, t),
                        t <= seconds ? at(ffmpeg.rss, t) : 0.0);
        std::printf("after stop: ours RSS %.1f MiB\n", afterStop);
        for (Side* side : {&ours, &ffmpeg})
            if (!side->problem.empty())
                std::printf("%s: %s\n", side->name.c_str(), side->problem.c_str());
        std::fflush(stdout);

        state.counters["minutes"] = minutes;
        state.counters["ours_rss_MB_per_hour"] = mbPerHour(ours.rss, from, to);
        state.counters["ours_heap_MB_per_hour"] = mbPerHour(inUse, from, to);
        state.counters["ours_arena_MB_per_hour"] = mbPerHour(arenas, from, to);
        state.counters["ffmpeg_rss_MB_per_hour"] = mbPerHour(ffmpeg.rss, from, to);
        state.counters["ours_rss_1min_MiB"] = at(ours.rss, from);
        state.counters["ours_rss_end_MiB"] = at(ours.rss, to);
        state.counters["ours_rss_after_stop_MiB"] = afterStop;
        state.counters["ffmpeg_rss_1min_MiB"] = at(ffmpeg.rss, from);
        state.counters["ffmpeg_rss_end_MiB"] = at(ffmpeg.rss, to);
        state.counters["ours_peak_MiB"] = ours.peakMiB;
        state.counters["ffmpeg_peak_MiB"] = ffmpeg.peakMiB;
        state.counters["ours_cpu_s"] = ours.cpu;
        state.counters["ffmpeg_cpu_s"] = ffmpeg.cpu;
        state.counters["peak_ratio"] = ffmpeg.peakMiB > 0 ? ours.peakMiB / ffmpeg.peakMiB : 0;
        if (!ours.problem.empty() || !ffmpeg.problem.empty())
            state.SkipWithError((ours.problem + " " + ffmpeg.problem).c_str());
    }
}
BENCHMARK(BM_BroadcastSoak)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    // The pattern painter is this program started again.
    if (argc == 4 && std::string(argv[1]) == "--paint")
        return testing_support::runPatternPainter(argv[2], std::uint32_t(std::stoul(argv[3])), nullptr, false);
    QCoreApplication app(argc, argv); // the sound daemon's helper waits with the event loop
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
