#pragma once
// A sliding-window rate limit: at most allowedActivityCount activities within timeWindow seconds.
// Each registered activity stops counting timeWindow seconds later, when the main queue removes it
// (platform::scheduler() times it, so tests move time with ManualClockScope).
//
//   if (window->canPerformActivity()) { window->registerActivity(); send(); }
//
// Threads: register from the main thread; the removals run there. The activity list takes a lock,
// so asking from another thread is safe.

#include "platform/foundation/object.h"
#include "platform/foundation/value.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class HVLimitWindow : public platform::Object {
    PLATFORM_OBJECT(HVLimitWindow, platform::Object)
public:
    static std::shared_ptr<HVLimitWindow> create(double timeWindow, std::uint64_t allowedActivityCount);

    bool canPerformActivity() const;
    // Records one activity now; does not check canPerformActivity(). The window stays alive until
    // the removal has run.
    void registerActivity();
    // Forgets every activity recorded at exactly that time.
    void ejectActivityWithTimestamp(platform::Date timestamp);
    void reset();

    double timeWindow() const { return timeWindow_; }
    std::uint64_t allowedActivityCount() const { return allowedActivityCount_; }
    std::vector<platform::Date> activityWindow() const;

private:
    HVLimitWindow() = default;

    double timeWindow_ = 0;
    std::uint64_t allowedActivityCount_ = 0;
    mutable std::mutex mutex_;
    std::vector<platform::Date> activityWindow_;
};
