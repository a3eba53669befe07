#pragma once
// FilteredList: a live view of a source list showing the items a filter accepts, in source order.
//
// Each source batch becomes one batch of the filtered list, announced when the source's batch
// ends, in filtered indexes: items that become visible are insertions, items that leave the view
// (removed, or changed or moved so that the filter now rejects them) are deletions, visible items
// whose filtered place changed are moves, visible items changed in place are changes. Items the
// source announces as inserted, changed or moved are put to the filter again; others keep their
// visibility. The announcements are exact (see LQList.h) whatever the source's batch held.
//
// setFilter() only stores the block; reevaluateContent() puts every item to it again and announces
// the difference as one batch. setSourceList() announces the old view's items leaving and the new
// one's arriving, as one batch.
//
// Ownership: the filtered list holds its source; the source holds it weakly as a listener.
// Threads: none; the source's thread.

#include "HVFramework/Lumeq/LQListSourceEvents.h"
#include "HVFramework/Lumeq/LQList.h"
#include "HVFramework/Lumeq/LQListChangeTracker.h"

#include <functional>
#include <memory>
#include <vector>

class FilteredList : public IList, public ListSourceEventRecorder {
    PLATFORM_OBJECT(FilteredList, IList)
public:
    using Filter = std::function<bool(const platform::Value& item)>;

    static std::shared_ptr<FilteredList> listWithSource(const std::shared_ptr<IList>& source, Filter filter);

    const std::shared_ptr<IList>& sourceList() const { return sourceList_; }
    void setSourceList(const std::shared_ptr<IList>& source);
    void setFilter(Filter filter) { filter_ = std::move(filter); }
    void reevaluateContent();

    std::size_t count() const override { return indexes_.size(); }
    platform::Value objectAtIndex(std::size_t index) const override;
    // The filter accepts the object and the source has it.
    bool containsObject(const platform::Value& object) const override;
    // The filtered index of the first visible equal item; not-found for an item the filter hides.
    std::size_t indexOfObject(const platform::Value& object) const override;

    // Ranks in the visible source indexes.
    std::size_t filteredIndexFromSourceIndex(std::size_t sourceIndex) const;
    std::size_t sourceIndexFromFilteredIndex(std::size_t filteredIndex) const;

    void listWillChangeContent(IList& list) override;
    void listDidChangeContent(IList& list) override;

protected:
    FilteredList() = default;

private:
    bool accepts(const platform::Value& item) const { return filter_ && filter_(item); }
    void commitPendingChanges();

    std::shared_ptr<IList> sourceList_;
    Filter filter_;
    std::vector<std::size_t> indexes_; // visible source indexes, ascending
    ListChangeTracker changeTracker_;
};
