/*
 * Implements MergedList by concatenating its members: reads walk lists_ in order, subtracting each
 * member's count, and member messages are announced again on the merged list with offsetForList
 * added to their indexes. Overlapping member batches are counted in nestedChangeLevel_, so they
 * open and close one merged batch. Null members count as empty everywhere.
 */
#include "HVFramework/Lumeq/LQMergedList.h"

std::shared_ptr<MergedList> MergedList::listWithLists(std::vector<std::shared_ptr<IList>> lists)
{
    auto merged = platform::makeObject<MergedList>();
    merged->lists_ = std::move(lists);
    // A member that stands twice is listened to once.
    for (const auto& member : merged->lists_)
        if (member)
            LQ::addListener(*member, merged->sharedFromThis());
    return merged;
}

std::size_t MergedList::offsetForList(const IList& list) const
{
    std::size_t offset = 0;
    for (const auto& member : lists_) {
        // Stops at the first slot holding the list, so a member that stands twice maps to its
        // first place; e.g. with members of counts 2 and 3, the second member's offset is 2.
        if (member.get() == &list)
            return offset;
        offset += member ? member->count() : 0;
    }
    // A list that is not a member gets the total count.
    return offset;
}

std::size_t MergedList::count() const
{
    std::size_t total = 0;
    for (const auto& member : lists_)
        total += member ? member->count() : 0;
    return total;
}

platform::Value MergedList::objectAtIndex(std::size_t index) const
{
    // E.g. with counts 2 and 3 and index 3, the first member has n = 2, so rest becomes 1 and the
    // second member answers its item 1.
    std::size_t rest = index;
    for (const auto& member : lists_) {
        const std::size_t n = member ? member->count() : 0;
        if (rest < n)
            return member->objectAtIndex(rest);
        rest -= n;
    }
    // Reached only when the index is at or beyond the summed count, which is passed to
    // raiseIndexBeyondBounds.
    raiseIndexBeyondBounds(index, count());
}

bool MergedList::containsObject(const platform::Value& object) const
{
    for (const auto& member : lists_)
        if (member && member->containsObject(object))
            return true;
    return false;
}

std::size_t MergedList::indexOfObject(const platform::Value& object) const
{
    // Returns the first match in member order, shifted by the counts of the members before it.
    std::size_t offset = 0;
    for (const auto& member : lists_) {
        if (!member)
            continue;
        const std::size_t found = member->indexOfObject(object);
        if (found != LQ::kNotFound)
            return offset + found;
        offset += member->count();
    }
    return LQ::kNotFound;
}

void MergedList::beginUpdates()
{
    // Only the outermost begin announces; e.g. two members that open batches in turn raise the
    // level to 2 and announce once.
    if (nestedChangeLevel_++ == 0) {
        willChangeCountKeys();
        LQ::announceWillChangeContent(*this);
    }
}

void MergedList::endUpdates()
{
    // An unmatched end is ignored, so the level never goes below zero.
    if (nestedChangeLevel_ <= 0)
        return;
    // The merged batch closes only when the last open member batch ends.
    if (--nestedChangeLevel_ == 0)
        endContentChange(nullptr);
}

void MergedList::listWillChangeContent(IList&) { beginUpdates(); }

void MergedList::listDidChangeContent(IList&) { endUpdates(); }

void MergedList::listDidInsertItem(IList& list, const platform::Value& item, std::size_t index)
{
    LQ::announceInsert(*this, item, index + offsetForList(list));
}

void MergedList::listDidDeleteItem(IList& list, const platform::Value& item, std::size_t index)
{
    LQ::announceDelete(*this, item, index + offsetForList(list));
}

void MergedList::listDidChangeItem(IList& list, const platform::Value& item, std::size_t index)
{
    LQ::announceChange(*this, item, index + offsetForList(list));
}

void MergedList::listDidMoveItem(IList& list, const platform::Value& item, std::size_t fromIndex, std::size_t toIndex)
{
    // One offset serves both indexes, because a member's move stays inside that member.
    const std::size_t offset = offsetForList(list);
    LQ::announceMove(*this, item, fromIndex + offset, toIndex + offset);
}

namespace LQ {

std::shared_ptr<MergedList> mergedList(const std::vector<platform::Value>& lists)
{
    // Values whose object is not an IList are skipped, so the members are the remaining lists in
    // their given order.
    std::vector<std::shared_ptr<IList>> members;
    for (const auto& value : lists)
        if (auto list = value.objectAs<IList>())
            members.push_back(std::move(list));
    return MergedList::listWithLists(std::move(members));
}

} // namespace LQ
