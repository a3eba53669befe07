#include "HVFramework/Lumeq/LQTimerSignal.h"

#include "platform/foundation/weak_callback.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace {
// The floor for repeating timers: a shorter interval would only keep the loop spinning.
constexpr std::int64_t kMinimumRepeatNanoseconds = 100'000;
} // namespace

LQTimerSignal::LQTimerSignal(double seconds, bool repeats)
    : intervalNanoseconds_(std::isfinite(seconds) ? static_cast<std::int64_t>(std::llround(seconds * 1e9)) : 0),
      repeats_(repeats)
{
    if (repeats_)
        intervalNanoseconds_ = std::max(intervalNanoseconds_, kMinimumRepeatNanoseconds);
}

std::shared_ptr<LQTimerSignal> LQTimerSignal::signalWithTimeInterval(double seconds, bool repeats)
{
    auto signal = platform::makeObject<LQTimerSignal>(seconds, repeats);
    signal->selfWhileScheduled_ = signal;
    signal->schedule(platform::clock().hostTimeNanoseconds() + signal->intervalNanoseconds_);
    return signal;
}

std::shared_ptr<LQTimerSignal> LQTimerSignal::triggerWithDate(const platform::Date& date)
{
    return triggerWithTimeInterval(date.timeIntervalSinceNow());
}

void LQTimerSignal::schedule(std::int64_t dueHostTime)
{
    dueHostTime_ = dueHostTime;
    const auto delay = std::chrono::nanoseconds(std::max<std::int64_t>(0, dueHostTime - platform::clock().hostTimeNanoseconds()));
    timerId_ = platform::scheduler().schedule(
        delay, platform::whileAlive(weakFromThis<LQTimerSignal>(), [](LQTimerSignal& self) {
            self.timerId_ = 0;
            self.tick();
        }));
}

void LQTimerSignal::tick()
{
    if (isClosed())
        return;
    // The next tick is in place before delivery, so a handler that closes the signal cancels it.
    if (repeats_)
        schedule(dueHostTime_ + intervalNanoseconds_);
    setValue(platform::Value(ticks_));
    ++ticks_;
    if (!repeats_)
        close();
}

void LQTimerSignal::close()
{
    if (isClosed())
        return;
    // Releasing the self reference may release the last one: stay whole until we return.
    auto keepAlive = std::exchange(selfWhileScheduled_, nullptr);
    if (auto id = std::exchange(timerId_, 0))
        platform::scheduler().cancel(id);
    LQSignal::close();
}

void LQTimerSignal::subscriptionEnded()
{
    if (repeats_ && subscriberCount() == 0)
        close();
}
