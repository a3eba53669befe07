#include "HVFramework/Lumeq/LQSignal.h"

#include "platform/foundation/weak_callback.h"

#include <algorithm>

LQSignalRef LQSignal::signal()
{
    return platform::makeObject<LQSignal>();
}

void LQSignal::setValue(const Value& value)
{
    if (valueSet_ && !repetitive()) {
        // The question is put to the old value: nil is never equal to anything but nil.
        if (lastValue_.isNil() ? value.isNil() : lastValue_.isEqual(value))
            return;
    }
    // A handler may drop the last reference to this signal; stay whole until delivery ends.
    auto keepAlive = weak_from_this().lock();
    // A copy: a handler offering a newer value replaces lastValue_ while this delivery goes on.
    const Value delivered = value;
    valueSet_ = true;
    lastValue_ = value;
    if (subscriptions_.empty())
        return;
    const auto snapshot = subscriptions_;
    for (const auto& subscription : snapshot) {
        if (subscription->valueHandler)
            subscription->valueHandler(delivered);
    }
}

void LQSignal::close()
{
    if (closed_)
        return;
    closed_ = true;
    auto keepAlive = weak_from_this().lock();
    if (subscriptions_.empty())
        return;
    const auto snapshot = subscriptions_;
    for (const auto& subscription : snapshot) {
        if (subscription->closeHandler)
            subscription->closeHandler();
    }
}

BlockDisposableRef LQSignal::addValueHandler(ValueHandler valueHandler, CloseHandler closeHandler)
{
    auto subscription = std::make_shared<Subscription>(Subscription{std::move(valueHandler), std::move(closeHandler)});
    auto disposable = BlockDisposable::disposableWithDisposeBlock(platform::whileAlive(
        weakFromThis<LQSignal>(), [subscription](LQSignal& self) { self.removeSubscription(subscription); }));
    if (!subscription->valueHandler && !subscription->closeHandler)
        return disposable;
    subscriptions_.push_back(subscription);
    if (subscription->valueHandler && valueSet_) {
        // Replay; a copy, since the handler may offer a new value to this very signal.
        const Value current = lastValue_;
        try {
            subscription->valueHandler(current);
        } catch (...) {
            // The caller never gets the disposable, so nobody could end this subscription.
            removeSubscription(subscription);
            throw;
        }
    }
    return disposable;
}

void LQSignal::removeSubscription(const std::shared_ptr<Subscription>& subscription)
{
    auto found = std::find(subscriptions_.begin(), subscriptions_.end(), subscription);
    if (found == subscriptions_.end())
        return;
    subscriptions_.erase(found);
    subscriptionEnded();
}

std::string LQSignal::description() const
{
    return plainDescription() + "[" + lastValue_.description() + "]";
}

void LQSignal::willDealloc()
{
    // Virtual: the most derived close runs, so each kind releases its outside resource.
    close();
    Object::willDealloc();
}
