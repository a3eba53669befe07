/*
 * Records a list batch's single mutations against a model of the list and turns them into
 * deletion, insertion, move and change records. While tracking, the track operations edit slots_,
 * a prefix of the list whose entries carry their index before the batch (or -1 for arrivals), and
 * materialize grows that prefix on demand. endTracking first tidies records appended directly,
 * then summarize derives inserts, moves and changes from the final slots. reportChangesForList
 * announces the records, and the index helpers answer from the slots mid-batch or from the records
 * afterwards. oldIndexesAfterBatch inverts a finished summary into a per-position map of old
 * indexes.
 */
#include "HVFramework/Lumeq/LQListChangeTracker.h"

#include "HVFramework/Lumeq/LQList.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace LQ {

// Move sources count as gone and move targets as taken, so only unmoved survivors fill the
// remaining places, in ascending old order. Example: newCount 3, deletedOld {1}, insertedNew {0},
// no moves gives oldCount 3; old 0 takes new 1, old 1 is skipped, old 2 takes new 2, so the result
// is [-1, 0, 2].
std::vector<std::int64_t> oldIndexesAfterBatch(std::size_t newCount, const std::vector<std::size_t>& deletedOld,
                                               const std::vector<std::size_t>& insertedNew,
                                               const std::vector<std::pair<std::size_t, std::size_t>>& moves)
{
    std::unordered_set<std::size_t> gone(deletedOld.begin(), deletedOld.end());
    std::unordered_set<std::size_t> taken(insertedNew.begin(), insertedNew.end());
    std::vector<std::int64_t> oldOfNew(newCount, -1);
    for (const auto& [from, to] : moves) {
        gone.insert(from);
        taken.insert(to);
        // A move target at or past newCount is not written to the map, but its place still counts
        // as taken.
        if (to < newCount)
            oldOfNew[to] = static_cast<std::int64_t>(from);
    }
    const std::size_t removed = deletedOld.size();
    // Moves leave the count unchanged, so the size before the batch is the size after it plus
    // deletions minus insertions; input that would go negative yields 0, and then only moves fill
    // the map.
    const std::size_t oldCount = newCount + removed >= insertedNew.size() ? newCount + removed - insertedNew.size() : 0;
    std::size_t freeNew = 0;
    for (std::size_t old = 0; old < oldCount; ++old) {
        if (gone.count(old))
            continue;
        while (freeNew < newCount && taken.count(freeNew))
            ++freeNew;
        // When survivors outnumber the free places the rest are dropped; places left over keep -1.
        if (freeNew >= newCount)
            break;
        oldOfNew[freeNew++] = static_cast<std::int64_t>(old);
    }
    return oldOfNew;
}

} // namespace LQ

// Leaves newFromIndex at kNotFound.
ListChangeRecord ListChangeRecord::record(std::int64_t oldIndex, std::int64_t newToIndex, platform::Value object)
{
    ListChangeRecord r;
    r.oldIndex = oldIndex;
    r.newToIndex = newToIndex;
    r.object = std::move(object);
    return r;
}

ListChangeRecord ListChangeRecord::record(std::int64_t oldIndex, std::int64_t newFromIndex, std::int64_t newToIndex,
                                          platform::Value object)
{
    ListChangeRecord r = record(oldIndex, newToIndex, std::move(object));
    r.newFromIndex = newFromIndex;
    return r;
}

bool ListChangeRecord::isEqual(const ListChangeRecord& other) const
{
    return oldIndex == other.oldIndex && newToIndex == other.newToIndex &&
           (object.isIdenticalTo(other.object) || object.isEqual(other.object));
}

std::size_t ListChangeRecord::hash() const
{
    // Plain XOR of the three parts, so records with oldIndex and newToIndex swapped hash alike;
    // isEqual still tells them apart.
    return object.hash() ^ static_cast<std::size_t>(newToIndex) ^ static_cast<std::size_t>(oldIndex);
}

std::string ListChangeRecord::description() const
{
    return fmt::format("<ListChangeRecord: {}> {}->{} ({})", static_cast<const void*>(this), oldIndex, newToIndex,
                       object.description());
}

void ListChangeTracker::beginTracking()
{
    // nextId_ is not reset, so slot ids are never reused across batches.
    tracking_ = true;
    inserts_.clear();
    deletions_.clear();
    moves_.clear();
    changes_.clear();
    slots_.clear();
    nextOld_ = 0;
    slotsUsed_ = false;
    insertOrder_.clear();
    changeEvents_.clear();
}

