/*
 * Bridges the default notification centre to a signal: start registers an observer whose callback
 * sets each notification as the value, and close removes that observer before running the base
 * close.
 */
#include "HVFramework/Lumeq/LQNotificationObserverSignal.h"

#include "platform/foundation/weak_callback.h"

std::shared_ptr<LQNotificationObserverSignal> LQNotificationObserverSignal::signalWithNotificationName(
    std::string name, const platform::ObjectRef& object)
{
    auto signal = platform::makeObject<LQNotificationObserverSignal>();
    signal->name_ = std::move(name);
    signal->start(object);
    return signal;
}

void LQNotificationObserverSignal::start(const platform::ObjectRef& object)
{
    object_ = object;
    // The callback holds the signal weakly through whileAlive, so the registration alone does not
    // keep the signal alive.
    observerId_ = platform::NotificationCenter::defaultCenter().addObserver(
        name_, object,
        platform::whileAlive(weakFromThis<LQNotificationObserverSignal>(),
                             [](LQNotificationObserverSignal& self, const platform::NotificationRef& notification) {
                                 self.setValue(platform::Value(notification));
                             }));
}

void LQNotificationObserverSignal::close()
{
    // Repeated closes return here, so the observer is removed and the base close runs once.
    if (isClosed())
        return;
    // observerId_ is zeroed as it is read, so the id reaches removeObserver only once.
    if (auto id = std::exchange(observerId_, 0))
        platform::NotificationCenter::defaultCenter().removeObserver(id);
    LQSignal::close();
}
