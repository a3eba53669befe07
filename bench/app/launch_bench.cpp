// The broadcaster's launch up to the application model, with the update check against a
// descriptor on loopback (the fake service's content host, an equal version: no update) and with
// "-ignoreUpdates YES" (no check), side by side in each iteration. Both start a real process from
// a copy of Tessarine.app with private folders; the time runs from the start of the process to
// its log line "Setting up the application model". The counter added_ms is what the check adds
// (the target is at most 150 ms); ratio is the check's launch over the skipped one's.
//
//   bench_launch [--benchmark_repetitions=5]

#include "tests/support/fake_service.h"
#include "tests/support/peers.h"
#include "tests/support/program_environment.h"

#include "platform/foundation/property_list.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Launcher {
    testing_support::TempDir folder;
    fs::path app;
    std::unique_ptr<testing_support::FakeService> fake;

    bool setUp()
    {
        testing_support::usePrivateProgramEnvironment(folder.path());
        fs::create_directories(folder.path() / "logs");
        app = folder.path() / "Tessarine.app";
        std::error_code error;
        fs::copy(testing_support::binaryDir() / "Tessarine.app", app, fs::copy_options::recursive, error);
        if (error)
            return false;

        testing_support::FakeServiceOptions options;
        options.rtmpAddress.clear();
        options.httpsAddress = "127.0.0.1";
        options.maxSeconds = 3600;
        fake = std::make_unique<testing_support::FakeService>(options);
        if (!fake->start())
            return false;
        auto reply = fake->control(R"({"side": "https", "module": "content", "set": {"descriptor": {"updateDescriptorVersion": 1, )"
                                   R"j("update": {"version": "1.0.0 (1)", "url": ")j" + fake->httpsUrl()
                                   + R"(/orbicam/macos/Tessarine.zip", "app_name": "Tessarine.app"}}}})");
        if (!reply || !(*reply)["ok"].asBool())
            return false;
        auto info = platform::readPropertyListFile((app / "Contents/Info.plist").string());
        if (!info || !info->isDictionary())
            return false;
        auto dictionary = info->dictionary();
        dictionary->set(platform::Value("CFBundleShortVersionString"), platform::Value("1.0.0"));
        dictionary->set(platform::Value("CFBundleVersion"), platform::Value("1"));
        dictionary->set(platform::Value("ServiceContentHost"), platform::Value(fake->httpsUrl().substr(8)));
        dictionary->set(platform::Value("ServiceCAFile"), platform::Value(fake->caCertificate().string()));
        return platform::writePropertyListFile(*info, (app / "Contents/Info.plist").string());
    }

    // Seconds from the start of the process to the model's set-up; negative on failure.
    double launch(const std::vector<std::string>& arguments)
    {
        const fs::path log = folder.path() / "logs" / "launch.log";
        fs::remove(log);
        std::vector<std::string> argv{(app / "Contents/MacOS/Tessarine").string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        testing_support::ChildProcess process;
        const auto start = Clock::now();
        if (!process.start(argv, log))
            return -1;
        const auto deadline = start + std::chrono::seconds(60);
        double seconds = -1;
        while (Clock::now() < deadline) {
            std::ifstream in(log);
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (text.find("Setting up the application model") != std::string::npos) {
                seconds = std::chrono::duration<double>(Clock::now() - start).count();
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        ::kill(process.pid(), SIGTERM);
        process.wait(std::chrono::seconds(30));
        return seconds;
    }
};

void BM_LaunchToModel(benchmark::State& state)
{
    Launcher launcher;
    if (!launcher.setUp()) {
        state.SkipWithError("could not set up the bundle copy and the fake service");
        return;
    }
    double checked = 0;
    double skipped = 0;
    std::int64_t runs = 0;
    for (auto _ : state) {
        const double withCheck = launcher.launch({});
        const double withoutCheck = launcher.launch({"-ignoreUpdates", "YES"});
        if (withCheck < 0 || withoutCheck < 0) {
            state.SkipWithError("a launch did not reach the model");
            return;
        }
        state.SetIterationTime(withCheck);
        checked += withCheck;
        skipped += withoutCheck;
        ++runs;
    }
    state.counters["check_ms"] = checked / double(runs) * 1000.0;
    state.counters["ignoreUpdates_ms"] = skipped / double(runs) * 1000.0;
    state.counters["added_ms"] = (checked - skipped) / double(runs) * 1000.0;
    state.counters["ratio"] = checked / skipped;
}
BENCHMARK(BM_LaunchToModel)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    // The bundle and the fake service are found in the build tree that made this program.
    ::setenv("TESSARINE_BINARY_DIR", TESSARINE_BINARY_DIR_DEFAULT, 0);
    ::setenv("TESSARINE_SOURCE_DIR", TESSARINE_SOURCE_DIR_DEFAULT, 0);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
