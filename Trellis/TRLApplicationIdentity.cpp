/*
 * Answers identity questions from the main bundle's Info.plist, the kernel release reported by
 * uname, a DMI product-name file and the system random source. It also formats bytes and SHA-1
 * digests as hex text. testingLock guards two overrides set by TRLSetSystemFilesForTesting: a
 * kernel release that replaces uname's, and the path of the model file. Readers copy these under
 * the lock before doing any system call or file read.
 */
#include "Trellis/TRLApplicationIdentity.h"

#include "platform/foundation/bundle.h"

#include <openssl/sha.h>
#include <sys/random.h>
#include <sys/utsname.h>

#include <cstdio>
#include <fstream>
#include <mutex>

namespace {

std::mutex testingLock;
std::string testingRelease;
// This default path is restored whenever an empty product name is passed to the testing setter.
std::string productNamePath = "/sys/class/dmi/id/product_name";

std::string infoString(std::string_view key)
{
    // An absent or non-string Info.plist value gives "".
    platform::Value value = platform::Bundle::mainBundle()->objectForInfoDictionaryKey(key);
    return value.isString() ? value.string() : std::string();
}

std::string kernelRelease()
{
    {
        std::lock_guard lock(testingLock);
        // A non-empty override wins. An empty one falls back to uname.
        if (!testingRelease.empty())
            return testingRelease;
    }
    utsname name{};
    // If uname fails, the release is "", which TRLOperatingSystemVersion parses as 0.0.0.
    if (uname(&name) != 0)
        return {};
    return name.release;
}

} // namespace

void TRLSetSystemFilesForTesting(std::string osRelease, std::string productName)
{
    std::lock_guard lock(testingLock);
    testingRelease = std::move(osRelease);
    // Passing an empty osRelease brings back the real uname release.
    productNamePath = productName.empty() ? "/sys/class/dmi/id/product_name" : std::move(productName);
}

std::string TRLSanitizedBundleIdentifier()
{
    // Only '/' is replaced, so "a/b.c" becomes "a_b.c".
    std::string identifier = platform::Bundle::mainBundle()->bundleIdentifier();
    for (char& c : identifier)
        if (c == '/')
            c = '_';
    return identifier;
}

std::string TRLBundleVersion() { return infoString("CFBundleVersion"); }
std::string TRLBundleShortVersionString() { return infoString("CFBundleShortVersionString"); }

std::string TRLApplicationName()
{
    std::string name = infoString("CFBundleDisplayName");
    if (name.empty())
        name = infoString("CFBundleName");
    // The last fallback is the bundle version, which can itself be "".
    return name.empty() ? TRLBundleVersion() : name;
}

int TRLInstallationSource()
{
    // Because TRLHasAppStoreReceipt always returns false, the result here is 3 or 1, depending
    // only on the signing flag.
    if (TRLHasAppStoreReceipt())
        return 4;
    return TRLIsSignedForDistribution() ? 3 : 1;
}

bool TRLHasAppStoreReceipt()
{
    // Receipts came with version code 1070; the code is always 0 here and no store installs
    // this program, so there is no receipt to look for.
    return false;
}

bool TRLIsSignedForDistribution()
{
    return platform::Bundle::mainBundle()->objectForInfoDictionaryKey("FaultlineSignedForDistribution").boolValue();
}

bool TRLShouldCollectDeviceIdentifiers()
{
    auto bundle = platform::Bundle::mainBundle();
    platform::Value trellis = bundle->objectForInfoDictionaryKey("Trellis");
    platform::Value value;
    // The nested Trellis.ReportIdentifiers value takes precedence over the top-level key. When
    // neither is set, the default is to collect.
    if (trellis.isDictionary())
        value = trellis.dictionary()->get("ReportIdentifiers");
    if (value.isNil())
        value = bundle->objectForInfoDictionaryKey("FaultlineCollectDeviceIdentifiers");
    return value.isNil() ? true : value.boolValue();
}

