// How long a crashing process takes to write its record, and what one unwinding step costs.
//
// The crash cases run the crash helper (built with the tests) in a child: it notes the monotonic
// time just before the fault, and its crash callback notes it again once every record is
// written. The unwinding step is measured in this process against glibc's backtrace(), which
// walks with libgcc's unwinder.

#include "Faultline/Capture/context.h"
#include "Faultline/Capture/process.h"
#include "Faultline/Capture/unwind.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <execinfo.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string helperPath()
{
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    return (self.parent_path() / ".." / ".." / "tests" / "Faultline" / "faultline_crash_helper").string();
}

unsigned long long readNumber(const std::string& path)
{
    std::ifstream stream(path);
    unsigned long long value = 0;
    stream >> value;
    return value;
}

// Seconds from the fault to the last record line, or a negative value when the child did not
// record.
double crashOnce(const char* kind)
{
    char pattern[] = "/tmp/faultline-bench-XXXXXX";
    const std::string directory = mkdtemp(pattern);
    const std::string helper = helperPath();
    const pid_t child = fork();
    if (child == 0) {
        execl(helper.c_str(), helper.c_str(), directory.c_str(), kind, static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    const unsigned long long fault = readNumber(directory + "/fault_ns.txt");
    const unsigned long long recorded = readNumber(directory + "/recorded_ns.txt");
    std::filesystem::remove_all(directory);
    if (fault == 0 || recorded < fault)
        return -1;
    return static_cast<double>(recorded - fault) / 1e9;
}

void crashBenchmark(benchmark::State& state, const char* kind)
{
    for (auto _ : state) {
        const double seconds = crashOnce(kind);
        if (seconds < 0) {
            state.SkipWithError("the helper left no timing (is it built?)");
            return;
        }
        state.SetIterationTime(seconds);
    }
}

void BM_FaultToClosedRecordWith32Threads(benchmark::State& state)
{
    crashBenchmark(state, "bench_threads");
}
BENCHMARK(BM_FaultToClosedRecordWith32Threads)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_EightMebibyteMainThreadOverflow(benchmark::State& state)
{
    crashBenchmark(state, "bench_overflow");
}
BENCHMARK(BM_EightMebibyteMainThreadOverflow)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// A stack of `depth` frames of this function, then `walk` runs at its bottom.
template <class Walk>
__attribute__((noinline)) int recurse(int depth, const Walk& walk)
{
    if (depth == 0)
        return walk();
    volatile int keep = depth;
    return recurse(depth - 1, walk) + keep;
}

constexpr int kDepth = 200;

void BM_UnwindStep(benchmark::State& state)
{
    std::size_t frames = 0;
    for (auto _ : state) {
        recurse(kDepth, [&frames] {
            FLTUnwindContext context;
            FLTUnwindContextInit(&context, FLTProcessCurrentRegisters(), nullptr, true);
            int count = 0;
            while (FLTUnwindNextFrame(&context))
                ++count;
            frames += static_cast<std::size_t>(count);
            return count;
        });
    }
    state.counters["ns_per_step"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["frames"] = static_cast<double>(frames) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_UnwindStep);

void BM_GlibcBacktraceStep(benchmark::State& state)
{
    std::size_t frames = 0;
    void* addresses[1024];
    backtrace(addresses, 1); // the first call loads libgcc's unwinder
    for (auto _ : state) {
        recurse(kDepth, [&frames, &addresses] {
            const int count = backtrace(addresses, 1024);
            frames += static_cast<std::size_t>(count);
            return count;
        });
    }
    state.counters["ns_per_step"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["frames"] = static_cast<double>(frames) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_GlibcBacktraceStep);

} // namespace

int main(int argc, char** argv)
{
    char pattern[] = "/tmp/faultline-bench-kit-XXXXXX";
    const std::string directory = mkdtemp(pattern);
    FLTContextConfiguration configuration;
    configuration.reportDirectory = directory;
    configuration.installHandlers = false;
    FLTContextInitialize(configuration);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(directory);
    return 0;
}
