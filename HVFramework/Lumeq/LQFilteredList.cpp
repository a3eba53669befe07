/*
 * Keeps indexes_, the ascending source indexes of accepted items, and answers every read by
 * mapping a filtered position to a source position through it. Source batches arrive through
 * listWillChangeContent and listDidChangeContent; source events between them gather in pending_,
 * and the end of the outermost batch turns them into one announced batch in commitPendingChanges.
 * setSourceList and reevaluateContent rebuild the view themselves and announce the difference
 * through changeTracker_. Each report runs from a copy of the tracker, and the member is reset
 * before listeners hear it.
 */
#include "HVFramework/Lumeq/LQFilteredList.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

std::shared_ptr<FilteredList> FilteredList::listWithSource(const std::shared_ptr<IList>& source, Filter filter)
{
    auto list = platform::makeObject<FilteredList>();
    list->filter_ = std::move(filter);
    list->setSourceList(source);
    return list;
}

// ---- Reading ----

std::size_t FilteredList::filteredIndexFromSourceIndex(std::size_t sourceIndex) const
{
    // The rank is the count of visible source indexes below sourceIndex. With indexes_ = {1, 4,
    // 7}, source index 4 gives 1, and hidden source index 5 gives 2, the place it would take.
    return static_cast<std::size_t>(std::lower_bound(indexes_.begin(), indexes_.end(), sourceIndex) - indexes_.begin());
}

std::size_t FilteredList::sourceIndexFromFilteredIndex(std::size_t filteredIndex) const
{
    // Checked here so a bad filtered index raises the list's range exception rather than reading
    // past indexes_.
    if (filteredIndex >= indexes_.size())
        raiseIndexBeyondBounds(filteredIndex, indexes_.size());
    return indexes_[filteredIndex];
}

platform::Value FilteredList::objectAtIndex(std::size_t index) const
{
    return sourceList_->objectAtIndex(sourceIndexFromFilteredIndex(index));
}

bool FilteredList::containsObject(const platform::Value& object) const
{
    // No source answers false; a hidden item answers false without searching the source.
    return sourceList_ && accepts(object) && sourceList_->containsObject(object);
}

std::size_t FilteredList::indexOfObject(const platform::Value& object) const
{
    // Walks only the visible items in filtered order, so the first match has the lowest filtered
    // index and a hidden equal item is never found.
    for (std::size_t f = 0; f < indexes_.size(); ++f)
        if (sourceList_->objectAtIndex(indexes_[f]).isEqual(object))
            return f;
    return LQ::kNotFound;
}

// ---- Source and filter ----

void FilteredList::setSourceList(const std::shared_ptr<IList>& source)
{
    // Setting the same source again rebuilds the view against the current filter instead of
    // replacing anything.
    if (source == sourceList_) {
        reevaluateContent();
        return;
    }
    std::vector<platform::Value> leaving;
    if (sourceList_) {
        // The leaving items are read from the old source before it is dropped, while indexes_
        // still matches it.
        for (std::size_t sourceIndex : indexes_)
            leaving.push_back(sourceList_->objectAtIndex(sourceIndex));
        LQ::removeListener(*sourceList_, *this);
    }
    sourceList_ = source;
    if (sourceList_)
        LQ::addListener(*sourceList_, sharedFromThis());
    // Any open batch of the old source is abandoned, since its gathered events refer to the old
    // source.
    sourceBatchLevel_ = 0;
    pending_.clear();

    // The old view's items are not comparable with the new source's indexes: all leave, and the
    // new view's items arrive, in one batch.
    willChangeCountKeys();
    LQ::announceWillChangeContent(*this);
    changeTracker_.beginTracking();
    for (std::size_t i = 0; i < leaving.size(); ++i)
        changeTracker_.trackDeletionFrom(0, leaving[i]);
    indexes_.clear();
    const std::size_t n = sourceList_ ? sourceList_->count() : 0;
    for (std::size_t s = 0; s < n; ++s) {
        platform::Value item = sourceList_->objectAtIndex(s);
        if (accepts(item)) {
            // Items are appended, so arrivals take ascending filtered indexes 0, 1, 2 in source
            // order.
            changeTracker_.trackInserAt(static_cast<std::int64_t>(indexes_.size()), item);
            indexes_.push_back(s);
        }
    }
    changeTracker_.endTracking();
    ListChangeTracker report = changeTracker_;
    changeTracker_.reset();
    endContentChange([&] { report.reportChangesForList(*this); });
}

