/*
 * An observable list backed by a vector of values. Every mutation runs between beginUpdates and
 * endUpdates. The outermost begin announces the change and starts the change tracker; the matching
 * end reports the collected inserts, deletions, moves and changes to listeners, then announces
 * did-change. Items that are objects are tracked: the list registers as their listener and
 * observes the tracked key paths, turning each observed change into a change at every index the
 * item holds. An object is untracked only once its last occurrence has left the list.
 */
#include "HVFramework/Lumeq/LQArrayList.h"

#include <algorithm>

namespace {

} // namespace

// Builds through addObject, so each item is checked and tracked as in a normal insertion; a nil
// item throws. The cast selects ArrayList's addObject for both list classes.
template <class L>
std::shared_ptr<L> ArrayList::makeListWith(const std::vector<platform::Value>& items)
{
    auto list = platform::makeObject<L>();
    for (const auto& item : items)
        static_cast<ArrayList&>(*list).addObject(item);
    return list;
}

std::shared_ptr<ArrayList> ArrayList::emptyList() { return platform::makeObject<ArrayList>(); }

std::shared_ptr<ArrayList> ArrayList::listWithObject(const platform::Value& object)
{
    return makeListWith<ArrayList>(std::vector<platform::Value>{object});
}

std::shared_ptr<ArrayList> ArrayList::listWithArray(const std::vector<platform::Value>& items)
{
    return makeListWith<ArrayList>(items);
}

std::shared_ptr<ArrayList> ArrayList::listWithArray(const platform::Array& items)
{
    return makeListWith<ArrayList>(items.items());
}

std::shared_ptr<ArrayList> ArrayList::listWithList(const IList& list) { return makeListWith<ArrayList>(list.allObjects()); }

std::shared_ptr<MutableArrayList> MutableArrayList::emptyList() { return platform::makeObject<MutableArrayList>(); }

std::shared_ptr<MutableArrayList> MutableArrayList::listWithObject(const platform::Value& object)
{
    return makeListWith<MutableArrayList>(std::vector<platform::Value>{object});
}

std::shared_ptr<MutableArrayList> MutableArrayList::listWithArray(const std::vector<platform::Value>& items)
{
    return makeListWith<MutableArrayList>(items);
}

std::shared_ptr<MutableArrayList> MutableArrayList::listWithList(const IList& list)
{
    return makeListWith<MutableArrayList>(list.allObjects());
}

// ---- Reading ----

void ArrayList::requireIndex(std::size_t index, std::size_t limit) const
{
    // insertObject passes size + 1 as the limit, so an index equal to the count is accepted there
    // for appending.
    if (index >= limit)
        raiseIndexBeyondBounds(index, array_.size());
}

platform::Value ArrayList::objectAtIndex(std::size_t index) const
{
    requireIndex(index, array_.size());
    return array_[index];
}

bool ArrayList::containsObject(const platform::Value& object) const { return indexOfObject(object) != LQ::kNotFound; }

// Linear search by isEqual that returns the first match, or LQ::kNotFound when there is none.
std::size_t ArrayList::indexOfObject(const platform::Value& object) const
{
    for (std::size_t i = 0; i < array_.size(); ++i)
        if (array_[i].isEqual(object))
            return i;
    return LQ::kNotFound;
}

// Any IList with the same count and equal items at every index counts as equal, whatever its
// concrete class.
bool ArrayList::isEqual(const platform::Object& other) const
{
    const auto* list = dynamic_cast<const IList*>(&other);
    if (!list || list->count() != count())
        return false;
    for (std::size_t i = 0; i < array_.size(); ++i)
        if (!array_[i].isEqual(list->objectAtIndex(i)))
            return false;
    return true;
}

std::string ArrayList::description() const
{
    return plainDescription() + platform::Value(platform::Array::make(array_)).description();
}

// ---- Keyed access ----

platform::Value ArrayList::valueForUndefinedKey(std::string_view key) const
{
    // A key that parses to a negative or out-of-range index gives nil instead of raising.
    const std::int64_t index = platform::indexFromKey(key);
    if (index < 0 || static_cast<std::size_t>(index) >= array_.size())
        return {};
    return array_[static_cast<std::size_t>(index)];
}

void ArrayList::setValueForUndefinedKey(const platform::Value& value, std::string_view key)
{
    // A negative index compares as a very large one: it never addresses an item.
    const auto index = static_cast<std::uint64_t>(platform::indexFromKey(key));
    // A nil value removes the item at the index if there is one. A non-nil value replaces the item
    // or appends it: for a list of 2, key "5" appends at index 2.
    if (value.isNil()) {
        if (index < array_.size())
            removeObjectAtIndex(static_cast<std::size_t>(index));
        return;
    }
    if (index < array_.size())
        replaceObjectAtIndex(static_cast<std::size_t>(index), value);
    else
        addObject(value);
}

