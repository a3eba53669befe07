// ./tools/run.sh's start when nothing is to be built: from the command to the program's window
// shown (the UI driver lists a shown window), beside the program's own start in the same run (from
// its process's start to that window); what the script adds is the difference. Each iteration
// starts the script twice on an Xvfb of the bench's own, in one run folder (its stand-ins on
// 127.0.59.x): once as a user does (the package check, the build that finds nothing to do) and once
// with --no-build. A start before the first iteration signs the test account in and brings the
// build up to date; an iteration whose build compiled or linked anything is an error. Beside it,
// the package check alone: tools/install-deps.sh with every package installed.
//
//   bench_run_script [--benchmark_filter=RunScript]      (five iterations; a few minutes)
//
// RUN_SCRIPT names another copy of the script to measure (it must lie in tools/ of a source tree,
// e.g. an earlier version: git show REV:tools/run.sh > tools/run-before.sh).

#include "tests/support/peers.h"
#include "tests/support/ui_driver_client.h"
#include "tests/support/xvfb.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <csignal>
#include <ctime>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string readFile(const fs::path& file)
{
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

double bootSeconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// The process's start in seconds since boot (the kernel's clock ticks, 10 ms here); negative when
// it cannot be read.
double processStart(int pid)
{
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto afterName = stat.rfind(')');
    if (afterName == std::string::npos)
        return -1;
    std::istringstream fields(stat.substr(afterName + 2));
    std::string field;
    // After the name: the state is field 3, the start time field 22.
    for (int i = 3; i <= 22 && fields >> field; ++i) {
        if (i == 22)
            return double(std::stoull(field)) / double(::sysconf(_SC_CLK_TCK));
    }
    return -1;
}

struct Start {
    double scriptSeconds = -1;  // from the command to the window shown
    double programSeconds = -1; // from the program's process start to the window shown
    bool built = false;         // the build step compiled or linked something
    std::string problem;
};

struct ScriptRuns {
    testing_support::TempDir folder;
    testing_support::XvfbDisplay xvfb;
    fs::path run;
    int count = 0;

    bool setUp(std::string& problem)
    {
        if (!xvfb.start({"-screen", "0", "1920x1080x24", "-noreset"}, 600, 649)) {
            problem = "no Xvfb started on :600 to :649";
            return false;
        }
        run = folder.path() / "run";
        ::setenv("RUN_DIR", run.c_str(), 1);
        ::setenv("RUN_FAKE_ADDRESS", "127.0.59.1", 1);
        ::setenv("RUN_NGINX_ADDRESS", "127.0.59.2", 1);
        ::unsetenv("TESSARINE_UI_DRIVER");
        // The first start stores the account's token and brings the build up to date.
        const Start first = start(true);
        problem = first.problem;
        return problem.empty();
    }

    Start start(bool build)
    {
        Start result;
        const fs::path out = folder.path() / ("run-" + std::to_string(++count) + ".out");
        const char* other = std::getenv("RUN_SCRIPT");
        const fs::path scriptPath = other && *other ? fs::path(other) : fs::path(TESSARINE_SOURCE_DIR_DEFAULT) / "tools/run.sh";
        std::vector<std::string> argv{"bash", scriptPath.string(), "--build-dir",
                                      TESSARINE_BINARY_DIR_DEFAULT, "--display", xvfb.name()};
        if (!build)
            argv.emplace_back("--no-build");
        const auto driver = testing_support::UiDriverClient::atSocket(run / "driver/ui.sock");
        testing_support::ChildProcess script;
        const auto begun = Clock::now();
        if (!script.start(argv, out)) {
            result.problem = "./tools/run.sh did not start";
            return result;
        }
        const auto deadline = begun + std::chrono::minutes(10);
        while (result.problem.empty()) {
            const auto answer = driver.request(R"({"cmd": "windows"})", std::chrono::seconds(2));
            if (answer && (*answer)["ok"].asBool() && (*answer)["windows"].isArray() && (*answer)["windows"].size() > 0) {
                const double shownAtBoot = bootSeconds();
                result.scriptSeconds = std::chrono::duration<double>(Clock::now() - begun).count();
                const double started = processStart(driver.pid());
                if (started < 0)
                    result.problem = "the program's start time could not be read";
                else
                    result.programSeconds = shownAtBoot - started;
                break;
            }
            if (!script.isRunning())
                result.problem = "./tools/run.sh ended before the window showed (see " + out.string() + ")";
            else if (Clock::now() > deadline)
                result.problem = "no window within 10 minutes (see " + out.string() + ")";
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ::kill(script.pid(), SIGTERM);
        if (script.wait(std::chrono::seconds(60)) == -1)
            script.stop();
        const std::string printed = readFile(out);
        // The bundles' layout steps run at every build; a compile or a link means there was work.
        result.built = build && (printed.find("Building ") != std::string::npos || printed.find("Linking ") != std::string::npos);
        return result;
    }
};

void BM_RunScriptToWindow(benchmark::State& state)
{
    ScriptRuns runs;
    std::string problem;
    if (!runs.setUp(problem)) {
        state.SkipWithError(problem.c_str());
        return;
    }
    double script = 0, program = 0, noBuildScript = 0, noBuildProgram = 0;
    std::int64_t iterations = 0;
    for (auto _ : state) {
        const Start built = runs.start(true);
        const Start notBuilt = runs.start(false);
        for (const Start* one : {&built, &notBuilt}) {
            if (!one->problem.empty()) {
                state.SkipWithError(one->problem.c_str());
                return;
            }
        }
        if (built.built) {
            state.SkipWithError("the build step built something: build the tree first");
            return;
        }
        state.SetIterationTime(built.scriptSeconds);
        script += built.scriptSeconds;
        program += built.programSeconds;
        noBuildScript += notBuilt.scriptSeconds;
        noBuildProgram += notBuilt.programSeconds;
        ++iterations;
    }
    const double n = double(iterations);
    state.counters["script_ms"] = script / n * 1000.0;
    state.counters["program_ms"] = program / n * 1000.0;
    state.counters["added_ms"] = (script - program) / n * 1000.0;
    state.counters["no_build_script_ms"] = noBuildScript / n * 1000.0;
    state.counters["no_build_added_ms"] = (noBuildScript - noBuildProgram) / n * 1000.0;
}
BENCHMARK(BM_RunScriptToWindow)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// tools/install-deps.sh with everything installed: what each start with a build pays first.
void BM_PackageCheck(benchmark::State& state)
{
    const std::string script = (fs::path(TESSARINE_SOURCE_DIR_DEFAULT) / "tools/install-deps.sh").string();
    for (auto _ : state) {
        testing_support::ChildProcess check;
        const auto begun = Clock::now();
        if (!check.start({"bash", script}) || check.wait(std::chrono::minutes(5)) != 0) {
            state.SkipWithError("tools/install-deps.sh failed (a package missing?)");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begun).count());
    }
}
BENCHMARK(BM_PackageCheck)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv); // the driver's waits
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
