// ListSignal (a list's per-item key-path values as one signal) and SignalWrapperList (a signal as
// a one-item list).

#include "HVFramework/Lumeq/LQListSignal.h"
#include "HVFramework/Lumeq/LQSignalWrapperList.h"
#include "tests/HVFramework/Lumeq/random_batches.h"

#include <gtest/gtest.h>

using listtest::Box;
using listtest::Recorder;
using platform::Value;

namespace {

// Subscribes a handler that renders each announced array as "[x y]", joining item descriptions
// with single spaces. The disposable goes into keep, so the subscription lasts as long as the
// caller's variable, and values is captured by reference and must outlive it.
void collect(const LQSignalRef& signal, std::vector<std::string>& values, BlockDisposableRef& keep)
{
    // Adding the handler delivers the current array at once: the first check reads "[1 0]" with no
    // change made.
    keep = signal->addValueHandler([&values](const Value& v) {
        std::string text;
        for (const auto& item : *v.array())
            text += (text.empty() ? "" : " ") + item.description();
        values.push_back("[" + text + "]");
    });
}

// Returns everything collected since the last call, joined by listtest::join, and empties the
// vector, so each check sees only the newest announcements.
std::string taken(std::vector<std::string>& values)
{
    std::string out = listtest::join(values);
    values.clear();
    return out;
}

} // namespace

TEST(ListSignal, FollowsItemsAndTheirValues)
{
    auto empty = MutableArrayList::emptyList();
    auto full = MutableArrayList::listWithObject(Value(Box::with(0)));
    auto a = MutableArrayList::listWithArray({Value(empty), Value(full)});
    // The list holds lists, and the signal's value is the array of each item's isEmpty: the empty
    // list gives 1 and the one-item list gives 0.
    auto signal = ListSignal::signalWithList(a, "isEmpty");
    std::vector<std::string> values;
    BlockDisposableRef keep;
    collect(signal, values, keep);
    EXPECT_EQ(taken(values), "[1 0]") << "an array of [YES, NO]";

    // Removing the first item shrinks the array to the one left, the full list's 0.
    a->removeObjectAtIndex(0);
    EXPECT_EQ(taken(values), "[0]");
    full->removeAllObjects();
    EXPECT_EQ(taken(values), "[1]") << "an item's value changes in place";
    // Inside a batch, full goes from empty to one item and back to empty. It ends on the value it
    // started with, so nothing is announced.
    full->beginUpdates();
    full->addObject(1);
    full->removeAllObjects();
    full->endUpdates();
    EXPECT_EQ(taken(values), "") << "the same value again announces nothing";

    // Trace: [full] becomes [L1 full], then [E L1 full], then the move gives [full E L1]. full and
    // E are empty and L1 holds one item, so the array is [1 1 0].
    a->beginUpdates();
    a->insertObject(Value(MutableArrayList::listWithObject(1)), 0);
    a->insertObject(Value(MutableArrayList::emptyList()), 0);
    a->moveObjectAtIndex(2, 0);
    a->endUpdates();
    EXPECT_EQ(taken(values), "[1 1 0]") << "a batch of several messages, announced once";

    a->removeAllObjects();
    EXPECT_EQ(taken(values), "[]") << "an empty list gives the empty array";
}

TEST(ListSignal, ItemsWithoutAValueStandAsNull)
{
    // The plain string has no value key path, so its slot holds null; the boxes give their
    // numbers.
    auto list = MutableArrayList::listWithArray({Value(Box::with(3)), Value("plain"), Value(Box::with(4))});
    auto signal = LQ::signalForList(list, "value");
    ASSERT_TRUE(signal->lastValue().isArray());
    const auto& array = *signal->lastValue().array();
    ASSERT_EQ(array.count(), 3u);
    EXPECT_EQ(array[0], Value(3));
    EXPECT_TRUE(array[1].isNull());
    EXPECT_EQ(array[2], Value(4));
    EXPECT_TRUE(ListSignal::signalWithList(MutableArrayList::emptyList(), "value")->lastValue().array()->isEmpty());
}

TEST(ListSignal, RandomBatchesKeepTheArrayExact)
{
    // A fixed seed makes every run replay the same sources and batches.
    std::mt19937 random(99);
    for (int round = 0; round < 150; ++round) {
        auto source = listtest::randomSource(random, 10);
        auto signal = ListSignal::signalWithList(source, "value");
        for (int batch = 0; batch < 4; ++batch) {
            // The returned log names the batch's operations, and the scoped trace shows it when
            // the assertion below fails.
            const std::string log = listtest::randomBatch(random, *source, 10, 6);
            SCOPED_TRACE(log);
            std::vector<Value> expected;
            for (const auto& item : *source)
                expected.emplace_back(listtest::boxValue(item));
            // After every batch the signal's last value must equal the array of each current
            // item's boxed value, item for item.
            ASSERT_EQ(signal->lastValue(), Value::makeArray(expected));
        }
    }
}

TEST(ListSignal, EndsWithItsOwner)
{
    auto list = MutableArrayList::listWithObject(Value(Box::with(1)));
    std::weak_ptr<ListSignal> weak;
    {
        auto signal = ListSignal::signalWithList(list, "value");
        weak = signal;
    }
    EXPECT_TRUE(weak.expired());
    list->addObject(Value(Box::with(2))); // must not reach it
}

TEST(SignalWrapperList, HoldsTheLatestValue)
{
    // A signal with no value yet gives an empty wrapper list.
    auto signal = LQSignal::signal();
    auto list = LQ::toList(signal);
    EXPECT_TRUE(list->isEmpty()) << "no value yet";
    auto recorder = Recorder::listening(*list, true);

    // Each step sets a value and expects the report and items. Setting a new value deletes the old
    // item before inserting the new one, null only deletes, and an array value becomes a single
    // item described over several lines.
    const struct {
        Value value;
        const char* report;
        const char* items;
    } steps[] = {
        {Value("V"), "will; insert V at 0; did", "V"},
        {Value("W"), "will; delete V from 0; insert W at 0; did", "W"},
        {Value(), "will; delete W from 0; did", ""},
        {Value::makeArray({1, 2}), "will; insert (\n    1,\n    2\n) at 0; did", "(\n    1,\n    2\n)"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.report);
        signal->setValue(s.value);
        recorder->framing = true;
        // Keeps only the framing and item events: the objectWillChange and objectDidChange entries
        // are dropped before comparing.
        std::string events;
        for (const auto& e : recorder->events)
            if (e != "objectWillChange" && e != "objectDidChange")
                events += (events.empty() ? "" : "; ") + e;
        recorder->events.clear();
        EXPECT_EQ(events, s.report);
        EXPECT_EQ(listtest::itemsText(*list), s.items);
    }
    EXPECT_EQ(list->count(), 1u) << "a collection value is one item";

    // After close, further values are not taken, so the list keeps "X".
    signal->setValue("X");
    signal->close();
    signal->setValue("Y");
    EXPECT_EQ(listtest::itemsText(*list), "X") << "after a close the last item stays";

    auto held = LQSignal::signal();
    held->setValue("H");
    EXPECT_EQ(listtest::itemsText(*SignalWrapperList::listWithSignal(held)), "H");
    // The temporary list is the only owner; once it is gone, the signal must have no subscribers
    // left.
    std::weak_ptr<SignalWrapperList> weakList;
    {
        auto temporary = SignalWrapperList::listWithSignal(held);
        weakList = temporary;
    }
    EXPECT_TRUE(weakList.expired());
    held->setValue("I"); // the ended list is not updated
    EXPECT_EQ(held->subscriberCount(), 0u) << "a destroyed list stops following its signal";
}
