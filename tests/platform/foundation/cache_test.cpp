// The memory cache: least recently used entries go first when a count or cost limit is passed.

#include "platform/foundation/cache.h"

#include <gtest/gtest.h>

using platform::Value;

TEST(Cache, EvictsLeastRecentlyUsedPastItsLimits)
{
    auto cache = platform::Cache::make();
    cache->setCountLimit(2);
    cache->setObject(Value("A"), Value("a"));
    cache->setObject(Value("B"), Value("b"));
    EXPECT_EQ(cache->objectForKey(Value("a")).string(), "A"); // a is now the most recent
    cache->setObject(Value("C"), Value("c"));
    EXPECT_TRUE(cache->objectForKey(Value("b")).isNil()) << "b was least recently used";
    EXPECT_EQ(cache->count(), 2u);

    cache->setCountLimit(0);
    cache->setTotalCostLimit(10);
    cache->setObject(Value("D"), Value("d"), 6);
    EXPECT_EQ(cache->count(), 3u) << "within the cost limit";
    cache->setObject(Value("E"), Value("e"), 6);
    EXPECT_TRUE(cache->objectForKey(Value("d")).isNil()) << "over the limit: oldest first until under it";
    EXPECT_TRUE(cache->objectForKey(Value("a")).isNil());
    EXPECT_EQ(cache->count(), 1u);
    cache->setObject(Value("F"), Value("f"), 50);
    EXPECT_EQ(cache->objectForKey(Value("f")).string(), "F") << "the newest entry stays even alone over the limit";
    EXPECT_EQ(cache->count(), 1u);

    cache->setObject(Value(), Value("f"));
    EXPECT_EQ(cache->count(), 0u) << "nil removes";
    cache->setObject(Value(1), Value("g"));
    cache->removeObjectForKey(Value("g"));
    cache->setObject(Value(1), Value("h"));
    cache->removeAllObjects();
    EXPECT_EQ(cache->count(), 0u);
}

namespace {
class Held : public platform::Object {
    PLATFORM_OBJECT(Held, platform::Object)
private:
    Held() = default;
};
} // namespace

TEST(Cache, ValuesAreReleasedOutsideTheLock)
{
    // A value whose end reaches back into the cache (as an owner clearing its own entry would)
    // must not find the cache locked, whether it goes by eviction, replacement or removal.
    auto cache = platform::Cache::make();
    cache->setCountLimit(1);
    int reachedBack = 0;
    auto store = [&](const char* key) {
        auto held = platform::makeObject<Held>();
        held->addDeallocHandler([&, cache](platform::Object&) {
            cache->count();
            ++reachedBack;
        });
        cache->setObject(Value(held), Value(key));
    };
    store("a");
    store("b"); // evicts a
    store("b"); // replaces b
    cache->removeObjectForKey(Value("b"));
    store("c");
    cache->setCountLimit(0);
    cache->removeAllObjects();
    EXPECT_EQ(reachedBack, 4);
}
