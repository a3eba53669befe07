/*
 * Makes call records comparable and printable: equality needs the same selector, matching return
 * values and equal argument arrays, while hashing uses the selector alone.
 */
#include "HVFramework/Lumeq/LQInvocationSignal.h"

std::shared_ptr<LQInvocationValue> LQInvocationValue::valueWithSelector(std::string selector, platform::ArrayRef arguments,
                                                                        platform::Value returnValue)
{
    auto value = platform::makeObject<LQInvocationValue>();
    value->selector_ = std::move(selector);
    value->arguments_ = std::move(arguments);
    value->returnValue_ = std::move(returnValue);
    return value;
}

bool LQInvocationValue::isEqual(const platform::Object& other) const
{
    // Any object that is not an invocation value is unequal.
    auto* invocation = dynamic_cast<const LQInvocationValue*>(&other);
    return invocation && isEquelWithInvocationValue(*invocation);
}

bool LQInvocationValue::isEquelWithInvocationValue(const LQInvocationValue& other) const
{
    if (selector_ != other.selector_)
        return false;
    // Two nil return values match; otherwise identity is tried before isEqual.
    const bool sameReturn = returnValue_.isNil() ? other.returnValue_.isNil()
                                                 : (returnValue_.isIdenticalTo(other.returnValue_) ||
                                                    returnValue_.isEqual(other.returnValue_));
    if (!sameReturn)
        return false;
    // Both argument arrays must exist, so a record without arguments is unequal to every record,
    // itself included.
    return arguments_ && other.arguments_ && platform::Value(arguments_).isEqual(platform::Value(other.arguments_));
}

std::size_t LQInvocationValue::hash() const
{
    // Hashing only the selector keeps equal values' hashes equal, since equal values share a
    // selector.
    return std::hash<std::string>()(selector_);
}

std::string LQInvocationValue::description() const
{
    // A missing argument array prints as (null).
    return plainDescription() + " " + selector_ + " arguments:" +
           (arguments_ ? platform::Value(arguments_).description() : std::string("(null)")) +
           " returnValue:" + returnValue_.description();
}