void ListChangeTracker::reset()
{
    // Clears exactly what beginTracking clears, but leaves tracking off, so track calls are
    // ignored until the next batch.
    tracking_ = false;
    inserts_.clear();
    deletions_.clear();
    moves_.clear();
    changes_.clear();
    slots_.clear();
    nextOld_ = 0;
    slotsUsed_ = false;
    insertOrder_.clear();
    changeEvents_.clear();
}

// Appends untouched slots until the model has count entries, each taking the next old index from
// nextOld_; this holds because items past the model are untouched and in their old order. Example:
// two slots and nextOld_ 2, materialize(4) adds old indexes 2 and 3 and leaves nextOld_ at 4.
// These slots stay unknown and carry no object.
void ListChangeTracker::materialize(std::size_t count)
{
    while (slots_.size() < count) {
        Slot slot;
        slot.oldIndex = nextOld_++;
        slot.id = nextId_++;
        slots_.push_back(std::move(slot));
    }
}

void ListChangeTracker::trackInserAt(std::int64_t index, const platform::Value& object)
{
    if (!tracking_ || index < 0)
        return;
    slotsUsed_ = true;
    // Only the items before the insertion point must exist, so the new slot lands at exactly
    // index.
    materialize(static_cast<std::size_t>(index));
    Slot slot;
    slot.object = object;
    slot.id = nextId_++;
    slot.known = true;
    slots_.insert(slots_.begin() + index, slot);
    // summarize emits insert records in this arrival order.
    insertOrder_.push_back(slot.id);
}

void ListChangeTracker::trackDeletionFrom(std::int64_t index, const platform::Value& object)
{
    if (!tracking_ || index < 0)
        return;
    slotsUsed_ = true;
    // index + 1 so the slot being removed is part of the model.
    materialize(static_cast<std::size_t>(index) + 1);
    // Copied rather than referenced because the erase on the next line would invalidate a
    // reference.
    const Slot slot = slots_[static_cast<std::size_t>(index)];
    slots_.erase(slots_.begin() + index);
    // An item that arrived in this batch leaves without a trace.
    if (slot.oldIndex >= 0)
        deletions_.push_back(ListChangeRecord::record(slot.oldIndex, index, object));
}

void ListChangeTracker::trackMoveFrom(std::int64_t from, std::int64_t to, const platform::Value& object)
{
    if (!tracking_ || from < 0 || to < 0)
        return;
    slotsUsed_ = true;
    materialize(static_cast<std::size_t>(from) + 1);
    Slot slot = slots_[static_cast<std::size_t>(from)];
    slots_.erase(slots_.begin() + from);
    // Grown only after the erase, because to is an index in the list without the item.
    materialize(static_cast<std::size_t>(to));
    slot.object = object;
    slot.known = true;
    // An arrival that is moved keeps moved false and oldIndex -1, so summarize reports it as an
    // insertion at its final place.
    slot.moved = slot.oldIndex >= 0;
    slots_.insert(slots_.begin() + to, std::move(slot));
}

void ListChangeTracker::trackChangeAt(std::int64_t index, const platform::Value& object)
{
    if (!tracking_ || index < 0)
        return;
    slotsUsed_ = true;
    materialize(static_cast<std::size_t>(index) + 1);
    Slot& slot = slots_[static_cast<std::size_t>(index)];
    // A new item is announced by its insertion alone.
    if (slot.oldIndex < 0)
        return;
    slot.object = object;
    slot.known = true;
    // One entry per call, so a slot changed twice is listed twice.
    changeEvents_.push_back(slot.id);
}

