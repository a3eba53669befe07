/*
 * Supplies the shared parts of every list: reading items into a vector, the key-value declarations
 * of count and isEmpty, closing a batch, the range error, and broadcasting each list message to
 * all listeners.
 */
#include "HVFramework/Lumeq/LQList.h"

#include <fmt/format.h>

#include <string>

std::vector<platform::Value> IList::allObjects() const
{
    std::vector<platform::Value> items;
    const std::size_t n = count();
    // count() is read once, so the items are read against the size at the start.
    items.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        items.push_back(objectAtIndex(i));
    return items;
}

void IList::declareClass(platform::ClassDeclaration<IList>& d)
{
    d.property("count", &IList::count);
    d.property("isEmpty", &IList::isEmpty);
}

void IList::willChangeCountKeys()
{
    // The did-notices come in reverse order, so the two keys' notices nest.
    willChangeValueForKey("isEmpty");
    willChangeValueForKey("count");
}

void IList::didChangeCountKeys()
{
    didChangeValueForKey("count");
    didChangeValueForKey("isEmpty");
}

void IList::endContentChange(const std::function<void()>& report)
{
    LQ::FirstFailure failure;
    // An empty report skips straight to the announcements.
    if (report)
        failure.run(report);
    failure.run([&] { LQ::announceDidChangeContent(*this); });
    failure.run([&] { didChangeCountKeys(); });
    failure.raise();
}

void IList::raiseIndexBeyondBounds(std::size_t index, std::size_t count)
{
    // Index 3 on a list of 3 items reports bounds [0 .. 2]; an empty list gets its own message,
    // avoiding count - 1 on zero.
    throw platform::Exception(std::string(platform::Exception::range),
                              count == 0 ? fmt::format("index {} beyond bounds for empty list", index)
                                         : fmt::format("index {} beyond bounds [0 .. {}]", index, count - 1));
}

namespace LQ {

void announceWillChangeContent(IList& list)
{
    // Each helper forwards one message through notifyEveryListener, with the list itself as the
    // sender.
    notifyEveryListener<IListListener>(list, [&](IListListener& l) { l.listWillChangeContent(list); });
}

void announceDidChangeContent(IList& list)
{
    notifyEveryListener<IListListener>(list, [&](IListListener& l) { l.listDidChangeContent(list); });
}

void announceInsert(IList& list, const platform::Value& item, std::size_t index)
{
    notifyEveryListener<IListListener>(list, [&](IListListener& l) { l.listDidInsertItem(list, item, index); });
}

void announceChange(IList& list, const platform::Value& item, std::size_t index)
{
    notifyEveryListener<IListListener>(list, [&](IListListener& l) { l.listDidChangeItem(list, item, index); });
}

void announceDelete(IList& list, const platform::Value& item, std::size_t index)
{
    notifyEveryListener<IListListener>(list, [&](IListListener& l) { l.listDidDeleteItem(list, item, index); });
}

void announceMove(IList& list, const platform::Value& item, std::size_t fromIndex, std::size_t toIndex)
{
    notifyEveryListener<IListListener>(list,
                                   [&](IListListener& l) { l.listDidMoveItem(list, item, fromIndex, toIndex); });
}

} // namespace LQ
