// The operator methods of LQSignal: each builds one of the derived signals.

#include "HVFramework/Lumeq/LQMultiSignal.h"
#include "HVFramework/Lumeq/LQProxySignal.h"
#include "HVFramework/Lumeq/LQSignal.h"
#include "HVFramework/Lumeq/LQSwitchSignal.h"
#include "HVFramework/Lumeq/LQWhenSignal.h"
#include "platform/foundation/exception.h"
#include "platform/foundation/format.h"

#include <QString>

#include <cmath>

using platform::Value;

namespace {

// Turns the null placeholder into a missing value, so combined operators treat both alike; for
// example, equ of two null placeholders gives false, because the nilified first side is nil.
Value nilify(const Value& value)
{
    return value.isNull() ? Value() : value;
}

// Gives int numbers 1 and 0 rather than bools, for the operators the header calls "integer".
Value integerNumber(bool truth)
{
    return Value(truth ? 1 : 0);
}

using Combine = std::function<Value(const Value& first, const Value& second)>;

// The LQMultiSignal holds both sources, and the map signal holds the pair, so the result keeps the
// whole chain alive. Argument order decides which value comes first in the block; withPrefix
// passes the prefix as first.
LQSignalRef combine(const LQSignalRef& first, const LQSignalRef& second, Combine combineValues)
{
    auto pair = LQMultiSignal::signalWithSignals({first, second});
    return pair->map([combineValues = std::move(combineValues)](const Value& values) {
        const auto& array = values.array();
        return combineValues(nilify(array->at(0)), nilify(array->at(1)));
    });
}

// Reads the value through doubleValue, so a missing value goes in as 0: cos of nil gives 1.0, log
// of nil gives negative infinity.
LQSignalRef mathMap(LQSignal& signal, double (*function)(double))
{
    return signal.map([function](const Value& value) { return Value(function(value.doubleValue())); });
}

// Thrown inside a map block, so the exception reaches whoever offered the value, or leaves
// addValueHandler when it happens during a replay; the message names the selector and the value.
[[noreturn]] void raiseNotAString(const Value& value, const char* selector)
{
    throw platform::Exception(std::string(platform::Exception::invalidArgument),
                              platform::format("unrecognized selector %s sent to %@", {Value(selector), value}));
}

// A string value mapped through Qt's full Unicode case mappings; nil stays nil.
LQSignalRef caseMap(LQSignal& signal, const char* selector, QString (*mapping)(const QString&))
{
    // nil stays nil; any value that is not a string raises. Strings cross into QString and back as
    // UTF-8 through fromStdString and toStdString.
    return signal.map([selector, mapping](const Value& value) -> Value {
        if (value.isNil())
            return Value();
        if (!value.isString())
            raiseNotAString(value, selector);
        return Value(mapping(QString::fromStdString(value.string())).toStdString());
    });
}

QString capitalized(const QString& text)
{
    // Each word's first character in upper case, the rest of the word in lower case; words are
    // separated by white space.
    QString result = text.toLower();
    bool wordStart = true;
    for (qsizetype i = 0; i < result.size(); ++i) {
        // isSpace accepts Unicode white space, so tabs and newlines also start a word; punctuation
        // does not, so "o'neil" becomes "O'neil".
        if (result.at(i).isSpace()) {
            wordStart = true;
        } else if (wordStart) {
            // Surrogate pairs are left as they are; the letters this program shows are in the BMP.
            result[i] = result.at(i).toUpper();
            wordStart = false;
        }
    }
    return result;
}

} // namespace

bool LQSignal::boolValueFor(const Value& value)
{
    // Only nil and number values can be false: an empty string or an empty list is true, while a
    // number 0 is false.
    if (value.isNil())
        return false;
    if (value.isNumber())
        return value.boolValue();
    return true;
}

bool LQSignal::numberOrNil(const Value& value)
{
    return value.isNil() || value.isNumber();
}

LQSignalRef LQSignal::map(MapBlock map)
{
    return LQMapSignal::signalWithSignal(sharedFromThis<LQSignal>(), std::move(map));
}

LQSignalRef LQSignal::filter(FilterBlock filter)
{
    return LQFilterSignal::signalWithSignal(sharedFromThis<LQSignal>(), std::move(filter));
}

LQSignalRef LQSignal::ignore(const Value& x)
{
    return filter([x](const Value& value) {
        // With a nil x, only nil is dropped. Otherwise the value is dropped when it is x itself or
        // when value.isEqual(x) holds, which is the value's own equality.
        const bool same = x.isNil() ? value.isNil() : (x.isIdenticalTo(value) || value.isEqual(x));
        return !same;
    });
}

