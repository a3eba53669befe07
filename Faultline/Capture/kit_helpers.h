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
#include <vector>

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

// Process activities: work the process should not be ended in the middle of (options 0x4000:
// no sudden termination, 0x8000: no automatic termination). Nothing on this desktop terminates a
// program on its own, so an activity is a token of its options and reason, kept in a list of the
// activities in progress until it ends; ending a token twice does nothing.
struct FLTAppActivity {
    std::uint64_t options = 0;
    std::string reason;
};
using FLTAppActivityToken = std::shared_ptr<const FLTAppActivity>;
FLTAppActivityToken FLTAppBeginActivity(std::uint64_t options, const std::string& reason);
void FLTAppEndActivity(const FLTAppActivityToken& token);
// Begins, runs the block, ends (also when the block throws).
void FLTAppRunInActivity(std::uint64_t options, const std::string& reason, const std::function<void()>& block);
// The activities begun and not yet ended, oldest first.
std::vector<FLTAppActivity> FLTAppActivitiesInProgress();
