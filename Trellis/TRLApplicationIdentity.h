#pragma once
// The application-identity functions every kit shares: bundle values from Info.plist, the
// operating system and machine, identifiers and digests.
//
// Linux: the machine model is /sys/class/dmi/id/product_name ("unknown" without one); the
// operating-system version is the kernel release (display version: its first three numbers;
// build version: the whole release); the version code is 0, so no store receipt is ever seen.
//
// Threads: any thread.

#include "platform/foundation/bytes.h"

#include <cstdint>
#include <string>
#include <string_view>

// The kit platform's own reverse-DNS identifier and version, sent with every request.
inline constexpr std::string_view TRLPlatformBundleIdentifier = "com.tessarine.kit";
inline constexpr std::string_view TRLPlatformVersion = "1.6.12";
inline constexpr std::string_view TRLPlatformBuildVersion = "62";

struct TRLOperatingSystemVersionValue {
    std::int64_t majorVersion = 0;
    std::int64_t minorVersion = 0;
    std::int64_t patchVersion = 0;
};

// The main bundle identifier with every "/" replaced by "_".
std::string TRLSanitizedBundleIdentifier();
// Info.plist "CFBundleVersion" / "CFBundleShortVersionString"; "" when absent.
std::string TRLBundleVersion();
std::string TRLBundleShortVersionString();
// "CFBundleDisplayName", else "CFBundleName", else the bundle version.
std::string TRLApplicationName();
// 4 from a store, 3 signed for distribution, 1 otherwise.
int TRLInstallationSource();
bool TRLHasAppStoreReceipt();
bool TRLIsSignedForDistribution();
bool TRLShouldCollectDeviceIdentifiers();
TRLOperatingSystemVersionValue TRLOperatingSystemVersion();
// From the minor version alone (6..12 give 1060..101200); 0 otherwise, and always 0 here.
int TRLOSVersionCode();
int TRLOSVersionCodeForMinorVersion(std::int64_t minorVersion);
std::string TRLOSDisplayVersion();
std::string TRLOSBuildVersion();
std::string TRLHardwareModel();
// A new random UUID: 36 characters, upper-case hex with hyphens.
std::string TRLGenerateUUIDString();
std::string TRLHexStringFromBytes(const std::uint8_t* bytes, std::size_t length);
std::string TRLSHA1HexString(const std::uint8_t* bytes, std::size_t length);
std::string TRLSHA1HexString(std::string_view text);
std::string TRLUUIDBytesToHexString(const std::uint8_t bytes[16]);

// Testing seams: the kernel release and the model file read by the functions above.
void TRLSetSystemFilesForTesting(std::string osRelease, std::string productNamePath);
