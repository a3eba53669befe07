#pragma once
// A one-shot or repeating timer whose handler runs on a given dispatch queue (the main queue or a
// serial queue: the thread whose loop owns the timer), whatever thread starts it. Time comes from
// platform::scheduler(), so under platform::ManualClockScope the timer fires as the test advances
// the clock; the handler still runs on the owning queue.
//
// Threads: start(), stop() and isActive() may be called from any thread. The handler runs on the
// owning queue. After stop() (or the destructor) returns on the owning queue's thread the handler
// does not run again; called from another thread, a handler already under way may still finish.
//
// A repeating timer keeps its cadence from the start time (no drift from handler run time). Its
// next firing is asked for when the previous one reaches the owning queue, so after the first
// firing the timer lives on that queue's loop, and periods that pass while the queue is busy are
// skipped, not queued up (a test that advances a manual clock by three periods at once sees one
// firing; one that advances period by period, letting the queue run between, sees each).

#include "platform/dispatch/dispatch_queue.h"

#include <chrono>
#include <functional>
#include <memory>

namespace platform {

class DispatchTimer {
public:
    DispatchTimer(std::shared_ptr<DispatchQueue> queue, std::function<void()> handler);
    ~DispatchTimer();
    DispatchTimer(const DispatchTimer&) = delete;
    DispatchTimer& operator=(const DispatchTimer&) = delete;

    // (Re)starts the timer: the first firing `interval` from now, then every `interval` when
    // `repeats`. A one-shot timer is inactive once it has fired.
    void start(std::chrono::nanoseconds interval, bool repeats);
    void stop();
    bool isActive() const;

    const std::shared_ptr<DispatchQueue>& queue() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace platform
