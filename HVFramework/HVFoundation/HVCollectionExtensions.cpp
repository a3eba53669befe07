/*
 * Turns enumerable values into arrays, gives arrays index-keyed access, and keeps objects in
 * collections that hold only weak references. The array stores each weak reference beside the
 * object's address, so identity checks need no locking. The set is that array with duplicates
 * refused, and the dictionary keeps an address, a weak key and a weak value per entry. Removals
 * also prune entries whose object has gone, and reads skip such entries.
 */
#include "HVFramework/HVFoundation/HVCollectionExtensions.h"

#include <algorithm>

namespace HV {

platform::ArrayRef toArray(const platform::Value& enumerable)
{
    switch (enumerable.kind()) {
    case platform::Value::Kind::Nil: return platform::Array::make();
    case platform::Value::Kind::Array: return enumerable.array()->copy();
    case platform::Value::Kind::Set: return platform::Array::make(enumerable.set()->members());
    case platform::Value::Kind::Dictionary: return platform::Array::make(enumerable.dictionary()->keys());
    default: return platform::Array::make({enumerable});
    }
}

platform::Value arrayValueForUndefinedKey(const platform::Array& array, std::string_view key)
{
    // A negative index reads as a very large one: a range error, as for any index past the end.
    return array.at(static_cast<std::size_t>(indexFromKey(key)));
}

void arraySetValueForUndefinedKey(platform::Array& array, const platform::Value& value, std::string_view key)
{
    // Taken as unsigned, a negative index is huge and cannot equal the count. In a three-element
    // array, key "3" with a value appends, key "1" replaces the second element, and nil at "1"
    // removes it.
    auto index = static_cast<std::uint64_t>(indexFromKey(key));
    if (value.isNil())
        array.removeAt(static_cast<std::size_t>(index));
    else if (index == array.count())
        array.add(value);
    else
        array.replace(static_cast<std::size_t>(index), value);
}

// ---- Non-retaining collections ----

std::shared_ptr<NonRetainingArray> NonRetainingArray::nonRetainingArrayWithCapacity(std::size_t capacity)
{
    auto made = std::make_shared<NonRetainingArray>();
    made->items_.reserve(capacity);
    made->identities_.reserve(capacity);
    return made;
}

void NonRetainingArray::add(const platform::ObjectRef& object)
{
    if (!object)
        return;
    // Both vectors grow together, so entry i of identities_ is the address of entry i of items_.
    items_.push_back(object);
    identities_.push_back(object.get());
}

void NonRetainingArray::remove(const platform::Object* object)
{
    // The loop walks backwards so that erasing index i leaves the unvisited indexes below it in
    // place; expired entries are erased too, whatever their address.
    for (std::size_t i = items_.size(); i-- > 0;) {
        if (identities_[i] == object || items_[i].expired()) {
            items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(i));
            identities_.erase(identities_.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
}

bool NonRetainingArray::contains(const platform::Object* object) const
{
    for (std::size_t i = 0; i < items_.size(); ++i)
        if (identities_[i] == object && !items_[i].expired())
            return true;
    return false;
}

std::size_t NonRetainingArray::count() const
{
    // Counts live entries on each call, in time linear in the stored ones, since expired entries
    // linger until a removal prunes them.
    return static_cast<std::size_t>(
        std::count_if(items_.begin(), items_.end(), [](const auto& item) { return !item.expired(); }));
}

std::vector<platform::ObjectRef> NonRetainingArray::objects() const
{
    std::vector<platform::ObjectRef> live;
    for (const auto& item : items_)
        if (auto object = item.lock())
            live.push_back(std::move(object));
    return live;
}

std::shared_ptr<NonRetainingSet> NonRetainingSet::nonRetainingSetWithCapacity(std::size_t capacity)
{
    auto made = std::make_shared<NonRetainingSet>();
    // The capacity-reserved array is copied into the set's own member.
    made->members_ = *NonRetainingArray::nonRetainingArrayWithCapacity(capacity);
    return made;
}

void NonRetainingSet::add(const platform::ObjectRef& object)
{
    if (object && !members_.contains(object.get())) {
        members_.remove(object.get()); // drops a gone entry that had the same address
        members_.add(object);
    }
}

void NonRetainingSet::remove(const platform::Object* object) { members_.remove(object); }
bool NonRetainingSet::contains(const platform::Object* object) const { return members_.contains(object); }
std::size_t NonRetainingSet::count() const { return members_.count(); }
std::vector<platform::ObjectRef> NonRetainingSet::objects() const { return members_.objects(); }

std::shared_ptr<NonRetainingDictionary> NonRetainingDictionary::nonRetainingDictionaryWithCapacity(std::size_t capacity)
{
    auto made = std::make_shared<NonRetainingDictionary>();
    made->entries_.reserve(capacity);
    return made;
}

void NonRetainingDictionary::set(const platform::ObjectRef& key, const platform::ObjectRef& value)
{
    if (!key)
        return;
    // Setting drops any old entry first, so a null value just removes the key.
    remove(key.get());
    if (value)
        entries_.push_back(Entry{key.get(), key, value});
}

void NonRetainingDictionary::remove(const platform::Object* key)
{
    // Also prunes every entry whose key has gone, not only the one asked for.
    std::erase_if(entries_, [&](const Entry& entry) { return entry.identity == key || entry.key.expired(); });
}

platform::ObjectRef NonRetainingDictionary::get(const platform::Object* key) const
{
    for (const auto& entry : entries_)
        if (entry.identity == key && !entry.key.expired())
            return entry.value.lock();
    return nullptr;
}

std::size_t NonRetainingDictionary::count() const
{
    return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), [](const Entry& entry) {
        // An entry counts only while both its key and its value are alive.
        return !entry.key.expired() && !entry.value.expired();
    }));
}

} // namespace HV
