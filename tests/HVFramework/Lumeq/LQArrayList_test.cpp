// ArrayList batches and the change tracker's summaries, including a randomised mirror: whatever
// a batch does, applying its announcements to the old items gives the new items.

#include "HVFramework/Lumeq/LQArrayList.h"
#include "HVFramework/Lumeq/LQFilteredList.h"
#include "HVFramework/Lumeq/LQListSignal.h"
#include "HVFramework/Lumeq/LQSortedList.h"
#include "tests/HVFramework/Lumeq/list_recorder.h"

#include "platform/foundation/exception.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

using listtest::letters;
using listtest::Recorder;
using platform::Value;

namespace {

using Operations = std::function<void(MutableArrayList&)>;

// An item whose "title" is observable and which announces didChange on demand.
class Item : public platform::Object {
    PLATFORM_OBJECT(Item, platform::Object)
public:
    static std::shared_ptr<Item> named(std::string name)
    {
        auto item = platform::makeObject<Item>();
        item->title_ = std::move(name);
        return item;
    }
    // Registers title as a property so key paths like "title" can be observed;
    // TrackedItemsReportChanges depends on this.
    static void declareClass(platform::ClassDeclaration<Item>& d) { d.property("title", &Item::title, &Item::setTitle); }
    const std::string& title() const { return title_; }
    // setAndNotify sends the observation for "title", so a list that tracks that key path hears
    // the change.
    void setTitle(std::string title) { setAndNotify(title_, std::move(title), "title"); }
    std::string description() const override { return title_; }

private:
    Item() = default;
    std::string title_;
};

} // namespace