TRLOperatingSystemVersionValue TRLOperatingSystemVersion()
{
    TRLOperatingSystemVersionValue version;
    std::string release = kernelRelease();
    long long parts[3] = {0, 0, 0};
    int index = 0;
    std::size_t i = 0;
    // Reads up to three dot-separated numbers and stops at the first non-digit. For example,
    // "6.5.0-21-generic" gives 6, 5, 0 and stops at '-'; "5.15" gives 5.15.0; a release that does
    // not start with a digit gives 0.0.0. Digits stop being added once a part reaches 1e9, which
    // keeps it within long long.
    while (index < 3 && i < release.size()) {
        if (release[i] < '0' || release[i] > '9')
            break;
        long long n = 0;
        while (i < release.size() && release[i] >= '0' && release[i] <= '9' && n < 1'000'000'000)
            n = n * 10 + (release[i++] - '0');
        parts[index++] = n;
        if (i < release.size() && release[i] == '.')
            ++i;
        else
            break;
    }
    version.majorVersion = parts[0];
    version.minorVersion = parts[1];
    version.patchVersion = parts[2];
    return version;
}

int TRLOSVersionCodeForMinorVersion(std::int64_t minor)
{
    // Maps only minor versions 6 to 12. Every other value gives 0.
    switch (minor) {
    case 6: return 1060;
    case 7: return 1070;
    case 8: return 1080;
    case 9: return 1090;
    case 10: return 101000;
    case 11: return 101100;
    case 12: return 101200;
    default: return 0;
    }
}

int TRLOSVersionCode()
{
    // The service's table of version codes lists no Linux release; a kernel version means nothing to it.
    return 0;
}

std::string TRLOSDisplayVersion()
{
    auto v = TRLOperatingSystemVersion();
    // For example, "6.5.0-21-generic" displays as "6.5.0", while TRLOSBuildVersion returns the
    // whole string.
    return std::to_string(v.majorVersion) + "." + std::to_string(v.minorVersion) + "." + std::to_string(v.patchVersion);
}

std::string TRLOSBuildVersion() { return kernelRelease(); }

std::string TRLHardwareModel()
{
    std::string path;
    {
        std::lock_guard lock(testingLock);
        path = productNamePath;
    }
    // A missing or unreadable file leaves model empty, which is reported as "unknown". getline
    // already drops the newline, and the loop then trims trailing spaces and '\r'.
    std::ifstream file(path);
    std::string model;
    if (file)
        std::getline(file, model);
    while (!model.empty() && (model.back() == ' ' || model.back() == '\n' || model.back() == '\r'))
        model.pop_back();
    // The sysctl this replaces reads into 128 bytes.
    if (model.size() > 127)
        model.resize(127);
    return model.empty() ? "unknown" : model;
}

std::string TRLGenerateUUIDString()
{
    std::uint8_t bytes[16];
    std::size_t got = 0;
    // getrandom can return fewer bytes than asked for, or -1, so the loop keeps asking until all
    // 16 bytes are filled.
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0)
            got += std::size_t(n);
    }
    bytes[6] = (bytes[6] & 0x0f) | 0x40; // version 4
    bytes[8] = (bytes[8] & 0x3f) | 0x80; // RFC 4122 variant
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    // A hyphen before bytes 4, 6, 8 and 10 gives groups of 8-4-4-4-12 hex digits.
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text.push_back('-');
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0xf]);
    }
    return text;
}

std::string TRLHexStringFromBytes(const std::uint8_t* bytes, std::size_t length)
{
    // Lower-case, unlike the UUID string, with two characters per byte, high nibble first: 0xA5
    // becomes "a5".
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (std::size_t i = 0; i < length; ++i) {
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0xf]);
    }
    return text;
}

std::string TRLSHA1HexString(const std::uint8_t* bytes, std::size_t length)
{
    // The 20-byte digest becomes 40 hex characters.
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(bytes, length, digest);
    return TRLHexStringFromBytes(digest, sizeof digest);
}

std::string TRLSHA1HexString(std::string_view text)
{
    // Hashes exactly the bytes in the view, with no terminator.
    return TRLSHA1HexString(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

std::string TRLUUIDBytesToHexString(const std::uint8_t bytes[16]) { return TRLHexStringFromBytes(bytes, 16); }
