#pragma once
// Small helpers of the kit that are not for crash time: symbol lookup, delayed blocks, UUIDs,
// hex and SHA-1 of data.
//
// Threads: any.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform {
class DispatchQueue;
}

// Calls `block` with the symbol and image path of `address` ("unknown" for a part that is
// missing); with two null pointers when the address lies in no image.
void FLTDladdrSymbolAndImage(const void* address, const std::function<void(const char* symbol, const char* image)>& block);
void FLTDispatchAfterSeconds(const std::shared_ptr<platform::DispatchQueue>& queue, std::function<void()> block, double seconds);
std::string FLTNewUUIDString();
std::string FLTNormalizeUUIDString(const std::string& text);
std::string FLTNewNormalizedUUIDString();
std::string FLTHexStringFromData(const void* bytes, std::size_t length);
std::string FLTSHA1HexString(const void* bytes, std::size_t length);
