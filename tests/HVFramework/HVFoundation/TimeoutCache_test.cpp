// Timed cache entries under a manual clock: expiry at the ttl, ttl 0 never expiring, negative and
// NaN ttls already expired, entries stored through the plain cache, and the archive of an item.

#include "HVFramework/HVFoundation/TimeoutCache.h"

#include "platform/foundation/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

using namespace std::chrono_literals;
using platform::Value;

TEST(TimeoutCache, EntriesExpireAtTheirTTL)
{
    // Time moves only when advance is called, so expiry is checked without sleeping.
    platform::ManualClockScope time;
    auto cache = TimeoutCache::make();
    // A ttl of 0 never expires, and a negative or NaN ttl is expired from the start. After one
    // second the half-second entry is gone; after a year the two-second entry is gone too.
    const struct {
        const char* key;
        double ttl;
        bool liveAtOnce;
        bool liveAfterASecond;
        bool liveAfterAYear;
    } cases[] = {
        {"no expiry", 0, true, true, true},
        {"half a second", 0.5, true, false, false},
        {"two seconds", 2, true, true, false},
        {"negative", -1, false, false, false},
        {"not a number", std::nan(""), false, false, false},
    };
    for (const auto& c : cases)
        cache->setObjectWithTTL(Value(std::string("v:") + c.key), Value(c.key), c.ttl);
    auto check = [&](bool (*expected)(decltype(cases[0])&), const char* when) {
        for (const auto& c : cases) {
            Value v = cache->objectForKey(Value(c.key));
            EXPECT_EQ(!v.isNil(), expected(c)) << c.key << " " << when;
            if (!v.isNil()) {
                EXPECT_EQ(v.string(), std::string("v:") + c.key);
            }
        }
    };
    check([](decltype(cases[0])& c) { return c.liveAtOnce; }, "at once");
    time.advance(1s);
    check([](decltype(cases[0])& c) { return c.liveAfterASecond; }, "after a second");
    time.advance(24h * 365);
    check([](decltype(cases[0])& c) { return c.liveAfterAYear; }, "after a year");
    // count still includes expired entries, so reading an expired key does not remove it.
    EXPECT_EQ(cache->count(), std::size(cases)) << "expired entries stay until evicted";

    // Overwriting renews; the plain cache's own entries read as nothing.
    cache->setObject(Value("again"), Value("half a second"), 0, 10);
    EXPECT_EQ(cache->objectForKey(Value("half a second")).string(), "again");
    // The base Cache setter stores a raw value. The timed reader answers nil for it, while the
    // base reader still finds it.
    cache->platform::Cache::setObject(Value("plain"), Value("plain key"));
    EXPECT_TRUE(cache->objectForKey(Value("plain key")).isNil());
    EXPECT_EQ(cache->platform::Cache::objectForKey(Value("plain key")).string(), "plain");
    EXPECT_TRUE(cache->objectForKey(Value("never stored")).isNil());
}

TEST(TimeoutCache, DefaultCacheAndArchive)
{
    std::shared_ptr<TimeoutCache> seen[4];
    std::thread racers[4];
    // Four threads ask for the default cache at once. Each must get the same instance as a later
    // call from this thread.
    for (int i = 0; i < 4; ++i)
        racers[i] = std::thread([&, i] { seen[i] = TimeoutCache::defaultCache(); });
    for (auto& t : racers)
        t.join();
    for (const auto& s : seen)
        EXPECT_EQ(s, TimeoutCache::defaultCache());

    // The archive keeps the object under "object" and the expiry under "expiresAt". Decoding
    // restores both, and an item made without an expiry decodes with none.
    auto item = TimeoutCacheItem::make(Value("token"), platform::Date{1000});
    auto archive = item->encode();
    EXPECT_EQ(archive->get(Value("object")).string(), "token");
    EXPECT_EQ(archive->get(Value("expiresAt")).date().secondsSince1970, 1000);
    auto back = TimeoutCacheItem::decode(*archive);
    EXPECT_EQ(back->object().string(), "token");
    ASSERT_TRUE(back->expiresAt());
    EXPECT_EQ(back->expiresAt()->secondsSince1970, 1000);
    EXPECT_FALSE(TimeoutCacheItem::decode(*TimeoutCacheItem::make(Value(1), std::nullopt)->encode())->expiresAt());
}
