// The launch-thread cost of starting the crash kit through the kit registry (Trellis::with), as
// measured inside a real launch of the controller helper: a clean start, and a start that finds
// one report an earlier crashed launch left. Each iteration is a fresh process with a fresh home;
// the figure is the helper's own measurement around Trellis::with. Goal: a clean start under
// 100 ms.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

std::string helperPath()
{
    return (fs::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path() / "tests" / "Faultline" / "Controller"
            / "faultline_controller_helper")
        .string();
}

struct Home {
    fs::path root;
    fs::path bundle;
    Home()
    {
        char pattern[] = "/tmp/faultline-launch-XXXXXX";
        root = mkdtemp(pattern);
        bundle = root / "Broadcaster.app";
        fs::create_directories(bundle / "Contents");
        std::FILE* file = std::fopen((bundle / "Contents" / "Info.plist").c_str(), "w");
        std::fputs("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                   "<key>CFBundleIdentifier</key><string>com.example.broadcaster</string>"
                   "<key>Trellis</key><dict><key>APIKey</key><string>0123456789abcdef</string><key>Kits</key><array/></dict>"
                   "<key>Faultline</key><dict><key>SettingsEndpoint</key><string>https://127.0.0.1:9</string>"
                   "<key>ConfigureEndpoint</key><string>https://127.0.0.1:9</string>"
                   "<key>ReportsEndpoint</key><string>https://127.0.0.1:9</string></dict></dict></plist>\n",
                   file);
        std::fclose(file);
    }
    ~Home() { fs::remove_all(root); }
    std::string command(const std::string& mode) const
    {
        return "TESSARINE_MAIN_BUNDLE='" + bundle.string() + "' '" + helperPath() + "' '" + (root / "home").string() + "' " + mode;
    }
};

double timedStart(const Home& home)
{
    std::FILE* pipe = ::popen((home.command("timed-start") + " 2>/dev/null").c_str(), "r");
    long long nanoseconds = -1;
    char line[256];
    while (pipe && std::fgets(line, sizeof line, pipe))
        std::sscanf(line, "launch-thread-ns %lld", &nanoseconds);
    if (pipe)
        ::pclose(pipe);
    return nanoseconds / 1e9;
}

void BM_CleanStart(benchmark::State& state)
{
    for (auto _ : state) {
        Home home;
        const double seconds = timedStart(home);
        if (seconds < 0) {
            state.SkipWithError("the helper did not report");
            return;
        }
        state.SetIterationTime(seconds);
    }
}

void BM_StartWithOnePendingReport(benchmark::State& state)
{
    for (auto _ : state) {
        Home home;
        // An earlier launch that crashed after its first loop turn (so the start is not urgent).
        if (std::system((home.command("segv-after-loop") + " >/dev/null 2>&1").c_str()) == -1) {
            state.SkipWithError("the crashing launch did not run");
            return;
        }
        const double seconds = timedStart(home);
        if (seconds < 0) {
            state.SkipWithError("the helper did not report");
            return;
        }
        state.SetIterationTime(seconds);
    }
}

} // namespace

BENCHMARK(BM_CleanStart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_StartWithOnePendingReport)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK_MAIN();
