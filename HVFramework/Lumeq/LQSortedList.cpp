/*
 * Keeps a sorted view over a source list in indexOrder_, which maps each sorted position to a
 * source index; reads go through it to the source. listWithSource and setSourceList register the
 * list as the source's listener and fill indexOrder_ by repeated insertion. setComparator and
 * setSourceList rebuild the order and announce the whole difference through a ListChangeTracker.
 * Between the source's will-change and did-change calls, events are collected in pending_. At the
 * outermost end, one event is applied in place by applySingle and several by applyBatch, inside
 * endContentChange.
 */
#include "HVFramework/Lumeq/LQSortedList.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

// The listener is added before the initial fill, and the fill inserts items in source order, so
// equal items keep source order; a null source gives an empty list.
std::shared_ptr<SortedList> SortedList::listWithSource(const std::shared_ptr<IList>& source, Comparator comparator)
{
    auto list = platform::makeObject<SortedList>();
    list->comparator_ = std::move(comparator);
    list->sourceList_ = source;
    if (source) {
        LQ::addListener(*source, list->sharedFromThis());
        const std::size_t n = source->count();
        for (std::size_t s = 0; s < n; ++s)
            list->insertObjectAtSourceIndex(source->objectAtIndex(s), s);
    }
    return list;
}

// ---- Reading ----

std::size_t SortedList::sourceIndexFromDestinationIndex(std::size_t destination) const
{
    if (destination >= indexOrder_.size())
        raiseIndexBeyondBounds(destination, indexOrder_.size());
    return indexOrder_[destination];
}

std::size_t SortedList::destinationIndexFromSourceIndex(std::size_t source) const
{
    // Linear scan of indexOrder_; returns kNotFound when no sorted position holds that source
    // index.
    auto found = std::find(indexOrder_.begin(), indexOrder_.end(), source);
    return found == indexOrder_.end() ? LQ::kNotFound : static_cast<std::size_t>(found - indexOrder_.begin());
}

platform::Value SortedList::objectAtIndex(std::size_t index) const
{
    // An out-of-range index raises in sourceIndexFromDestinationIndex before the source is read.
    return sourceList_->objectAtIndex(sourceIndexFromDestinationIndex(index));
}

bool SortedList::containsObject(const platform::Value& object) const
{
    return sourceList_ && sourceList_->containsObject(object);
}

std::size_t SortedList::indexOfObject(const platform::Value& object) const
{
    if (!sourceList_)
        return LQ::kNotFound;
    // Maps the source's first match to its sorted position, which need not be the first equal item
    // in sorted order.
    const std::size_t source = sourceList_->indexOfObject(object);
    return source == LQ::kNotFound ? LQ::kNotFound : destinationIndexFromSourceIndex(source);
}

// ---- Placing ----

std::size_t SortedList::insertObjectAtSourceIndex(const platform::Value& item, std::size_t sourceIndex)
{
    // Places the item before the first placed item it sorts strictly before (-1); any other
    // result, 0 included, passes over it. Without a comparator nothing qualifies and it is
    // appended. Example: placed items 3,5,5 and a new 5: no comparison gives -1, so it lands at
    // position 3. The scan reads the source at each stored index, so indexOrder_ must already
    // match the source's indexes.
    for (std::size_t i = 0; i < indexOrder_.size(); ++i) {
        if (comparator_ && comparator_(item, sourceList_->objectAtIndex(indexOrder_[i])) == -1) {
            indexOrder_.insert(indexOrder_.begin() + static_cast<std::ptrdiff_t>(i), sourceIndex);
            return i;
        }
    }
    indexOrder_.push_back(sourceIndex);
    return indexOrder_.size() - 1;
}

void SortedList::increaseIndexesHigherOrEqualThan(std::size_t threshold)
{
    // Makes room for a source insertion at threshold: e.g. stored 1,2,3 with threshold 2 becomes
    // 1,3,4 before the new index 2 is placed.
    for (auto& entry : indexOrder_)
        if (entry >= threshold)
            ++entry;
}

void SortedList::decreaseIndexesHigherOrEqualThan(std::size_t threshold)
{
    // Entries equal to threshold are lowered too, so callers must first erase or overwrite the
    // entry that held it.
    for (auto& entry : indexOrder_)
        if (entry >= threshold)
            --entry;
}