// Each case runs its operations inside one begin/end batch; the report is what listeners heard,
// with delete indices in the old list and insert indices in the new one, given in the order the
// operations ran.
TEST(ArrayList, BatchSummaryTable)
{
    const struct {
        const char* before;
        Operations operations;
        const char* report;
        const char* after;
    } cases[] = {
        {"A B C D E", [](auto& l) { l.removeObjectAtIndex(1); l.removeObjectAtIndex(1); }, "delete B from 1; delete C from 2", "A D E"},
        {"A B", [](auto& l) { l.removeObjectAtIndex(0); l.removeObjectAtIndex(0); }, "delete A from 0; delete B from 1", ""},
        {"A B C", [](auto& l) { l.removeObjectAtIndex(2); l.removeObjectAtIndex(1); l.removeObjectAtIndex(0); },
         "delete C from 2; delete B from 1; delete A from 0", ""},
        {"A B C", [](auto& l) { l.insertObject("X", 0); l.removeObjectAtIndex(2); }, "delete B from 1; insert X at 0", "X A C"},
        {"A B C", [](auto& l) { l.insertObject("X", 1); l.removeObjectAtIndex(1); }, "", "A B C"},
        {"A B C", [](auto& l) { l.replaceObjectAtIndex(1, "X"); }, "delete B from 1; insert X at 1", "A X C"},
        {"A B C D", [](auto& l) { l.moveObjectAtIndex(3, 0); }, "move D from 3 to 0", "D A B C"},
        {"A B C D", [](auto& l) { l.moveObjectAtIndex(0, 3); l.moveObjectAtIndex(3, 0); }, "", "A B C D"},
        {"A B C D", [](auto& l) { l.insertObject("X", 1); l.moveObjectAtIndex(1, 3); }, "insert X at 3", "A B C X D"},
        {"A B C D", [](auto& l) { l.moveObjectAtIndex(0, 2); l.removeObjectAtIndex(2); }, "delete A from 0", "B C D"},
        {"A B C D", [](auto& l) { l.objectDidChangeAtIndex(2); l.removeObjectAtIndex(2); }, "delete C from 2", "A B D"},
        {"A B C D", [](auto& l) { l.objectDidChangeAtIndex(2); l.moveObjectAtIndex(2, 0); }, "move C from 2 to 0", "C A B D"},
        {"A B C D", [](auto& l) { l.insertObject("X", 0); l.objectDidChangeAtIndex(2); }, "insert X at 0; move B from 1 to 2",
         "X A B C D"},
        {"A B C D", [](auto& l) { l.removeObjectAtIndex(0); l.insertObject("X", 3); }, "delete A from 0; insert X at 3", "B C D X"},
        {"A B C D", [](auto& l) { l.removeObjectAtIndex(1); l.removeObjectAtIndex(1); l.removeObjectAtIndex(0); },
         "delete B from 1; delete C from 2; delete A from 0", "D"},
        {"A B C D", [](auto& l) { l.removeObjectAtIndex(0); l.removeObjectAtIndex(1); }, "delete A from 0; delete C from 2", "B D"},
        // Beyond the simple cases: nothing changed, a change in place, a new item changed, and a
        // move back to the old index while another item passed it (still announced, else a
        // mirror would put B after C).
        {"A B C", [](auto&) {}, "", "A B C"},
        {"A B C", [](auto& l) { l.objectDidChangeAtIndex(1); }, "change B at 1", "A B C"},
        {"A B C", [](auto& l) { l.insertObject("X", 1); l.objectDidChangeAtIndex(1); }, "insert X at 1", "A X B C"},
        {"A B C D", [](auto& l) { l.moveObjectAtIndex(1, 3); l.removeObjectAtIndex(0); l.moveObjectAtIndex(2, 1); },
         "delete A from 0; move B from 1 to 1", "C B D"},
        {"A B C", [](auto& l) { l.objectDidChangeAtIndex(0); l.objectDidChangeAtIndex(0); }, "change A at 0; change A at 0", "A B C"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before + std::string(" / ") + c.report);
        auto list = MutableArrayList::listWithArray(letters(c.before));
        auto recorder = Recorder::listening(*list);
        list->beginUpdates();
        c.operations(*list);
        list->endUpdates();
        // Besides the report, the recorder's mirror, built by applying the announcements to the
        // old items, must equal the list and raise no faults, and the batch must count as exactly
        // one.
        EXPECT_EQ(recorder->takeEvents(), c.report);
        EXPECT_EQ(listtest::itemsText(*list), c.after);
        EXPECT_EQ(listtest::mirrorText(*recorder), c.after);
        EXPECT_TRUE(recorder->mirrorFaults.empty()) << listtest::join(recorder->mirrorFaults);
        EXPECT_EQ(recorder->batches, 1);
    }
}

// Nested begin/end pairs form one batch: the inner end delivers nothing, and the outer end sends
// the whole framed sequence once, with count observers hearing one prior and one new value.
TEST(ArrayList, ListenersHearOneFramedSequencePerOutermostBatch)
{
    auto list = MutableArrayList::listWithArray(letters("A"));
    // The true argument makes the recorder also log the framing messages (objectWillChange, will,
    // did, objectDidChange).
    auto recorder = Recorder::listening(*list, true);
    std::vector<std::string> kvo;
    auto countObservation = list->addObserver("count", platform::KeyValueObservingOptions::New | platform::KeyValueObservingOptions::Prior,
                                              [&](const std::string&, platform::Object&, const platform::KeyValueChange& change) {
                                                  kvo.push_back(change.isPrior ? "count?" : "count=" + change.newValue.description());
                                              });
    list->beginUpdates();
    list->beginUpdates();
    list->addObject("B");
    list->endUpdates();
    // After the inner end only objectWillChange and will, the two opening messages, have been
    // recorded.
    EXPECT_TRUE(recorder->events.size() == 2) << "nothing but the opening messages before the outermost end";
    list->addObject("C");
    list->endUpdates();
    EXPECT_EQ(recorder->takeEvents(), "objectWillChange; will; insert B at 1; insert C at 2; did; objectDidChange");
    EXPECT_EQ(listtest::join(kvo), "count?; count=3");

    list->beginUpdates();
    list->endUpdates();
    // Even a batch with no mutations is framed, so listeners that count batches stay balanced.
    EXPECT_EQ(recorder->takeEvents(), "objectWillChange; will; did; objectDidChange") << "an empty batch is still framed";
}

