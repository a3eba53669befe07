// FilteredList: source batches translated into filtered indexes, re-evaluation, and a randomised
// mirror over single- and multi-operation source batches.

#include "HVFramework/Lumeq/LQFilteredList.h"
#include "tests/HVFramework/Lumeq/random_batches.h"

#include <gtest/gtest.h>

#include <functional>

using listtest::Box;
using listtest::Recorder;
using platform::Value;

namespace {

// Builds a mutable list holding the given integers as plain values.
std::shared_ptr<MutableArrayList> numbers(std::initializer_list<int> values)
{
    std::vector<Value> items;
    for (int v : values)
        items.emplace_back(v);
    return MutableArrayList::listWithArray(items);
}

// Reads each item through `listtest::boxValue`. The same filter is used here on plain numbers and
// on `Box` items.
bool isOdd(const Value& v) { return listtest::boxValue(v) % 2 != 0; }

} // namespace

TEST(FilteredList, SourceBatchTable)
{
    // Each case applies one batch to [1 2 3 4 5] and gives the source's own report, the expected
    // filtered view of the odd items, and the filtered report. For example, moving 5 from source
    // index 4 to 0 moves it from filtered index 2 to 0. Changes to hidden even items leave the
    // report empty.
    const struct {
        std::function<void(MutableArrayList&)> batch;
        const char* sourceReport;
        const char* view;
        const char* report;
    } cases[] = {
        {[](auto& s) { s.removeObjectAtIndex(0); s.insertObject(7, 0); }, "delete 1 from 0; insert 7 at 0", "7 3 5",
         "delete 1 from 0; insert 7 at 0"},
        {[](auto& s) { s.insertObject(8, 0); }, "insert 8 at 0", "1 3 5", ""},
        {[](auto& s) { s.moveObjectAtIndex(4, 0); }, "move 5 from 4 to 0", "5 1 3", "move 5 from 2 to 0"},
        {[](auto& s) { s.moveObjectAtIndex(1, 0); }, "move 2 from 1 to 0", "1 3 5", ""},
        {[](auto& s) { s.removeObjectAtIndex(1); s.removeObjectAtIndex(1); }, "delete 2 from 1; delete 3 from 2", "1 5",
         "delete 3 from 1"},
        {[](auto& s) { s.replaceObjectAtIndex(2, 4); }, "delete 3 from 2; insert 4 at 2", "1 5", "delete 3 from 1"},
        {[](auto& s) { s.replaceObjectAtIndex(1, 9); }, "delete 2 from 1; insert 9 at 1", "1 9 3 5", "insert 9 at 1"},
        {[](auto& s) { s.objectDidChangeAtIndex(2); }, "change 3 at 2", "1 3 5", "change 3 at 1"},
    };
    // A fresh source and filtered list for each case keeps the cases independent.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sourceReport);
        auto source = numbers({1, 2, 3, 4, 5});
        auto filtered = FilteredList::listWithSource(source, isOdd);
        auto sourceRecorder = Recorder::listening(*source);
        // The `true` argument makes this recorder also log the will/did brackets, which the
        // expected string below wraps around the report.
        auto recorder = Recorder::listening(*filtered, true);
        source->beginUpdates();
        c.batch(*source);
        source->endUpdates();
        EXPECT_EQ(sourceRecorder->takeEvents(), c.sourceReport);
        EXPECT_EQ(listtest::itemsText(*filtered), c.view);
        EXPECT_EQ(recorder->takeEvents(), std::string("will; ") + c.report + (*c.report ? "; " : "") + "did");
        // A copy rebuilt only from the reported events must match the filtered list, so the
        // indexes in the report are the right ones.
        EXPECT_EQ(listtest::mirrorText(*recorder), c.view);
    }
}

TEST(FilteredList, ChangedItemsArePutToTheFilterAgain)
{
    auto one = Box::with(1), two = Box::with(2), three = Box::with(3);
    auto source = MutableArrayList::listWithArray({Value(one), Value(two), Value(three)});
    // Tracking "value" makes a change to a `Box` reach the source as an item change, which the
    // filtered list checks against the filter again.
    source->setTrackedKeypathes({"value"});
    auto filtered = FilteredList::listWithSource(source, isOdd);
    auto recorder = Recorder::listening(*filtered);
    const struct {
        std::function<void()> step;
        const char* report;
        const char* view;
    } steps[] = {
        {[&] { three->setValue(4); }, "delete 4 from 1", "1"},
        {[&] { two->setValue(5); }, "insert 5 at 1", "1 5"},
        {[&] { one->setValue(7); }, "change 7 at 0", "7 5"},
        {[&] { two->setValue(6); }, "delete 6 from 1", "7"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.report);
        s.step();
        EXPECT_EQ(recorder->takeEvents(), s.report);
        EXPECT_EQ(listtest::itemsText(*filtered), s.view);
    }
}

