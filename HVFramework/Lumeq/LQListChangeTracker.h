#pragma once
// Change tracking: turns the single mutations of a list batch into the summary its listeners get.
//
// A list calls, for one batch: beginTracking(); any number of track operations, each right after
// changing its own storage, with indexes as they stand at that moment; endTracking();
// reportChangesForList(); reset(). The report, in this order: deletions (index before the batch,
// in the order they happened), insertions (index after the batch, in the order they happened),
// moves (before -> after) and changes (in place). Operations on one item fold together: inserted
// then removed is never announced, moved twice is one move, inserted then moved is an insertion
// at the final place, moved then removed is a removal from the place before the batch, changed
// then moved is a move, and a changed item that other operations shifted is a move.
//
// The summary is exact for any sequence of operations: applying it to the items before the batch
// (see LQList.h) gives the items after it. Items that kept their relative order and were not
// changed are never announced; a moved item is announced only when its index changed or when
// leaving it out would put it in the wrong place.
//
// Threads: none; the owning list's thread.

#include "platform/foundation/value.h"

#include <cstdint>
#include <string>
#include <vector>

class IList;

namespace LQ {
// For a batch announced with deletions (indexes before it), insertions (indexes after it) and
// moves (before -> after): for every index after the batch, the index before it of the item that
// stands there, or -1 for an item that arrived. Items that were neither removed nor moved keep
// their order and fill the places no insertion or move took.
std::vector<std::int64_t> oldIndexesAfterBatch(std::size_t newCount, const std::vector<std::size_t>& deletedOld,
                                               const std::vector<std::size_t>& insertedNew,
                                               const std::vector<std::pair<std::size_t, std::size_t>>& moves);
} // namespace LQ

struct ListChangeRecord {
    static constexpr std::int64_t kNotFound = INT64_MAX;

    std::int64_t oldIndex = kNotFound;
    std::int64_t newToIndex = kNotFound;
    std::int64_t newFromIndex = kNotFound;
    platform::Value object;

    static ListChangeRecord record(std::int64_t oldIndex, std::int64_t newToIndex, platform::Value object);
    static ListChangeRecord record(std::int64_t oldIndex, std::int64_t newFromIndex, std::int64_t newToIndex,
                                   platform::Value object);

    // Old and new index equal and the objects the same or equal; newFromIndex is not compared.
    bool isEqual(const ListChangeRecord& other) const;
    std::size_t hash() const;
    // "<ListChangeRecord: 0x...> 1->3 (B)".
    std::string description() const;
    friend bool operator==(const ListChangeRecord& a, const ListChangeRecord& b) { return a.isEqual(b); }
};

class ListChangeTracker {
public:
    void beginTracking();
    bool isTracking() const { return tracking_; }

    void trackInserAt(std::int64_t index, const platform::Value& object);
    // index: the item's index just before its removal.
    void trackDeletionFrom(std::int64_t index, const platform::Value& object);
    // to: the item's index after the move (in the list with the item removed from `from`).
    void trackMoveFrom(std::int64_t from, std::int64_t to, const platform::Value& object);
    void trackChangeAt(std::int64_t index, const platform::Value& object);

    // Turns what was tracked into the four record arrays. Records appended straight to the arrays
    // (derived lists do that) get the clean-up rules: a move that ends where it began is dropped,
    // a change whose index moved becomes a move.
    void endTracking();
    // One fan-out per record to the list's listeners.
    void reportChangesForList(IList& list) const;
    void reset();

    // For an index in the list's current state: the index before the batch of the item there (for
    // an item inserted in this batch, the number of older items before it).
    std::int64_t oldIndexFromNewIndex(std::int64_t index) const;
    bool isNewElementAt(std::int64_t index) const;
    // Shifts every current index of the appended records at or above start.
    void shiftNewIndexesWith(std::int64_t delta, std::int64_t start);

    std::vector<ListChangeRecord>& inserts() { return inserts_; }
    std::vector<ListChangeRecord>& deletions() { return deletions_; }
    std::vector<ListChangeRecord>& moves() { return moves_; }
    std::vector<ListChangeRecord>& changes() { return changes_; }
    const std::vector<ListChangeRecord>& inserts() const { return inserts_; }
    const std::vector<ListChangeRecord>& deletions() const { return deletions_; }
    const std::vector<ListChangeRecord>& moves() const { return moves_; }
    const std::vector<ListChangeRecord>& changes() const { return changes_; }

    // One item of a list after a batch, for summarize().
    struct Slot {
        std::int64_t oldIndex = -1; // index before the batch; -1 for an item that arrived in it
        platform::Value object;
        std::uint64_t id = 0;       // identity for insertion and change events
        bool moved = false;         // moved explicitly during the batch
        bool known = false;         // object is set (the item was touched by the batch)
    };
    // Fills inserts, moves and changes from the items after a batch (in order), the ids of the
    // arrivals in the order they arrived and the ids of changed items, one per change. Deletions
    // are appended by the caller. Used by endTracking and by derived lists that compute their
    // own batch.
    void summarize(const std::vector<Slot>& finalSlots, const std::vector<std::uint64_t>& insertOrder,
                   const std::vector<std::uint64_t>& changeEvents);

private:
    void materialize(std::size_t count);
    std::size_t slotIndexForId(std::uint64_t id) const;

    bool tracking_ = false;
    std::vector<ListChangeRecord> inserts_, deletions_, moves_, changes_;

    // The list as the batch has left it so far, up to the highest index an operation touched;
    // past it stand the untouched items, in their old order, from old index nextOld_ on.
    std::vector<Slot> slots_;
    std::int64_t nextOld_ = 0;
    std::uint64_t nextId_ = 1;
    bool slotsUsed_ = false;
    std::vector<std::uint64_t> insertOrder_;
    std::vector<std::uint64_t> changeEvents_;
};
