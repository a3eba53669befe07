/*
 * Follows a condition signal and keyed case signals; any value from them reruns resetValue.
 * resetValue takes the condition's last value and copies the last value of the first case whose
 * key equals it, or nil. Subscriptions live in handlers_ until willDealloc disposes them.
 */
#include "HVFramework/Lumeq/LQSwitchSignal.h"

#include "platform/foundation/weak_callback.h"

#include <algorithm>

std::shared_ptr<LQSwitchSignal> LQSwitchSignal::signalWithCondition(LQSignalRef condition, LQSwitchCases cases)
{
    auto signal = platform::makeObject<LQSwitchSignal>();
    signal->start(std::move(condition), std::move(cases));
    return signal;
}

void LQSwitchSignal::start(LQSignalRef condition, LQSwitchCases cases)
{
    cases_ = std::move(cases);
    for (const auto& entry : cases_)
        follow(entry.second);
    condition_ = std::move(condition);
    follow(condition_);
    resetValue();
}

void LQSwitchSignal::follow(const LQSignalRef& signal)
{
    // Both callbacks hold the switch weakly through whileAlive, so a subscription never keeps it
    // alive.
    const auto weakSelf = weakFromThis<LQSwitchSignal>();
    handlers_.push_back(AutoDisposable::disposableWithDisposable(LQ::subscribe(
        signal, platform::whileAlive(weakSelf, [](LQSwitchSignal& self, const Value&) { self.resetValue(); }),
        platform::whileAlive(weakSelf, &LQSwitchSignal::close))));
}

void LQSwitchSignal::resetValue()
{
    const Value key = LQ::lastValue(condition_);
    for (const auto& [caseKey, caseSignal] : cases_) {
        // A nil condition value matches no key; with condition 2 and keys 1,2,2, the first 2's
        // case wins.
        if (!key.isNil() && caseKey.isEqual(key)) {
            setValue(LQ::lastValue(caseSignal));
            return;
        }
    }
    setValue(Value());
}

bool LQSwitchSignal::repetitive() const
{
    return std::any_of(cases_.begin(), cases_.end(), [](const auto& entry) { return LQ::isRepetitive(entry.second); });
}

void LQSwitchSignal::willDealloc()
{
    LQSignal::willDealloc();
    for (const auto& handler : handlers_)
        handler->dispose();
    handlers_.clear();
}