TEST(FilteredList, ReadingAndReevaluation)
{
    auto source = numbers({1, 2, 3, 4, 5});
    auto filtered = FilteredList::listWithSource(source, isOdd);
    EXPECT_EQ(filtered->count(), 3u);
    EXPECT_TRUE(filtered->containsObject(3));
    EXPECT_FALSE(filtered->containsObject(2)) << "a source item the filter hides";
    EXPECT_EQ(filtered->indexOfObject(5), 2u);
    EXPECT_EQ(filtered->indexOfObject(4), LQ::kNotFound) << "a hidden item has no filtered index";
    // Only indexes 0 to 2 exist for the three odd items, so index 3 raises.
    EXPECT_THROW(filtered->objectAtIndex(3), platform::Exception);

    auto recorder = Recorder::listening(*filtered);
    // Setting a filter does not re-filter; the view keeps the old result until
    // `reevaluateContent`.
    filtered->setFilter([](const Value& v) { return v.integerValue() >= 3; });
    EXPECT_EQ(listtest::itemsText(*filtered), "1 3 5") << "a new filter waits for reevaluateContent";
    filtered->reevaluateContent();
    // With ≥3 over [1 2 3 4 5], 1 is removed from index 0 and 4 enters at index 1 between 3 and 5.
    // Items 3 and 5 stay without events.
    EXPECT_EQ(recorder->takeEvents(), "delete 1 from 0; insert 4 at 1");
    EXPECT_EQ(listtest::itemsText(*filtered), "3 4 5");
    EXPECT_EQ(listtest::mirrorText(*recorder), "3 4 5");

    auto empty = FilteredList::listWithSource(MutableArrayList::emptyList(), isOdd);
    EXPECT_TRUE(empty->isEmpty());
    auto emptyRecorder = Recorder::listening(*empty, true);
    // The even 2 is rejected by the filter, so the batch reports only its brackets.
    std::static_pointer_cast<MutableArrayList>(empty->sourceList())->addObject(2);
    EXPECT_EQ(emptyRecorder->takeEvents(), "will; did") << "a rejected insertion is an empty batch";
}

TEST(FilteredList, ReplacingTheSourceAnnouncesTheNewView)
{
    auto filtered = FilteredList::listWithSource(numbers({1, 3, 5}), isOdd);
    auto recorder = Recorder::listening(*filtered);
    auto shorter = numbers({7});
    // The new source replaces the whole view, and the recorder's mirror, rebuilt from the events,
    // shows only 7.
    filtered->setSourceList(shorter);
    EXPECT_EQ(listtest::itemsText(*filtered), "7");
    EXPECT_EQ(listtest::mirrorText(*recorder), "7");
    // The replacement source is now the one observed, so its later insertion shows in the view.
    shorter->addObject(9);
    EXPECT_EQ(listtest::itemsText(*filtered), "7 9");
}

TEST(FilteredList, RandomSourceBatchesMirrorExactly)
{
    // A fixed seed makes any failing round come out the same on every run.
    std::mt19937 random(1212);
    // Runs first with single-operation batches and then with batches of up to 6 operations.
    for (const int maxOperations : {1, 6}) {
        for (int round = 0; round < 300; ++round) {
            auto source = listtest::randomSource(random, 10);
            auto filtered = FilteredList::listWithSource(source, isOdd);
            auto recorder = Recorder::listening(*filtered);
            for (int batch = 0; batch < 4; ++batch) {
                const std::string log = listtest::randomBatch(random, *source, 10, maxOperations);
                SCOPED_TRACE(log + " => " + listtest::join(recorder->events));
                std::vector<std::string> expected;
                // The expected view is computed by filtering the source directly, apart from the
                // list under test.
                for (const auto& item : *source)
                    if (isOdd(item))
                        expected.push_back(item.description());
                ASSERT_EQ(listtest::itemsText(*filtered), listtest::join(expected, " "));
                ASSERT_EQ(listtest::mirrorText(*recorder), listtest::itemsText(*filtered));
                // The recorder collects any event that could not be applied to its mirror, and
                // there must be none.
                ASSERT_TRUE(recorder->mirrorFaults.empty()) << listtest::join(recorder->mirrorFaults);
                recorder->events.clear();
            }
        }
    }
}