void ListChangeTracker::summarize(const std::vector<Slot>& finalSlots, const std::vector<std::uint64_t>& insertOrder,
                                  const std::vector<std::uint64_t>& changeEvents)
{
    std::unordered_map<std::uint64_t, std::size_t> positionOfId;
    positionOfId.reserve(finalSlots.size());
    for (std::size_t p = 0; p < finalSlots.size(); ++p)
        positionOfId.emplace(finalSlots[p].id, p);

    for (std::uint64_t id : insertOrder) {
        auto found = positionOfId.find(id);
        if (found == positionOfId.end())
            continue;
        const Slot& slot = finalSlots[found->second];
        // Only arrivals are reported; an id whose slot was removed in the batch is not in
        // positionOfId and is skipped above.
        if (slot.oldIndex < 0)
            inserts_.push_back(ListChangeRecord::record(ListChangeRecord::kNotFound,
                                                        static_cast<std::int64_t>(found->second), slot.object));
    }

    std::unordered_set<std::uint64_t> changed(changeEvents.begin(), changeEvents.end());

    // Survivors whose index changed and that were moved or changed are moves outright. Of the
    // others, the largest set that is still in its old relative order stays unannounced (untouched
    // items weigh more than all touched ones together, so they always stay: their objects are not
    // known here); whoever is out of order is announced as a move too.
    std::vector<bool> isMove(finalSlots.size(), false);
    std::vector<std::size_t> candidates;
    for (std::size_t p = 0; p < finalSlots.size(); ++p) {
        const Slot& slot = finalSlots[p];
        if (slot.oldIndex < 0)
            continue;
        const bool shifted = slot.oldIndex != static_cast<std::int64_t>(p);
        if (shifted && (slot.moved || changed.count(slot.id)))
            isMove[p] = true;
        else
            candidates.push_back(p);
    }
    if (!candidates.empty()) {
        // heavy exceeds the combined weight of all touched candidates (1 each): with 3 candidates
        // heavy is 4, so one untouched item outweighs three touched ones.
        const std::int64_t heavy = static_cast<std::int64_t>(candidates.size()) + 1;
        std::vector<std::int64_t> olds;
        olds.reserve(candidates.size());
        for (std::size_t p : candidates)
            olds.push_back(finalSlots[p].oldIndex);
        std::vector<std::int64_t> sortedOlds = olds;
        std::sort(sortedOlds.begin(), sortedOlds.end());
        // Fenwick tree of (best weight, candidate) over the rank of the old index: the heaviest
        // increasing run ending below a rank.
        const std::size_t n = candidates.size();
        std::vector<std::pair<std::int64_t, std::int64_t>> tree(n + 1, {0, -1});
        std::vector<std::int64_t> parent(n, -1);
        std::vector<std::int64_t> best(n, 0);
        std::pair<std::int64_t, std::int64_t> overall{0, -1};
        for (std::size_t c = 0; c < n; ++c) {
            // Survivors have distinct old indexes, so the ranks are distinct values 0..n-1.
            const std::size_t rank =
                static_cast<std::size_t>(std::lower_bound(sortedOlds.begin(), sortedOlds.end(), olds[c]) - sortedOlds.begin());
            std::pair<std::int64_t, std::int64_t> below{0, -1};
            // Prefix maximum over tree positions 1..rank, which covers the candidates seen so far
            // with a smaller old index; i & (~i + 1) isolates the lowest set bit.
            for (std::size_t i = rank; i > 0; i -= i & (~i + 1))
                below = std::max(below, tree[i]);
            const std::int64_t weight = finalSlots[candidates[c]].known ? 1 : heavy;
            best[c] = below.first + weight;
            parent[c] = below.second;
            const std::pair<std::int64_t, std::int64_t> entry{best[c], static_cast<std::int64_t>(c)};
            // Stored at position rank + 1 so only later candidates with a larger old index see it;
            // pairs compare by weight first, then by candidate index.
            for (std::size_t i = rank + 1; i <= n; i += i & (~i + 1))
                tree[i] = std::max(tree[i], entry);
            overall = std::max(overall, entry);
        }
        std::vector<bool> kept(n, false);
        // Follows parent links back from the heaviest chain's last candidate; parent -1 ends the
        // walk.
        for (std::int64_t c = overall.second; c >= 0; c = parent[static_cast<std::size_t>(c)])
            kept[static_cast<std::size_t>(c)] = true;
        for (std::size_t c = 0; c < n; ++c)
            if (!kept[c])
                isMove[candidates[c]] = true;
    }
    // Moves are appended in final-position order with newFromIndex at kNotFound.
    for (std::size_t p = 0; p < finalSlots.size(); ++p)
        if (isMove[p])
            moves_.push_back(ListChangeRecord::record(finalSlots[p].oldIndex, ListChangeRecord::kNotFound,
                                                      static_cast<std::int64_t>(p), finalSlots[p].object));

    // A changed item that became a move gets no change record; since every shifted changed item is
    // a move, each change recorded here has equal old and new index.
    for (std::uint64_t id : changeEvents) {
        auto found = positionOfId.find(id);
        if (found == positionOfId.end() || isMove[found->second])
            continue;
        const Slot& slot = finalSlots[found->second];
        if (slot.oldIndex >= 0)
            changes_.push_back(ListChangeRecord::record(slot.oldIndex, static_cast<std::int64_t>(found->second), slot.object));
    }
}

