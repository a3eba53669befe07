#pragma once
// LQSignal: the observable value cell of the program. It holds the latest value of something,
// tells its subscribers when that value changes, and can be closed once to tell them that no
// more meaningful values will come.
//
// Rules every subscriber relies on:
// - One current value. nil is a value like any other; valueSet() tells "nil" from "never set".
// - De-duplication: a plain signal drops a value equal to its current one (platform equality,
//   asked of the old value: 1 == YES == 1.0, strings by text, objects by isEqual). The first
//   value is always accepted. A repetitive signal (repetitive() answers true) accepts every value.
// - Replay: a new subscriber's value handler is called with the current value before
//   addValueHandler() returns (when the signal has one), closed or not. A close is never replayed.
// - Delivery is synchronous, on the offering thread, in order of subscription, over a snapshot of
//   the subscribers: a subscriber added during a delivery is not called for that value (it had
//   the replay), one removed during a delivery still is. A value offered from inside a handler is
//   delivered completely first, then the outer delivery goes on with its own value.
// - close() runs the close handlers once. It is a notice, not a barrier: the signal keeps its
//   value and subscribers, and still accepts and delivers values offered later.
// - Destruction closes the signal with the full close of its own kind (a key-path signal stops
//   observing, a timer signal stops its timer): the dealloc hook calls the virtual close().
// - An exception thrown by a handler propagates to whoever offered the value; the remaining
//   handlers of that delivery are not called; the new value stays stored.
//
// Ownership: a signal owns its handlers; subscribers capture themselves weakly in them, so a
// signal never keeps its subscribers alive. A derived signal owns its sources. A chain lives from
// its far end (the binding, reaction or object holding the last signal) back to its sources.
//
// Threads: no locks. A signal and everything subscribed to it are used from one thread at a time
// (as a rule the main thread); a source delivers on the thread of its event.

#include "HVFramework/Lumeq/AutoDisposable.h"
#include "HVFramework/Lumeq/BlockDisposable.h"
#include "HVFramework/Lumeq/IDisposable.h"
#include "platform/foundation/object.h"
#include "platform/foundation/value.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class LQSignal;
using LQSignalRef = std::shared_ptr<LQSignal>;

class LQSignal : public platform::Object {
    PLATFORM_OBJECT(LQSignal, platform::Object)
public:
    using Value = platform::Value;
    using ValueHandler = std::function<void(const Value& value)>;
    using CloseHandler = std::function<void()>;

    // A new open signal without a value.
    static LQSignalRef signal();

    // Offers a value: accepted and delivered unless it is a repeat (see above).
    void setValue(const Value& value);
    // Closes once; later calls do nothing. Kinds with an outside resource release it here.
    virtual void close();

    // Subscribes; either handler may be empty. Disposing the result ends the subscription (any
    // number of times, also after the signal has gone).
    BlockDisposableRef addValueHandler(ValueHandler valueHandler, CloseHandler closeHandler = {});

    const Value& lastValue() const { return lastValue_; }
    bool valueSet() const { return valueSet_; }
    bool isClosed() const { return closed_; }
    // Whether equal values are delivered again; a trait of the kind of signal.
    virtual bool repetitive() const { return false; }
    // The plain description followed by "[value]".
    std::string description() const override;

    // Number of live subscriptions (each holds a value handler, a close handler or both).
    std::size_t subscriberCount() const { return subscriptions_.size(); }

protected:
    LQSignal() = default;
    void willDealloc() override;

    // Stores a value as current without accepting it: valueSet() stays false and nothing is
    // delivered (a key-path signal shows its target's value before its first observation).
    void presetLastValue(Value value) { lastValue_ = std::move(value); }
    // Called after a subscription ended through its disposable.
    virtual void subscriptionEnded() {}

private:
    struct Subscription {
        ValueHandler valueHandler;
        CloseHandler closeHandler;
    };
    void removeSubscription(const std::shared_ptr<Subscription>& subscription);

    Value lastValue_;
    bool valueSet_ = false;
    bool closed_ = false;
    // In order of subscription; entries are identities: a disposable removes its own entry.
    std::vector<std::shared_ptr<Subscription>> subscriptions_;
};

// The same operations on a signal that may be missing: nothing happens and nothing is answered,
// as the library's callers expect of an absent signal.
namespace LQ {
inline BlockDisposableRef subscribe(const LQSignalRef& signal, LQSignal::ValueHandler valueHandler,
                                    LQSignal::CloseHandler closeHandler = {})
{
    return signal ? signal->addValueHandler(std::move(valueHandler), std::move(closeHandler)) : nullptr;
}
inline platform::Value lastValue(const LQSignalRef& signal) { return signal ? signal->lastValue() : platform::Value(); }
inline bool isRepetitive(const LQSignalRef& signal) { return signal && signal->repetitive(); }
} // namespace LQ
