// The install script against what it wraps: installing a 50 MB archive with updater.sh (checks,
// unpacking beside the bundle, the swap) and unpacking the same archive with plain "unzip -q" into
// an empty folder. Both run as child processes; wall time per install, and updater.sh's time as a
// share of unzip's (the target is at most 1.3).
//
//   bench_updater_script [--benchmark_repetitions=5]
//
// The archive holds a bundle with a 96 MB executable of mixed content (half random, half text)
// and 2,000 small resources, the shape of a real application.

#include "tests/app/update/update_test_support.h"

#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

int run(const std::vector<std::string>& argv, const fs::path& cwd = {})
{
    const pid_t child = ::fork();
    if (child == 0) {
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0)
            ::_exit(127);
        std::vector<char*> args;
        for (const auto& argument : argv)
            args.push_back(const_cast<char*>(argument.c_str()));
        args.push_back(nullptr);
        std::freopen("/dev/null", "w", stdout);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Fixture {
    fs::path root;
    fs::path archive;
    std::string script;

    Fixture()
    {
        root = fs::temp_directory_path() / ("updater-bench-" + std::to_string(::getpid()));
        fs::remove_all(root);
        const fs::path source = root / "source";
        const fs::path bundle = source / "Tessarine.app";
        fs::create_directories(bundle / "Contents/MacOS");
        fs::create_directories(bundle / "Contents/Resources");
        std::ofstream(bundle / "Contents/Info.plist") << "<plist><dict/></plist>";
        std::mt19937_64 random(1);
        {
            std::ofstream executable(bundle / "Contents/MacOS/Tessarine", std::ios::binary);
            std::string block(1 << 20, '\0');
            for (int megabyte = 0; megabyte < 96; ++megabyte) {
                if (megabyte % 2 == 0)
                    for (char& c : block)
                        c = static_cast<char>(random());
                else
                    for (std::size_t i = 0; i < block.size(); ++i)
                        block[i] = "the broadcaster's own code and tables "[i % 38];
                executable.write(block.data(), std::streamsize(block.size()));
            }
        }
        fs::permissions(bundle / "Contents/MacOS/Tessarine", fs::perms::owner_exec, fs::perm_options::add);
        for (int i = 0; i < 2000; ++i) {
            std::ofstream resource(bundle / "Contents/Resources" / ("resource-" + std::to_string(i) + ".txt"));
            for (int line = 0; line < 80; ++line)
                resource << "resource " << i << " line " << line << " " << random() << "\n";
        }
        archive = root / "Tessarine.zip";
        run({"zip", "-q", "-r", archive.string(), "Tessarine.app"}, source);
        fs::remove_all(source);
        const char* dir = std::getenv("TESSARINE_SOURCE_DIR");
        script = std::string(dir ? dir : TESSARINE_SOURCE_DIR_DEFAULT) + "/updater/Resources/updater.sh";
    }
    ~Fixture() { fs::remove_all(root); }

    // A fresh installed bundle to replace.
    fs::path freshInstall(int n) const
    {
        const fs::path app = root / ("install-" + std::to_string(n)) / "Tessarine.app";
        fs::create_directories(app / "Contents/MacOS");
        std::ofstream(app / "Contents/Info.plist") << "old";
        std::ofstream(app / "Contents/MacOS/Tessarine") << "old";
        return app;
    }
};

Fixture& fixture()
{
    static Fixture instance;
    return instance;
}

double plainUnzipSeconds = 0;

// Wall seconds per run of the command that make() gives for run n; prepare and clean up outside
// the timing.
template <class Make, class Clean>
double timeRuns(benchmark::State& state, Make make, Clean clean)
{
    int n = 0;
    double total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::vector<std::string> command = make(n);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        if (run(command) != 0)
            state.SkipWithError("the command failed");
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.PauseTiming();
        clean(n++);
        state.ResumeTiming();
    }
    return total / double(state.iterations());
}

void BM_PlainUnzip(benchmark::State& state)
{
    Fixture& f = fixture();
    auto target = [&](int n) { return f.root / ("unzip-" + std::to_string(n)); };
    plainUnzipSeconds = timeRuns(
        state,
        [&](int n) {
            fs::create_directories(target(n));
            return std::vector<std::string>{"unzip", "-q", f.archive.string(), "-d", target(n).string()};
        },
        [&](int n) { fs::remove_all(target(n)); });
    state.counters["seconds"] = plainUnzipSeconds;
    state.counters["archive_MB"] = double(fs::file_size(f.archive)) / 1e6;
}

void BM_UpdaterScript(benchmark::State& state)
{
    Fixture& f = fixture();
    const double seconds = timeRuns(
        state,
        [&](int n) {
            const fs::path app = f.freshInstall(n);
            return std::vector<std::string>{"/bin/sh", f.script, update_test_support::endedPid(), f.archive.string(), app.string()};
        },
        [&](int n) { fs::remove_all(f.root / ("install-" + std::to_string(n))); });
    state.counters["seconds"] = seconds;
    if (plainUnzipSeconds > 0)
        state.counters["ratio_to_unzip"] = seconds / plainUnzipSeconds;
}

} // namespace

BENCHMARK(BM_PlainUnzip)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_UpdaterScript)->Unit(benchmark::kMillisecond)->Iterations(5);

BENCHMARK_MAIN();