void ListChangeTracker::endTracking()
{
    // Outside a batch nothing is cleaned or summarized.
    if (!tracking_)
        return;
    // Clean-up of appended records.
    moves_.erase(std::remove_if(moves_.begin(), moves_.end(),
                                [](const ListChangeRecord& r) { return r.newToIndex == r.oldIndex; }),
                 moves_.end());
    std::vector<ListChangeRecord> stay;
    for (auto& change : changes_) {
        // This runs before summarize, so only changes appended directly to changes_ are turned
        // into moves.
        if (change.oldIndex != change.newToIndex)
            moves_.push_back(change);
        else
            stay.push_back(change);
    }
    changes_ = std::move(stay);
    if (slotsUsed_) {
        // Past the slots stand untouched items in their old order; they are never announced.
        summarize(slots_, insertOrder_, changeEvents_);
        // The records remain until reset; with the model cleared the index helpers answer from the
        // records instead.
        slots_.clear();
        slotsUsed_ = false;
        insertOrder_.clear();
        changeEvents_.clear();
    }
}

void ListChangeTracker::reportChangesForList(IList& list) const
{
    // Copies: a listener may start another batch of the same list while we walk.
    const auto deletions = deletions_;
    const auto inserts = inserts_;
    const auto moves = moves_;
    const auto changes = changes_;
    // A listener that raises does not cost the others the rest of the report.
    LQ::FirstFailure failure;
    for (const auto& r : deletions)
        failure.run([&] { LQ::announceDelete(list, r.object, static_cast<std::size_t>(r.oldIndex)); });
    for (const auto& r : inserts)
        failure.run([&] { LQ::announceInsert(list, r.object, static_cast<std::size_t>(r.newToIndex)); });
    for (const auto& r : moves)
        failure.run([&] {
            LQ::announceMove(list, r.object, static_cast<std::size_t>(r.oldIndex), static_cast<std::size_t>(r.newToIndex));
        });
    for (const auto& r : changes)
        failure.run([&] { LQ::announceChange(list, r.object, static_cast<std::size_t>(r.oldIndex)); });
    // Raises the first failure collected, only after every record has been announced.
    failure.raise();
}

std::int64_t ListChangeTracker::oldIndexFromNewIndex(std::int64_t index) const
{
    if (slotsUsed_) {
        if (index < 0)
            return index;
        if (static_cast<std::size_t>(index) >= slots_.size())
            return nextOld_ + (index - static_cast<std::int64_t>(slots_.size()));
        std::int64_t older = 0;
        // Counts older items up to index; an arrival returns how many older items precede it, so
        // slots [old 0, arrival, old 1] give 1 for index 1.
        for (std::size_t p = 0; p <= static_cast<std::size_t>(index); ++p) {
            if (slots_[p].oldIndex >= 0) {
                if (p == static_cast<std::size_t>(index))
                    return slots_[p].oldIndex;
                ++older;
            }
        }
        return older;
    }
    // After a batch: each insertion at or before index is subtracted and each deletion at or
    // before it added back, by their recorded current indexes; a move whose newFromIndex is
    // kNotFound only subtracts.
    std::int64_t old = index;
    for (const auto& r : inserts_)
        old -= r.newToIndex <= index;
    for (const auto& r : deletions_)
        old += r.newToIndex <= index;
    for (const auto& r : moves_) {
        old -= r.newToIndex <= index;
        old += r.newFromIndex <= index;
    }
    return old;
}

bool ListChangeTracker::isNewElementAt(std::int64_t index) const
{
    // Mid-batch only model slots can be arrivals; indexes past the model are untouched items.
    if (slotsUsed_)
        return index >= 0 && static_cast<std::size_t>(index) < slots_.size() &&
               slots_[static_cast<std::size_t>(index)].oldIndex < 0;
    return std::any_of(inserts_.begin(), inserts_.end(), [&](const auto& r) { return r.newToIndex == index; });
}

void ListChangeTracker::shiftNewIndexesWith(std::int64_t delta, std::int64_t start)
{
    // Old indexes are never shifted, and kNotFound marks an unset index that must stay unset.
    for (auto* records : {&deletions_, &inserts_, &changes_})
        for (auto& r : *records)
            if (r.newToIndex != ListChangeRecord::kNotFound && r.newToIndex >= start)
                r.newToIndex += delta;
    for (auto& r : moves_) {
        if (r.newToIndex != ListChangeRecord::kNotFound && r.newToIndex >= start)
            r.newToIndex += delta;
        if (r.newFromIndex != ListChangeRecord::kNotFound && r.newFromIndex >= start)
            r.newFromIndex += delta;
    }
}
