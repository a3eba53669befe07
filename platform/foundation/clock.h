#pragma once
// Time for the whole process: host time, wall time and delayed callbacks, behind one injectable
// seam so that tests move time themselves (no test waits out a real retry or time-out).
//
// Threads: clock() and scheduler() may be called from any thread. Installing a different clock or
// scheduler is for test set-up only, before the code under test runs.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace platform {

class Clock {
public:
    virtual ~Clock() = default;
    // Host time: CLOCK_MONOTONIC in nanoseconds. Never steps backwards.
    virtual std::int64_t hostTimeNanoseconds() const = 0;
    // Wall-clock time, for dates shown to people and stamped into records.
    virtual std::chrono::system_clock::time_point now() const = 0;
};

// Runs callbacks after a delay. The system scheduler fires a callback on the event loop of the
// thread that scheduled it when that thread has one; a thread without a Qt event loop (a pool
// worker, a plain std::thread) gets its callbacks on the shared "platform.timers" thread instead,
// which stops with the QCoreApplication. The manual scheduler fires them on the thread that
// advances time. Code that must run on a particular thread hops there from the callback (see
// platform/dispatch/, whose timers and delayed blocks do so).
class Scheduler {
public:
    using TimerId = std::uint64_t;
    virtual ~Scheduler() = default;
    // Returns a non-zero id. A zero or negative delay fires on the next turn of the loop.
    virtual TimerId schedule(std::chrono::nanoseconds delay, std::function<void()> callback) = 0;
    // Cancelling an id that already fired or was cancelled does nothing. After cancel() returns on
    // the scheduling thread, the callback does not run.
    virtual void cancel(TimerId id) = 0;
};

Clock& clock();
Scheduler& scheduler();

// Passing nullptr restores the system clock / scheduler.
void setClock(std::shared_ptr<Clock> clock);
void setScheduler(std::shared_ptr<Scheduler> scheduler);

std::shared_ptr<Clock> systemClock();
std::shared_ptr<Scheduler> systemScheduler();

// A clock and scheduler in one, for tests: time stands still until advance() moves it, and
// advance() runs every callback that falls due, in order of due time (ties in scheduling order),
// with the clock reading each callback's due time while it runs.
class ManualClock final : public Clock, public Scheduler {
public:
    explicit ManualClock(std::int64_t startHostTimeNanoseconds = 1'000'000'000,
                         std::chrono::system_clock::time_point startWallTime =
                             std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));
    ~ManualClock() override;

    std::int64_t hostTimeNanoseconds() const override;
    std::chrono::system_clock::time_point now() const override;
    TimerId schedule(std::chrono::nanoseconds delay, std::function<void()> callback) override;
    void cancel(TimerId id) override;

    void advance(std::chrono::nanoseconds by);
    // Runs what is due now (zero-delay callbacks) without moving time.
    void runDue();
    std::size_t pendingCount() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Installs a ManualClock as both the process clock and scheduler for the lifetime of the scope.
class ManualClockScope {
public:
    ManualClockScope();
    ~ManualClockScope();
    ManualClockScope(const ManualClockScope&) = delete;
    ManualClockScope& operator=(const ManualClockScope&) = delete;
    ManualClock& clock() { return *clock_; }
    void advance(std::chrono::nanoseconds by) { clock_->advance(by); }

private:
    std::shared_ptr<ManualClock> clock_;
};

} // namespace platform
