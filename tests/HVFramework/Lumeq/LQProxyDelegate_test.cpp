/*
 * Tests for a protocol-bound proxy delegate. It turns each protocol call into an LQInvocationValue
 * sent on a signal kept per selector. Session stands for an object that holds its delegate weakly
 * and makes an optional call only when the delegate answers respondsToSelector. Listener stands
 * for a real delegate that asWeakDelegateForProtocol wraps: it runs before the signal, and its
 * return value is both returned and carried in the value. The tests also cover selectors outside
 * the protocol, signals closing when the proxy is destroyed, and when two invocation values are
 * equal.
 */
#include "HVFramework/Lumeq/LQInvocationSignal.h"
#include "HVFramework/Lumeq/LQProxyDelegate.h"
#include "platform/foundation/exception.h"
#include "platform/foundation/invocation.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using platform::Value;

namespace {

// The protocol is built once, in a function-local static, and every test gets the same object, so
// each proxy is checked against one protocol instance. The strings are the selectors' type
// encodings, and the last of them is reused to build the Invocation in the wrapped-delegate test.
const platform::Protocol& sessionDelegateProtocol()
{
    static const platform::Protocol protocol = [] {
        platform::Protocol p("SessionDelegate");
        p.addMethod("sessionDidEnd:", "v@:@", false);
        p.addMethod("session:shouldRetry:", "c@:@i", false);
        p.addMethod("sessionTitle", "@@:", true);
        return p;
    }();
    return protocol;
}

// A delegating object: holds its delegate weakly and calls optional methods only when answered.
class Session : public platform::Object {
    PLATFORM_OBJECT(Session, platform::Object)
public:
    // setDelegate: is the only path here that sets delegate, and the first test expects the proxy
    // there right after proxyDelegateWithProtocol, so the factory installs itself through this
    // method.
    static void declareClass(platform::ClassDeclaration<Session>& d)
    {
        d.method("setDelegate:", [](Session& self, const platform::Arguments& a) {
            self.delegate = a.at(0).object();
            return Value();
        });
    }
    // Does nothing if the delegate is gone or does not respond to sessionDidEnd:, so a proxy that
    // has not yet been asked for that selector's signal is never called.
    void end(Value reason)
    {
        if (auto d = delegate.lock(); d && d->respondsToSelector("sessionDidEnd:"))
            d->perform("sessionDidEnd:", {reason});
    }
    std::weak_ptr<platform::Object> delegate;
};

// A real delegate that logs its calls.
class Listener : public platform::Object {
    PLATFORM_OBJECT(Listener, platform::Object)
public:
    static void declareClass(platform::ClassDeclaration<Listener>& d)
    {
        // Argument 0 is the session and argument 1 is the retry count. It logs the count and
        // answers true below 3, so 1 gives true and 5 gives false.
        d.method("session:shouldRetry:", [](Listener& self, const platform::Arguments& a) {
            self.log->push_back("listener " + a.at(1).description());
            return Value(a.at(1).integerValue() < 3);
        });
    }
    std::vector<std::string>* log = nullptr;
};

} // namespace

TEST(LQProxyDelegate, DeliversEachCallToItsSignalAsAnInvocationValue)
{
    auto session = platform::makeObject<Session>();
    auto proxy = LQ::proxyDelegateWithProtocol(*session, sessionDelegateProtocol());
    // A second request for the same session and protocol returns the existing proxy rather than a
    // new one.
    EXPECT_EQ(LQ::proxyDelegateWithProtocol(*session, sessionDelegateProtocol()), proxy);
    EXPECT_EQ(session->delegate.lock(), proxy) << "made the session's delegate";
    EXPECT_TRUE(proxy->isProxy());
    EXPECT_TRUE(proxy->conformsToProtocol(sessionDelegateProtocol()));

    // No signal exists yet for sessionDidEnd:, so the proxy does not respond to it and this call
    // is dropped; reasons later starts with "network".
    session->end(Value("unused")); // nobody asked for the signal: the session skips the call
    auto ended = proxy->signalForSelector("sessionDidEnd:");
    // The signal is made once per selector; later requests return the same one.
    EXPECT_EQ(proxy->signalForSelector("sessionDidEnd:"), ended);
    std::vector<std::string> reasons;
    auto subscription = ended->addValueHandler([&](const Value& v) {
        // Each delivered value wraps the call: its selector and its argument array, whose first
        // element is the reason.
        auto call = v.objectAs<LQInvocationValue>();
        reasons.push_back(call->selector() + " " + call->arguments()->at(0).description());
    });
    session->end(Value("network"));
    // Identical calls are each delivered rather than merged, and a null argument is described as
    // "<null>".
    session->end(Value("network"));
    session->end(Value());
    EXPECT_EQ(reasons, (std::vector<std::string>{"sessionDidEnd: network", "sessionDidEnd: network", "sessionDidEnd: <null>"}));
}

