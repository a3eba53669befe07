#pragma once
// Random batches on a source list of boxes, for mirror tests of derived lists.

#include "HVFramework/Lumeq/LQArrayList.h"
#include "tests/HVFramework/Lumeq/list_recorder.h"

#include <random>
#include <string>
#include <vector>

namespace listtest {

// A source of `initial` boxes with values below `range`, tracking "value".
inline std::shared_ptr<MutableArrayList> randomSource(std::mt19937& random, int range)
{
    auto source = MutableArrayList::emptyList();
    source->setTrackedKeypathes({"value"});
    const int initial = static_cast<int>(random() % 9);
    for (int i = 0; i < initial; ++i)
        source->addObject(platform::Value(Box::with(static_cast<std::int64_t>(random() % range))));
    return source;
}

// One batch of 1..maxOperations random operations (insert, remove, move, value change, replace);
// maxOperations 1 gives single-operation batches. Returns what it did, for failure messages.
inline std::string randomBatch(std::mt19937& random, MutableArrayList& source, int range, int maxOperations)
{
    std::vector<std::string> log;
    source.beginUpdates();
    const int operations = 1 + static_cast<int>(random() % static_cast<unsigned>(maxOperations));
    for (int op = 0; op < operations; ++op) {
        const std::size_t n = source.count();
        const auto value = static_cast<std::int64_t>(random() % range);
        switch (n == 0 ? 0 : random() % 5) {
        case 0: {
            const std::size_t at = random() % (n + 1);
            source.insertObject(platform::Value(Box::with(value)), at);
            log.push_back("insert " + std::to_string(value) + " at " + std::to_string(at));
            break;
        }
        case 1: {
            const std::size_t at = random() % n;
            source.removeObjectAtIndex(at);
            log.push_back("remove " + std::to_string(at));
            break;
        }
        case 2: {
            const std::size_t from = random() % n, to = random() % n;
            source.moveObjectAtIndex(from, to);
            log.push_back("move " + std::to_string(from) + " to " + std::to_string(to));
            break;
        }
        case 3: {
            const std::size_t at = random() % n;
            source.objectAtIndex(at).objectAs<Box>()->setValue(value);
            log.push_back("set " + std::to_string(at) + " to " + std::to_string(value));
            break;
        }
        default: {
            const std::size_t at = random() % n;
            source.replaceObjectAtIndex(at, platform::Value(Box::with(value)));
            log.push_back("replace " + std::to_string(at) + " by " + std::to_string(value));
            break;
        }
        }
    }
    source.endUpdates();
    return join(log);
}

} // namespace listtest
