// What the signal stack given to every new thread costs its creation: a thread started and joined
// through the program's own pthread_create (routine wrapped in a ThreadSignalStack) against the
// same through libc's pthread_create directly, the call every program without the crash kit
// makes. The ratio is the first benchmark's figures over the second's. On a loaded machine the
// real time is mostly waiting to be scheduled: the counter "process_cpu_us" (CPU time of the
// whole process, both threads, per start) is the steadier figure.

#include "platform/system/new_thread_signal_stacks.h"

#include <benchmark/benchmark.h>

#include <csignal>
#include <dlfcn.h>
#include <pthread.h>
#include <sys/resource.h>

namespace {

using CreateFunction = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

void* hasSignalStack(void*)
{
    stack_t current{};
    sigaltstack(nullptr, &current);
    return reinterpret_cast<void*>(static_cast<std::intptr_t>(!(current.ss_flags & SS_DISABLE)));
}

double processCpuMicroseconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

void startAndJoin(benchmark::State& state, CreateFunction create, bool expectStack)
{
    const double before = processCpuMicroseconds();
    for (auto _ : state) {
        pthread_t thread;
        if (create(&thread, nullptr, hasSignalStack, nullptr) != 0) {
            state.SkipWithError("pthread_create failed");
            return;
        }
        void* result = nullptr;
        pthread_join(thread, &result);
        if ((result != nullptr) != expectStack) {
            state.SkipWithError("the thread's signal stack is not what the benchmark expects");
            return;
        }
    }
    state.counters["process_cpu_us"] = benchmark::Counter((processCpuMicroseconds() - before) / double(state.iterations()));
}

void BM_ThreadStartWithSignalStack(benchmark::State& state)
{
    if (!platform::newThreadsGetSignalStacks())
        state.SkipWithError("this build's pthread_create is not the program's own");
    startAndJoin(state, &pthread_create, true);
}
BENCHMARK(BM_ThreadStartWithSignalStack)->UseRealTime();

void BM_ThreadStartLibc(benchmark::State& state)
{
    const auto libc = reinterpret_cast<CreateFunction>(dlsym(RTLD_NEXT, "pthread_create"));
    startAndJoin(state, libc, false);
}
BENCHMARK(BM_ThreadStartLibc)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
