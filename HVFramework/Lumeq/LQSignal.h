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
//   handlers of that delivery are not called; the new value stays stored. An exception thrown by
//   the replay propagates out of addValueHandler(), which then leaves no subscription behind.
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
// Cases of a switch: key and signal, visited in this order.
using LQSwitchCases = std::vector<std::pair<platform::Value, LQSignalRef>>;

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

    // ---- Operators ----
    // Each returns a new derived signal that already follows this one (and holds this one
    // strongly); where its rule yields a value from the current values, it holds it at once.
    // Two-source operators combine (this, other) in an LQMultiSignal and map over it; inside them
    // a missing value (nil, or a source without a value) reads as nil. Numbers are read as the
    // platform reads them (a missing value reads 0); truth is boolValueFor(). "Integer" results
    // are int numbers 1/0, "boolean" results bool numbers. Names that are C++ keywords carry a
    // trailing underscore (not_, and_, or_, xor_) or a longer name (ifElse, switchCases).
    using MapBlock = std::function<Value(const Value& value)>;
    using FilterBlock = std::function<bool(const Value& value)>;

    LQSignalRef map(MapBlock map);
    // A map whose block needs an object: the object is held weakly (the chain must not keep
    // its target alive); once it has gone the block is not called and the result is nil.
    template <class T, class F>
    LQSignalRef map(const std::shared_ptr<T>& target, F block)
    {
        std::weak_ptr<T> weakTarget = target;
        return map([weakTarget, block = std::move(block)](const Value& value) -> Value {
            auto strongTarget = weakTarget.lock();
            return strongTarget ? Value(block(*strongTarget, value)) : Value();
        });
    }
    LQSignalRef filter(FilterBlock filter);
    // Drops the values that are x itself or equal to it (ignore(nil) drops only nil).
    LQSignalRef ignore(const Value& x);
    LQSignalRef skip(std::uint64_t count);
    LQSignalRef skipFirst() { return skip(1); }
    // This signal's value while condition is true, else elseSignal's.
    LQSignalRef ifElse(const LQSignalRef& condition, const LQSignalRef& elseSignal);
    // The case signal's value for this signal's value (nil when no key matches).
    LQSignalRef switchCases(LQSwitchCases cases);

    LQSignalRef not_();   // integer: 1 when the value is not true
    LQSignalRef toBool(); // boolean: truth of the value
    LQSignalRef and_(const LQSignalRef& other);  // integer: both true (other unread when this is false)
    LQSignalRef or_(const LQSignalRef& other);   // integer: either true
    LQSignalRef xor_(const LQSignalRef& other);  // integer: truths differ
    LQSignalRef equ(const LQSignalRef& other);   // boolean: this isEqual other; a missing value gives false
    LQSignalRef nequ(const LQSignalRef& other);  // integer: not_ of equ (two missing values are unequal)
    LQSignalRef gt(const LQSignalRef& other);    // integer: doubleValue >
    LQSignalRef lt(const LQSignalRef& other);    // integer: doubleValue <
    LQSignalRef add(const LQSignalRef& other);   // double
    LQSignalRef sub(const LQSignalRef& other);   // double
    LQSignalRef mul(const LQSignalRef& other);   // double
    LQSignalRef div(const LQSignalRef& other);   // double (IEEE 754 for division by zero)
    LQSignalRef max(const LQSignalRef& other);   // double: fmax (a NaN side yields the other)
    LQSignalRef min(const LQSignalRef& other);   // double: fmin
    LQSignalRef neg();      // single-precision float: -floatValue
    LQSignalRef toInt();    // integer: intValue (missing gives 0)
    LQSignalRef toFloat();  // single-precision float: floatValue
    LQSignalRef toDouble(); // double: doubleValue
    LQSignalRef toStr();    // the value's description; missing stays missing
    // Case mappings of a string value (missing stays missing; any other kind raises
    // "InvalidArgumentException", as an unrecognised message would).
    LQSignalRef toUcase();
    LQSignalRef toLcase();
    LQSignalRef toCapitalized();
    LQSignalRef text(); // the value's "text" key
    LQSignalRef withPrefix(const LQSignalRef& prefix); // "%@%@" of prefix's value and this one's
    LQSignalRef withSuffix(const LQSignalRef& suffix); // "%@%@" of this value and suffix's
    // The math library's function of that name over doubleValue, as a double.
    LQSignalRef acos();
    LQSignalRef asin();
    LQSignalRef atan();
    LQSignalRef ceil();
    LQSignalRef cos();
    LQSignalRef exp();
    LQSignalRef fabs();
    LQSignalRef floor();
    LQSignalRef log();
    LQSignalRef log10();
    LQSignalRef log2();
    LQSignalRef nearbyint();
    LQSignalRef round();
    LQSignalRef sin();
    LQSignalRef sqrt();
    LQSignalRef tan();
    LQSignalRef trunc();

    // Truth of a value: false for a missing value (nil); a number's boolValue; true for any other
    // value (a string, a list, the null placeholder), whatever its content.
    static bool boolValueFor(const Value& value);
    // True when the value is missing or a number.
    static bool numberOrNil(const Value& value);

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
