#pragma once
// Log records of the broadcaster core: module "HVFramework/HVBroadcaster", the object's class as
// source (empty for the library callbacks).

#include <cstdint>
#include <string>

void BCLog(const std::string& source, std::int64_t level, const std::string& message);
