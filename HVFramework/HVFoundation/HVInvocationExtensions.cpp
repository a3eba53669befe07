/*
 * Wraps platform::Invocation argument and result access. Only two places convert values:
 * arguments() turns nil into the null placeholder, and setObjectAsArgumentAtIndex turns the null
 * placeholder into nil for object slots. setArguments goes through the per-index setter, so the
 * same rule holds for whole arrays.
 */
#include "HVFramework/HVFoundation/HVInvocationExtensions.h"

namespace HV {

namespace {
// After qualifiers are stripped, "@" is an object, "#" a class and "@?" a block.
bool isObjectSlot(const std::string& encoding)
{
    auto bare = platform::stripQualifiers(encoding);
    return bare == "@" || bare == "#" || bare == "@?";
}
} // namespace

std::size_t numberOfArguments(const platform::Invocation& invocation) { return invocation.signature().numberOfArguments(); }

platform::Value returnValue(const platform::Invocation& invocation) { return invocation.returnValue(); }

platform::Value argumentObjectAtIndex(const platform::Invocation& invocation, std::size_t index)
{
    return invocation.argument(index);
}

void setObjectAsArgumentAtIndex(platform::Invocation& invocation, const platform::Value& object, std::size_t index)
{
    bool objectSlot = isObjectSlot(invocation.signature().argumentType(index));
    // In a non-object slot the null placeholder is passed on as it is, not turned into nil.
    invocation.setArgumentValue(objectSlot && object.isNull() ? platform::Value() : object, index);
}

platform::ArrayRef arguments(const platform::Invocation& invocation)
{
    auto result = platform::Array::make();
    for (std::size_t i = 0; i < numberOfArguments(invocation); ++i) {
        platform::Value argument = invocation.argument(i);
        // Arrays cannot hold nil, so a nil argument is stored as the null placeholder.
        result->add(argument.isNil() ? platform::Value::null() : argument);
    }
    return result;
}

void setArguments(platform::Invocation& invocation, const platform::Array& arguments)
{
    for (std::size_t i = 0; i < arguments.count(); ++i)
        setObjectAsArgumentAtIndex(invocation, arguments.at(i), i);
}

} // namespace HV
