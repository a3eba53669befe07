/*
 * Tests the operators that build new signals from LQSignal sources: conversions on one source or
 * two, map, filter, skip and ignore, combining with LQMultiSignal, if/else and switch selection,
 * proxying, and how closing and releasing travel along a chain. Each case builds its sources with
 * signalWith and applies an operator. It then checks either the derived signal's lastValue at once
 * or, through a Tap, the values and closes delivered later. typed() puts the number type in front
 * of numbers, so a result with the right size but the wrong type still fails. The tests expect a
 * derived signal to hold a value as soon as it is made when its sources have one, and to end its
 * subscriptions to its sources when it is closed or released.
 */
#include "HVFramework/Lumeq/LQMultiSignal.h"
#include "HVFramework/Lumeq/LQProxySignal.h"
#include "HVFramework/Lumeq/LQSignal.h"
#include "HVFramework/Lumeq/LQSwitchSignal.h"
#include "HVFramework/Lumeq/LQWhenSignal.h"
#include "platform/foundation/exception.h"
#include "tests/HVFramework/Lumeq/signal_tap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

using platform::Value;
using lumeq_test::Tap;

namespace {

// std::nullopt gives a signal that was never set, while any Value, even a nil Value(), gives a set
// one; the tables use this to tell a missing source apart from one that holds nil.
LQSignalRef signalWith(std::optional<Value> value)
{
    auto signal = LQSignal::signal();
    if (value)
        signal->setValue(*value);
    return signal;
}


// A value whose number type also matters: "1" as an int is not "1" as a bool in a strict check.
std::string typed(const Value& v)
{
    if (!v.isNumber())
        return v.description();
    switch (v.numberType()) {
    case Value::NumberType::Bool: return "bool:" + v.description();
    case Value::NumberType::Signed: return "int:" + v.description();
    case Value::NumberType::Unsigned: return "uint:" + v.description();
    case Value::NumberType::Double: return "double:" + v.description();
    }
    // Reached only if numberType returns something other than the four types listed above.
    return "?";
}

// The target object for the weak-target map test; with factor 3, a source value of 2 maps to 6.
class Scale : public platform::Object {
    PLATFORM_OBJECT(Scale, platform::Object)
public:
    int factor = 3;
};

// Returns true from repetitive() so the tests can see which derived signals take that property
// from their sources.
class Repeating : public LQSignal {
    PLATFORM_OBJECT(Repeating, LQSignal)
public:
    bool repetitive() const override { return true; }
};

// Table rows use this name for a side that is never set, unlike Value(), which sets nil.
const std::nullopt_t missing = std::nullopt;
// A quiet NaN used as input in the max and min cases.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

} // namespace

// One row of the one-source table: op builds the derived signal from the source, and expected is
// compared with typed() of the derived value.
struct UnaryCase {
    const char* name;
    std::function<LQSignalRef(LQSignal&)> op;
    std::optional<Value> input;
    std::string expected;
};

