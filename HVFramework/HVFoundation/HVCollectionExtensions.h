#pragma once
// Collection helpers beside the LQ operations: any enumerable value as an array, index-keyed
// key-value access on arrays, and collections that do not keep their elements alive.
//
// Threads: the caller's; no locks.

#include "platform/foundation/object.h"

#include <memory>
#include <vector>

namespace HV {

// A new array of the value's elements in enumeration order (array elements, set members,
// dictionary keys); nil gives an empty array, any other value a one-element array.
platform::ArrayRef toArray(const platform::Value& enumerable);

// The index a key names: its integer value (leading decimal digits; no digits give 0).
inline std::int64_t indexFromKey(std::string_view key) { return platform::indexFromKey(key); }
// The element at the key's index; raises "RangeException" at or past the count.
platform::Value arrayValueForUndefinedKey(const platform::Array& array, std::string_view key);
// nil removes the element at the index; a value replaces it, or appends when the index equals
// the count. Bad indexes raise "RangeException".
void arraySetValueForUndefinedKey(platform::Array& array, const platform::Value& value, std::string_view key);

// Collections of objects that they do not keep alive: elements (and dictionary keys) compare by
// identity. An element that has gone reads as absent (it is skipped and not counted), so a
// forgotten removal never leaves a dangling reference behind. The capacity is a hint (0: none).
class NonRetainingArray {
public:
    static std::shared_ptr<NonRetainingArray> nonRetainingArrayWithCapacity(std::size_t capacity);
    void add(const platform::ObjectRef& object);
    void remove(const platform::Object* object); // every entry of that object
    bool contains(const platform::Object* object) const;
    std::size_t count() const;
    std::vector<platform::ObjectRef> objects() const; // the live ones, in order

private:
    std::vector<std::weak_ptr<platform::Object>> items_;
    std::vector<const platform::Object*> identities_;
};

class NonRetainingSet {
public:
    static std::shared_ptr<NonRetainingSet> nonRetainingSetWithCapacity(std::size_t capacity);
    void add(const platform::ObjectRef& object); // once per object
    void remove(const platform::Object* object);
    bool contains(const platform::Object* object) const;
    std::size_t count() const;
    std::vector<platform::ObjectRef> objects() const;

private:
    NonRetainingArray members_;
};

// Keys and values both weak and compared by identity.
class NonRetainingDictionary {
public:
    static std::shared_ptr<NonRetainingDictionary> nonRetainingDictionaryWithCapacity(std::size_t capacity);
    void set(const platform::ObjectRef& key, const platform::ObjectRef& value);
    void remove(const platform::Object* key);
    platform::ObjectRef get(const platform::Object* key) const; // nullptr when absent or gone
    std::size_t count() const;

private:
    struct Entry {
        const platform::Object* identity;
        std::weak_ptr<platform::Object> key;
        std::weak_ptr<platform::Object> value;
    };
    std::vector<Entry> entries_;
};

} // namespace HV
