#pragma once
// SortedList: a live view of a source list in the order of a comparator (-1: a sorts before b).
//
// It keeps, per sorted position, the source index of the item there (indexOrder). An item is
// placed after every item it does not sort strictly before, so equal items keep the order in
// which they were placed (source order at set-up) and a re-placed item goes behind its equals.
//
// A source batch of one message is translated as it comes: an insertion or deletion at its sorted
// position; a change as a change at the item's sorted position, followed by a move when its rank
// changed; a source move announces nothing. A source batch of several messages is translated at
// its end against the source's final state: the items it inserted, changed or moved are placed
// again, and the difference is announced like an array list's batch. Either way the announcements
// are exact (see LQList.h). setSourceList() and setComparator() rebuild the order and announce the
// difference as one batch.
//
// Ownership: holds its source; the source holds it weakly as a listener. Threads: none.

#include "HVFramework/Lumeq/LQListSourceEvents.h"
#include "HVFramework/Lumeq/LQList.h"
#include "HVFramework/Lumeq/LQListChangeTracker.h"

#include <functional>
#include <memory>
#include <vector>

class SortedList : public IList, public ListSourceEventRecorder {
    PLATFORM_OBJECT(SortedList, IList)
public:
    using Comparator = std::function<int(const platform::Value& a, const platform::Value& b)>;

    static std::shared_ptr<SortedList> listWithSource(const std::shared_ptr<IList>& source, Comparator comparator);

    const std::shared_ptr<IList>& sourceList() const { return sourceList_; }
    void setSourceList(const std::shared_ptr<IList>& source);
    void setComparator(Comparator comparator);

    std::size_t count() const override { return indexOrder_.size(); }
    platform::Value objectAtIndex(std::size_t index) const override;
    bool containsObject(const platform::Value& object) const override;
    // The sorted position of the first source item equal to the object.
    std::size_t indexOfObject(const platform::Value& object) const override;

    std::size_t sourceIndexFromDestinationIndex(std::size_t destination) const;
    std::size_t destinationIndexFromSourceIndex(std::size_t source) const;
    const std::vector<std::size_t>& indexOrder() const { return indexOrder_; }

    void listWillChangeContent(IList& list) override;
    void listDidChangeContent(IList& list) override;

protected:
    SortedList() = default;

private:
    std::size_t insertObjectAtSourceIndex(const platform::Value& item, std::size_t sourceIndex);
    void increaseIndexesHigherOrEqualThan(std::size_t threshold);
    void decreaseIndexesHigherOrEqualThan(std::size_t threshold);
    void applySingle(const SourceEvent& event);
    void applyBatch();
    // Sets up indexOrder from scratch and announces the difference to the old one, in which the
    // items of `leaving` (sorted position -> item) are gone; every remaining source index counts as
    // the same item as before.
    void rebuildAndAnnounce(bool sameSource, const std::vector<platform::Value>& oldItems);

    std::shared_ptr<IList> sourceList_;
    Comparator comparator_;
    std::vector<std::size_t> indexOrder_;
};
