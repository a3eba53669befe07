/*
 * Turns a key path of an object into a signal fed by key-value observation, and shares one such
 * signal per object and path through a signal holder stored on the object.
 */
#include "HVFramework/Lumeq/LQKeypathSignal.h"

#include "HVFramework/Lumeq/LQDeallocSignal.h"
#include "HVFramework/Lumeq/LQSignalHolder.h"
#include "platform/foundation/weak_callback.h"

#include <fmt/format.h>

std::shared_ptr<LQKeypathSignal> LQKeypathSignal::signalWithTarget(platform::Object& target, std::string keypath)
{
    auto signal = platform::makeObject<LQKeypathSignal>();
    signal->keypath_ = std::move(keypath);
    // start runs after keypath_ is stored, since it both reads and observes that path.
    signal->start(target);
    return signal;
}

void LQKeypathSignal::start(platform::Object& target)
{
    target_ = target.weak_from_this();
    targetAddress_ = &target;
    // Shown before the first notice; raises for a key path the target does not have.
    presetLastValue(target.valueForKeyPath(keypath_));
    using Options = platform::KeyValueObservingOptions;
    // The handler is bound to a weak reference to the signal, so the observation does not own it.
    observation_ = target.addObserver(
        keypath_, Options::New | Options::Old | Options::Initial,
        platform::whileAlive(
            weakFromThis<LQKeypathSignal>(), [](LQKeypathSignal& self, const std::string& observedPath,
                                                platform::Object&, const platform::KeyValueChange& change) {
                // Notices for other paths are ignored; a null new value becomes nil before
                // setValue.
                if (observedPath == self.keypath_)
                    self.setValue(change.newValue.isNull() ? platform::Value() : change.newValue);
            }));
}

void LQKeypathSignal::close()
{
    if (isClosed())
        return;
    // Keeps the signal alive through close handlers that may drop the last outside reference.
    auto keepAlive = weak_from_this().lock();
    LQSignal::close();
    // exchange clears observation_ before invalidating, so the observation is ended at most once.
    if (auto observation = std::exchange(observation_, nullptr))
        observation->invalidate();
}

std::string LQKeypathSignal::description() const
{
    auto target = target_.lock();
    return LQSignal::description() +
           fmt::format(" target={} kp='{}'", target ? target->description() : fmt::format("{}", targetAddress_), keypath_);
}

namespace LQ {

namespace {
const platform::AssociationKey kKeyPathSignalsKey("__keyPathSignals");
}

LQSignalRef signalForKeypath(platform::Object& object, const std::string& keypath)
{
    // The holder sits on the object under its own key, keeping key-path signals apart from signals
    // held under other keys.
    auto holder = signalHolder(object, kKeyPathSignalsKey);
    // A live signal for the path is reused, so one property gets one observation however many
    // callers ask.
    if (auto existing = holder->signalForKey(keypath))
        return existing;
    auto signal = LQKeypathSignal::signalWithTarget(object, keypath);
    holder->setSignal(signal, keypath);
    return signal;
}

std::vector<LQSignalRef> keypathSignals(const platform::Object& object)
{
    // Reads the holder without creating one, so asking never attaches anything to the object.
    auto holder = object.associatedObject(kKeyPathSignalsKey).objectAs<LQSignalHolder>();
    return holder ? holder->signals() : std::vector<LQSignalRef>();
}

} // namespace LQ