TEST(LQProxyDelegate, WrappedDelegateRunsFirstAndItsResultIsKept)
{
    std::vector<std::string> log;
    auto listener = platform::makeObject<Listener>();
    listener->log = &log;
    auto proxy = LQ::asWeakDelegateForProtocol(*listener, sessionDelegateProtocol());
    // As with proxyDelegateWithProtocol, wrapping the same listener for the same protocol twice
    // gives back the same proxy.
    EXPECT_EQ(LQ::asWeakDelegateForProtocol(*listener, sessionDelegateProtocol()), proxy);
    EXPECT_EQ(proxy->wrappedDelegate(), listener);

    EXPECT_TRUE(proxy->respondsToSelector("session:shouldRetry:")) << "the wrapped delegate answers it";
    // sessionDidEnd: has neither a requested signal nor an implementation in Listener, so the
    // proxy does not claim it.
    EXPECT_FALSE(proxy->respondsToSelector("sessionDidEnd:")) << "neither a signal nor a wrapped implementation";

    auto retry = proxy->signalForSelector("session:shouldRetry:");
    auto subscription = retry->addValueHandler([&](const Value& v) {
        log.push_back("signal returned " + v.objectAs<LQInvocationValue>()->returnValue().description());
    });
    // The listener runs first and logs "listener 1"; its result, true, is returned by perform and
    // shows in the signal's value, described as "1".
    EXPECT_EQ(proxy->perform("session:shouldRetry:", {Value(), Value(1)}), Value(true));
    EXPECT_EQ(log, (std::vector<std::string>{"listener 1", "signal returned 1"}));
    EXPECT_EQ(proxy->methodTypes("session:shouldRetry:"), std::optional<std::string>("c@:@i"));

    // The Invocation is built from the types the proxy reports. Only the retry count at index 1 is
    // set, and 5 is not below 3, so the listener returns false.
    platform::Invocation call(platform::MethodSignature(*proxy->methodTypes("session:shouldRetry:")), "session:shouldRetry:");
    call.setArgumentValue(Value(5), 1);
    call.invoke(*proxy);
    EXPECT_EQ(call.returnValue(), Value(false));
}

TEST(LQProxyDelegate, SelectorsOutsideTheProtocolRaise)
{
    // A proxy with no delegate object and no owner.
    auto proxy = LQProxyDelegate::proxyWithProtocol(sessionDelegateProtocol());
    // A selector the protocol does not declare raises rather than being ignored.
    EXPECT_THROW(proxy->perform("somethingElse"), platform::Exception);
    EXPECT_TRUE(proxy->perform("sessionTitle").isNil()) << "a protocol call without delegate answers nil";
}

TEST(LQProxyDelegate, DestroyingTheProxyClosesItsSignals)
{
    // Signals from the proxy are repetitive, and destroying the proxy closes them, so subscribers
    // see the end of the stream.
    auto proxy = LQProxyDelegate::proxyWithProtocol(sessionDelegateProtocol());
    auto signal = proxy->signalForSelector("sessionDidEnd:");
    EXPECT_TRUE(signal->repetitive());
    proxy.reset();
    EXPECT_TRUE(signal->isClosed());
}

// One row of the equality table: two invocation values and whether they compare equal.
struct InvocationEqualityCase {
    const char* name;
    std::shared_ptr<LQInvocationValue> a;
    std::shared_ptr<LQInvocationValue> b;
    bool equal;
};

TEST(LQInvocationValue, Equality)
{
    // Builds an argument array from a brace list; callers pass nullptr instead to get a value with
    // no argument list.
    auto args = [](std::initializer_list<Value> items) { return Value::makeArray(items).array(); };
    auto make = LQInvocationValue::valueWithSelector;
    // Return values 1 and true count as equal. Two values whose argument lists are both missing
    // count as unequal, even with the same selector.
    const InvocationEqualityCase cases[] = {
        {"same call", make("a:", args({1}), Value()), make("a:", args({1}), Value()), true},
        {"equal return values", make("a:", args({1}), Value(1)), make("a:", args({1}), Value(true)), true},
        {"other selector", make("a:", args({1}), Value()), make("b:", args({1}), Value()), false},
        {"other arguments", make("a:", args({1}), Value()), make("a:", args({2}), Value()), false},
        {"other return value", make("a:", args({1}), Value(1)), make("a:", args({1}), Value()), false},
        {"missing argument lists are unequal", make("a", nullptr, Value()), make("a", nullptr, Value()), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.a->isEqual(*c.b), c.equal);
        // Wrapping both sides in Value must give the same verdict as isEqual.
        EXPECT_EQ(Value(c.a) == Value(c.b), c.equal);
    }
    auto other = platform::makeObject<Listener>();
    // Against an object that is not an invocation value, isEqual is false.
    EXPECT_FALSE(make("a", args({}), Value())->isEqual(*other));
}