// ---- Source and comparator ----

void SortedList::setSourceList(const std::shared_ptr<IList>& source)
{
    // Old rows are captured before switching, so deletions from a different source can carry their
    // items.
    std::vector<platform::Value> oldItems = sourceList_ ? allObjects() : std::vector<platform::Value>{};
    if (sourceList_)
        LQ::removeListener(*sourceList_, *this);
    // Setting the same source again matches rows by source index instead of announcing delete-all
    // then insert-all.
    const bool same = source == sourceList_;
    sourceList_ = source;
    if (sourceList_)
        LQ::addListener(*sourceList_, sharedFromThis());
    // The open batch count and its recorded events are discarded, so the next will-change starts a
    // fresh batch.
    sourceBatchLevel_ = 0;
    pending_.clear();
    rebuildAndAnnounce(same, oldItems);
}

void SortedList::setComparator(Comparator comparator)
{
    comparator_ = std::move(comparator);
    // With no source there is nothing to reorder or announce.
    if (sourceList_)
        rebuildAndAnnounce(true, allObjects());
}

void SortedList::rebuildAndAnnounce(bool sameSource, const std::vector<platform::Value>& oldItems)
{
    // Old sorted position of each source index (only meaningful for the same source).
    std::unordered_map<std::size_t, std::int64_t> oldPosition;
    // A source index identifies the same item only for the same source; otherwise oldPosition
    // stays empty and every new row counts as an insertion.
    if (sameSource)
        for (std::size_t p = 0; p < indexOrder_.size(); ++p)
            oldPosition[indexOrder_[p]] = static_cast<std::int64_t>(p);
    indexOrder_.clear();
    const std::size_t n = sourceList_ ? sourceList_->count() : 0;
    for (std::size_t s = 0; s < n; ++s)
        insertObjectAtSourceIndex(sourceList_->objectAtIndex(s), s);

    willChangeCountKeys();
    LQ::announceWillChangeContent(*this);
    ListChangeTracker tracker;
    tracker.beginTracking();
    std::vector<ListChangeTracker::Slot> trackerSlots;
    std::vector<std::uint64_t> insertOrder;
    // For a different source, every old row is recorded as a deletion at its old position, with
    // its old item.
    if (!sameSource)
        for (std::size_t p = 0; p < oldItems.size(); ++p)
            tracker.deletions().push_back(
                ListChangeRecord::record(static_cast<std::int64_t>(p), ListChangeRecord::kNotFound, oldItems[p]));
    for (std::size_t p = 0; p < indexOrder_.size(); ++p) {
        ListChangeTracker::Slot slot;
        auto found = oldPosition.find(indexOrder_[p]);
        slot.oldIndex = found == oldPosition.end() ? -1 : found->second;
        slot.object = sourceList_->objectAtIndex(indexOrder_[p]);
        // Ids here are sorted positions plus one; insertOrder lists the ids of rows with no old
        // position.
        slot.id = p + 1;
        slot.known = true;
        if (slot.oldIndex < 0)
            insertOrder.push_back(slot.id);
        trackerSlots.push_back(std::move(slot));
    }
    tracker.endTracking();
    tracker.summarize(trackerSlots, insertOrder, {});
    endContentChange([&] { tracker.reportChangesForList(*this); });
}

// ---- Source batches ----

void SortedList::listWillChangeContent(IList&)
{
    // Nested will-change calls only count; the outermost clears pending_ and announces will-change
    // once.
    if (sourceBatchLevel_++ > 0)
        return;
    pending_.clear();
    willChangeCountKeys();
    LQ::announceWillChangeContent(*this);
}

void SortedList::listDidChangeContent(IList&)
{
    // A did-change with the level already 0 is ignored; inner ones only decrement.
    if (sourceBatchLevel_ == 0 || --sourceBatchLevel_ > 0)
        return;
    // applyBatch reads pending_, so the events are moved out, put back just for that call, and
    // cleared after. With zero events the batch opened at will-change still closes, with no
    // records.
    auto events = std::move(pending_);
    pending_.clear();
    endContentChange([&] {
        if (events.size() == 1) {
            applySingle(events.front());
        } else if (!events.empty()) {
            pending_ = std::move(events);
            applyBatch();
            pending_.clear();
        }
    });
}

