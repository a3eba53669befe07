// MappedList and MergedList: pass-through translations, reads, batch framing, and randomised
// mirrors.

#include "HVFramework/Lumeq/LQMappedList.h"
#include "HVFramework/Lumeq/LQMergedList.h"
#include "tests/HVFramework/Lumeq/random_batches.h"

#include <gtest/gtest.h>

using listtest::letters;
using listtest::Recorder;
using platform::Value;

namespace {

// Lowercases the item's description and returns it as a string, so mapped items are lowercase
// text.
Value lower(const Value& v)
{
    std::string s = v.description();
    for (auto& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return Value(s);
}

} // namespace

TEST(MappedList, PassesMessagesThroughWithMappedItems)
{
    auto source = MutableArrayList::emptyList();
    auto mapped = MappedList::listWithSource(source, lower);
    EXPECT_TRUE(mapped->isEmpty());
    auto recorder = Recorder::listening(*mapped, true);
    source->addObject("A");
    EXPECT_EQ(recorder->takeEvents(), "will; insert a at 0; did");
    // Trace: A B C, then the move gives C A B, removing index 1 drops A, and the change hits C at
    // 0. Each source message comes through in its own will/did frame with the items lowercased.
    source->addObjects(letters("B C"));
    source->moveObjectAtIndex(2, 0);
    source->removeObjectAtIndex(1);
    source->objectDidChangeAtIndex(0);
    EXPECT_EQ(recorder->takeEvents(),
              "will; insert b at 1; insert c at 2; did; will; move c from 2 to 0; did; will; delete a from 1; did; will; change c at 0; did");
    EXPECT_EQ(listtest::itemsText(*mapped), "c b");
    EXPECT_EQ(listtest::mirrorText(*recorder), "c b");
    // Look-ups compare against mapped items, so "b" is found and the source's "B" is not.
    EXPECT_EQ(mapped->indexOfObject("b"), 1u) << "found by the mapped item";
    EXPECT_EQ(mapped->indexOfObject("B"), LQ::kNotFound) << "not by the source item";
    EXPECT_TRUE(mapped->containsObject("c"));
}

TEST(MergedList, ReadsAcrossMembers)
{
    auto first = MutableArrayList::listWithArray(letters("A B"));
    auto second = MutableArrayList::listWithArray(letters("C A"));
    // The merged list is the members end to end, A B C A, and an index past the last item raises a
    // range exception.
    auto merged = MergedList::listWithLists({first, second});
    EXPECT_EQ(merged->count(), 4u);
    EXPECT_EQ(merged->objectAtIndex(2), Value("C"));
    EXPECT_EQ(merged->indexOfObject("C"), 2u);
    // A appears at 0 and 3; the look-up returns the first, 0.
    EXPECT_EQ(merged->indexOfObject("A"), 0u) << "its place in the first member that has it";
    EXPECT_EQ(merged->indexOfObject("Z"), LQ::kNotFound);
    EXPECT_TRUE(merged->containsObject("C"));
    try {
        merged->objectAtIndex(4);
        ADD_FAILURE() << "no exception";
    } catch (const platform::Exception& e) {
        EXPECT_EQ(e.name(), platform::Exception::range);
    }
    // With no members the merged list is empty, and any index raises.
    auto none = MergedList::listWithLists({});
    EXPECT_EQ(none->count(), 0u);
    EXPECT_THROW(none->objectAtIndex(0), platform::Exception);
    auto viaValues = LQ::mergedList({Value(first), Value(second)});
    EXPECT_EQ(listtest::itemsText(*viaValues), "A B C A");
}

TEST(MergedList, TranslatesMemberMessagesByOffset)
{
    auto first = MutableArrayList::listWithArray(letters("A B"));
    auto second = MutableArrayList::listWithArray(letters("C"));
    // second stands twice. Inserting D at its 0 lands after first's two items, at 2, and is
    // announced once.
    auto merged = MergedList::listWithLists({first, second, second});
    auto recorder = Recorder::listening(*merged, true);
    second->insertObject("D", 0);
    EXPECT_EQ(recorder->takeEvents(), "will; insert D at 2; did") << "a member that stands twice is heard once";
    first->removeObjectAtIndex(0);
    EXPECT_EQ(recorder->takeEvents(), "will; delete A from 0; did");
    // first now holds only B, so second's offset is 1 and its move from 0 to 1 shows as 1 to 2.
    second->moveObjectAtIndex(0, 1);
    EXPECT_EQ(recorder->takeEvents(), "will; move D from 1 to 2; did");

    // The change to first happens inside second's batch, and the merged list frames the whole
    // overlap as one will/did pair.
    second->beginUpdates();
    first->addObject("E");
    second->removeObjectAtIndex(0);
    second->endUpdates();
    EXPECT_EQ(recorder->events.front(), "will");
    EXPECT_EQ(recorder->events.back(), "did");
    EXPECT_EQ(std::count(recorder->events.begin(), recorder->events.end(), "will"), 1) << "overlapping batches make one";
}

TEST(MergedList, RandomMemberBatchesMirrorExactly)
{
    // A fixed seed replays the same runs. The identity MappedList passes the merged messages
    // through one more layer, and its listener's mirror must follow exactly.
    std::mt19937 random(77);
    for (int round = 0; round < 200; ++round) {
        auto first = listtest::randomSource(random, 10);
        auto second = listtest::randomSource(random, 10);
        auto merged = MergedList::listWithLists({first, second});
        auto mapped = MappedList::listWithSource(merged, [](const Value& v) { return v; });
        auto recorder = Recorder::listening(*mapped);
        for (int batch = 0; batch < 4; ++batch) {
            // Each batch goes to one member chosen at random, so messages from both offsets are
            // exercised.
            const std::string log = listtest::randomBatch(random, random() % 2 ? *first : *second, 10, 5);
            SCOPED_TRACE(log + " => " + listtest::join(recorder->events));
            // The merged text is the two members' texts, with a separating space only when both
            // are non-empty.
            ASSERT_EQ(listtest::itemsText(*merged), listtest::itemsText(*first) + (first->isEmpty() || second->isEmpty() ? "" : " ") +
                                                       listtest::itemsText(*second));
            ASSERT_EQ(listtest::mirrorText(*recorder), listtest::itemsText(*mapped));
            ASSERT_TRUE(recorder->mirrorFaults.empty()) << listtest::join(recorder->mirrorFaults);
            // Events are cleared so the trace shows only the current batch.
            recorder->events.clear();
        }
    }
}
