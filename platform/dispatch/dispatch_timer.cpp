#include "platform/dispatch/dispatch_timer.h"

#include "platform/foundation/clock.h"

#include <mutex>

namespace platform {

struct DispatchTimer::State : std::enable_shared_from_this<DispatchTimer::State> {
    std::shared_ptr<DispatchQueue> queue;
    std::function<void()> handler;

    mutable std::mutex mutex;
    // Every start and stop begins a new generation; firings and deliveries of an older one are
    // stale and do nothing.
    std::uint64_t generation = 0;
    bool active = false;
    bool repeats = false;
    std::int64_t interval = 0;
    std::int64_t origin = 0;
    std::int64_t fired = 0;
    Scheduler::TimerId timerId = 0;

    // Caller holds the mutex.
    void scheduleNext(std::int64_t now)
    {
        std::int64_t due = origin + (fired + 1) * interval;
        if (repeats && due < now) {
            // Late by a period or more (a busy queue, a stalled loop, a suspended machine): skip
            // the missed ticks rather than firing them back to back.
            fired = (now - origin) / interval;
            due = origin + (fired + 1) * interval;
        }
        std::weak_ptr<State> weak = weak_from_this();
        const auto gen = generation;
        timerId = scheduler().schedule(std::chrono::nanoseconds(due - now), [weak, gen] {
            if (auto state = weak.lock())
                state->fire(gen);
        });
    }

    void cancelPending()
    {
        if (timerId != 0) {
            scheduler().cancel(timerId);
            timerId = 0;
        }
    }

    void fire(std::uint64_t gen)
    {
        std::lock_guard lock(mutex);
        if (gen != generation || !active)
            return;
        timerId = 0;
        ++fired;
        if (!repeats)
            active = false;
        queue->async([self = shared_from_this(), gen] { self->deliver(gen); });
    }

    // On the owning queue. The next firing of a repeating timer is asked for here, so after the
    // first one the timer lives on the owning queue's loop, and a queue that falls behind skips
    // periods instead of piling up deliveries.
    void deliver(std::uint64_t gen)
    {
        {
            std::lock_guard lock(mutex);
            if (gen != generation)
                return;
            if (repeats && active)
                scheduleNext(clock().hostTimeNanoseconds());
        }
        handler();
    }
};

DispatchTimer::DispatchTimer(std::shared_ptr<DispatchQueue> queue, std::function<void()> handler)
    : state_(std::make_shared<State>())
{
    state_->queue = std::move(queue);
    state_->handler = std::move(handler);
}

DispatchTimer::~DispatchTimer()
{
    stop();
}

void DispatchTimer::start(std::chrono::nanoseconds interval, bool repeats)
{
    std::lock_guard lock(state_->mutex);
    state_->cancelPending();
    ++state_->generation;
    state_->active = true;
    state_->repeats = repeats;
    // A repeating timer of period zero would spin; one nanosecond is as close as it gets.
    state_->interval = std::max<std::int64_t>(interval.count(), repeats ? 1 : 0);
    state_->origin = clock().hostTimeNanoseconds();
    state_->fired = 0;
    state_->scheduleNext(state_->origin);
}

void DispatchTimer::stop()
{
    std::lock_guard lock(state_->mutex);
    state_->cancelPending();
    ++state_->generation;
    state_->active = false;
}

bool DispatchTimer::isActive() const
{
    std::lock_guard lock(state_->mutex);
    return state_->active;
}

const std::shared_ptr<DispatchQueue>& DispatchTimer::queue() const
{
    return state_->queue;
}

} // namespace platform