void SortedList::applySingle(const SourceEvent& event)
{
    using Kind = SourceEvent::Kind;
    switch (event.kind) {
    case Kind::Insert: {
        // Source indexes at or above the insertion shift up first, so the placement scan reads the
        // right source items.
        increaseIndexesHigherOrEqualThan(event.to);
        const std::size_t d = insertObjectAtSourceIndex(event.item, event.to);
        LQ::announceInsert(*this, event.item, d);
        break;
    }
    case Kind::Delete: {
        // A source index missing from the order means there is nothing to remove or announce.
        const std::size_t d = destinationIndexFromSourceIndex(event.from);
        if (d == LQ::kNotFound)
            return;
        indexOrder_.erase(indexOrder_.begin() + static_cast<std::ptrdiff_t>(d));
        decreaseIndexesHigherOrEqualThan(event.from);
        LQ::announceDelete(*this, event.item, d);
        break;
    }
    case Kind::Change: {
        const std::size_t d = destinationIndexFromSourceIndex(event.from);
        if (d == LQ::kNotFound)
            return;
        // Announced at the old position before the item is re-placed. Re-placing puts it after its
        // equals, so an item equal to its successor moves even with an unchanged rank: equal a,b
        // with a changed gives a move from 0 to 1.
        LQ::announceChange(*this, event.item, d);
        indexOrder_.erase(indexOrder_.begin() + static_cast<std::ptrdiff_t>(d));
        const std::size_t d2 = insertObjectAtSourceIndex(event.item, event.from);
        if (d2 != d)
            LQ::announceMove(*this, event.item, d, d2);
        break;
    }
    case Kind::Move: {
        // Shifts as for a delete at from followed by an insert at to. The moved entry, lowered by
        // the first shift, is then overwritten with to.
        const std::size_t d = destinationIndexFromSourceIndex(event.from);
        decreaseIndexesHigherOrEqualThan(event.from);
        increaseIndexesHigherOrEqualThan(event.to);
        if (d == LQ::kNotFound)
            break;
        indexOrder_[d] = event.to;
        if (!comparator_)
            break;
        // The source announces an item that changed and moved in one batch by its move alone: an
        // item that no longer fits between its neighbours is placed again.
        const bool fitsAfter = d == 0 || comparator_(event.item, sourceList_->objectAtIndex(indexOrder_[d - 1])) != -1;
        const bool fitsBefore =
            d + 1 >= indexOrder_.size() || comparator_(sourceList_->objectAtIndex(indexOrder_[d + 1]), event.item) != -1;
        // Only when a neighbour is out of order is the item re-placed by a scan from the front,
        // and a move is announced only if its position changes.
        if (!(fitsAfter && fitsBefore)) {
            indexOrder_.erase(indexOrder_.begin() + static_cast<std::ptrdiff_t>(d));
            const std::size_t d2 = insertObjectAtSourceIndex(event.item, event.to);
            if (d2 != d)
                LQ::announceMove(*this, event.item, d, d2);
        }
        break;
    }
    }
}

