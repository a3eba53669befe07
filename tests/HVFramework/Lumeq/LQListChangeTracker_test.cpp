// The change tracker on its own: records, tracking periods, the clean-up of records that derived
// lists append, and index look-ups during a batch.

#include "HVFramework/Lumeq/LQArrayList.h"
#include "HVFramework/Lumeq/LQListChangeTracker.h"
#include "tests/HVFramework/Lumeq/list_recorder.h"

#include <gtest/gtest.h>

#include <functional>

using platform::Value;

TEST(ListChangeRecord, EqualityIgnoresTheFromIndex)
{
    const auto base = ListChangeRecord::record(1, 3, Value("B"));
    const struct {
        ListChangeRecord other;
        bool equal;
    } cases[] = {
        {ListChangeRecord::record(1, 3, Value("B")), true},
        {ListChangeRecord::record(1, 7, 3, Value("B")), true},
        {ListChangeRecord::record(2, 3, Value("B")), false},
        {ListChangeRecord::record(1, 4, Value("B")), false},
        {ListChangeRecord::record(1, 3, Value("C")), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base.isEqual(c.other), c.equal) << c.other.description();
        if (c.equal) {
            EXPECT_EQ(base.hash(), c.other.hash());
        }
    }
    EXPECT_EQ(ListChangeRecord().oldIndex, INT64_MAX);
    EXPECT_NE(base.description().find(" 1->3 (B)"), std::string::npos) << base.description();
}

TEST(ListChangeTracker, TrackingPeriodsAndLookUps)
{
    ListChangeTracker tracker;
    tracker.trackInserAt(0, Value("X"));
    tracker.endTracking();
    EXPECT_TRUE(tracker.inserts().empty()) << "nothing is recorded outside a tracking period";

    // A B C D: insert X at 1 -> A X B C D; remove 3 (C) -> A X B D.
    tracker.beginTracking();
    tracker.trackInserAt(1, Value("X"));
    tracker.trackDeletionFrom(3, Value("C"));
    EXPECT_TRUE(tracker.isNewElementAt(1));
    EXPECT_FALSE(tracker.isNewElementAt(2));
    EXPECT_EQ(tracker.oldIndexFromNewIndex(2), 1) << "B";
    EXPECT_EQ(tracker.oldIndexFromNewIndex(3), 3) << "D";
    EXPECT_EQ(tracker.oldIndexFromNewIndex(4), 4) << "past the touched items";
    tracker.endTracking();
    ASSERT_EQ(tracker.deletions().size(), 1u);
    EXPECT_EQ(tracker.deletions()[0], ListChangeRecord::record(2, 3, Value("C")));
    ASSERT_EQ(tracker.inserts().size(), 1u);
    EXPECT_EQ(tracker.inserts()[0].newToIndex, 1);
    tracker.reset();
    EXPECT_FALSE(tracker.isTracking());
    EXPECT_TRUE(tracker.deletions().empty());
}

TEST(ListChangeTracker, AppendedRecordsAreCleanedUp)
{
    ListChangeTracker tracker;
    tracker.beginTracking();
    tracker.moves().push_back(ListChangeRecord::record(2, 2, Value("stays")));
    tracker.moves().push_back(ListChangeRecord::record(2, 0, Value("moves")));
    tracker.changes().push_back(ListChangeRecord::record(1, 1, Value("in place")));
    tracker.changes().push_back(ListChangeRecord::record(1, 3, Value("shifted")));
    tracker.shiftNewIndexesWith(1, 3);
    tracker.endTracking();
    ASSERT_EQ(tracker.moves().size(), 2u);
    EXPECT_EQ(tracker.moves()[0].object, Value("moves"));
    EXPECT_EQ(tracker.moves()[1], ListChangeRecord::record(1, 4, Value("shifted"))) << "a change whose index moved is a move";
    ASSERT_EQ(tracker.changes().size(), 1u);
    EXPECT_EQ(tracker.changes()[0].object, Value("in place"));
}

namespace {

// A batch told through a tracker, as a list that is not an ArrayList tells it: the items change
// in `items` while the tracker records, then the report goes to the listeners of a list that
// already holds the new items. A listener that mirrors the old items must end with the new ones.
struct TrackedBatch {
    std::vector<Value> items;
    ListChangeTracker tracker;

