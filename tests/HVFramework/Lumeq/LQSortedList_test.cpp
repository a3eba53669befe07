// SortedList: placement, the single-message translations, and a randomised mirror over single-
// and multi-operation source batches.

#include "HVFramework/Lumeq/LQSortedList.h"
#include "tests/HVFramework/Lumeq/random_batches.h"

#include <gtest/gtest.h>

using listtest::Box;
using listtest::Recorder;
using platform::Value;

namespace {

// Returns -1, 0 or 1 from the numbers listtest::boxValue reads from each item, and SortedList uses
// this as its order; equal numbers compare as 0.
int numeric(const Value& a, const Value& b)
{
    const auto x = listtest::boxValue(a), y = listtest::boxValue(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

// indexOrder gives, for each sorted position, the source index shown there: source 5 1 4, sorted
// as 1 4 5, gives "1 2 0".
std::string orderText(const SortedList& list)
{
    std::vector<std::string> parts;
    for (std::size_t s : list.indexOrder())
        parts.push_back(std::to_string(s));
    return listtest::join(parts, " ");
}

} // namespace

TEST(SortedList, WorkedExample)
{
    auto five = Box::with(5);
    auto source = MutableArrayList::listWithArray({Value(five), Value(Box::with(1)), Value(Box::with(4))});
    source->setTrackedKeypathes({"value"});
    auto sorted = SortedList::listWithSource(source, numeric);
    EXPECT_EQ(orderText(*sorted), "1 2 0");
    EXPECT_EQ(listtest::itemsText(*sorted), "1 4 5");
    auto recorder = Recorder::listening(*sorted);
    recorder->checkChanges = false;

    // Inserting 3 at source index 1 moves 1 and 4 to source indices 2 and 3, so the order reads 2
    // 1 3 0, and the view reports a single insert at sorted position 1.
    source->insertObject(Value(Box::with(3)), 1);
    EXPECT_EQ(orderText(*sorted), "2 1 3 0");
    EXPECT_EQ(recorder->takeEvents(), "insert 3 at 1");
    EXPECT_EQ(listtest::itemsText(*sorted), "1 3 4 5");

    // The change is reported at the old sorted position 3, then the item moves to position 1,
    // between 1 and 3.
    five->setValue(2);
    EXPECT_EQ(recorder->takeEvents(), "change 2 at 3; move 2 from 3 to 1");
    EXPECT_EQ(listtest::itemsText(*sorted), "1 2 3 4");
    EXPECT_EQ(listtest::mirrorText(*recorder), "1 2 3 4");
}

TEST(SortedList, SingleMessageTable)
{
    // Source a1 b2 c2 d3 (letter = identity, digit = rank): sorted a1 b2 c2 d3.
    const struct {
        const char* name;
        std::function<void(MutableArrayList&, std::vector<std::shared_ptr<Box>>&)> step;
        const char* report;
        const char* view;
    } cases[] = {
        {"insertion", [](auto& s, auto&) { s.addObject(Value(Box::with(0))); }, "insert 0 at 0", "0 1 2 2 3"},
        {"equal item goes behind its equals", [](auto& s, auto&) { s.insertObject(Value(Box::with(2)), 0); }, "insert 2 at 3",
         "1 2 2 2 3"},
        {"deletion", [](auto& s, auto&) { s.removeObjectAtIndex(2); }, "delete 2 from 2", "1 2 3"},
        {"change keeping the rank", [](auto&, auto& boxes) { boxes[2]->setValue(2); }, "change 2 at 2", "1 2 2 3"},
        {"changed item goes behind its equals", [](auto&, auto& boxes) { boxes[1]->setValue(2); }, "change 2 at 1; move 2 from 1 to 2",
         "1 2 2 3"},
        {"source move is silent", [](auto& s, auto&) { s.moveObjectAtIndex(3, 0); }, "", "1 2 2 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::shared_ptr<Box>> boxes{Box::with(1), Box::with(2), Box::with(2), Box::with(3)};
        auto source = MutableArrayList::listWithArray({Value(boxes[0]), Value(boxes[1]), Value(boxes[2]), Value(boxes[3])});
        source->setTrackedKeypathes({"value"});
        auto sorted = SortedList::listWithSource(source, numeric);
        auto recorder = Recorder::listening(*sorted);
        recorder->checkChanges = false;
        c.step(*source, boxes);
        EXPECT_EQ(recorder->takeEvents(), c.report);
        EXPECT_EQ(listtest::itemsText(*sorted), c.view);
        EXPECT_EQ(listtest::mirrorText(*recorder), c.view);
    }
}

TEST(SortedList, ReadingAndReplacingTheOrder)
{
    auto source = MutableArrayList::listWithArray({Value(5), Value(1), Value(4), Value(1)});
    auto sorted = SortedList::listWithSource(source, numeric);
    // indexOfObject gives a sorted position: among 1 1 4 5, the 4 sits at position 2.
    EXPECT_EQ(sorted->indexOfObject(4), 2u);
    EXPECT_EQ(sorted->indexOfObject(1), 0u) << "the first source item equal to it";
    EXPECT_EQ(sorted->indexOfObject(9), LQ::kNotFound);
    EXPECT_TRUE(sorted->containsObject(5));
    // Positions run from 0 to 3, so 4 is out of range.
    EXPECT_THROW(sorted->objectAtIndex(4), platform::Exception);

    auto recorder = Recorder::listening(*sorted);
    // Replacing the comparator sorts the items again, and the recorder's mirror follows.
    sorted->setComparator([](const Value& a, const Value& b) { return -numeric(a, b); });
    EXPECT_EQ(listtest::itemsText(*sorted), "5 4 1 1");
    EXPECT_EQ(listtest::mirrorText(*recorder), "5 4 1 1");

    // The new source list replaces the items, which are sorted with the current descending
    // comparator.
    sorted->setSourceList(MutableArrayList::listWithArray({Value(2), Value(3)}));
    EXPECT_EQ(listtest::itemsText(*sorted), "3 2");
    EXPECT_EQ(listtest::mirrorText(*recorder), "3 2");

    auto empty = SortedList::listWithSource(MutableArrayList::emptyList(), numeric);
    EXPECT_EQ(empty->count(), 0u);
    auto emptyRecorder = Recorder::listening(*empty);
    // The source was made as a MutableArrayList, so the cast lets the test add to it and see the
    // item reach the sorted view.
    std::static_pointer_cast<MutableArrayList>(empty->sourceList())->addObject(7);
    EXPECT_EQ(emptyRecorder->takeEvents(), "insert 7 at 0");
}

TEST(SortedList, RandomSourceBatchesMirrorExactly)
{
    // A fixed seed makes every run see the same batches.
    std::mt19937 random(4242);
    // Batches of at most one operation first, then batches of up to six.
    for (const int maxOperations : {1, 6}) {
        for (int round = 0; round < 300; ++round) {
            auto source = listtest::randomSource(random, 6);
            auto sorted = SortedList::listWithSource(source, numeric);
            auto recorder = Recorder::listening(*sorted);
            recorder->checkChanges = false;
            for (int batch = 0; batch < 4; ++batch) {
                const std::string log = listtest::randomBatch(random, *source, 6, maxOperations);
                SCOPED_TRACE(log + " => " + listtest::join(recorder->events));
                // After each batch the test checks that the counts match, the items are in
                // nondecreasing order, every source item is present and the recorder's mirror
                // equals the view with no faults.
                ASSERT_EQ(sorted->count(), source->count());
                for (std::size_t i = 1; i < sorted->count(); ++i)
                    ASSERT_LE(listtest::boxValue(sorted->objectAtIndex(i - 1)), listtest::boxValue(sorted->objectAtIndex(i)));
                for (const auto& item : *source)
                    ASSERT_NE(sorted->indexOfObject(item), LQ::kNotFound);
                ASSERT_EQ(listtest::mirrorText(*recorder), listtest::itemsText(*sorted));
                ASSERT_TRUE(recorder->mirrorFaults.empty()) << listtest::join(recorder->mirrorFaults);
                // Clearing the events keeps the trace limited to the current batch.
                recorder->events.clear();
            }
        }
    }
}
