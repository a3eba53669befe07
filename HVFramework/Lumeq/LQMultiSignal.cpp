#include "HVFramework/Lumeq/LQMultiSignal.h"

#include "platform/foundation/weak_callback.h"

#include <algorithm>

std::shared_ptr<LQMultiSignal> LQMultiSignal::signalWithSignals(std::vector<LQSignalRef> signals)
{
    auto signal = platform::makeObject<LQMultiSignal>();
    signal->start(std::move(signals));
    return signal;
}

void LQMultiSignal::start(std::vector<LQSignalRef> signals)
{
    signals_ = std::move(signals);
    const auto weakSelf = weakFromThis<LQMultiSignal>();
    // Iterates a copy: a source that is already closed does not close us here (closes are not
    // replayed), but a replayed value may reach code that reads signals().
    const auto sources = signals_;
    for (const auto& source : sources) {
        handlers_.push_back(AutoDisposable::disposableWithDisposable(LQ::subscribe(
            source, platform::whileAlive(weakSelf, [](LQMultiSignal& self, const Value&) { self.updateValue(); }),
            platform::whileAlive(weakSelf, &LQMultiSignal::onClose))));
    }
    updateValue();
}

void LQMultiSignal::updateValue()
{
    std::vector<Value> values;
    values.reserve(signals_.size());
    for (const auto& source : signals_)
        values.push_back(source && !source->lastValue().isNil() ? source->lastValue() : Value::null());
    setValue(Value::makeArray(std::move(values)));
}

void LQMultiSignal::onClose()
{
    // Sources are released only after the subscriptions ended and we closed: a source that goes
    // with our reference would otherwise close into a half-torn combination.
    auto sources = std::move(signals_);
    auto handlers = std::move(handlers_);
    signals_.clear();
    handlers_.clear();
    for (const auto& handler : handlers)
        handler->dispose();
    close();
}

bool LQMultiSignal::repetitive() const
{
    return std::any_of(signals_.begin(), signals_.end(), [](const LQSignalRef& s) { return LQ::isRepetitive(s); });
}

std::string LQMultiSignal::description() const
{
    std::string text = LQSignal::description() + " signals:(";
    for (std::size_t i = 0; i < signals_.size(); ++i)
        text += (i ? ", " : "") + (signals_[i] ? signals_[i]->description() : std::string("(null)"));
    return text + ")";
}

void LQMultiSignal::willDealloc()
{
    LQSignal::willDealloc();
    for (const auto& handler : handlers_)
        handler->dispose();
    handlers_.clear();
}
