// Costs of changing threads and of the operation engine: the hop latencies that every
// main-queue state change and every serial-queue log record pays, and how many small operations
// a queue gets through.

#include "platform/dispatch/dispatch_queue.h"
#include "platform/dispatch/operation_queue.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace {

using platform::DispatchQueue;

// A synchronous round trip onto a serial queue's thread and back.
void BM_SerialSyncRoundTrip(benchmark::State& state)
{
    auto queue = DispatchQueue::createSerial("bench.serial");
    int counter = 0;
    for (auto _ : state)
        queue->sync([&] { ++counter; });
    benchmark::DoNotOptimize(counter);
}
BENCHMARK(BM_SerialSyncRoundTrip);

// One-way hops: a batch of async blocks to a serial queue, then a wait for the last.
void BM_SerialAsyncThroughput(benchmark::State& state)
{
    auto queue = DispatchQueue::createSerial("bench.async");
    const int batch = int(state.range(0));
    for (auto _ : state) {
        std::atomic<int> ran = 0;
        for (int i = 0; i < batch; ++i)
            queue->async([&] { ++ran; });
        queue->sync([] {});
        benchmark::DoNotOptimize(ran.load());
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_SerialAsyncThroughput)->Arg(1000);

// A block on the global queue and the wake-up of the thread waiting for it.
void BM_GlobalAsyncLatency(benchmark::State& state)
{
    std::mutex mutex;
    std::condition_variable done;
    for (auto _ : state) {
        bool ran = false;
        DispatchQueue::global()->async([&] {
            std::lock_guard lock(mutex);
            ran = true;
            done.notify_one();
        });
        std::unique_lock lock(mutex);
        done.wait(lock, [&] { return ran; });
    }
}
BENCHMARK(BM_GlobalAsyncLatency);

// Small synchronous operations through a queue, open width and width 1; with a dependency
// chain for the readiness bookkeeping.
void BM_OperationThroughput(benchmark::State& state)
{
    const int count = 1000;
    const auto width = state.range(0);
    const bool chained = state.range(1) != 0;
    platform::OperationQueue queue("bench.operations");
    queue.setMaxConcurrentOperationCount(width);
    for (auto _ : state) {
        std::atomic<int> ran = 0;
        std::shared_ptr<platform::Operation> previous;
        for (int i = 0; i < count; ++i) {
            auto operation = platform::BlockOperation::create([&] { ++ran; });
            if (chained && previous)
                operation->addDependency(previous);
            queue.addOperation(operation);
            previous = operation;
        }
        queue.waitUntilAllOperationsAreFinished();
        benchmark::DoNotOptimize(ran.load());
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_OperationThroughput)->Args({-1, 0})->Args({1, 0})->Args({-1, 1});

} // namespace

int main(int argc, char** argv)
{
    // Serial queues run a Qt event loop, as in the program.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
