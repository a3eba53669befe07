#pragma once
// The program's device information: the stable device identifier, the vendor identifier derived
// from it, the installation rpin and the operating system's version numbers.
//
//   auto device = UIDevice::currentDevice();
//   RTMPC::setupWithAppCode(..., device->identifierForVendor().UUIDString().c_str(), ...,
//                           device->hvRpin().c_str());
//
// The device identifier (an upper-case UUID text) and the rpin ("0." and 40 lower-case hex digits)
// are kept in the keychain under "HalvaneUID" and "HalvaneRpin", each archived as a string. The
// first call of a process that finds the keychain empty takes the user-defaults value of the same
// key when there is one, else makes a new value, and stores it; from then on every call, in this
// process and in any later one sharing the home folder, answers the stored value. Two processes
// starting together agree: the first to store wins and the other reads what it stored.
//
// The rpin is SHA-1 over the RTMP library's 64-byte device-hash salt followed by the device
// identifier's UTF-8 bytes, so it is the very rpin the RTMP library derives for that identifier.
//
// Threads: any thread.

#include "HVFramework/HVFoundation/HVKeychain.h"
#include "HVFramework/HVFoundation/HVUUID.h"
#include "platform/foundation/object.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class UIDevice : public platform::Object {
    PLATFORM_OBJECT(UIDevice, platform::Object)
public:
    static constexpr const char* kDeviceIdentifierKey = "HalvaneUID";
    static constexpr const char* kRpinKey = "HalvaneRpin";

    // Over the default keychain; made once, on first use.
    static const std::shared_ptr<UIDevice>& currentDevice();
    static std::shared_ptr<UIDevice> create(std::shared_ptr<HVKeychain> keychain);

    std::string hvDeviceIdentifier();
    // False (logged by the keychain) when the keychain refused the value.
    bool setHvDeviceIdentifier(const std::string& identifier);
    // The device identifier as a UUID; an identifier that is not UUID text (one taken over from old
    // user defaults) gives the UUID named by it, so the answer is as stable as the identifier.
    HVUUID identifierForVendor();

    std::string hvRpin();
    bool setHvRpin(const std::string& rpin);
    // A new rpin for this device's identifier.
    std::string generateRpin();
    // "0." followed by the lower-case hex SHA-1 of the device-hash salt and the identifier.
    static std::string rpinForDeviceIdentifier(const std::string& identifier);

    // The running kernel's release numbers ("6.1.0-18-amd64" gives 6, 1, 0); 0 when unknown.
    static std::int64_t OSMajorVersion();
    static std::int64_t OSMinorVersion();
    static std::int64_t OSPatchVersion();

    const std::shared_ptr<HVKeychain>& keychain() const { return keychain_; }

private:
    UIDevice() = default;

    // The stored string under the key; a stored value that is not a non-empty string is damage:
    // logged, removed and read as absent.
    std::optional<std::string> storedString(const char* key);
    // The value under the key, taking `fallback()` when the keychain holds none.
    template <class F>
    std::string storedOrAdded(const char* key, std::optional<std::string>& cache, F&& fallback);

    std::shared_ptr<HVKeychain> keychain_;
    std::mutex mutex_;
    // What this process answers once it knows it; kept also when the keychain could not store it,
    // so the identity does not change within one run.
    std::optional<std::string> deviceIdentifier_;
    std::optional<std::string> rpin_;
};
