#pragma once
// A memory cache whose entries may expire: an entry stored with a time to live reads as nothing
// once that time has passed (it stays until evicted or overwritten). The plain cache's own
// setObject and removal calls are unchanged; an entry stored through them reads as nothing here.
//
//     HV::TimeoutCache::defaultCache()->setObject(token, "oauth", 0, 300.0);   // five minutes
//     platform::Value token = HV::TimeoutCache::defaultCache()->objectForKey("oauth");
//
// Time is platform::clock()'s (tests move it with ManualClockScope).
// Threads: any (the base cache's lock).

#include "platform/foundation/cache.h"
#include "platform/foundation/object.h"
#include "platform/foundation/value.h"

#include <cstdint>
#include <memory>
#include <optional>

class TimeoutCacheItem : public platform::Object {
    PLATFORM_OBJECT(TimeoutCacheItem, platform::Object)
public:
    static std::shared_ptr<TimeoutCacheItem> make(platform::Value object, std::optional<platform::Date> expiresAt);

    const platform::Value& object() const { return object_; }
    // None: never expires.
    const std::optional<platform::Date>& expiresAt() const { return expiresAt_; }

    // Archiving: the keys "object" and "expiresAt".
    platform::DictionaryRef encode() const;
    static std::shared_ptr<TimeoutCacheItem> decode(const platform::Dictionary& archive);

private:
    TimeoutCacheItem() = default;
    platform::Value object_;
    std::optional<platform::Date> expiresAt_;
};

class TimeoutCache : public platform::Cache {
    PLATFORM_OBJECT(TimeoutCache, platform::Cache)
public:
    static std::shared_ptr<TimeoutCache> make() { return platform::makeObject<TimeoutCache>(); }
    // One cache for the process, made once.
    static std::shared_ptr<TimeoutCache> defaultCache();

    // ttl in seconds: 0 never expires; any other value (negative and NaN included, which store an
    // entry already expired) expires that long after now.
    void setObject(const platform::Value& object, const platform::Value& key, std::uint64_t cost, double ttl);
    void setObjectWithCost(const platform::Value& object, const platform::Value& key, std::uint64_t cost)
    {
        setObject(object, key, cost, 0);
    }
    void setObjectWithTTL(const platform::Value& object, const platform::Value& key, double ttl)
    {
        setObject(object, key, 0, ttl);
    }
    using platform::Cache::setObject;

    // The live entry's object; nil for none, an expired one, or one not stored as a timed entry.
    platform::Value objectForKey(const platform::Value& key);

private:
    TimeoutCache() = default;
};
