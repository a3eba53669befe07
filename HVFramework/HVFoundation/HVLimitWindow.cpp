/*
 * Keeps the times of recent activities in a locked list. registerActivity adds one and schedules
 * its removal on the main queue timeWindow seconds later, so canPerformActivity compares only live
 * activities against the limit.
 */
#include "HVFramework/HVFoundation/HVLimitWindow.h"

#include "platform/dispatch/dispatch_queue.h"

#include <algorithm>
#include <chrono>

std::shared_ptr<HVLimitWindow> HVLimitWindow::create(double timeWindow, std::uint64_t allowedActivityCount)
{
    auto window = platform::makeObject<HVLimitWindow>();
    window->timeWindow_ = timeWindow;
    window->allowedActivityCount_ = allowedActivityCount;
    return window;
}

bool HVLimitWindow::canPerformActivity() const
{
    std::lock_guard lock(mutex_);
    // With a limit of 3, two live activities answer true (2 + 1 <= 3) and three answer false; a
    // limit of 0 always answers false.
    return activityWindow_.size() + 1 <= allowedActivityCount_;
}

void HVLimitWindow::registerActivity()
{
    platform::Date now = platform::Date::now();
    {
        std::lock_guard lock(mutex_);
        activityWindow_.push_back(now);
    }
    auto self = std::static_pointer_cast<HVLimitWindow>(shared_from_this());
    // Fractional seconds become nanoseconds: 1.5 becomes 1,500,000,000 ns.
    auto delay = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(timeWindow_));
    platform::DispatchQueue::main()->after(delay, [self, now] { self->ejectActivityWithTimestamp(now); });
}

void HVLimitWindow::ejectActivityWithTimestamp(platform::Date timestamp)
{
    std::lock_guard lock(mutex_);
    std::erase(activityWindow_, timestamp);
}

// Removals already scheduled still run; erasing a time that is no longer listed does nothing.
void HVLimitWindow::reset()
{
    std::lock_guard lock(mutex_);
    activityWindow_.clear();
}

std::vector<platform::Date> HVLimitWindow::activityWindow() const
{
    std::lock_guard lock(mutex_);
    return activityWindow_;
}
