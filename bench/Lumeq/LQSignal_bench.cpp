// Delivery cost of the signal library: one value offered at the head of a chain of ten operators
// whose end has a hundred subscribers. The time per iteration is the time per delivery; the
// baseline for later work on the signal core.

#include "HVFramework/Lumeq/LQSignal.h"

#include <benchmark/benchmark.h>

#include <vector>

using platform::Value;

namespace {

LQSignalRef chainOfTen(const LQSignalRef& source, const LQSignalRef& other)
{
    return source->map([](const Value& v) { return Value(v.integerValue() + 1); }) // 1
        ->filter([](const Value&) { return true; })                             // 2
        ->toDouble()                                                             // 3
        ->add(other)                                                             // 4 (combination + map)
        ->mul(other)                                                             // 5
        ->toInt()                                                                // 6
        ->skip(0)                                                                // 7
        ->gt(other)                                                              // 8
        ->not_()                                                                 // 9
        ->map([](const Value& v) { return v; });                                 // 10
}

void chainToSubscribers(benchmark::State& state, bool endChanges)
{
    auto source = LQSignal::signal();
    auto other = LQSignal::signal();
    other->setValue(Value(endChanges ? 1 : 0));
    // Both chains are ten operators long. With endChanges the value at the end alternates, so
    // every delivery reaches every subscriber; otherwise de-duplication stops it inside the chain
    // (the cost of an update that changes nothing downstream).
    LQSignalRef end = endChanges
                          ? source->map([](const Value& v) { return Value(v.integerValue() % 2); })
                                ->map([](const Value& v) { return v; })
                                ->filter([](const Value&) { return true; })
                                ->toInt()
                                ->skip(0)
                                ->toDouble()
                                ->add(other)
                                ->toInt()
                                ->map([](const Value& v) { return v; })
                                ->map([](const Value& v) { return v; })
                          : chainOfTen(source, other);
    const int subscribers = static_cast<int>(state.range(0));
    std::vector<BlockDisposableRef> subscriptions;
    std::int64_t calls = 0;
    for (int i = 0; i < subscribers; ++i)
        subscriptions.push_back(end->addValueHandler([&calls](const Value&) { ++calls; }));
    std::int64_t next = 0;
    for (auto _ : state) {
        source->setValue(Value(++next));
        benchmark::DoNotOptimize(calls);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["handler_calls_per_delivery"] =
        benchmark::Counter(static_cast<double>(calls) / static_cast<double>(state.iterations() + 1));
}

void BM_DeliveryThroughTenOperatorsToSubscribers(benchmark::State& state)
{
    chainToSubscribers(state, true);
}

void BM_DeliveryStoppedByDeduplication(benchmark::State& state)
{
    chainToSubscribers(state, false);
}

} // namespace

BENCHMARK(BM_DeliveryThroughTenOperatorsToSubscribers)->Arg(100);
BENCHMARK(BM_DeliveryStoppedByDeduplication)->Arg(100);
BENCHMARK_MAIN();