void FilteredList::reevaluateContent()
{
    willChangeCountKeys();
    LQ::announceWillChangeContent(*this);
    changeTracker_.beginTracking();
    const std::size_t n = sourceList_ ? sourceList_->count() : 0;
    // Leaving items, rising source order; each at its index with the earlier leavers gone.
    const auto visible = indexes_;
    for (std::size_t sourceIndex : visible) {
        // A visible source index at or past n points beyond the source's end; that item cannot be
        // read and leaves with a null item.
        const bool gone = sourceIndex >= n;
        platform::Value item = gone ? platform::Value() : sourceList_->objectAtIndex(sourceIndex);
        if (gone || !accepts(item)) {
            // The rank is taken on the shrinking indexes_, so it is the position after earlier
            // leavers are gone: with {2, 5, 8} and 2 and 8 leaving, 2 leaves at 0, then 8 leaves
            // at 1.
            changeTracker_.trackDeletionFrom(static_cast<std::int64_t>(filteredIndexFromSourceIndex(sourceIndex)),
                                             gone ? platform::Value::null() : item);
            indexes_.erase(std::lower_bound(indexes_.begin(), indexes_.end(), sourceIndex));
        }
    }
    // Arriving items.
    for (std::size_t s = 0; s < n; ++s) {
        // Items still visible are skipped; only hidden source indexes are put to the filter.
        if (std::binary_search(indexes_.begin(), indexes_.end(), s))
            continue;
        platform::Value item = sourceList_->objectAtIndex(s);
        if (accepts(item)) {
            // The rank before insertion is both the new filtered index and the place that keeps
            // indexes_ ascending; arrivals come in rising order, so each index counts the earlier
            // arrivals.
            const std::size_t at = filteredIndexFromSourceIndex(s);
            changeTracker_.trackInserAt(static_cast<std::int64_t>(at), item);
            indexes_.insert(indexes_.begin() + static_cast<std::ptrdiff_t>(at), s);
        }
    }
    changeTracker_.endTracking();
    ListChangeTracker report = changeTracker_;
    changeTracker_.reset();
    endContentChange([&] { report.reportChangesForList(*this); });
}

// ---- Source batches ----

void FilteredList::listWillChangeContent(IList&)
{
    // Only the outermost will-change of nested source batches opens this list's batch; inner ones
    // just count.
    if (sourceBatchLevel_++ > 0)
        return;
    willChangeCountKeys();
    LQ::announceWillChangeContent(*this);
    changeTracker_.beginTracking();
    pending_.clear();
}

void FilteredList::listDidChangeContent(IList&)
{
    // A did-change with no open batch is ignored; only the one closing the outermost batch
    // commits.
    if (sourceBatchLevel_ == 0 || --sourceBatchLevel_ > 0)
        return;
    endContentChange([&] { commitPendingChanges(); });
}

