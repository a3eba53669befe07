#pragma once
// JSON text to and from Value, always written in one form: compact, "/"
// escaped as "\/", control characters as \n \t or \u00XX, other text as UTF-8, numbers as the
// number texts of value.h (integers in decimal, doubles in the shortest form that reads back
// exactly, fixed unless the exponent is below -4 or at least 17: 0.1 -> "0.1", 1.23e10 ->
// "12300000000", 1e20 -> "1e+20"), booleans as true/false, the null
// placeholder as null. Dictionaries keep their order.
//
//   std::string error;
//   platform::Value payload = platform::jsonValue(body, &error);   // nil on failure
//   std::optional<std::string> text = platform::jsonText(payload);
//
// Threads: plain functions, no state.

#include "platform/foundation/value.h"

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The text as a JSON string literal, quotes included; nullopt when it is not valid UTF-8.
std::optional<std::string> jsonStringLiteral(std::string_view text);

// JSON text of a value made of dictionaries (string keys), arrays, strings, numbers and null;
// nullopt with the reason in `error` for anything else (NaN, infinities, nil, data, dates,
// objects, non-string keys, text that is not UTF-8).
std::optional<std::string> jsonText(const Value& value, std::string* error = nullptr);

struct JSONReadingOptions {
    // Accept a top-level value that is neither an object nor an array ("3", "\"a\"", "null").
    bool allowFragments = false;
};

// The value of a JSON text: objects as dictionaries (a repeated key keeps its first place and the
// last value), arrays, strings, numbers (integers that fit as signed or unsigned 64-bit integers,
// everything else as doubles), true/false as booleans and null as Value::null(). Nil with the
// reason in `error` for malformed text, invalid UTF-8, lone surrogate escapes, numbers out of
// range, nesting deeper than 512 levels, or a top-level fragment when fragments are not allowed.
Value jsonValue(std::string_view text, std::string* error = nullptr, JSONReadingOptions options = {});

} // namespace platform
