/*
 * Wraps each stored value in a TimeoutCacheItem carrying an optional expiry date, and unwraps it
 * on read, answering nil once that date is past. The expiry is computed at store time as now plus
 * the ttl. The base cache still handles eviction and locking. Items encode to, and decode from, a
 * dictionary with two optional keys.
 */
#include "HVFramework/HVFoundation/TimeoutCache.h"

#include <cmath>
#include <mutex>

std::shared_ptr<TimeoutCacheItem> TimeoutCacheItem::make(platform::Value object, std::optional<platform::Date> expiresAt)
{
    auto item = platform::makeObject<TimeoutCacheItem>();
    item->object_ = std::move(object);
    item->expiresAt_ = expiresAt;
    return item;
}

platform::DictionaryRef TimeoutCacheItem::encode() const
{
    auto archive = platform::Dictionary::make();
    // A nil object or a missing expiry leaves its key out; decode reads those back as nil and no
    // expiry.
    if (!object_.isNil())
        archive->set(platform::Value("object"), object_);
    if (expiresAt_)
        archive->set(platform::Value("expiresAt"), platform::Value(*expiresAt_));
    return archive;
}

std::shared_ptr<TimeoutCacheItem> TimeoutCacheItem::decode(const platform::Dictionary& archive)
{
    auto expires = archive.get(platform::Value("expiresAt"));
    // An expiresAt that is not a date is read as never expiring.
    return make(archive.get(platform::Value("object")),
                expires.isDate() ? std::optional<platform::Date>(expires.date()) : std::nullopt);
}

std::shared_ptr<TimeoutCache> TimeoutCache::defaultCache()
{
    // call_once and a pointer that is never freed give one cache for the process that outlives
    // static destructors.
    static std::once_flag once;
    static std::shared_ptr<TimeoutCache>* cache = nullptr;
    std::call_once(once, [] { cache = new std::shared_ptr<TimeoutCache>(make()); });
    return *cache;
}

void TimeoutCache::setObject(const platform::Value& object, const platform::Value& key, std::uint64_t cost, double ttl)
{
    std::optional<platform::Date> expiresAt;
    // A ttl of 0 stores no expiry. A ttl of 300 expires 300 s after now; a ttl of -5 expired 5 s
    // ago.
    if (ttl != 0) {
        // NaN would make every comparison false and the entry immortal: it expires at once.
        expiresAt = std::isnan(ttl) ? platform::Date::now().addingTimeInterval(-1)
                                    : platform::Date::now().addingTimeInterval(ttl);
    }
    // cost passes through to the base cache unchanged.
    platform::Cache::setObject(platform::Value(TimeoutCacheItem::make(object, expiresAt)), key, cost);
}

platform::Value TimeoutCache::objectForKey(const platform::Value& key)
{
    // An entry not stored as a TimeoutCacheItem gives null here and reads as nil.
    auto item = platform::Cache::objectForKey(key).objectAs<TimeoutCacheItem>();
    if (!item)
        return {};
    // Expired entries are left in the cache. At the exact expiry instant the interval is 0, which
    // still counts as live.
    if (item->expiresAt() && item->expiresAt()->timeIntervalSinceNow() < 0)
        return {};
    return item->object();
}
