/*
 * Implements MappedList as a read-through view: each read goes to the source list and then through
 * map_, and the list listens to its source so that each source message is passed on with this list
 * as the sender. Batch brackets go through willChangeCountKeys, announceWillChangeContent and
 * endContentChange, while per-item messages go straight to listeners through notifyListeners.
 */
#include "HVFramework/Lumeq/LQMappedList.h"

std::shared_ptr<MappedList> MappedList::listWithSource(const std::shared_ptr<IList>& source, Map map)
{
    auto list = platform::makeObject<MappedList>();
    list->setSourceList(source);
    list->map_ = std::move(map);
    return list;
}

void MappedList::setSourceList(const std::shared_ptr<IList>& source)
{
    // Unregisters from the old source first, so swapping sources never leaves this list listening
    // to two; a null source leaves it silent with a count of 0.
    if (sourceList_)
        LQ::removeListener(*sourceList_, *this);
    sourceList_ = source;
    if (sourceList_)
        LQ::addListener(*sourceList_, sharedFromThis());
}

platform::Value MappedList::objectAtIndex(std::size_t index) const
{
    // With no source the list is empty, so any index is out of bounds against a count of 0.
    if (!sourceList_)
        raiseIndexBeyondBounds(index, 0);
    return map_(sourceList_->objectAtIndex(index));
}

std::size_t MappedList::indexOfObject(const platform::Value& object) const
{
    const std::size_t n = count();
    // A linear scan that calls map_ once per item until a match; e.g. with source items 1, 2, 3
    // mapped by doubling, indexOfObject(4) returns 1.
    for (std::size_t i = 0; i < n; ++i)
        if (object.isEqual(objectAtIndex(i)))
            return i;
    return LQ::kNotFound;
}

void MappedList::listWillChangeContent(IList&)
{
    // The count keys' will-change goes out before listeners hear of the batch;
    // listDidChangeContent closes it through endContentChange.
    willChangeCountKeys();
    LQ::announceWillChangeContent(*this);
}

void MappedList::listDidChangeContent(IList&) { endContentChange(nullptr); }

void MappedList::listDidInsertItem(IList&, const platform::Value& item, std::size_t index)
{
    // map_ runs inside the lambda, so it is called once for each listener that implements
    // IListListener, and not at all when none does.
    LQ::notifyListeners<IListListener>(*this, [&](IListListener& l) { l.listDidInsertItem(*this, map_(item), index); });
}

void MappedList::listDidDeleteItem(IList&, const platform::Value& item, std::size_t index)
{
    LQ::notifyListeners<IListListener>(*this, [&](IListListener& l) { l.listDidDeleteItem(*this, map_(item), index); });
}

void MappedList::listDidChangeItem(IList&, const platform::Value& item, std::size_t index)
{
    LQ::notifyListeners<IListListener>(*this, [&](IListListener& l) { l.listDidChangeItem(*this, map_(item), index); });
}

void MappedList::listDidMoveItem(IList&, const platform::Value& item, std::size_t fromIndex, std::size_t toIndex)
{
    LQ::notifyListeners<IListListener>(*this,
                                       [&](IListListener& l) { l.listDidMoveItem(*this, map_(item), fromIndex, toIndex); });
}
