#pragma once
// JSON text <-> platform::Value, over Qt's JSON reader and writer. Integers stay integers (up to
// 64 bits), other numbers are doubles, null is the null placeholder.

#include "platform/foundation/error.h"
#include "platform/foundation/value.h"

#include <optional>

extern const std::string VXJSONErrorDomain;
inline constexpr std::int64_t kVXJSONErrorCode = 3840;

// allowFragments: a top-level string, number, boolean or null is accepted too.
platform::Value VXJSONObjectWithData(const platform::Bytes& data, bool allowFragments, platform::ErrorRef* error);
// Only arrays, dictionaries, strings, numbers and the null placeholder can be written; anything
// else (dates, data, objects, nil) is an error.
std::optional<platform::Bytes> VXJSONDataWithObject(const platform::Value& object, bool prettyPrinted,
                                                    platform::ErrorRef* error);
bool VXJSONIsValidObject(const platform::Value& object);
