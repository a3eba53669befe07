/*
 * Observes one key path on a target and calls a handler with each new value. handlerWithTarget
 * constructs the handler, then starts observing. Because of the Initial option, the handler runs
 * once with the current value while addObserver is still running. The callback holds the handler
 * only through a weak reference. dispose invalidates the observation and drops the target, and
 * willDealloc calls dispose before the base teardown.
 */
#include "HVFramework/HVFoundation/HVKVOHandler.h"

#include "platform/foundation/weak_callback.h"

using platform::KeyValueObservingOptions;

std::shared_ptr<HVKVOHandler> HVKVOHandler::handlerWithTarget(const platform::ObjectRef& target, std::string keypath,
                                                              Handler handler)
{
    auto made = platform::makeObject<HVKVOHandler>(std::move(keypath), std::move(handler));
    made->observe(target);
    return made;
}

HVKVOHandler::HVKVOHandler(std::string keypath, Handler handler)
    : keypath_(std::move(keypath)), handler_(std::move(handler))
{
}

void HVKVOHandler::observe(const platform::ObjectRef& target)
{
    // The target is stored even when null; a null target simply means nothing is observed.
    target_ = target;
    if (!target)
        return;
    observation_ = target->addObserver(
        keypath_, KeyValueObservingOptions::New | KeyValueObservingOptions::Old | KeyValueObservingOptions::Initial,
        platform::whileAlive(
            weakFromThis<HVKVOHandler>(), [](HVKVOHandler& self, const std::string& keyPath, platform::Object&,
                                             const platform::KeyValueChange& change) {
                // Changes for other key paths, and a handler that was never set, are ignored.
                if (keyPath != self.keypath_ || !self.handler_)
                    return;
                auto handler = self.handler_; // the block may dispose its own handler
                // A null new value reaches the handler as nil.
                handler(change.newValue.isNull() ? platform::Value() : change.newValue);
            }));
}

void HVKVOHandler::dispose()
{
    // Moved out, so observation_ is left empty and a second dispose does nothing.
    if (auto observation = std::move(observation_))
        observation->invalidate();
    target_.reset();
}

void HVKVOHandler::willDealloc()
{
    dispose();
    // The observation is ended before the base teardown runs.
    Object::willDealloc();
}
