#include "platform/dispatch/dispatch_timer.h"
#include "platform/dispatch/periodic_timer.h"

#include "platform/foundation/clock.h"
#include "tests/support/pump.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using platform::DispatchQueue;
using platform::DispatchTimer;
using platform::PeriodicTimer;
using testing_support::pumpUntil;

namespace {

std::string timerThreadName()
{
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// Counts handler runs and the runs that happened off the owning queue.
struct Firings {
    std::atomic<int> count = 0;
    std::atomic<int> offQueue = 0;
    std::function<void()> handler(const std::shared_ptr<DispatchQueue>& queue)
    {
        return [this, queue] {
            if (!queue->isCurrent())
                ++offQueue;
            ++count;
        };
    }
};

// Makes sure everything already posted to the queue has run (main: the events already posted).
void drain(const std::shared_ptr<DispatchQueue>& queue)
{
    queue->sync([] {});
    testing_support::pumpEvents();
}

struct TimerQueueCase {
    const char* name;
    std::shared_ptr<DispatchQueue> (*make)();
};

const TimerQueueCase kOwners[] = {
    {"main", [] { return DispatchQueue::main(); }},
    {"serial", [] { return DispatchQueue::createSerial("test.timer"); }},
};

} // namespace

TEST(DispatchTimer, RepeatingTimerFiresOnItsQueueAsTheManualClockMoves)
{
    for (const auto& c : kOwners) {
        SCOPED_TRACE(c.name);
        platform::ManualClockScope time;
        auto queue = c.make();
        Firings firings;
        DispatchTimer timer(queue, firings.handler(queue));
        // Started from a thread that is neither the owner nor runs a loop.
        std::thread([&] { timer.start(1s, true); }).join();

        time.advance(999ms);
        drain(queue);
        EXPECT_EQ(firings.count.load(), 0);
        for (int expected = 1; expected <= 3; ++expected) {
            time.advance(1s);
            ASSERT_TRUE(pumpUntil([&] { return firings.count.load() == expected; }));
        }
        EXPECT_TRUE(timer.isActive());
        timer.stop();
        time.advance(5s);
        drain(queue);
        EXPECT_EQ(firings.count.load(), 3);
        EXPECT_EQ(firings.offQueue.load(), 0);
        EXPECT_FALSE(timer.isActive());
    }
}

// Periods that pass before the owning queue gets to the previous firing are skipped, not
// delivered back to back later; the cadence stays on the start's grid.
TEST(DispatchTimer, PeriodsPassedWhileTheQueueIsBusyAreSkipped)
{
    platform::ManualClockScope time;
    auto queue = DispatchQueue::main();
    Firings firings;
    DispatchTimer timer(queue, firings.handler(queue));
    timer.start(1s, true); // grid: 1s, 2s, 3s, ...
    time.advance(3500ms);  // the main loop does not turn meanwhile
    ASSERT_TRUE(pumpUntil([&] { return firings.count.load() == 1; }));
    time.advance(400ms); // 3.9s: not yet on the grid
    drain(queue);
    EXPECT_EQ(firings.count.load(), 1);
    time.advance(100ms); // 4s
    ASSERT_TRUE(pumpUntil([&] { return firings.count.load() == 2; }));
    drain(queue);
    EXPECT_EQ(firings.count.load(), 2);
}

TEST(DispatchTimer, OneShotTimerFiresOnceAndRestartBeginsANewCount)
{
    platform::ManualClockScope time;
    auto queue = DispatchQueue::createSerial("test.oneshot");
    Firings firings;
    DispatchTimer timer(queue, firings.handler(queue));
    timer.start(2s, false);
    time.advance(1s);
    timer.start(2s, false); // restarted: due two seconds from now, not from the first start
    time.advance(1500ms);
    drain(queue);
    EXPECT_EQ(firings.count.load(), 0);
    time.advance(500ms);
    ASSERT_TRUE(pumpUntil([&] { return firings.count.load() == 1; }));
    EXPECT_FALSE(timer.isActive());
    time.advance(10s);
    drain(queue);
    EXPECT_EQ(firings.count.load(), 1);
}

// A firing already posted to the owning queue must not run once the timer was stopped there.
TEST(DispatchTimer, StopOnTheOwningQueueCancelsAFiringAlreadyPosted)
{
    platform::ManualClockScope time;
    auto queue = DispatchQueue::main();
    Firings firings;
    DispatchTimer timer(queue, firings.handler(queue));
    timer.start(1s, true);
    time.advance(1s); // fires: the handler is now posted to the main loop, not yet run
    timer.stop();
    drain(queue);
    EXPECT_EQ(firings.count.load(), 0);

    // The same with a restart: the old firing stays dead, the new schedule counts from now.
    timer.start(1s, true);
    time.advance(1s);
    timer.start(1s, true);
    drain(queue);
    EXPECT_EQ(firings.count.load(), 0);
    time.advance(1s);
    ASSERT_TRUE(pumpUntil([&] { return firings.count.load() == 1; }));
}

TEST(DispatchTimer, DestroyingTheTimerBeforeItsFiringRunsIsSafe)
{
    platform::ManualClockScope time;
    auto queue = DispatchQueue::main();
    std::atomic<int> count = 0;
    {
        DispatchTimer timer(queue, [&] { ++count; });
        timer.start(1s, true);
        time.advance(1s);
    }
    time.advance(3s);
    drain(queue);
    EXPECT_EQ(count.load(), 0);
}

TEST(DispatchTimer, FiresOnTheOwningSerialQueueWithTheSystemScheduler)
{
    auto queue = DispatchQueue::createSerial("test.timer.real");
    Firings firings;
    DispatchTimer timer(queue, firings.handler(queue));
    DispatchQueue::global()->async([&] { timer.start(1ms, true); });
    ASSERT_TRUE(pumpUntil([&] { return firings.count.load() >= 3; }));
    queue->sync([&] { timer.stop(); });
    const int stoppedAt = firings.count.load();
    drain(queue);
    EXPECT_EQ(firings.count.load(), stoppedAt);
    EXPECT_EQ(firings.offQueue.load(), 0);
}

TEST(PeriodicTimer, TicksOnItsOwnNamedThreadUntilStopped)
{
    std::atomic<std::uint64_t> periods = 0;
    std::atomic<bool> onOwnThread = true;
    std::string name;
    std::mutex mutex;
    PeriodicTimer timer("composer tick thread", 2ms, [&](std::uint64_t elapsed) {
        if (platform::isMainThread())
            onOwnThread = false;
        {
            std::lock_guard lock(mutex);
            name = timerThreadName();
        }
        periods += elapsed;
    });
    ASSERT_TRUE(timer.start());
    EXPECT_FALSE(timer.start()); // already running
    ASSERT_TRUE(pumpUntil([&] { return periods.load() >= 5; }));
    timer.stop();
    EXPECT_FALSE(timer.isRunning());
    const auto stoppedAt = periods.load();
    EXPECT_EQ(periods.load(), stoppedAt); // joined: nothing can tick any more
    EXPECT_TRUE(onOwnThread.load());
    std::lock_guard lock(mutex);
    EXPECT_EQ(name, "composer tick t");
}

TEST(PeriodicTimer, TicksFollowTheManualClock)
{
    platform::ManualClockScope time;
    std::atomic<std::uint64_t> periods = 0;
    std::atomic<bool> onOwnThread = true;
    const auto testThread = std::this_thread::get_id();
    constexpr auto kPeriod = std::chrono::nanoseconds(1s) / 30;
    PeriodicTimer timer("test.tick", kPeriod, [&](std::uint64_t elapsed) {
        if (std::this_thread::get_id() == testThread)
            onOwnThread = false;
        periods += elapsed;
    });
    ASSERT_TRUE(timer.start());
    time.advance(kPeriod - 1ns);
    time.advance(kPeriod * 3); // the first three ticks fall within this step, the fourth just after
    ASSERT_TRUE(pumpUntil([&] { return periods.load() == 3; }));
    timer.stop();
    time.advance(1s);
    EXPECT_EQ(periods.load(), 3u);
    EXPECT_TRUE(onOwnThread.load());
}

TEST(PeriodicTimer, StopFromInsideTheHandlerEndsTheThread)
{
    std::atomic<int> calls = 0;
    std::atomic<bool> stopped = false;
    PeriodicTimer* self = nullptr;
    PeriodicTimer timer("test.selfstop", 1ms, [&](std::uint64_t) {
        ++calls;
        self->stop();
        stopped = true;
    });
    self = &timer;
    ASSERT_TRUE(timer.start());
    ASSERT_TRUE(pumpUntil([&] { return stopped.load(); }));
    EXPECT_FALSE(timer.isRunning());
    EXPECT_EQ(calls.load(), 1);
}
