/*
 * Tests HVLimitWindow, which allows at most a given count of activities within a sliding window of
 * seconds. Each registered activity is removed one window later by a task that runs on the main
 * queue. The tests therefore move a manual clock and pump events so those removals run.
 */
#include "HVFramework/HVFoundation/HVLimitWindow.h"
#include "platform/foundation/clock.h"
#include "tests/support/pump.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// Moves the manual clock and lets the main queue run what fell due.
void advanceAndRun(platform::ManualClockScope& time, std::chrono::nanoseconds by)
{
    time.advance(by);
    testing_support::pumpEvents();
}

TEST(HVLimitWindow, AnActivityStopsCountingAWindowAfterItWasRegistered)
{
    platform::ManualClockScope time;
    // A window of 1.0 second and a limit of 2.
    auto window = HVLimitWindow::create(1.0, 2);
    EXPECT_TRUE(window->canPerformActivity());
    window->registerActivity();
    EXPECT_TRUE(window->canPerformActivity());
    advanceAndRun(time, 100ms);
    window->registerActivity();
    // Activities at 0 ms and 100 ms reach the limit of 2.
    EXPECT_FALSE(window->canPerformActivity());

    advanceAndRun(time, 899ms);
    EXPECT_FALSE(window->canPerformActivity());
    advanceAndRun(time, 1ms); // one second after the first
    EXPECT_TRUE(window->canPerformActivity());
    // The activity from 0 ms has been removed; the one from 100 ms stays until 1100 ms.
    EXPECT_EQ(window->activityWindow().size(), 1u);
    advanceAndRun(time, 100ms);
    EXPECT_TRUE(window->activityWindow().empty());
}

TEST(HVLimitWindow, ResetAndSimultaneousActivities)
{
    platform::ManualClockScope time;
    auto window = HVLimitWindow::create(1.0, 2);
    window->registerActivity();
    window->registerActivity(); // same instant
    // Two activities at the same instant already reach the limit.
    EXPECT_FALSE(window->canPerformActivity());
    window->reset();
    EXPECT_TRUE(window->canPerformActivity());

    window->registerActivity();
    window->registerActivity();
    advanceAndRun(time, 1s);
    // The first removal takes every activity of that instant.
    EXPECT_TRUE(window->activityWindow().empty());

    // A limit of 0 refuses from the start.
    auto none = HVLimitWindow::create(5.0, 0);
    EXPECT_FALSE(none->canPerformActivity());
}

TEST(HVLimitWindow, PendingRemovalsKeepTheWindowAlive)
{
    platform::ManualClockScope time;
    std::weak_ptr<HVLimitWindow> weak;
    {
        auto window = HVLimitWindow::create(2.0, 1);
        // The pending removal holds the window, so it outlives the last shared_ptr until the
        // removal runs at 2 s.
        window->registerActivity();
        weak = window;
    }
    EXPECT_FALSE(weak.expired());
    advanceAndRun(time, 2s);
    EXPECT_TRUE(weak.expired());
}

} // namespace