// Outside a batch each mutation is announced straight away, and the mirror must stay in step after
// every step.
TEST(ArrayList, MutationsOutsideBatchesAreAnnouncedAtOnce)
{
    auto list = MutableArrayList::listWithArray(letters("A B C"));
    auto recorder = Recorder::listening(*list);
    const struct {
        Operations operation;
        const char* report;
        const char* after;
    } steps[] = {
        {[](auto& l) { l.addObjects(letters("D E")); }, "insert D at 3; insert E at 4", "A B C D E"},
        {[](auto& l) { l.removeObject(Value("C")); }, "delete C from 2", "A B D E"},
        {[](auto& l) { l.removeObject(Value("Z")); }, "", "A B D E"},
        {[](auto& l) { l.moveObjectAtIndex(0, 3); }, "move A from 0 to 3", "B D E A"},
        {[](auto& l) { l.setObjectAtIndexedSubscript("F", 4); }, "insert F at 4", "B D E A F"},
        {[](auto& l) { l.setObjectAtIndexedSubscript("G", 0); }, "delete B from 0; insert G at 0", "G D E A F"},
        {[](auto& l) { l.removeAllObjects(); }, "delete F from 4; delete A from 3; delete E from 2; delete D from 1; delete G from 0", ""},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.report);
        step.operation(*list);
        EXPECT_EQ(recorder->takeEvents(), step.report);
        EXPECT_EQ(listtest::itemsText(*list), step.after);
        EXPECT_EQ(listtest::mirrorText(*recorder), step.after);
    }
}

// Numeric string keys address items by index: out of range reads give nil, and setting walks
// through append, no-op, remove and replace.
TEST(ArrayList, IndexKeysAndEquality)
{
    auto list = MutableArrayList::listWithArray(letters("A B"));
    EXPECT_EQ(list->valueForKey("1"), Value("B"));
    EXPECT_TRUE(list->valueForKey("5").isNil());
    EXPECT_TRUE(list->valueForKey("-1").isNil());
    EXPECT_EQ(list->valueForKeyPath("0"), Value("A"));

    list->setValueForKey(Value("C"), "7");
    EXPECT_EQ(listtest::itemsText(*list), "A B C") << "a value past the end is appended";
    list->setValueForKey(Value(), "7");
    EXPECT_EQ(listtest::itemsText(*list), "A B C") << "no value past the end does nothing";
    list->setValueForKey(Value("X"), "0");
    list->setValueForKey(Value(), "1");
    list->setValueForKey(Value("Y"), "-1");
    // Traced: A B C, X at 0 gives X B C, nil at 1 removes B to give X C, and Y at -1 is appended
    // to give X C Y.
    EXPECT_EQ(listtest::itemsText(*list), "X C Y") << "a negative key never addresses an item";

    auto same = ArrayList::listWithArray(letters("X C Y"));
    auto other = ArrayList::listWithArray(letters("X Y C"));
    EXPECT_TRUE(list->isEqual(*same));
    EXPECT_FALSE(list->isEqual(*other));
    EXPECT_TRUE(ArrayList::emptyList()->isEqual(*MutableArrayList::emptyList()));
    EXPECT_FALSE(list->isEqual(*Item::named("X"))) << "only another list can be equal";

    auto twice = MutableArrayList::listWithArray(letters("A B A"));
    twice->removeObject(Value("A"));
    EXPECT_EQ(listtest::itemsText(*twice), "B A") << "only the first occurrence";
    EXPECT_EQ(list->indexOfObject(Value("Y")), 2u);
    EXPECT_EQ(list->indexOfObject(Value("Q")), LQ::kNotFound);
    // kNotFound is INT64_MAX, not the largest size_t.
    EXPECT_EQ(LQ::kNotFound, static_cast<std::size_t>(INT64_MAX));

    // toList wraps a single value as a one-item list and spreads an array into its items.
    EXPECT_EQ(LQ::toList(Value("A"))->count(), 1u);
    EXPECT_EQ(listtest::itemsText(*LQ::toList(Value::makeArray({"A", "B"}))), "A B");
    EXPECT_EQ(LQ::toList(Value::makeArray({"A", "B"}))->count(), 2u);
}