void ArrayList::setObjectAtIndexedSubscript(const platform::Value& object, std::size_t index)
{
    // An index equal to the count appends; any other index goes to replaceObjectAtIndex, which
    // raises when it is out of range.
    if (index == array_.size())
        addObject(object);
    else
        replaceObjectAtIndex(index, object);
}

// ---- Batches ----

void ArrayList::beginUpdates()
{
    // Only the outermost pair announces and reports. addObjects with 3 items gives one will-change
    // and one report holding three inserts.
    if (nestedChangeLevel_ == 0)
        willChangeContent();
    ++nestedChangeLevel_;
}

void ArrayList::endUpdates()
{
    // An endUpdates without a matching begin is ignored, so the level never goes below zero.
    if (nestedChangeLevel_ <= 0)
        return;
    if (--nestedChangeLevel_ == 0)
        didChangeContent();
}

void ArrayList::willChangeContent()
{
    // Announces will-change first, then the count keys, then the listeners, and only then starts
    // recording.
    LQ::willChange(*this);
    willChangeCountKeys();
    LQ::announceWillChangeContent(*this);
    changeTracker_.beginTracking();
}

void ArrayList::didChangeContent()
{
    changeTracker_.endTracking();
    // A listener that mutates this list from inside the report opens a batch of its own; the
    // report it interrupts is a copy, so the tracker can be reset first.
    ListChangeTracker report = changeTracker_;
    changeTracker_.reset();
    LQ::FirstFailure failure;
    failure.run([&] { endContentChange([&] { report.reportChangesForList(*this); }); });
    failure.run([&] { LQ::didChange(*this); });
    failure.raise();
}

// ---- Mutations ----

void ArrayList::addObject(const platform::Value& object)
{
    // Nil is rejected before any batch opens, so a failed add leaves no batch half open. The item
    // is tracked after the batch closes.
    if (object.isNil())
        throw platform::Exception(std::string(platform::Exception::invalidArgument), "object cannot be nil");
    beginUpdates();
    array_.push_back(object);
    changeTracker_.trackInserAt(static_cast<std::int64_t>(array_.size()) - 1, object);
    endUpdates();
    trackObject(object);
}

void ArrayList::addObjects(const std::vector<platform::Value>& objects)
{
    beginUpdates();
    for (const auto& object : objects)
        addObject(object);
    endUpdates();
}

void ArrayList::insertObject(const platform::Value& object, std::size_t index)
{
    if (object.isNil())
        throw platform::Exception(std::string(platform::Exception::invalidArgument), "object cannot be nil");
    // Limit is the count plus one: inserting at index == count appends.
    requireIndex(index, array_.size() + 1);
    beginUpdates();
    array_.insert(array_.begin() + static_cast<std::ptrdiff_t>(index), object);
    changeTracker_.trackInserAt(static_cast<std::int64_t>(index), object);
    endUpdates();
    trackObject(object);
}

void ArrayList::removeObjectAtIndex(std::size_t index)
{
    requireIndex(index, array_.size());
    beginUpdates();
    // The removed value is kept so the tracker can record it and so it can be untracked after the
    // batch.
    platform::Value item = array_[index];
    array_.erase(array_.begin() + static_cast<std::ptrdiff_t>(index));
    changeTracker_.trackDeletionFrom(static_cast<std::int64_t>(index), item);
    endUpdates();
    untrackObject(item);
}

void ArrayList::removeObject(const platform::Value& object)
{
    const std::size_t index = indexOfObject(object);
    if (index != LQ::kNotFound)
        removeObjectAtIndex(index);
}

void ArrayList::removeAllObjects()
{
    beginUpdates();
    // Removes from last to first so the remaining indexes stay valid; all removals fall into one
    // report.
    for (std::size_t i = array_.size(); i-- > 0;)
        removeObjectAtIndex(i);
    endUpdates();
}

void ArrayList::replaceObjectAtIndex(std::size_t index, const platform::Value& object)
{
    if (object.isNil())
        throw platform::Exception(std::string(platform::Exception::invalidArgument), "object cannot be nil");
    requireIndex(index, array_.size());
    beginUpdates();
    platform::Value old = array_[index];
    array_[index] = object;
    // Recorded as a deletion and an insertion at the same index. When the old and new items are
    // the same object, untrack finds it still in the list and track finds it already tracked, so
    // both are no-ops.
    changeTracker_.trackDeletionFrom(static_cast<std::int64_t>(index), old);
    changeTracker_.trackInserAt(static_cast<std::int64_t>(index), object);
    endUpdates();
    untrackObject(old);
    trackObject(object);
}