void FilteredList::commitPendingChanges()
{
    using Kind = SourceEvent::Kind;
    const std::size_t newCount = sourceList_->count();

    // A source that announces a change at an item's old place followed by its move (a sorted
    // list does) has announced one item: the move stands for both.
    std::unordered_set<std::size_t> moveSources;
    // A change and a move sharing an old index are merged into the move, so the item is judged and
    // announced once.
    for (const auto& e : pending_)
        if (e.kind == Kind::Move)
            moveSources.insert(e.from);
    pending_.erase(std::remove_if(pending_.begin(), pending_.end(),
                                  [&](const SourceEvent& e) { return e.kind == Kind::Change && moveSources.count(e.from); }),
                   pending_.end());

    // Where every surviving item of the source went.
    std::vector<std::size_t> deletedOld, insertedNew;
    std::vector<std::pair<std::size_t, std::size_t>> moves;
    std::unordered_set<std::size_t> recheckNew; // new source indexes to put to the filter again
    std::unordered_set<std::size_t> movedOld;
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
            recheckNew.insert(e.to);
            break;
        case Kind::Change:
            recheckNew.insert(e.to);
            break;
        }
    }
    // Maps each new source index to its index before the batch, negative for an item inserted in
    // the batch.
    const auto oldOfNew = LQ::oldIndexesAfterBatch(newCount, deletedOld, insertedNew, moves);

    auto wasVisible = [&](std::int64_t old) {
        return old >= 0 && std::binary_search(indexes_.begin(), indexes_.end(), static_cast<std::size_t>(old));
    };
    auto oldFiltered = [&](std::int64_t old) {
        return static_cast<std::int64_t>(filteredIndexFromSourceIndex(static_cast<std::size_t>(old)));
    };

    // The view after the batch.
    std::vector<std::size_t> newIndexes;
    std::vector<ListChangeTracker::Slot> trackerSlots;
    std::unordered_set<std::size_t> visibleNew;
    for (std::size_t n = 0; n < newCount; ++n) {
        const std::int64_t old = oldOfNew[n];
        bool visible = false;
        platform::Value item;
        if (old < 0 || recheckNew.count(n)) {
            item = sourceList_->objectAtIndex(n);
            visible = accepts(item);
        } else {
            visible = wasVisible(old);
            if (visible)
                item = sourceList_->objectAtIndex(n);
        }
        if (!visible)
            continue;
        visibleNew.insert(n);
        newIndexes.push_back(n);
        ListChangeTracker::Slot slot;
        // oldIndex is the filtered index before the batch, or -1 for an arriving item; the id n +
        // 1 is the numbering insertOrder and changeEvents use below.
        slot.oldIndex = wasVisible(old) ? oldFiltered(old) : -1;
        slot.object = item;
        slot.id = n + 1;
        slot.known = true;
        slot.moved = slot.oldIndex >= 0 && movedOld.count(static_cast<std::size_t>(old));
        trackerSlots.push_back(std::move(slot));
    }

    // Deletions, arrivals and changes in the order the source announced them.
    std::vector<std::uint64_t> insertOrder, changeEvents;
    std::unordered_set<std::size_t> crossed; // items already announced as leaving or arriving
    auto& deletions = changeTracker_.deletions();
    // Deletions go straight into the tracker in source order; insertions and changes only collect
    // ids for summarize.
    for (const auto& e : pending_) {
        switch (e.kind) {
        case Kind::Insert:
            insertOrder.push_back(e.to + 1);
            break;
        case Kind::Delete:
            // A deleted item that was hidden before the batch was never shown, so it leaves
            // silently.
            if (wasVisible(static_cast<std::int64_t>(e.from)))
                deletions.push_back(ListChangeRecord::record(oldFiltered(static_cast<std::int64_t>(e.from)),
                                                             ListChangeRecord::kNotFound, e.item));
            break;
        case Kind::Change:
        case Kind::Move: {
            const bool before = wasVisible(static_cast<std::int64_t>(e.from));
            const bool after = visibleNew.count(e.to) != 0;
            // An item's leaving or arriving is announced once per old index, even if several
            // events cross the filter for it.
            if (before != after && !crossed.insert(e.from).second)
                break;
            if (before && !after)
                deletions.push_back(ListChangeRecord::record(oldFiltered(static_cast<std::int64_t>(e.from)),
                                                             ListChangeRecord::kNotFound, e.item));
            else if (!before && after)
                insertOrder.push_back(e.to + 1);
            else if (before && after && e.kind == Kind::Change)
                changeEvents.push_back(e.to + 1);
            break;
        }
        }
    }

    // Replaced only now, because wasVisible and oldFiltered above read the view from before the
    // batch.
    indexes_ = std::move(newIndexes);
    pending_.clear();
    changeTracker_.endTracking();
    changeTracker_.summarize(trackerSlots, insertOrder, changeEvents);
    ListChangeTracker report = changeTracker_;
    changeTracker_.reset();
    report.reportChangesForList(*this);
}
