#pragma once
// Observable lists: the read side every list offers (IList) and the messages a list sends to its
// listeners (IListListener).
//
// A list announces its changes in batches: listWillChangeContent, then the item messages, then
// listDidChangeContent. Deletions and moves' from-indexes are indexes before the batch; insertions
// and moves' to-indexes are indexes after it; a change is announced at an index that is both.
// Applying a batch to a copy of the old items (remove every deleted and moved item by its old
// index, then put every inserted and moved item at its new index, lowest first) gives the new
// items. Reads made while the messages arrive already see the list after the batch.
//
// Threads: none; the caller's thread, no locks.

#include "HVFramework/Lumeq/LQListenable.h"
#include "platform/foundation/object.h"
#include "platform/foundation/value.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <vector>

namespace LQ {
// The not-found index of every list: the largest signed 64-bit value.
inline constexpr std::size_t kNotFound = static_cast<std::size_t>(INT64_MAX);
} // namespace LQ

class IList : public platform::Object {
    PLATFORM_OBJECT(IList, platform::Object)
public:
    virtual std::size_t count() const = 0;
    // An index at or past count() raises a platform::Exception named "RangeException".
    virtual platform::Value objectAtIndex(std::size_t index) const = 0;
    platform::Value objectAtIndexedSubscript(std::size_t index) const { return objectAtIndex(index); }
    platform::Value operator[](std::size_t index) const { return objectAtIndex(index); }
    // By isEqual.
    virtual bool containsObject(const platform::Value& object) const = 0;
    // The first equal item's index, or LQ::kNotFound.
    virtual std::size_t indexOfObject(const platform::Value& object) const = 0;
    bool isEmpty() const { return count() == 0; }

    // Iteration in index order (each step reads objectAtIndex).
    class Iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = platform::Value;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = platform::Value;
        Iterator(const IList* list, std::size_t index) : list_(list), index_(index) {}
        platform::Value operator*() const { return list_->objectAtIndex(index_); }
        Iterator& operator++()
        {
            ++index_;
            return *this;
        }
        Iterator operator++(int)
        {
            Iterator before = *this;
            ++index_;
            return before;
        }
        friend bool operator==(const Iterator& a, const Iterator& b) { return a.index_ == b.index_ && a.list_ == b.list_; }

    private:
        const IList* list_;
        std::size_t index_;
    };
    Iterator begin() const { return Iterator(this, 0); }
    Iterator end() const { return Iterator(this, count()); }
    // The items as a plain vector, in index order.
    std::vector<platform::Value> allObjects() const;

    // Key-value coding: "count" and "isEmpty" are observable, announced around every batch.
    static void declareClass(platform::ClassDeclaration<IList>& d);

protected:
    IList() = default;
    // "count" and "isEmpty" change notices, in the order lists send them.
    void willChangeCountKeys();
    void didChangeCountKeys();
    // The end of a batch: the report (the item messages), listDidChangeContent to every listener,
    // then the count keys. Each step happens even when a listener raises in an earlier one, and
    // the first exception is raised afterwards: a derived list that missed the end of a batch
    // would stay inside it for good.
    void endContentChange(const std::function<void()>& report);
    // Raises the range exception that reads past the end raise.
    [[noreturn]] static void raiseIndexBeyondBounds(std::size_t index, std::size_t count);
};

// Every message is optional.
class IListListener {
public:
    virtual ~IListListener() = default;
    virtual void listWillChangeContent(IList& list) { (void)list; }
    virtual void listDidChangeContent(IList& list) { (void)list; }
    virtual void listDidInsertItem(IList& list, const platform::Value& item, std::size_t index)
    {
        (void)list, (void)item, (void)index;
    }
    virtual void listDidChangeItem(IList& list, const platform::Value& item, std::size_t index)
    {
        (void)list, (void)item, (void)index;
    }
    virtual void listDidDeleteItem(IList& list, const platform::Value& item, std::size_t index)
    {
        (void)list, (void)item, (void)index;
    }
    virtual void listDidMoveItem(IList& list, const platform::Value& item, std::size_t fromIndex, std::size_t toIndex)
    {
        (void)list, (void)item, (void)fromIndex, (void)toIndex;
    }
};

namespace LQ {
// Fan-out helpers that lists use to announce to their own listeners. Every listener hears the
// message even when one of them raises; the first exception is raised after the walk.
void announceWillChangeContent(IList& list);
void announceDidChangeContent(IList& list);
void announceInsert(IList& list, const platform::Value& item, std::size_t index);
void announceChange(IList& list, const platform::Value& item, std::size_t index);
void announceDelete(IList& list, const platform::Value& item, std::size_t index);
void announceMove(IList& list, const platform::Value& item, std::size_t fromIndex, std::size_t toIndex);
} // namespace LQ
