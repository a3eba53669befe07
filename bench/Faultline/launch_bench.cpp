// The launch-thread cost of starting the crash kit through the kit registry (Trellis::with), as
// measured inside a real launch of the controller helper: a clean start, a start that finds one
// report an earlier crashed launch left (sent from the work queue), and an urgent start (the
// earlier launch died before its first loop turn, so its report is symbolicated, packaged and
// uploaded on the launch thread). Every endpoint is the fake kit service on loopback, which
// answers at once. Each iteration is a fresh process with a fresh home; the figure is the
// helper's own measurement around Trellis::with. Goal: a clean start under 100 ms.

#include "tests/support/fake_service.h"

#include <QCoreApplication>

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

testing_support::FakeService* fake = nullptr;

struct Home {
    fs::path root;
    fs::path bundle;
    Home()
    {
        char pattern[] = "/tmp/faultline-launch-XXXXXX";
        root = mkdtemp(pattern);
        bundle = root / "Broadcaster.app";
        fs::create_directories(bundle / "Contents" / "Resources");
        fs::copy_file(fake->caCertificate(), bundle / "Contents" / "Resources" / "TrellisPinnedCertificates.pem");
        const std::string url = fake->httpsUrl();
        std::FILE* file = std::fopen((bundle / "Contents" / "Info.plist").c_str(), "w");
        std::fprintf(file,
                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                     "<key>CFBundleIdentifier</key><string>com.example.broadcaster</string>"
                     "<key>Trellis</key><dict><key>APIKey</key><string>0123456789abcdef</string><key>Kits</key><array/></dict>"
                     "<key>Faultline</key><dict><key>SettingsEndpoint</key><string>%s</string>"
                     "<key>ConfigureEndpoint</key><string>%s</string>"
                     "<key>ReportsEndpoint</key><string>%s</string></dict></dict></plist>\n",
                     url.c_str(), url.c_str(), url.c_str());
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

// A start after an earlier launch that crashed in `mode`.
void startAfterCrash(benchmark::State& state, const char* mode)
{
    const std::size_t before = fake->events("kit_report_upload").size();
    std::size_t iterations = 0;
    for (auto _ : state) {
        Home home;
        if (std::system((home.command(mode) + " >/dev/null 2>&1").c_str()) == -1) {
            state.SkipWithError("the crashing launch did not run");
            return;
        }
        const double seconds = timedStart(home);
        if (seconds < 0) {
            state.SkipWithError("the helper did not report");
            return;
        }
        state.SetIterationTime(seconds);
        ++iterations;
    }
    state.counters["uploads_per_start"] = double(fake->events("kit_report_upload").size() - before) / double(iterations ? iterations : 1);
}

// An earlier launch that crashed after its first loop turn: the report goes to the work queue.
void BM_StartWithOnePendingReport(benchmark::State& state) { startAfterCrash(state, "segv-after-loop"); }
// An earlier launch that crashed before its first loop turn: the report is sent before the start returns.
void BM_UrgentStart(benchmark::State& state) { startAfterCrash(state, "segv-before-loop"); }

} // namespace

BENCHMARK(BM_CleanStart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_StartWithOnePendingReport)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_UrgentStart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    testing_support::FakeServiceOptions options;
    options.rtmpAddress.clear();
    options.httpsAddress = "127.0.0.1";
    options.maxSeconds = 600;
    testing_support::FakeService service(options);
    if (!service.start()) {
        std::fprintf(stderr, "the fake kit service did not start\n");
        return 1;
    }
    fake = &service;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
