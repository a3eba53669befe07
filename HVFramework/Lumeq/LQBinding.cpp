/*
 * Writes each value of a signal into a property of a target object through a binding stored in a
 * dictionary attached to that target. setSignal swaps one subscription for another, onValue
 * receives each value (the key-path subclass writes it), and onClose or unbind detach the binding
 * from its target. bindingWithKeypath finds or makes the target's binding for a key path; bind and
 * the key-path info objects both go through it, so every route to one key path ends at the same
 * binding.
 */
#include "HVFramework/Lumeq/LQBinding.h"

#include "platform/foundation/weak_callback.h"

namespace {
const platform::AssociationKey kBindingsKey("__Bindings");
const std::string kKeypathBindingPrefix = "__LQB_KP::";
} // namespace

std::shared_ptr<LQBinding> LQBinding::bindingWithTarget(const platform::ObjectRef& target)
{
    auto binding = platform::makeObject<LQBinding>();
    binding->target_ = target;
    return binding;
}

void LQBinding::setSignal(LQSignalRef signal)
{
    // Disposing the old subscription first stops the old signal from writing before anything else
    // changes.
    if (auto previous = std::exchange(signalHandler_, nullptr))
        previous->dispose();
    // The previous signal goes after the new one is stored: releasing it may run its close.
    auto previousSignal = std::exchange(signal_, std::move(signal));
    // A null signal leaves the binding idle, with neither signal nor subscription.
    if (!signal_)
        return;
    // Stored before the subscription replays: a replayed write that closes the signal must find
    // the handler to dispose.
    signalHandler_ = AutoDisposable::disposableWithDisposable();
    auto handler = signalHandler_;
    // The handlers get only a weak reference, because the binding owns the signal and a strong one
    // would form a cycle.
    const auto weakSelf = weakFromThis<LQBinding>();
    auto subscription = signal_->addValueHandler(
        platform::whileAlive(weakSelf, &LQBinding::onValue), platform::whileAlive(weakSelf, &LQBinding::onClose));
    // Checked by identity: a nested setSignal or dispose during the replay leaves signalHandler_
    // holding another handler or null.
    if (signalHandler_ == handler)
        handler->setDisposable(subscription);
    else
        subscription->dispose(); // replaced or disposed during the replay
}

void LQBinding::onValue(const platform::Value&) {}

void LQBinding::onClose()
{
    // Unbinding drops the target's reference to us while we run.
    auto keepAlive = sharedFromThis<LQBinding>();
    // Drops the subscription and the signal before leaving the target, so no later value reaches
    // this binding.
    setSignal(nullptr);
    if (auto target = target_.lock())
        LQ::unbind(*target, keepAlive);
}

void LQBinding::dispose()
{
    if (auto handler = std::exchange(signalHandler_, nullptr))
        handler->dispose();
    // The signal is released only after the member is already null, so a close that runs during
    // the release finds no signal here.
    auto previousSignal = std::exchange(signal_, nullptr);
}

std::shared_ptr<LQKeypathBinding> LQKeypathBinding::bindingWithTarget(const platform::ObjectRef& target, std::string keypath)
{
    auto binding = platform::makeObject<LQKeypathBinding>();
    binding->setTarget(target);
    binding->keypath_ = std::move(keypath);
    return binding;
}

void LQKeypathBinding::onValue(const platform::Value& value)
{
    auto target = this->target();
    if (!target)
        return;
    // For example, current 3 and incoming 3 skip the write; current nil and incoming nil still
    // write.
    const platform::Value current = target->valueForKeyPath(keypath_);
    // Asked of the current value: a missing current value is never equal, so it is written.
    if (!current.isNil() && current.isEqual(value))
        return;
    target->setValueForKeyPath(value, keypath_);
}

std::string LQKeypathBinding::description() const
{
    auto target = this->target();
    return plainDescription() + " target = " + (target ? target->description() : std::string("(null)")) +
           " keypath = " + keypath_;
}

void LQBindingInfo::bindWithSignal(LQSignalRef signal) const
{
    // When the target has gone, binding() is null and the signal is simply released.
    if (auto place = binding())
        place->setSignal(std::move(signal));
}

std::shared_ptr<LQKeypathBindingInfo> LQKeypathBindingInfo::infoWithTarget(const platform::ObjectRef& target, std::string keypath)
{
    auto info = platform::makeObject<LQKeypathBindingInfo>();
    info->target_ = target;
    info->keypath_ = std::move(keypath);
    return info;
}

std::shared_ptr<LQBinding> LQKeypathBindingInfo::binding() const
{
    auto target = this->target();
    // Makes and stores the binding on first use, so asking again answers the same object.
    return target ? LQ::bindingWithKeypath(*target, keypath_) : nullptr;
}

namespace LQ {

platform::DictionaryRef bindings(const platform::Object& target)
{
    return target.associatedObject(kBindingsKey).dictionary();
}

std::shared_ptr<LQBinding> bindingWithKey(const platform::Object& target, const std::string& key)
{
    auto dictionary = bindings(target);
    // A key with no entry, or an entry that is not an LQBinding, gives null.
    return dictionary ? dictionary->get(platform::Value(key)).objectAs<LQBinding>() : nullptr;
}

void setBinding(platform::Object& target, const std::shared_ptr<LQBinding>& binding, const std::string& key)
{
    auto dictionary = bindings(target);
    // The dictionary is made on the first store and attached to the target, which then owns it and
    // every binding in it.
    if (!dictionary) {
        dictionary = platform::Dictionary::make();
        target.setAssociatedObject(kBindingsKey, platform::Value(dictionary));
    }
    dictionary->setOrRemove(platform::Value(key), platform::Value(binding));
}

void unbind(platform::Object& target, const std::shared_ptr<LQBinding>& binding)
{
    if (!binding)
        return;
    // Disposed even when the target holds no entry for it, so its subscription always ends.
    binding->dispose();
    auto dictionary = bindings(target);
    if (!dictionary)
        return;
    for (const auto& [key, value] : *dictionary) {
        // Matched by identity; the search stops at the first entry, so only one key is removed.
        if (value.object() == binding) {
            // Copied: removing the entry invalidates the reference into the dictionary.
            const platform::Value found = key;
            dictionary->remove(found);
            return;
        }
    }
}

std::shared_ptr<LQKeypathBinding> bindingWithKeypath(platform::Object& target, const std::string& keypath)
{
    const std::string key = kKeypathBindingPrefix + keypath;
    // An entry under this key that is not an LQKeypathBinding counts as absent and is overwritten
    // by a new binding.
    if (auto existing = std::dynamic_pointer_cast<LQKeypathBinding>(bindingWithKey(target, key)))
        return existing;
    auto binding = LQKeypathBinding::bindingWithTarget(target.shared_from_this(), keypath);
    setBinding(target, binding, key);
    return binding;
}

std::shared_ptr<LQBinding> bind(platform::Object& target, const std::string& keypath, LQSignalRef signal)
{
    auto binding = bindingWithKeypath(target, keypath);
    // An existing binding keeps its identity; only its signal is replaced.
    binding->setSignal(std::move(signal));
    return binding;
}

} // namespace LQ