LQSignalRef LQSignal::skip(std::uint64_t count)
{
    return LQSkippableProxySignal::signalWithSignal(sharedFromThis<LQSignal>(), count);
}

LQSignalRef LQSignal::ifElse(const LQSignalRef& condition, const LQSignalRef& elseSignal)
{
    // LQWhenSignal receives the condition first, then this signal as the true branch, then the
    // else signal.
    return LQWhenSignal::signalWithConditionalSignal(condition, sharedFromThis<LQSignal>(), elseSignal);
}

LQSignalRef LQSignal::switchCases(LQSwitchCases cases)
{
    return LQSwitchSignal::signalWithCondition(sharedFromThis<LQSignal>(), std::move(cases));
}

LQSignalRef LQSignal::not_()
{
    // not_ of nil gives 1, and not_ of an empty string gives 0, because a string is true.
    return map([](const Value& value) { return integerNumber(!boolValueFor(value)); });
}

LQSignalRef LQSignal::toBool()
{
    return map([](const Value& value) { return Value(boolValueFor(value)); });
}

LQSignalRef LQSignal::and_(const LQSignalRef& other)
{
    // The short-circuit only skips boolValueFor on the second value; both sources stay subscribed
    // through the pair all the same.
    return combine(sharedFromThis<LQSignal>(), other,
                   [](const Value& a, const Value& b) { return integerNumber(boolValueFor(a) && boolValueFor(b)); });
}

LQSignalRef LQSignal::or_(const LQSignalRef& other)
{
    return combine(sharedFromThis<LQSignal>(), other,
                   [](const Value& a, const Value& b) { return integerNumber(boolValueFor(a) || boolValueFor(b)); });
}

LQSignalRef LQSignal::xor_(const LQSignalRef& other)
{
    return combine(sharedFromThis<LQSignal>(), other,
                   [](const Value& a, const Value& b) { return integerNumber(boolValueFor(a) != boolValueFor(b)); });
}

LQSignalRef LQSignal::equ(const LQSignalRef& other)
{
    // A nil first side gives false even when the second side is nil too, so the result is never
    // true for two missing values.
    return combine(sharedFromThis<LQSignal>(), other,
                   [](const Value& a, const Value& b) { return Value(!a.isNil() && a.isEqual(b)); });
}

LQSignalRef LQSignal::nequ(const LQSignalRef& other)
{
    // Built as equ followed by not_, so two missing values give equ false and therefore 1. The
    // result holds the equ signal, which holds both sources.
    return equ(other)->not_();
}

LQSignalRef LQSignal::gt(const LQSignalRef& other)
{
    // Missing values read 0, so gt(nil, -1) gives 1; a NaN on either side makes the comparison
    // false and gives 0.
    return combine(sharedFromThis<LQSignal>(), other,
                   [](const Value& a, const Value& b) { return integerNumber(a.doubleValue() > b.doubleValue()); });
}

LQSignalRef LQSignal::lt(const LQSignalRef& other)
{
    return combine(sharedFromThis<LQSignal>(), other,
                   [](const Value& a, const Value& b) { return integerNumber(a.doubleValue() < b.doubleValue()); });
}

LQSignalRef LQSignal::add(const LQSignalRef& other)
{
    return combine(sharedFromThis<LQSignal>(), other,
                   [](const Value& a, const Value& b) { return Value(a.doubleValue() + b.doubleValue()); });
}

LQSignalRef LQSignal::sub(const LQSignalRef& other)
{
    return combine(sharedFromThis<LQSignal>(), other,
                   [](const Value& a, const Value& b) { return Value(a.doubleValue() - b.doubleValue()); });
}

LQSignalRef LQSignal::mul(const LQSignalRef& other)
{
    return combine(sharedFromThis<LQSignal>(), other,
                   [](const Value& a, const Value& b) { return Value(a.doubleValue() * b.doubleValue()); });
}

LQSignalRef LQSignal::div(const LQSignalRef& other)
{
    // No check for zero: 1/0 gives positive infinity and 0/0 gives NaN, both delivered as double
    // values.
    return combine(sharedFromThis<LQSignal>(), other,
                   [](const Value& a, const Value& b) { return Value(a.doubleValue() / b.doubleValue()); });
}

LQSignalRef LQSignal::max(const LQSignalRef& other)
{
    // fmax returns the other side when one side is NaN: fmax(NaN, 3) is 3. Only two NaNs give NaN.
    return combine(sharedFromThis<LQSignal>(), other,
                   [](const Value& a, const Value& b) { return Value(std::fmax(a.doubleValue(), b.doubleValue())); });
}

