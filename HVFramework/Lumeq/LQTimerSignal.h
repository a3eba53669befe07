#pragma once
// Ticks of a timer as a signal: 0 at the first tick, then 1, 2, ... (unsigned numbers). A one-shot
// timer (a trigger) delivers 0 once and closes. close() stops the timer, then runs the close
// handlers; destruction closes.
//
// The timer runs on the process scheduler (platform::scheduler(), so tests drive it with
// ManualClockScope) and fires on the event loop of the thread that made the signal (a thread
// without an event loop gets its ticks on the scheduler's own timer thread; make timer signals on
// the main thread or on a dispatch queue's thread). Tests close their timer signals before their
// ManualClockScope ends.
//
// A running timer signal keeps itself alive until it closes. A repeating timer signal also closes
// (and so stops its timer) when its last subscriber leaves: reactions to a ticker end by disposing
// their subscription, and a ticker left firing for nobody would leak a timer per restart.
//
// Repeating ticks are scheduled from the previous due time, so they do not drift; an interval
// below 0.1 ms is raised to 0.1 ms for a repeating timer (a zero interval would spin). A trigger
// whose date is past fires on the next turn of the loop.

#include "HVFramework/Lumeq/LQSignal.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/value.h"

class LQTimerSignal : public LQSignal {
    PLATFORM_OBJECT(LQTimerSignal, LQSignal)
public:
    static std::shared_ptr<LQTimerSignal> signalWithTimeInterval(double seconds, bool repeats);
    // Repeating.
    static std::shared_ptr<LQTimerSignal> tickerWithTimeInterval(double seconds) { return signalWithTimeInterval(seconds, true); }
    // One-shot.
    static std::shared_ptr<LQTimerSignal> triggerWithTimeInterval(double seconds)
    {
        return signalWithTimeInterval(seconds, false);
    }
    static std::shared_ptr<LQTimerSignal> triggerWithDate(const platform::Date& date);

    bool repeats() const { return repeats_; }
    std::uint64_t ticks() const { return ticks_; }
    bool isRunning() const { return timerId_ != 0; }
    void close() override;

protected:
    void subscriptionEnded() override;

private:
    LQTimerSignal(double seconds, bool repeats);
    void schedule(std::int64_t dueHostTime);
    void tick();

    std::int64_t intervalNanoseconds_;
    bool repeats_;
    std::uint64_t ticks_ = 0;
    std::int64_t dueHostTime_ = 0;
    platform::Scheduler::TimerId timerId_ = 0;
    // The scheduled timer keeps its signal alive, as a run-loop timer keeps its target.
    std::shared_ptr<LQTimerSignal> selfWhileScheduled_;
};
