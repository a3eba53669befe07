#pragma once
// JSON text <-> platform::Value, over the platform layer's own reader and writer
// (platform/foundation/json.h). Integers stay integers (up to 64 bits), other numbers are doubles,
// null is the null placeholder. Dictionaries keep the keys in document order (a repeated key keeps
// its first place and its last value) and are written in their own order: callers such as the
// sign-in's channel list rely on the service's order.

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
