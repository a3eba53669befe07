/*
 * Checks the clock and its scheduler in two modes. Under a ManualClockScope, time moves only
 * through advance, which runs due callbacks in due order with the clock set to each one's due
 * time. Without a scope, the system scheduler fires callbacks on the main loop, or on a timer
 * thread when they were scheduled from a thread with no event loop. In both modes, cancel must
 * drop only that scheduler's own timers.
 */
#include "platform/foundation/clock.h"
#include "tests/support/pump.h"

#include <gtest/gtest.h>

#include <atomic>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

TEST(ManualClock, FiresDueCallbacksInDueOrderWithTheClockAtTheirDueTime)
{
    platform::ManualClockScope scope;
    auto start = platform::clock().hostTimeNanoseconds();
    std::vector<std::pair<std::string, std::int64_t>> fired;
    auto record = [&](std::string name) {
        return [&fired, name] { fired.emplace_back(name, platform::clock().hostTimeNanoseconds()); };
    };
    platform::scheduler().schedule(30ms, record("c"));
    platform::scheduler().schedule(10ms, record("a"));
    // Equal due times fire in the order they were scheduled, so a runs before b.
    platform::scheduler().schedule(10ms, record("b")); // same due time: scheduling order
    auto cancelled = platform::scheduler().schedule(20ms, record("x"));
    platform::scheduler().cancel(cancelled);

    // Nine milliseconds is short of the earliest due time of ten.
    scope.advance(9ms);
    EXPECT_TRUE(fired.empty());
    // Reaching 34ms fires a and b at 10ms and c at 30ms, skips the cancelled x at 20ms, and leaves
    // the clock at 34ms.
    scope.advance(25ms);
    ASSERT_EQ(fired.size(), 3u);
    EXPECT_EQ(fired[0], std::make_pair(std::string("a"), start + 10'000'000));
    EXPECT_EQ(fired[1], std::make_pair(std::string("b"), start + 10'000'000));
    EXPECT_EQ(fired[2], std::make_pair(std::string("c"), start + 30'000'000));
    EXPECT_EQ(platform::clock().hostTimeNanoseconds(), start + 34'000'000);
}

TEST(ManualClock, CallbackScheduledWhileFiringRunsInTheSameAdvanceWhenDue)
{
    platform::ManualClockScope scope;
    int ticks = 0;
    // Each run schedules the next one second later until ticks reaches 5.
    std::function<void()> tick = [&] {
        if (++ticks < 5)
            platform::scheduler().schedule(1s, tick);
    };
    platform::scheduler().schedule(1s, tick);
    // Runs due at 1s, 2s and 3s fire, including the ones scheduled during this advance. The fourth
    // is due at 4s.
    scope.advance(3500ms);
    EXPECT_EQ(ticks, 3);
    // The runs at 4s and 5s fire. The fifth schedules nothing, so nothing stays pending.
    scope.advance(10s);
    EXPECT_EQ(ticks, 5);
    EXPECT_EQ(scope.clock().pendingCount(), 0u);
}

TEST(ManualClock, WallTimeMovesWithHostTime)
{
    platform::ManualClockScope scope;
    auto before = platform::clock().now();
    scope.advance(90s);
    EXPECT_EQ(platform::clock().now() - before, std::chrono::seconds(90));
}

TEST(SystemScheduler, FiresOnTheMainLoopAndHonoursCancel)
{
    bool fired = false, cancelledFired = false;
    platform::scheduler().schedule(5ms, [&] { fired = true; });
    auto id = platform::scheduler().schedule(5ms, [&] { cancelledFired = true; });
    platform::scheduler().cancel(id);
    EXPECT_TRUE(testing_support::pumpUntil([&] { return fired; }, 2s));
    // Pumps 30ms more to give the cancelled 5ms timer time to fire if cancel had not held.
    testing_support::pumpUntil([] { return false; }, 30ms);
    EXPECT_FALSE(cancelledFired);
}

// A worker thread runs no event loop: a timer made there used to be silently dead.
TEST(SystemScheduler, TimerFromAThreadWithoutAnEventLoopFiresOnTheTimerThread)
{
    std::atomic<bool> fired = false, cancelledFired = false;
    std::string firedOn;
    std::thread::id workerId;
    std::thread worker([&] {
        workerId = std::this_thread::get_id();
        platform::scheduler().schedule(1ms, [&] {
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            firedOn = name;
            EXPECT_NE(std::this_thread::get_id(), workerId);
            fired = true;
        });
        auto id = platform::scheduler().schedule(1ms, [&] { cancelledFired = true; });
        platform::scheduler().cancel(id);
    });
    // The worker has exited before pumping starts, so its thread cannot deliver the callback.
    worker.join();
    ASSERT_TRUE(testing_support::pumpUntil([&] { return fired.load(); }, 5s));
    EXPECT_EQ(firedOn, "platform.timers");
    EXPECT_FALSE(cancelledFired.load());
}

// Objects that outlive a test's manual clock may cancel the ids it gave them on the system
// scheduler; that must not cancel someone else's timer.
TEST(SystemScheduler, IdsFromAnotherSchedulerCancelNothing)
{
    std::atomic<bool> fired = false;
    auto systemId = platform::scheduler().schedule(1ms, [&] { fired = true; });
    std::vector<platform::Scheduler::TimerId> manualIds;
    {
        platform::ManualClockScope time;
        // Schedules systemId + 1 manual timers, so the manual ids handed out can reach the system
        // timer's number.
        for (platform::Scheduler::TimerId i = 0; i <= systemId; ++i)
            manualIds.push_back(platform::scheduler().schedule(1s, [] {}));
    }
    // The scope has ended, so these cancels go to the system scheduler, and the system timer must
    // still fire.
    for (auto id : manualIds)
        platform::scheduler().cancel(id);
    EXPECT_TRUE(testing_support::pumpUntil([&] { return fired.load(); }, 5s));
}
