/*
 * Keeps entries in a list ordered most recently used first, with a hash index from key to list
 * position so lookups and moves need no search. setObject pushes to the front and objectForKey
 * splices the hit there, so the back is always the least recently used, and evictLocked trims from
 * the back. Every member works under the one lock, and removed entries move into locals declared
 * before the guard, so their values die after it unlocks.
 */
#include "platform/foundation/cache.h"

namespace platform {

void Cache::setObject(const Value& value, const Value& key, std::uint64_t cost)
{
    // A nil value means removal, so nil is never stored and a nil from objectForKey always means a
    // miss.
    if (value.isNil()) {
        removeObjectForKey(key);
        return;
    }
    // Old and evicted values are released outside the lock: their destruction may reach back
    // into the cache.
    Value released;
    std::list<Entry> evicted;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto found = index_.find(key);
        // Replacing a key first subtracts its old cost, keeping totalCost_ the sum of the stored
        // costs.
        if (found != index_.end()) {
            totalCost_ -= found->second->cost;
            released = std::move(found->second->value);
            entries_.erase(found->second);
            index_.erase(found);
        }
        entries_.push_front(Entry{key, value, cost});
        // List iterators survive splices and other erasures, so this one stays valid until its own
        // entry is erased.
        index_[key] = entries_.begin();
        totalCost_ += cost;
        evicted = evictLocked();
    }
}

Value Cache::objectForKey(const Value& key)
{
    std::lock_guard<std::mutex> guard(lock_);
    auto found = index_.find(key);
    if (found == index_.end())
        return {};
    entries_.splice(entries_.begin(), entries_, found->second);
    return found->second->value;
}

void Cache::removeObjectForKey(const Value& key)
{
    // Declared before the guard, so it is destroyed after the guard unlocks.
    Value released;
    std::lock_guard<std::mutex> guard(lock_);
    auto found = index_.find(key);
    if (found == index_.end())
        return;
    totalCost_ -= found->second->cost;
    released = std::move(found->second->value);
    entries_.erase(found->second);
    index_.erase(found);
}

void Cache::removeAllObjects()
{
    std::list<Entry> released;
    std::lock_guard<std::mutex> guard(lock_);
    released.swap(entries_);
    index_.clear();
    totalCost_ = 0;
}

std::size_t Cache::count() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return entries_.size();
}

void Cache::setCountLimit(std::size_t limit)
{
    std::list<Entry> evicted;
    std::lock_guard<std::mutex> guard(lock_);
    countLimit_ = limit;
    evicted = evictLocked();
}

void Cache::setTotalCostLimit(std::uint64_t limit)
{
    std::list<Entry> evicted;
    std::lock_guard<std::mutex> guard(lock_);
    totalCostLimit_ = limit;
    evicted = evictLocked();
}

std::size_t Cache::countLimit() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return countLimit_;
}

std::uint64_t Cache::totalCostLimit() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return totalCostLimit_;
}

std::list<Cache::Entry> Cache::evictLocked()
{
    std::list<Entry> evicted;
    // The newest entry stays even when it alone passes the cost limit: storing must not be a
    // silent no-op for the caller's very next read.
    while (entries_.size() > 1 && ((countLimit_ && entries_.size() > countLimit_) ||
                                   (totalCostLimit_ && totalCost_ > totalCostLimit_))) {
        // Example: cost limit 10 with costs 4, 5, 3 front to back (total 12) evicts only the 3,
        // leaving 9.
        auto oldest = std::prev(entries_.end());
        totalCost_ -= oldest->cost;
        index_.erase(oldest->key);
        evicted.splice(evicted.end(), entries_, oldest);
    }
    return evicted;
}

} // namespace platform
