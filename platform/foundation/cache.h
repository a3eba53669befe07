#pragma once
// A memory cache: values under keys, evicted when a count or total-cost limit is passed (least
// recently used first) or when the program asks. Eviction is the cache's right at any time, so
// callers treat every entry as something that may be gone.
//
// Threads: every member may be called from any thread (one private lock).

#include "platform/foundation/object.h"
#include "platform/foundation/value.h"

#include <cstdint>
#include <list>
#include <mutex>
#include <unordered_map>

namespace platform {

class Cache : public Object {
    PLATFORM_OBJECT(Cache, Object)
public:
    static std::shared_ptr<Cache> make() { return makeObject<Cache>(); }

    // Stores the value (nil removes the entry) with a cost toward totalCostLimit.
    void setObject(const Value& value, const Value& key, std::uint64_t cost = 0);
    // The entry, or nil; reading makes it the most recently used.
    Value objectForKey(const Value& key);
    void removeObjectForKey(const Value& key);
    void removeAllObjects();
    std::size_t count() const;

    // 0: no limit. Lowering a limit evicts at once.
    void setCountLimit(std::size_t limit);
    void setTotalCostLimit(std::uint64_t limit);
    std::size_t countLimit() const;
    std::uint64_t totalCostLimit() const;

protected:
    Cache() = default;

private:
    struct Entry {
        Value key;
        Value value;
        std::uint64_t cost;
    };
    // Unlinks what the limits no longer allow; the caller releases it after unlocking, since a
    // value's destruction may reach back into the cache.
    std::list<Entry> evictLocked();

    mutable std::mutex lock_;
    std::list<Entry> entries_; // most recently used first
    std::unordered_map<Value, std::list<Entry>::iterator, ValueHash, ValueEqual> index_;
    std::uint64_t totalCost_ = 0;
    std::size_t countLimit_ = 0;
    std::uint64_t totalCostLimit_ = 0;
};

} // namespace platform