TEST(LQSignalOperators, OneSourceOperatorsOnTheCurrentValue)
{
    // The rows set the truth rules: nil and zero are false, while a non-empty string (even "0"),
    // an empty array and the null placeholder are true. not_ gives an int, toBool a bool and the
    // math operators a double, and a missing input reads as 0.
    const UnaryCase cases[] = {
        {"not of a missing value", [](LQSignal& s) { return s.not_(); }, Value(), "int:1"},
        {"not of a non-empty string", [](LQSignal& s) { return s.not_(); }, Value("0"), "int:0"},
        {"not of zero", [](LQSignal& s) { return s.not_(); }, Value(0.0), "int:1"},
        {"not of the null placeholder", [](LQSignal& s) { return s.not_(); }, Value::null(), "int:0"},
        {"toBool of a number", [](LQSignal& s) { return s.toBool(); }, Value(3), "bool:1"},
        {"toBool of an empty array", [](LQSignal& s) { return s.toBool(); }, Value::makeArray(), "bool:1"},
        {"toBool of nil", [](LQSignal& s) { return s.toBool(); }, Value(), "bool:0"},
        {"toInt of a missing value gives 0", [](LQSignal& s) { return s.toInt(); }, Value(), "int:0"},
        {"toInt truncates", [](LQSignal& s) { return s.toInt(); }, Value(-2.7), "int:-2"},
        {"toInt reads a string's number", [](LQSignal& s) { return s.toInt(); }, Value("42 viewers"), "int:42"},
        {"toDouble", [](LQSignal& s) { return s.toDouble(); }, Value(true), "double:1"},
        // A float describes itself with float precision; its stored value is the float's.
        {"toFloat is single precision", [](LQSignal& s) { return s.toFloat(); }, Value(0.1), "double:0.1"},
        {"neg", [](LQSignal& s) { return s.neg(); }, Value(2), "double:-2"},
        {"toStr of a number", [](LQSignal& s) { return s.toStr(); }, Value(1.5), "1.5"},
        {"toStr keeps missing", [](LQSignal& s) { return s.toStr(); }, Value(), "(null)"},
        {"toUcase", [](LQSignal& s) { return s.toUcase(); }, Value("straße"), "STRASSE"},
        {"toLcase", [](LQSignal& s) { return s.toLcase(); }, Value("ÉTÉ"), "été"},
        {"toCapitalized", [](LQSignal& s) { return s.toCapitalized(); }, Value("hELLO big\tworld"), "Hello Big\tWorld"},
        {"toUcase of nil", [](LQSignal& s) { return s.toUcase(); }, Value(), "(null)"},
        {"text of a dictionary", [](LQSignal& s) { return s.text(); }, Value::makeDictionary({{"text", "hi"}}), "hi"},
        {"sqrt", [](LQSignal& s) { return s.sqrt(); }, Value(9), "double:3"},
        {"round half away from zero", [](LQSignal& s) { return s.round(); }, Value(-2.5), "double:-3"},
        {"nearbyint half to even", [](LQSignal& s) { return s.nearbyint(); }, Value(2.5), "double:2"},
        {"log2", [](LQSignal& s) { return s.log2(); }, Value(8), "double:3"},
        {"fabs of a missing value", [](LQSignal& s) { return s.fabs(); }, Value(), "double:0"},
        {"floor", [](LQSignal& s) { return s.floor(); }, Value(-0.5), "double:-1"},
        {"ceil", [](LQSignal& s) { return s.ceil(); }, Value(0.2), "double:1"},
        {"trunc", [](LQSignal& s) { return s.trunc(); }, Value(-1.9), "double:-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto source = signalWith(c.input);
        auto derived = c.op(*source);
        // ASSERT leaves the whole test, so a row whose derived signal has no value ends the run
        // instead of comparing an unset lastValue.
        ASSERT_TRUE(derived->valueSet()) << "the derived signal has its value before any new source value";
        EXPECT_EQ(typed(derived->lastValue()), c.expected);
    }
    // The stored double equals the float 0.1f, not the double 0.1, which shows the value went
    // through single precision even though typed() reads "double:0.1".
    auto single = signalWith(Value(0.1))->toFloat();
    EXPECT_EQ(single->lastValue().doubleValue(), double(0.1f));
}

// A number has no case mapping, so the toUcase call that makes the derived signal throws; a nil
// source instead gives "(null)", as the table shows.
TEST(LQSignalOperators, CaseMappingOfANonStringRaises)
{
    auto source = signalWith(Value(3));
    EXPECT_THROW(source->toUcase(), platform::Exception);
}

// A two-source row; either side may be missing, so inputs that were never set can be tested.
struct BinaryCase {
    const char* name;
    std::function<LQSignalRef(LQSignal&, const LQSignalRef&)> op;
    std::optional<Value> a;
    std::optional<Value> b;
    std::string expected;
};

TEST(LQSignalOperators, TwoSourceOperators)
{
    using S = LQSignal&;
    using O = const LQSignalRef&;
    // A side that was never set counts as 0 or false, so gt of missing against -1 gives 1 and add
    // of 2 and missing gives 2. Yet equ of two missing or two nil values is false, and nequ of two
    // missing is 1. Logic and comparison give an int, equ a bool and arithmetic a double; max and
    // min drop a NaN side.
    const BinaryCase cases[] = {
        {"and with a never-set side is false", [](S s, O o) { return s.and_(o); }, Value(1), missing, "int:0"},
        {"and of two truths", [](S s, O o) { return s.and_(o); }, Value("x"), Value(true), "int:1"},
        {"or with one truth", [](S s, O o) { return s.or_(o); }, Value(0), Value(2), "int:1"},
        {"or of two missing", [](S s, O o) { return s.or_(o); }, missing, missing, "int:0"},
        {"xor of equal truths", [](S s, O o) { return s.xor_(o); }, Value(1), Value("s"), "int:0"},
        {"xor of different truths", [](S s, O o) { return s.xor_(o); }, Value(1), Value(), "int:1"},
        {"equ across number types", [](S s, O o) { return s.equ(o); }, Value(1), Value(true), "bool:1"},
        {"equ of two missing is false", [](S s, O o) { return s.equ(o); }, missing, missing, "bool:0"},
        {"equ of nil set explicitly is false", [](S s, O o) { return s.equ(o); }, Value(), Value(), "bool:0"},
        {"nequ of two missing is 1", [](S s, O o) { return s.nequ(o); }, missing, missing, "int:1"},
        {"nequ of equal strings", [](S s, O o) { return s.nequ(o); }, Value("a"), Value("a"), "int:0"},
        {"gt", [](S s, O o) { return s.gt(o); }, Value(2), Value(1.5), "int:1"},
        {"gt with a missing side reads 0", [](S s, O o) { return s.gt(o); }, missing, Value(-1), "int:1"},
        {"lt", [](S s, O o) { return s.lt(o); }, Value(2), Value(1.5), "int:0"},
        {"add with a missing side treats it as 0", [](S s, O o) { return s.add(o); }, Value(2), missing, "double:2"},
        {"sub", [](S s, O o) { return s.sub(o); }, Value(2), Value(5), "double:-3"},
        {"mul", [](S s, O o) { return s.mul(o); }, Value(2), Value(2.5), "double:5"},
        {"div by zero gives infinity", [](S s, O o) { return s.div(o); }, Value(1), Value(0), "double:inf"},
        {"max with a NaN side yields the other", [](S s, O o) { return s.max(o); }, Value(kNaN), Value(3), "double:3"},
        {"min with a NaN side yields the other", [](S s, O o) { return s.min(o); }, Value(4), Value(kNaN), "double:4"},
        {"withSuffix", [](S s, O o) { return s.withSuffix(o); }, Value("12"), Value(" viewers"), "12 viewers"},
        {"withPrefix puts the other first", [](S s, O o) { return s.withPrefix(o); }, Value("12"), Value("#"), "#12"},
        {"withSuffix of a missing side", [](S s, O o) { return s.withSuffix(o); }, Value("a"), missing, "a(null)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = signalWith(c.a);
        auto b = signalWith(c.b);
        // The receiver is the first operand and the argument is the second, so withPrefix puts b
        // in front of a.
        auto derived = c.op(*a, b);
        ASSERT_TRUE(derived->valueSet());
        EXPECT_EQ(typed(derived->lastValue()), c.expected);
    }
}

TEST(LQSignalOperators, TwoSourceOperatorsFollowBothSides)
{
    auto connected = LQSignal::signal();
    auto busy = signalWith(Value(false));
    // enabled is connected AND NOT busy; the tap's first entry is a replayed 0, because connected
    // starts unset.
    auto enabled = connected->and_(busy->not_());
    Tap tap(enabled);
    connected->setValue(Value(true));
    busy->setValue(Value(true));
    busy->setValue(Value(1)); // equal to YES: nothing moves
    busy->setValue(Value(false));
    // Trace: the replay gives 0; connected true with busy false gives 1; busy true gives 0; busy 1
    // equals true, so busy drops it; busy false gives 1 again.
    EXPECT_EQ(tap.values, (std::vector<std::string>{"0", "1", "0", "1"}));
}

TEST(LQSignalOperators, MapFilterSkipAndIgnore)
{
    auto source = signalWith(Value(1));
    // map, filter and ignore each see the replayed current value 1 when they are made, and skip(2)
    // counts that value as its first skipped one.
    auto mapped = source->map([](const Value& v) { return Value(v.integerValue() * 10); });
    auto evens = source->filter([](const Value& v) { return v.integerValue() % 2 == 0; });
    auto skipped = source->skip(2);
    auto later = LQSignal::signal()->skipFirst();
    auto ignoring = source->ignore(Value(2));
    auto ignoringNil = source->ignore(Value());

    EXPECT_EQ(mapped->lastValue(), Value(10)) << "mapped at once";
    EXPECT_FALSE(evens->valueSet()) << "the current value was rejected";
    EXPECT_FALSE(skipped->valueSet()) << "the replayed value counts as the first skipped";

    Tap mappedTap(mapped), evensTap(evens), skippedTap(skipped), ignoringTap(ignoring), ignoringNilTap(ignoringNil);
    for (const Value& v : {Value(2), Value(3), Value(), Value(4)})
        source->setValue(v);
    // nil maps to 0 because integerValue of nil reads 0; the same rule lets filter pass nil as
    // even.
    EXPECT_EQ(mappedTap.values, (std::vector<std::string>{"10", "20", "30", "0", "40"}));
    EXPECT_EQ(evensTap.values, (std::vector<std::string>{"2", "(null)", "4"})) << "nil reads 0, an even number";
    // skip(2) drops the replayed 1 and then the 2, and passes everything after.
    EXPECT_EQ(skippedTap.values, (std::vector<std::string>{"3", "(null)", "4"}));
    // ignore(2) drops only that value; the tap starts with the replayed 1.
    EXPECT_EQ(ignoringTap.values, (std::vector<std::string>{"1", "3", "(null)", "4"}));
    // ignore(Value()) drops only the nil.
    EXPECT_EQ(ignoringNilTap.values, (std::vector<std::string>{"1", "2", "3", "4"}));
}

TEST(LQSignalOperators, SkipFirstOnASourceWithoutValueDropsTheFirstArrival)
{
    auto source = LQSignal::signal();
    // With no current value to count, skipFirst drops the first value that arrives, "a".
    auto later = source->skipFirst();
    Tap tap(later);
    source->setValue(Value("a"));
    source->setValue(Value("b"));
    EXPECT_EQ(tap.values, (std::vector<std::string>{"b"}));
}

TEST(LQSignalOperators, MapWithATargetHoldsItWeakly)
{
    auto scale = platform::makeObject<Scale>();
    std::weak_ptr<Scale> weak = scale;
    auto source = signalWith(Value(2));
    // The block gets the target as a reference; the test expects the derived signal to hold only a
    // weak link to it.
    auto scaled = source->map(scale, [](Scale& s, const Value& v) { return v.integerValue() * s.factor; });
    EXPECT_EQ(scaled->lastValue(), Value(6));
    scale.reset();
    EXPECT_TRUE(weak.expired()) << "the chain does not keep the target alive";
    source->setValue(Value(5));
    // Once the target is gone, the next source value makes the derived value nil instead of
    // leaving it at 6.
    EXPECT_TRUE(scaled->lastValue().isNil());
}

TEST(LQSignalOperators, CombinationDeliversAllCurrentValuesInOrderAndClosesWithAnySource)
{
    auto a = signalWith(Value(1));
    auto b = LQSignal::signal();
    auto c = signalWith(Value("c"));
    // The combined value is an array in source order, and the never-set b appears in it as the
    // null placeholder.
    auto multi = LQMultiSignal::signalWithSignals({a, b, c});
    EXPECT_EQ(multi->lastValue(), Value::makeArray({1, Value::null(), "c"})) << "a value as soon as it is made";
    Tap tap(multi);
    b->setValue(Value(2));
    // b drops its own duplicate, so multi changes once; the tap holds the replay plus the [1, 2,
    // c] delivery.
    b->setValue(Value(2)); // dropped by b itself
    EXPECT_EQ(multi->lastValue(), Value::makeArray({1, 2, "c"}));
    EXPECT_EQ(tap.values.size(), 2u);

    // Closing any one source closes the combination, empties its source list and ends its
    // subscriptions to every source.
    c->close();
    EXPECT_TRUE(multi->isClosed());
    EXPECT_EQ(tap.closes, 1);
    EXPECT_TRUE(multi->signals().empty());
    EXPECT_EQ(a->subscriberCount(), 0u) << "subscriptions to every source ended";
    a->setValue(Value(9));
    EXPECT_EQ(tap.values.size(), 2u) << "a later value of another source produces nothing";
}

TEST(LQSignalOperators, IfElseSwitchesAtOnce)
{
    auto condition = signalWith(Value(true));
    auto whenTrue = signalWith(Value("live"));
    auto whenFalse = signalWith(Value("idle"));
    // whenTrue is the receiver, condition is the first argument and whenFalse is the second.
    auto chosen = whenTrue->ifElse(condition, whenFalse);
    Tap tap(chosen);
    condition->setValue(Value(false));
    whenTrue->setValue(Value("live again")); // recomputed, still "idle": no delivery
    whenFalse->setValue(Value("stopped"));
    condition->setValue(Value("yes")); // a string's own boolValue
    // Trace: the replay gives live; false switches to idle; whenTrue's change leaves the result at
    // idle, so nothing is delivered; whenFalse gives stopped; a truthy string switches back to
    // whenTrue's latest value.
    EXPECT_EQ(tap.values, (std::vector<std::string>{"live", "idle", "stopped", "live again"}));

    // Closing either branch closes the result and ends its subscriptions to the condition and to
    // the other branch.
    whenFalse->close();
    EXPECT_EQ(tap.closes, 1);
    EXPECT_EQ(condition->subscriberCount(), 0u);
    EXPECT_EQ(whenTrue->subscriberCount(), 0u);
}

TEST(LQSignalOperators, SwitchFollowsTheMatchingCaseAndKeepsFollowingAfterClose)
{
    auto state = signalWith(Value("connecting"));
    auto spinner = signalWith(Value("spin"));
    auto check = signalWith(Value("check"));
    // Keys are compared with the state values; a state with no matching key gives nil.
    auto icon = state->switchCases({{Value("connecting"), spinner}, {Value("connected"), check}});
    EXPECT_EQ(icon->lastValue(), Value("spin"));
    Tap tap(icon);
    state->setValue(Value("connected"));
    state->setValue(Value("offline")); // not a key
    state->setValue(Value());
    // Closing the case being followed closes icon, but icon goes on following state.
    spinner->close();
    EXPECT_TRUE(icon->isClosed());
    state->setValue(Value("connected"));
    // Trace: the replay gives spin; connected gives check; offline has no key, so nil; a nil state
    // also has no key, and nil equals nil, so nothing is delivered; connected after the close
    // gives check.
    EXPECT_EQ(tap.values, (std::vector<std::string>{"spin", "check", "(null)", "check"}));
}

TEST(LQSignalOperators, RepetitiveIsAnsweredFromSources)
{
    auto plain = LQSignal::signal();
    LQSignalRef repeating = platform::makeObject<Repeating>();
    EXPECT_TRUE(repeating->map([](const Value& v) { return v; })->repetitive());
    EXPECT_FALSE(plain->map([](const Value& v) { return v; })->repetitive());
    // A two-source operator is repetitive when either of its sources is.
    EXPECT_TRUE(plain->add(repeating)->repetitive());
    EXPECT_FALSE(plain->ifElse(plain, plain)->repetitive());
    EXPECT_TRUE(plain->ifElse(repeating, plain)->repetitive()) << "the condition counts for if/else";
    // A repetitive state signal does not make the switch result repetitive.
    EXPECT_FALSE(repeating->switchCases({{Value(1), plain}})->repetitive()) << "but not for a switch";
}

TEST(LQSignalOperators, ProxyClosesWithItsSourceAndDropsIt)
{
    auto source = signalWith(Value(1));
    auto proxy = LQProxySignal::signalWithSignal(source);
    auto mapped = proxy->map([](const Value& v) { return v; });
    Tap tap(mapped);
    source->close();
    EXPECT_TRUE(proxy->isClosed());
    EXPECT_TRUE(mapped->isClosed()) << "closing travels down the chain";
    // On close, the proxy also lets go of its source and ends its subscription, so the source's
    // later value reaches nothing.
    EXPECT_EQ(proxy->sourceSignal(), nullptr);
    EXPECT_EQ(source->subscriberCount(), 0u);
    source->setValue(Value(2));
    EXPECT_EQ(tap.values, (std::vector<std::string>{"1"}));
    EXPECT_EQ(tap.closes, 1);
}

TEST(LQSignalOperators, DroppingTheEndOfAChainEndsEverySubscription)
{
    auto a = LQSignal::signal();
    auto b = signalWith(Value(1));
    std::weak_ptr<LQSignal> weakResult;
    {
        // b is subscribed twice, once by and_ and once by toStr; the intermediate signals can be
        // reached only through result.
        auto result = a->and_(b)->not_()->toStr()->withSuffix(b->toStr());
        weakResult = result;
        // Confirms a subscription exists while the chain lives, so the zero counts below show it
        // was removed.
        EXPECT_GT(a->subscriberCount(), 0u);
    }
    EXPECT_TRUE(weakResult.expired());
    EXPECT_EQ(a->subscriberCount(), 0u);
    EXPECT_EQ(b->subscriberCount(), 0u);
}

TEST(LQSignalOperators, DescriptionsNameTheirSources)
{
    auto source = signalWith(Value(5));
    auto mapped = LQMapSignal::signalWithSignal(source, [](const Value& v) { return v; });
    // Only the prefix is matched, because the address changes from run to run.
    EXPECT_NE(mapped->description().find("sourceSignal:<LQSignal: 0x"), std::string::npos) << mapped->description();
    auto multi = LQMultiSignal::signalWithSignals({source});
    EXPECT_NE(multi->description().find(" signals:(<LQSignal: 0x"), std::string::npos) << multi->description();
}
