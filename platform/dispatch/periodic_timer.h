#pragma once
// A precise periodic tick on a thread of its own (the video composer's 1/30 s frame clock):
// a CLOCK_MONOTONIC timerfd with an absolute schedule, so ticks do not drift with handler time.
// When platform::scheduler() is a manual scheduler at start() (tests under ManualClockScope), the
// ticks come from it instead, and the handler still runs on the timer's own thread.
//
// Threads: the handler runs on the timer's thread, named after the label. start(), stop() and
// isRunning() may be called from any thread except that stop() and the destructor must not be
// called from the handler (the thread cannot join itself; such a call only asks it to end).
//
// The handler receives the number of periods that elapsed since its previous call: 1 normally,
// more when it (or the machine) fell behind, so the caller can drop or repeat frames knowingly.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace platform {

class PeriodicTimer {
public:
    using Handler = std::function<void(std::uint64_t elapsedPeriods)>;

    PeriodicTimer(std::string label, std::chrono::nanoseconds interval, Handler handler);
    ~PeriodicTimer();
    PeriodicTimer(const PeriodicTimer&) = delete;
    PeriodicTimer& operator=(const PeriodicTimer&) = delete;

    // Starts the thread; the first tick comes one interval from now. Returns false when the
    // system refuses a timerfd or a thread (the reason is in errno), or when already running.
    bool start();
    // Ends the thread and joins it. After it returns the handler does not run.
    void stop();
    bool isRunning() const;

    std::chrono::nanoseconds interval() const { return interval_; }

private:
    struct Thread;
    std::string label_;
    std::chrono::nanoseconds interval_;
    Handler handler_;
    mutable std::mutex mutex_;
    std::shared_ptr<Thread> thread_;
};

} // namespace platform
