/*
 * Mirrors, as its own value, the last value of either the true or the false source, chosen by the
 * last value of the condition source. Each source is followed through a subscription whose
 * handlers hold this signal only weakly, so the sources do not keep it alive. Any delivery
 * recomputes the value through resetValue, and any close drops all three subscriptions and closes
 * the signal. The setters can replace a source at any time.
 */
#include "HVFramework/Lumeq/LQWhenSignal.h"

#include "platform/foundation/weak_callback.h"

std::shared_ptr<LQWhenSignal> LQWhenSignal::signalWithConditionalSignal(LQSignalRef condition, LQSignalRef trueSignal,
                                                                       LQSignalRef falseSignal)
{
    auto signal = platform::makeObject<LQWhenSignal>();
    signal->setConditionalSignal(std::move(condition));
    signal->setTrueSignal(std::move(trueSignal));
    signal->setFalseSignal(std::move(falseSignal));
    // Computed once all three sources are set, so the first value does not depend on which source
    // a subscription delivered first.
    signal->resetValue();
    return signal;
}

AutoDisposableRef LQWhenSignal::follow(const LQSignalRef& signal)
{
    const auto weakSelf = weakFromThis<LQWhenSignal>();
    return AutoDisposable::disposableWithDisposable(LQ::subscribe(
        signal, platform::whileAlive(weakSelf, [](LQWhenSignal& self, const Value&) { self.resetValue(); }),
        platform::whileAlive(weakSelf, &LQWhenSignal::onClose)));
}

// Each setter swaps the holder out before releasing it: its end disposes the old subscription,
// which must not run while the field is half replaced.
void LQWhenSignal::setConditionalSignal(LQSignalRef signal)
{
    // The old source is held until return, so it outlives the disposal of its own subscription.
    auto previous = std::exchange(conditionalSignal_, std::move(signal));
    auto previousHandler = std::exchange(conditionalSignalHandler_, nullptr);
    previousHandler.reset();
    conditionalSignalHandler_ = follow(conditionalSignal_);
}

void LQWhenSignal::setTrueSignal(LQSignalRef signal)
{
    auto previous = std::exchange(trueSignal_, std::move(signal));
    auto previousHandler = std::exchange(trueSignalHandler_, nullptr);
    previousHandler.reset();
    trueSignalHandler_ = follow(trueSignal_);
}

void LQWhenSignal::setFalseSignal(LQSignalRef signal)
{
    auto previous = std::exchange(falseSignal_, std::move(signal));
    auto previousHandler = std::exchange(falseSignalHandler_, nullptr);
    previousHandler.reset();
    falseSignalHandler_ = follow(falseSignal_);
}

void LQWhenSignal::resetValue()
{
    // Only the chosen source's value is taken. While the condition reads false, a new value of the
    // true source still recomputes, but the value stays the false source's.
    const bool condition = LQ::lastValue(conditionalSignal_).boolValue();
    setValue(LQ::lastValue(condition ? trueSignal_ : falseSignal_));
}

void LQWhenSignal::onClose()
{
    setConditionalSignal(nullptr);
    setTrueSignal(nullptr);
    setFalseSignal(nullptr);
    close();
}

bool LQWhenSignal::repetitive() const
{
    return LQ::isRepetitive(conditionalSignal_) || LQ::isRepetitive(trueSignal_) || LQ::isRepetitive(falseSignal_);
}

void LQWhenSignal::willDealloc()
{
    LQSignal::willDealloc();
    for (auto* handler : {&conditionalSignalHandler_, &trueSignalHandler_, &falseSignalHandler_}) {
        if (auto held = std::exchange(*handler, nullptr))
            held->dispose();
    }
}
