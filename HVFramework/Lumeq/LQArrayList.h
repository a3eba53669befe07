#pragma once
// ArrayList: the list that owns its items; MutableArrayList: the same with its mutations public.
//
// Batches: beginUpdates / endUpdates nest to any depth; every mutation opens a batch of its own,
// so outside a batch it is announced at once and inside one it joins it. Listeners hear, per
// outermost batch: objectWillChange, listWillChangeContent, the item messages (LQList.h),
// listDidChangeContent, objectDidChange; "isEmpty" and "count" observers hear will-change before
// and did-change after.
//
// Item tracking: the list listens to each of its items (an item's didChange is a change of the
// item at every index where that very object stands) and observes on each item the key paths of
// trackedKeypathes(). An item that stands in the list several times is tracked while any of its
// occurrences remains.
//
// Index errors raise platform::Exception "RangeException" and leave the list and any open batch
// as they were. Threads: none; the caller's thread.

#include "HVFramework/Lumeq/LQList.h"
#include "HVFramework/Lumeq/LQListChangeTracker.h"

#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

class ArrayList : public IList, public LQ::IObjectChangeListener {
    PLATFORM_OBJECT(ArrayList, IList)
public:
    static std::shared_ptr<ArrayList> emptyList();
    static std::shared_ptr<ArrayList> listWithObject(const platform::Value& object);
    static std::shared_ptr<ArrayList> listWithArray(const std::vector<platform::Value>& items);
    static std::shared_ptr<ArrayList> listWithArray(const platform::Array& items);
    static std::shared_ptr<ArrayList> listWithList(const IList& list);

    std::size_t count() const override { return array_.size(); }
    platform::Value objectAtIndex(std::size_t index) const override;
    bool containsObject(const platform::Value& object) const override;
    std::size_t indexOfObject(const platform::Value& object) const override;
    const std::vector<platform::Value>& items() const { return array_; }

    // Another IList with equal items in the same order.
    bool isEqual(const platform::Object& other) const override;
    std::string description() const override;

    // Index keys: "0" is the first item.
    platform::Value valueForUndefinedKey(std::string_view key) const override;
    void setValueForUndefinedKey(const platform::Value& value, std::string_view key) override;
    // index == count appends; otherwise replaces.
    void setObjectAtIndexedSubscript(const platform::Value& object, std::size_t index);

    void setTrackedKeypathes(std::set<std::string> keypaths);
    const std::set<std::string>& trackedKeypathes() const { return trackedKeypathes_; }
    // A change of the item at every index where that very object stands, in one batch.
    void objectDidChange(platform::Object& item) override;

protected:
    ArrayList() = default;
    void willDealloc() override;

    void beginUpdates();
    void endUpdates();
    void addObject(const platform::Value& object);
    void addObjects(const std::vector<platform::Value>& objects);
    void insertObject(const platform::Value& object, std::size_t index);
    void removeObjectAtIndex(std::size_t index);
    void removeObject(const platform::Value& object);
    void removeAllObjects();
    void replaceObjectAtIndex(std::size_t index, const platform::Value& object);
    void moveObjectAtIndex(std::size_t from, std::size_t to);
    void objectDidChangeAtIndex(std::size_t index);

    void willChangeContent();
    void didChangeContent();

private:
    friend class MutableArrayList;
    template <class L>
    static std::shared_ptr<L> makeListWith(const std::vector<platform::Value>& items);
    void trackObject(const platform::Value& item);
    void untrackObject(const platform::Value& item);
    void disposeAllObservations();
    void requireIndex(std::size_t index, std::size_t limit) const;
    bool standsInList(const platform::Object* object) const;

    std::vector<platform::Value> array_;
    std::int64_t nestedChangeLevel_ = 0;
    ListChangeTracker changeTracker_;
    std::unordered_map<const platform::Object*, std::vector<std::shared_ptr<platform::KeyValueObservation>>> trackers_;
    bool trackingDisabled_ = false;
    std::set<std::string> trackedKeypathes_;
};

class MutableArrayList : public ArrayList {
    PLATFORM_OBJECT(MutableArrayList, ArrayList)
public:
    static std::shared_ptr<MutableArrayList> emptyList();
    static std::shared_ptr<MutableArrayList> listWithObject(const platform::Value& object);
    static std::shared_ptr<MutableArrayList> listWithArray(const std::vector<platform::Value>& items);
    static std::shared_ptr<MutableArrayList> listWithList(const IList& list);

    using ArrayList::addObject;
    using ArrayList::addObjects;
    using ArrayList::beginUpdates;
    using ArrayList::endUpdates;
    using ArrayList::insertObject;
    using ArrayList::moveObjectAtIndex;
    using ArrayList::objectDidChangeAtIndex;
    using ArrayList::removeAllObjects;
    using ArrayList::removeObject;
    using ArrayList::removeObjectAtIndex;
    using ArrayList::replaceObjectAtIndex;

protected:
    MutableArrayList() = default;
};

namespace LQ {
// A one-item list of any value; an array value gives a list of its items.
std::shared_ptr<ArrayList> toList(const platform::Value& value);
} // namespace LQ