    void insert(std::size_t at, const char* item)
    {
        items.insert(items.begin() + static_cast<std::ptrdiff_t>(at), Value(item));
        tracker.trackInserAt(static_cast<std::int64_t>(at), Value(item));
    }
    void remove(std::size_t at)
    {
        const Value item = items[at];
        items.erase(items.begin() + static_cast<std::ptrdiff_t>(at));
        tracker.trackDeletionFrom(static_cast<std::int64_t>(at), item);
    }
    void move(std::size_t from, std::size_t to)
    {
        const Value item = items[from];
        items.erase(items.begin() + static_cast<std::ptrdiff_t>(from));
        items.insert(items.begin() + static_cast<std::ptrdiff_t>(to), item);
        tracker.trackMoveFrom(static_cast<std::int64_t>(from), static_cast<std::int64_t>(to), item);
    }
    void change(std::size_t at) { tracker.trackChangeAt(static_cast<std::int64_t>(at), items[at]); }
};

} // namespace

TEST(ListChangeTracker, UsedDirectlyItsReportTurnsTheOldItemsIntoTheNewOnes)
{
    const struct {
        const char* name;
        std::function<void(TrackedBatch&)> operations;
        const char* events; // nullptr: any events that mirror correctly
        const char* after;
    } cases[] = {
        {"inserted then removed: never told", [](TrackedBatch& b) { b.insert(1, "X"); b.remove(1); }, "", "A B C D"},
        {"moved twice: told once", [](TrackedBatch& b) { b.move(0, 2); b.move(2, 3); }, "move A from 0 to 3", "B C D A"},
        {"inserted then moved: inserted at its last place", [](TrackedBatch& b) { b.insert(0, "X"); b.move(0, 4); },
         "insert X at 4", "A B C D X"},
        {"moved then removed: removed from where it was", [](TrackedBatch& b) { b.move(1, 3); b.remove(3); },
         "delete B from 1", "A C D"},
        {"removed then inserted at the same place", [](TrackedBatch& b) { b.remove(2); b.insert(2, "Y"); },
         "delete C from 2; insert Y at 2", "A B Y D"},
        {"changed in place", [](TrackedBatch& b) { b.change(2); }, "change C at 2", "A B C D"},
        {"everything at once", [](TrackedBatch& b) {
             b.change(0);
             b.insert(0, "X");
             b.move(4, 1);
             b.remove(3);
             b.insert(4, "Y");
             b.change(2);
         }, nullptr, "X D A C Y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TrackedBatch batch{listtest::letters("A B C D"), {}};
        batch.tracker.beginTracking();
        c.operations(batch);
        batch.tracker.endTracking();

        auto list = MutableArrayList::listWithArray(batch.items);
        EXPECT_EQ(listtest::itemsText(*list), c.after);
        auto recorder = listtest::Recorder::listening(*list);
        recorder->mirror = listtest::letters("A B C D");
        LQ::announceWillChangeContent(*list);
        batch.tracker.reportChangesForList(*list);
        LQ::announceDidChangeContent(*list);
        if (c.events) {
            EXPECT_EQ(recorder->takeEvents(), c.events);
        }
        EXPECT_EQ(listtest::mirrorText(*recorder), c.after);
        EXPECT_TRUE(recorder->mirrorFaults.empty()) << listtest::join(recorder->mirrorFaults);
    }
}

// What the filtered list does: records appended straight into the arrays in the list's own
// indexes, a look-up of old indexes meanwhile, then one report.
TEST(ListChangeTracker, RecordsAppendedByADerivedListAreReportedLikeTrackedOnes)
{
    // Old view "A B C D"; the source drops B, changes A and adds E: "A C D E".
    ListChangeTracker tracker;
    tracker.beginTracking();
    tracker.deletions().push_back(ListChangeRecord::record(1, ListChangeRecord::kNotFound, Value("B")));
    tracker.inserts().push_back(ListChangeRecord::record(ListChangeRecord::kNotFound, 3, Value("E")));
    tracker.changes().push_back(ListChangeRecord::record(0, 0, Value("A")));
    tracker.endTracking();
    auto list = MutableArrayList::listWithArray(listtest::letters("A C D E"));
    auto recorder = listtest::Recorder::listening(*list);
    recorder->mirror = listtest::letters("A B C D");
    LQ::announceWillChangeContent(*list);
    tracker.reportChangesForList(*list);
    LQ::announceDidChangeContent(*list);
    EXPECT_EQ(recorder->takeEvents(), "delete B from 1; insert E at 3; change A at 0");
    EXPECT_EQ(listtest::mirrorText(*recorder), "A C D E");
    EXPECT_TRUE(recorder->mirrorFaults.empty()) << listtest::join(recorder->mirrorFaults);
}