// Every out-of-range call raises a range exception before changing anything; inserting at 3 and
// moving to index 2 fail because only index 2 itself is valid for an insert into two items.
TEST(ArrayList, IndexErrorsRaiseAndLeaveTheListUsable)
{
    auto list = MutableArrayList::listWithArray(letters("A B"));
    auto recorder = Recorder::listening(*list);
    const std::function<void()> calls[] = {
        [&] { list->objectAtIndex(2); },
        [&] { list->insertObject("X", 3); },
        [&] { list->removeObjectAtIndex(2); },
        [&] { list->replaceObjectAtIndex(2, "X"); },
        [&] { list->moveObjectAtIndex(0, 2); },
        [&] { list->objectDidChangeAtIndex(5); },
    };
    for (const auto& call : calls) {
        try {
            call();
            ADD_FAILURE() << "no exception";
        } catch (const platform::Exception& e) {
            EXPECT_EQ(e.name(), platform::Exception::range);
        }
    }
    // No batch is left open, so the next mutation is announced normally.
    EXPECT_EQ(recorder->openBatches, 0) << "a refused call opens no batch";
    list->addObject("C");
    EXPECT_EQ(recorder->takeEvents(), "insert C at 2");
}

// Item a stands at indices 0 and 2, so one title change must be reported at each place it
// occupies.
TEST(ArrayList, TrackedItemsReportChanges)
{
    auto a = Item::named("a");
    auto b = Item::named("b");
    auto list = MutableArrayList::listWithArray({Value(a), Value(b), Value(a)});
    auto recorder = Recorder::listening(*list);

    LQ::didChange(*b);
    EXPECT_EQ(recorder->takeEvents(), "change b at 1") << "didChange of an item is a change";
    a->setTitle("a2");
    EXPECT_EQ(recorder->takeEvents(), "") << "key paths are not observed until asked";

    // An unknown key path such as "noSuchKey" is accepted without error and reports nothing.
    list->setTrackedKeypathes({"title", "noSuchKey"});
    EXPECT_EQ(recorder->takeEvents(), "") << "installing observations reports nothing";
    a->setTitle("a3");
    EXPECT_EQ(recorder->takeEvents(), "change a3 at 0; change a3 at 2") << "every index where that object stands";

    // After removing index 0 the list is b a, so a's remaining occurrence is at index 1.
    list->removeObjectAtIndex(0);
    recorder->takeEvents();
    a->setTitle("a4");
    EXPECT_EQ(recorder->takeEvents(), "change a4 at 1") << "still tracked while an occurrence remains";

    list->removeObjectAtIndex(1);
    recorder->takeEvents();
    a->setTitle("a5");
    LQ::didChange(*a);
    EXPECT_EQ(recorder->takeEvents(), "") << "an item that left is no longer followed";
    // Once the last occurrence leaves, the list's listener is removed from the item as well.
    EXPECT_FALSE(LQ::hasListener(*a, *list));
}

// A list stored as an item is followed like an item: adding to the inner list produces exactly one
// change event at the inner list's index 1.
TEST(ArrayList, AListInsideAListIsAChangedItem)
{
    auto inner = MutableArrayList::listWithArray(letters("x"));
    auto outer = MutableArrayList::listWithArray({Value("A"), Value(inner)});
    auto recorder = Recorder::listening(*outer);
    inner->addObject("y");
    ASSERT_EQ(recorder->events.size(), 1u);
    EXPECT_EQ(recorder->events[0].rfind("change ", 0), 0u);
    EXPECT_NE(recorder->events[0].find(" at 1"), std::string::npos);
}