LQSignalRef LQSignal::min(const LQSignalRef& other)
{
    return combine(sharedFromThis<LQSignal>(), other,
                   [](const Value& a, const Value& b) { return Value(std::fmin(a.doubleValue(), b.doubleValue())); });
}

LQSignalRef LQSignal::neg()
{
    // The value goes through floatValue, so it is single precision before negation; 0.1 comes out
    // as the float nearest -0.1, not the double.
    return map([](const Value& value) { return Value(-value.floatValue()); });
}

LQSignalRef LQSignal::toInt()
{
    return map([](const Value& value) { return Value(value.intValue()); });
}

LQSignalRef LQSignal::toFloat()
{
    return map([](const Value& value) { return Value(value.floatValue()); });
}

LQSignalRef LQSignal::toDouble()
{
    return map([](const Value& value) { return Value(value.doubleValue()); });
}

LQSignalRef LQSignal::toStr()
{
    // nil stays nil here, unlike the numeric maps, which would turn it into 0.
    return map([](const Value& value) { return value.isNil() ? Value() : Value(value.description()); });
}

LQSignalRef LQSignal::toUcase()
{
    // The selector name only appears in the exception message raised for a value that is not a
    // string.
    return caseMap(*this, "uppercaseString", [](const QString& s) { return s.toUpper(); });
}

LQSignalRef LQSignal::toLcase()
{
    return caseMap(*this, "lowercaseString", [](const QString& s) { return s.toLower(); });
}

LQSignalRef LQSignal::toCapitalized()
{
    return caseMap(*this, "capitalizedString", capitalized);
}

LQSignalRef LQSignal::text()
{
    return map([](const Value& value) { return platform::valueForKey(value, "text"); });
}

LQSignalRef LQSignal::withPrefix(const LQSignalRef& prefix)
{
    // The prefix is the first side: a prefix "Hi " and a value "Bob" give "Hi Bob".
    return combine(prefix, sharedFromThis<LQSignal>(),
                   [](const Value& p, const Value& v) { return Value(platform::format("%@%@", {p, v})); });
}

LQSignalRef LQSignal::withSuffix(const LQSignalRef& suffix)
{
    return combine(sharedFromThis<LQSignal>(), suffix,
                   [](const Value& v, const Value& s) { return Value(platform::format("%@%@", {v, s})); });
}

// The cast picks the double overload out of the overloaded std functions, so a plain function
// pointer can be passed.
LQSignalRef LQSignal::acos() { return mathMap(*this, static_cast<double (*)(double)>(std::acos)); }
LQSignalRef LQSignal::asin() { return mathMap(*this, static_cast<double (*)(double)>(std::asin)); }
LQSignalRef LQSignal::atan() { return mathMap(*this, static_cast<double (*)(double)>(std::atan)); }
LQSignalRef LQSignal::ceil() { return mathMap(*this, static_cast<double (*)(double)>(std::ceil)); }
LQSignalRef LQSignal::cos() { return mathMap(*this, static_cast<double (*)(double)>(std::cos)); }
LQSignalRef LQSignal::exp() { return mathMap(*this, static_cast<double (*)(double)>(std::exp)); }
LQSignalRef LQSignal::fabs() { return mathMap(*this, static_cast<double (*)(double)>(std::fabs)); }
LQSignalRef LQSignal::floor() { return mathMap(*this, static_cast<double (*)(double)>(std::floor)); }
LQSignalRef LQSignal::log() { return mathMap(*this, static_cast<double (*)(double)>(std::log)); }
LQSignalRef LQSignal::log10() { return mathMap(*this, static_cast<double (*)(double)>(std::log10)); }
LQSignalRef LQSignal::log2() { return mathMap(*this, static_cast<double (*)(double)>(std::log2)); }
// nearbyint rounds in the current rounding mode; under the default mode, nearbyint(2.5) is 2,
// while round(2.5) is 3 because round takes halves away from zero.
LQSignalRef LQSignal::nearbyint() { return mathMap(*this, static_cast<double (*)(double)>(std::nearbyint)); }
LQSignalRef LQSignal::round() { return mathMap(*this, static_cast<double (*)(double)>(std::round)); }
LQSignalRef LQSignal::sin() { return mathMap(*this, static_cast<double (*)(double)>(std::sin)); }
LQSignalRef LQSignal::sqrt() { return mathMap(*this, static_cast<double (*)(double)>(std::sqrt)); }
LQSignalRef LQSignal::tan() { return mathMap(*this, static_cast<double (*)(double)>(std::tan)); }
// trunc drops the fraction toward zero: -2.7 becomes -2.
LQSignalRef LQSignal::trunc() { return mathMap(*this, static_cast<double (*)(double)>(std::trunc)); }
