// A batch of n mixed operations on a list of n items: through the array list alone, and with a
// filtered and a sorted list following it. Reports time per batch; no target yet (baseline).

#include "HVFramework/Lumeq/LQArrayList.h"
#include "HVFramework/Lumeq/LQFilteredList.h"
#include "HVFramework/Lumeq/LQSortedList.h"

#include <benchmark/benchmark.h>

#include <random>

namespace {

// Builds a list of n integers and times a seeded random batch of n inserts, removes, moves and
// change notices, bracketed by beginUpdates and endUpdates. It runs once on the array list alone
// and once with a filtered list of even values and an ascending sorted list built on it. Item i is
// (i * 7919) % 1000: i = 1 gives 919, i = 2 gives 838, so the values fall in 0..999 in scattered
// order.
std::shared_ptr<MutableArrayList> numbers(std::size_t n)
{
    std::vector<platform::Value> items;
    for (std::size_t i = 0; i < n; ++i)
        items.emplace_back(static_cast<std::int64_t>((i * 7919) % 1000));
    return MutableArrayList::listWithArray(items);
}

void mixedBatch(MutableArrayList& list, std::mt19937& random, std::size_t operations)
{
    list.beginUpdates();
    for (std::size_t op = 0; op < operations; ++op) {
        const std::size_t n = list.count();
        // On an empty list only case 0 can run, since the other cases take random() % n. An insert
        // index up to n, from random() % (n + 1), allows appending.
        switch (n == 0 ? 0 : random() % 4) {
        case 0:
            list.insertObject(static_cast<std::int64_t>(random() % 1000), random() % (n + 1));
            break;
        case 1:
            list.removeObjectAtIndex(random() % n);
            break;
        case 2:
            list.moveObjectAtIndex(random() % n, random() % n);
            break;
        default:
            list.objectDidChangeAtIndex(random() % n);
            break;
        }
    }
    list.endUpdates();
}

void BM_ArrayListBatch(benchmark::State& state)
{
    const auto n = static_cast<std::size_t>(state.range(0));
    auto list = numbers(n);
    // Seed 1 makes runs repeatable; list and engine carry over, so each batch starts from the list
    // the last one left.
    std::mt19937 random(1);
    for (auto _ : state)
        mixedBatch(*list, random, n);
}
BENCHMARK(BM_ArrayListBatch)->Arg(10)->Arg(100)->Arg(1000);

void BM_DerivedListsBatch(benchmark::State& state)
{
    const auto n = static_cast<std::size_t>(state.range(0));
    auto list = numbers(n);
    // Only list is driven in the loop; filtered and sorted add the cost of following its changes.
    auto filtered = FilteredList::listWithSource(list, [](const platform::Value& v) { return v.integerValue() % 2 == 0; });
    auto sorted = SortedList::listWithSource(list, [](const platform::Value& a, const platform::Value& b) {
        // Returns -1, 0 or 1; comparing 3 with 8 gives -1.
        return a.integerValue() < b.integerValue() ? -1 : (a.integerValue() > b.integerValue() ? 1 : 0);
    });
    std::mt19937 random(1);
    for (auto _ : state)
        mixedBatch(*list, random, n);
}
BENCHMARK(BM_DerivedListsBatch)->Arg(10)->Arg(100)->Arg(1000);

} // namespace

BENCHMARK_MAIN();