// When its last owner lets go, the list is freed and its key-path observations on the item are
// removed, so a later title change reaches nothing.
TEST(ArrayList, ListsAndObservationsEndWithTheirOwners)
{
    std::weak_ptr<ArrayList> weakList;
    auto item = Item::named("a");
    {
        auto list = MutableArrayList::listWithObject(Value(item));
        list->setTrackedKeypathes({"title"});
        weakList = list;
    }
    EXPECT_TRUE(weakList.expired());
    EXPECT_FALSE(item->hasObservers()) << "the list's observations end with it";
    item->setTitle("b"); // must not reach a dead list
}

// A fixed seed keeps the 400 rounds reproducible; names come from one counter, so every item is
// distinct and the mirror never mistakes one item for another.
TEST(ArrayList, RandomBatchesMirrorExactly)
{
    std::mt19937 random(20261212);
    int nextName = 0;
    for (int round = 0; round < 400; ++round) {
        std::vector<Value> start;
        const int initial = static_cast<int>(random() % 8);
        for (int i = 0; i < initial; ++i)
            start.emplace_back("i" + std::to_string(nextName++));
        auto list = MutableArrayList::listWithArray(start);
        auto recorder = Recorder::listening(*list);
        std::vector<std::string> log;
        list->beginUpdates();
        const int operations = 1 + static_cast<int>(random() % 7);
        for (int op = 0; op < operations; ++op) {
            const std::size_t n = list->count();
            // An empty list can only take an insert, since every other operation needs an index
            // below n.
            switch (n == 0 ? 0 : random() % 5) {
            case 0: {
                // at may equal n, which appends.
                const std::size_t at = random() % (n + 1);
                list->insertObject("n" + std::to_string(nextName++), at);
                log.push_back("insert at " + std::to_string(at));
                break;
            }
            case 1: {
                const std::size_t at = random() % n;
                list->removeObjectAtIndex(at);
                log.push_back("remove " + std::to_string(at));
                break;
            }
            case 2: {
                const std::size_t from = random() % n, to = random() % n;
                list->moveObjectAtIndex(from, to);
                log.push_back("move " + std::to_string(from) + " to " + std::to_string(to));
                break;
            }
            case 3: {
                const std::size_t at = random() % n;
                list->objectDidChangeAtIndex(at);
                log.push_back("change " + std::to_string(at));
                break;
            }
            default: {
                const std::size_t at = random() % n;
                list->replaceObjectAtIndex(at, "r" + std::to_string(nextName++));
                log.push_back("replace " + std::to_string(at));
                break;
            }
            }
        }
        list->endUpdates();
        SCOPED_TRACE(listtest::join(log) + " => " + listtest::join(recorder->events));
        EXPECT_EQ(listtest::mirrorText(*recorder), listtest::itemsText(*list));
        EXPECT_TRUE(recorder->mirrorFaults.empty()) << listtest::join(recorder->mirrorFaults);
        // Stops at the first failing round so the trace shows one reproducible operation log
        // instead of hundreds.
        if (::testing::Test::HasFailure())
            break;
    }
}

namespace {
// Raises from the messages it is armed for.
class Thrower : public platform::Object, public IListListener {
    PLATFORM_OBJECT(Thrower, platform::Object)
public:
    // By default it raises on deletes only; the tests switch the flags to pick which message
    // fails.
    bool onDelete = true;
    bool onInsert = false;
    void listDidDeleteItem(IList&, const Value&, std::size_t) override
    {
        if (onDelete)
            throw platform::Exception("TestException", "listener failed");
    }
    void listDidInsertItem(IList&, const Value&, std::size_t) override
    {
        if (onInsert)
            throw platform::Exception("TestException", "listener failed");
    }

private:
    Thrower() = default;
};
} // namespace