void ArrayList::moveObjectAtIndex(std::size_t from, std::size_t to)
{
    // Both indexes must already exist. The item is removed, then inserted at the target position
    // of the shortened list: [a,b,c] moving 0 to 2 gives [b,c,a].
    requireIndex(from, array_.size());
    requireIndex(to, array_.size());
    beginUpdates();
    platform::Value item = array_[from];
    array_.erase(array_.begin() + static_cast<std::ptrdiff_t>(from));
    array_.insert(array_.begin() + static_cast<std::ptrdiff_t>(to), item);
    changeTracker_.trackMoveFrom(static_cast<std::int64_t>(from), static_cast<std::int64_t>(to), item);
    endUpdates();
}

void ArrayList::objectDidChangeAtIndex(std::size_t index)
{
    requireIndex(index, array_.size());
    // Reports a change without touching the storage.
    platform::Value item = array_[index];
    beginUpdates();
    changeTracker_.trackChangeAt(static_cast<std::int64_t>(index), item);
    endUpdates();
}

// ---- Item tracking ----

bool ArrayList::standsInList(const platform::Object* object) const
{
    // Compares object identity, not equality.
    return std::any_of(array_.begin(), array_.end(), [&](const platform::Value& v) { return v.object().get() == object; });
}

void ArrayList::trackObject(const platform::Value& item)
{
    const auto& object = item.object();
    // Non-object values and objects already tracked are skipped, so an object that appears twice
    // is observed once.
    if (!object || trackers_.count(object.get()))
        return;
    LQ::addListener(*object, sharedFromThis());
    // The Initial option makes the observer fire while it is being added; this flag makes
    // objectDidChange ignore those calls. The block holds the list and the item weakly, so the
    // observation keeps neither of them alive.
    trackingDisabled_ = true;
    std::vector<std::shared_ptr<platform::KeyValueObservation>> handles;
    std::weak_ptr<ArrayList> weakList = weakFromThis<ArrayList>();
    std::weak_ptr<platform::Object> weakItem = object;
    for (const auto& keypath : trackedKeypathes_) {
        try {
            handles.push_back(object->addObserver(
                keypath,
                platform::KeyValueObservingOptions::New | platform::KeyValueObservingOptions::Old |
                    platform::KeyValueObservingOptions::Initial,
                [weakList, weakItem](const std::string&, platform::Object&, const platform::KeyValueChange&) {
                    auto list = weakList.lock();
                    auto observed = weakItem.lock();
                    if (list && observed)
                        list->objectDidChange(*observed);
                }));
        } catch (const platform::Exception&) {
            // A key path the item cannot answer is skipped; the others are still observed.
        }
    }
    trackers_[object.get()] = std::move(handles);
    trackingDisabled_ = false;
}

void ArrayList::untrackObject(const platform::Value& item)
{
    const auto& object = item.object();
    // Does nothing while another occurrence of the object remains; otherwise it ends the listener
    // registration and invalidates every handle.
    if (!object || standsInList(object.get()))
        return;
    LQ::removeListener(*object, *this);
    auto found = trackers_.find(object.get());
    if (found == trackers_.end())
        return;
    for (auto& handle : found->second)
        handle->invalidate();
    trackers_.erase(found);
}

void ArrayList::disposeAllObservations()
{
    for (auto& [object, handles] : trackers_)
        for (auto& handle : handles)
            handle->invalidate();
    trackers_.clear();
}

void ArrayList::setTrackedKeypathes(std::set<std::string> keypaths)
{
    trackedKeypathes_ = std::move(keypaths);
    // All observations are dropped and each item is tracked again with the new key paths, working
    // from a copy of the items.
    disposeAllObservations();
    const auto items = array_;
    for (const auto& item : items)
        trackObject(item);
}

void ArrayList::objectDidChange(platform::Object& item)
{
    if (trackingDisabled_)
        return;
    // One change per index holding the item, all in a single report: an item at 0 and at 3 gives
    // two changes.
    beginUpdates();
    for (std::size_t i = 0; i < array_.size(); ++i)
        if (array_[i].object().get() == &item)
            objectDidChangeAtIndex(i);
    endUpdates();
}

void ArrayList::willDealloc()
{
    // Observations are ended before the base class is torn down, so no observer can call back into
    // a list that is going away.
    disposeAllObservations();
    IList::willDealloc();
}

namespace LQ {

std::shared_ptr<ArrayList> toList(const platform::Value& value)
{
    // An array value becomes a list of its items; any other value becomes a one-item list, and nil
    // throws in addObject.
    if (value.isArray())
        return ArrayList::listWithArray(*value.array());
    return ArrayList::listWithObject(value);
}

} // namespace LQ
