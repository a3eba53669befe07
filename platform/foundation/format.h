#pragma once
// printf-style formatting over platform::Value arguments, with "%@" for a value's description.
//
//   platform::format("%@ has %d viewers (%.1f%%)", {name, count, share})
//
// Conversions: %@ (description; nil writes "(null)"), %d %i %u %x %X %o %ld %lld %lu %llu %zu
// %qd (integers, read from the value's integer value), %f %e %g %F %E %G (doubles), %c, %s (text of
// a string value), %p (an object's address, else 0x0), %%. Flags "-+ 0#", width, precision and
// positional arguments ("%2$@") work as in printf. A missing argument reads as nil. Numbers are
// written without locale (libfmt beneath), so "1.5" is "1.5" in every locale.

#include "platform/foundation/value.h"

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

std::string format(std::string_view formatText, const std::vector<Value>& arguments);
inline std::string format(std::string_view formatText, std::initializer_list<Value> arguments)
{
    return format(formatText, std::vector<Value>(arguments));
}

} // namespace platform