// The thrower is added before the recorder, so the recorder hears the batch only if delivery
// continues past the exception.
TEST(ArrayList, AListenerExceptionReachesTheCallerAfterEveryoneHeardTheWholeBatch)
{
    auto list = MutableArrayList::listWithArray(letters("A B"));
    auto thrower = platform::makeObject<Thrower>();
    LQ::addListener(*list, thrower); // first: the others come after it
    auto recorder = Recorder::listening(*list);
    list->beginUpdates();
    list->removeObjectAtIndex(0);
    list->addObject("C");
    EXPECT_THROW(list->endUpdates(), platform::Exception);
    // The exception is held back until every listener has heard the full batch, then it reaches
    // the endUpdates caller.
    EXPECT_EQ(recorder->takeEvents(), "delete A from 0; insert C at 1") << "the batch is told in full";
    EXPECT_EQ(recorder->openBatches, 0);
    EXPECT_EQ(listtest::mirrorText(*recorder), "B C");
    thrower->onDelete = false;
    list->addObject("D");
    EXPECT_EQ(recorder->takeEvents(), "insert D at 2") << "the next mutation is a batch of its own";
    // The batch that raised still counts, so the next single mutation makes two.
    EXPECT_EQ(recorder->batches, 2);
    EXPECT_EQ(listtest::itemsText(*list), "B C D");
}

// Lists and signals derived from a list count its batches: one that missed the end of a batch
// would wait for it for good and never show another change.
TEST(ArrayList, ARaisingListenerLeavesNoDerivedListInsideABatch)
{
    auto list = MutableArrayList::emptyList();
    auto thrower = platform::makeObject<Thrower>();
    thrower->onDelete = false;
    thrower->onInsert = true;
    LQ::addListener(*list, thrower);
    // The filter drops the item boxing 2; the comparator returns -1 when a is larger, so the
    // sorted list is descending.
    auto filtered = FilteredList::listWithSource(list, [](const Value& v) { return listtest::boxValue(v) != 2; });
    auto sorted = SortedList::listWithSource(list, [](const Value& a, const Value& b) {
        const auto x = listtest::boxValue(a), y = listtest::boxValue(b);
        return x > y ? -1 : x < y ? 1 : 0; // descending
    });
    auto signal = ListSignal::signalWithList(list, "value");
    std::string values;
    // The handler rebuilds values from the signal's whole array each time, so the string shows the
    // signal's latest value.
    auto keep = signal->addValueHandler([&values](const Value& v) {
        values.clear();
        for (const auto& item : *v.array())
            values += (values.empty() ? "" : " ") + item.description();
    });

    list->beginUpdates();
    list->addObject(Value(listtest::Box::with(1)));
    list->addObject(Value(listtest::Box::with(2)));
    list->addObject(Value(listtest::Box::with(3)));
    EXPECT_THROW(list->endUpdates(), platform::Exception);
    // Although endUpdates raised, each derived view has finished the batch: filtered without 2,
    // sorted descending, and the signal holding all three items.
    EXPECT_EQ(listtest::itemsText(*list), "1 2 3");
    EXPECT_EQ(listtest::itemsText(*filtered), "1 3");
    EXPECT_EQ(listtest::itemsText(*sorted), "3 2 1");
    EXPECT_EQ(values, "1 2 3");

    // Later batches still get through, a raising one as well as a quiet one.
    EXPECT_THROW(list->addObject(Value(listtest::Box::with(4))), platform::Exception);
    thrower->onInsert = false;
    list->removeObjectAtIndex(0);
    // The list is now 2 3 4, so filtered drops 2 and sorted reads 4 3 2, showing both views left
    // the raising batches and follow later changes.
    EXPECT_EQ(listtest::itemsText(*filtered), "3 4");
    EXPECT_EQ(listtest::itemsText(*sorted), "4 3 2");
    EXPECT_EQ(values, "2 3 4");
}
