#pragma once
// Bindings: every value of a signal written into a property of an object, until the signal
// closes, the binding is replaced or removed, or the object is destroyed.
//
//     LQSignalBinder::sharedInstance()[LQKeypathBindingInfo::infoWithTarget(button, "enabled")] =
//         connected->and_(busy->not_());
//     LQ::bind(*button, "enabled", signal);   // the same, shorter
//
// - A target keeps at most one binding per key path: binding the same key path again reuses the
//   binding and replaces its signal, so the old signal no longer writes.
// - The target owns its bindings (a dictionary attached to it under "__Bindings"); a binding owns
//   its signal and so the whole chain behind it, and holds its target weakly. A bound chain lives
//   exactly as long as its target keeps the binding.
// - A write is skipped when the property already holds an equal value (asked of the current
//   value, so a missing current value is always written). With the signal's own de-duplication a
//   property is written only when the value differs from both, and two bindings that feed each
//   other's sources settle after one exchange.
// - When the bound signal closes, the binding drops it and removes itself from its target; the
//   next request for that key path makes a new binding.
// - An undefined key raises from the write (with the first value); the binding does not catch it.
//
// Threads: writes happen on the thread that delivers the signal's value.

#include "HVFramework/Lumeq/AutoDisposable.h"
#include "HVFramework/Lumeq/IDisposable.h"
#include "HVFramework/Lumeq/LQSignal.h"
#include "platform/foundation/object.h"

#include <string>

class LQBinding : public platform::Object, public IDisposable {
    PLATFORM_OBJECT(LQBinding, platform::Object)
public:
    // A binding without a signal; the base class writes nothing.
    static std::shared_ptr<LQBinding> bindingWithTarget(const platform::ObjectRef& target);

    platform::ObjectRef target() const { return target_.lock(); }
    const LQSignalRef& signal() const { return signal_; }
    // Ends the subscription to the current signal and follows the new one (null: none).
    void setSignal(LQSignalRef signal);
    // What the binding does with a value.
    virtual void onValue(const platform::Value& value);
    // The signal closed: drop it and leave the target.
    virtual void onClose();
    // Ends the subscription and drops the signal.
    void dispose() override;

protected:
    LQBinding() = default;
    void setTarget(const platform::ObjectRef& target) { target_ = target; }

private:
    std::weak_ptr<platform::Object> target_;
    LQSignalRef signal_;
    AutoDisposableRef signalHandler_;
};

class LQKeypathBinding : public LQBinding {
    PLATFORM_OBJECT(LQKeypathBinding, LQBinding)
public:
    static std::shared_ptr<LQKeypathBinding> bindingWithTarget(const platform::ObjectRef& target, std::string keypath);

    const std::string& keypath() const { return keypath_; }
    void onValue(const platform::Value& value) override;
    std::string description() const override;

private:
    LQKeypathBinding() = default;
    std::string keypath_;
};

// Names a place to bind to. Abstract: binding() answers the binding at that place.
class LQBindingInfo : public platform::Object {
    PLATFORM_OBJECT(LQBindingInfo, platform::Object)
public:
    platform::ObjectRef target() const { return target_.lock(); }
    // Binds the signal at the place this info names.
    void bindWithSignal(LQSignalRef signal) const;
    virtual std::shared_ptr<LQBinding> binding() const = 0;

protected:
    LQBindingInfo() = default;
    std::weak_ptr<platform::Object> target_;
};

class LQKeypathBindingInfo : public LQBindingInfo {
    PLATFORM_OBJECT(LQKeypathBindingInfo, LQBindingInfo)
public:
    static std::shared_ptr<LQKeypathBindingInfo> infoWithTarget(const platform::ObjectRef& target, std::string keypath);

    const std::string& keypath() const { return keypath_; }
    // The target's binding for the key path (made on first use); null when the target has gone.
    std::shared_ptr<LQBinding> binding() const override;

private:
    LQKeypathBindingInfo() = default;
    std::string keypath_;
};

namespace LQ {
// The target's binding under a key, or null.
std::shared_ptr<LQBinding> bindingWithKey(const platform::Object& target, const std::string& key);
// Stores the binding under the key, replacing any previous one (which is not disposed).
void setBinding(platform::Object& target, const std::shared_ptr<LQBinding>& binding, const std::string& key);
// Disposes the binding and removes it from the target.
void unbind(platform::Object& target, const std::shared_ptr<LQBinding>& binding);
// The target's binding dictionary (key text -> binding), or null when it never had one.
platform::DictionaryRef bindings(const platform::Object& target);
// The target's key-path binding, made and stored on first use.
std::shared_ptr<LQKeypathBinding> bindingWithKeypath(platform::Object& target, const std::string& keypath);
// Binds the signal to the target's key path: the binder's subscript assignment in one call.
std::shared_ptr<LQBinding> bind(platform::Object& target, const std::string& keypath, LQSignalRef signal);
} // namespace LQ
