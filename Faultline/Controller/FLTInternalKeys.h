#pragma once
// The kit's own names: the prefix of its defaults folder and work queue, and the keys of the
// values it records about itself in the user log (".user-id", ".kit-start-time", ...).
#include <string>

inline constexpr const char* FLTInternalKeyPrefix = "com.tessarine.kit";

inline std::string FLTInternalKey(const char* suffix) { return std::string(FLTInternalKeyPrefix) + suffix; }
