// The change tracker on its own: records, tracking periods, the clean-up of records that derived
// lists append, and index look-ups during a batch.

#include "HVFramework/Lumeq/LQListChangeTracker.h"

#include <gtest/gtest.h>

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