// Translates several events against the source's final state. Rows whose item survived and is not
// being re-placed keep their old relative order. Arrivals, changed items and moved items are
// placed again, and a ListChangeTracker derives the records.
void SortedList::applyBatch()
{
    using Kind = SourceEvent::Kind;
    const std::size_t newCount = sourceList_->count();
    std::vector<std::size_t> deletedOld, insertedNew;
    std::vector<std::pair<std::size_t, std::size_t>> moves;
    std::unordered_set<std::size_t> movedOld, changedNew;
    for (const auto& e : pending_) {
        switch (e.kind) {
        case Kind::Insert:
            insertedNew.push_back(e.to);
            break;
        case Kind::Delete:
            deletedOld.push_back(e.from);
            break;
        case Kind::Move:
            moves.emplace_back(e.from, e.to);
            movedOld.insert(e.from);
            break;
        case Kind::Change:
            changedNew.insert(e.to);
            break;
        }
    }
    // A change at an item's old place followed by its move is one item (a sorted source does that).
    for (const auto& [from, to] : moves)
        if (changedNew.erase(from))
            changedNew.insert(to);
    // oldOfNew[n] is negative for an item that was not there before; newOfOld inverts it, with -1
    // for old indexes that did not survive.
    const auto oldOfNew = LQ::oldIndexesAfterBatch(newCount, deletedOld, insertedNew, moves);
    std::vector<std::int64_t> newOfOld;
    for (std::size_t n = 0; n < newCount; ++n) {
        const std::int64_t old = oldOfNew[n];
        if (old >= 0) {
            if (newOfOld.size() <= static_cast<std::size_t>(old))
                newOfOld.resize(static_cast<std::size_t>(old) + 1, -1);
            newOfOld[static_cast<std::size_t>(old)] = static_cast<std::int64_t>(n);
        }
    }
    auto newIndexOfOld = [&](std::size_t old) -> std::int64_t { return old < newOfOld.size() ? newOfOld[old] : -1; };

    // Items to place again: arrivals, changed and moved items, in the order announced.
    std::vector<std::size_t> toPlace;
    std::unordered_set<std::size_t> placing;
    // A change remapped by a later move is placed through the move: a change at 3 then a move 3→7
    // leaves changedNew {7}, so the change is skipped and the move places 7. placing ensures each
    // index is placed once, and indexes past newCount are skipped.
    for (const auto& e : pending_) {
        std::int64_t n = -1;
        if (e.kind == Kind::Insert || e.kind == Kind::Move)
            n = static_cast<std::int64_t>(e.to);
        else if (e.kind == Kind::Change)
            n = changedNew.count(e.to) ? static_cast<std::int64_t>(e.to) : -1;
        if (n >= 0 && static_cast<std::size_t>(n) < newCount && placing.insert(static_cast<std::size_t>(n)).second)
            toPlace.push_back(static_cast<std::size_t>(n));
    }

    // Old sorted position of each surviving new source index.
    std::unordered_map<std::size_t, std::int64_t> oldPositionOfNew;
    std::vector<std::size_t> kept;
    // Each surviving row records its old sorted position; rows not being re-placed are kept,
    // renamed to their new source indexes.
    for (std::size_t p = 0; p < indexOrder_.size(); ++p) {
        const std::int64_t n = newIndexOfOld(indexOrder_[p]);
        if (n < 0)
            continue;
        oldPositionOfNew[static_cast<std::size_t>(n)] = static_cast<std::int64_t>(p);
        if (!placing.count(static_cast<std::size_t>(n)))
            kept.push_back(static_cast<std::size_t>(n));
    }
    std::vector<ListChangeRecord> deletions;
    // Resolved against the old indexOrder_, which must happen before it is replaced below, to get
    // old sorted positions.
    for (const auto& e : pending_) {
        if (e.kind != Kind::Delete)
            continue;
        const std::size_t d = destinationIndexFromSourceIndex(e.from);
        if (d != LQ::kNotFound)
            deletions.push_back(ListChangeRecord::record(static_cast<std::int64_t>(d), ListChangeRecord::kNotFound, e.item));
    }

    // Re-placed items go into the kept rows in event order, each scan reading the final source.
    indexOrder_ = std::move(kept);
    for (std::size_t n : toPlace)
        insertObjectAtSourceIndex(sourceList_->objectAtIndex(n), n);

    ListChangeTracker tracker;
    tracker.beginTracking();
    tracker.deletions() = std::move(deletions);
    std::vector<ListChangeTracker::Slot> trackerSlots;
    std::vector<std::uint64_t> insertOrder, changeEvents;
    for (std::size_t p = 0; p < indexOrder_.size(); ++p) {
        const std::size_t n = indexOrder_[p];
        ListChangeTracker::Slot slot;
        auto found = oldPositionOfNew.find(n);
        slot.oldIndex = found == oldPositionOfNew.end() ? -1 : found->second;
        slot.object = sourceList_->objectAtIndex(n);
        // Ids here are new source index plus one, the same scheme as insertOrder and changeEvents
        // below.
        slot.id = n + 1;
        slot.known = true;
        trackerSlots.push_back(std::move(slot));
    }
    for (const auto& e : pending_) {
        if (e.kind == Kind::Insert)
            insertOrder.push_back(e.to + 1);
        else if (e.kind == Kind::Change && changedNew.count(e.to))
            changeEvents.push_back(e.to + 1);
    }
    tracker.endTracking();
    tracker.summarize(trackerSlots, insertOrder, changeEvents);
    // No endContentChange here: listDidChangeContent wraps this call.
    tracker.reportChangesForList(*this);
}
