#pragma once
// Reading and writing a captured call's arguments and result as plain values, by the type
// encoding of each slot: objects as themselves, scalars as numbers, anything else (structures,
// pointers, selectors) as a struct value holding the raw bytes with the slot's encoding.
// The proxy delegate and the invocation value of the signal library use these.
//
// Arguments are numbered from 0 (the receiver and the selector are not counted). In the array
// form, a nil object argument stands as the null placeholder (arrays cannot hold nil), and the
// null placeholder written to an object slot writes nil.

#include "platform/foundation/invocation.h"

namespace HV {

std::size_t numberOfArguments(const platform::Invocation& invocation);
// nil for a "v" result.
platform::Value returnValue(const platform::Invocation& invocation);
// An index at or past numberOfArguments raises "RangeException".
platform::Value argumentObjectAtIndex(const platform::Invocation& invocation, std::size_t index);
// Numbers are converted to the slot's type (a double in an "i" slot is truncated); a non-object
// slot takes only a struct value and is left unchanged by anything else.
void setObjectAsArgumentAtIndex(platform::Invocation& invocation, const platform::Value& object, std::size_t index);
platform::ArrayRef arguments(const platform::Invocation& invocation);
// Sets argument i from element i; arguments past the array's count stay as they were.
void setArguments(platform::Invocation& invocation, const platform::Array& arguments);

} // namespace HV
