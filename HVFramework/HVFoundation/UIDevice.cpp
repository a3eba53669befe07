/*
 * Keeps the device identifier and rpin in a keychain and caches each once per process under
 * mutex_. Both go through storedOrAdded, which tries the cached value, then the stored keychain
 * value, then a fallback. The fallback is the user-defaults value, else a fresh UUID or an rpin
 * derived from the identifier, and it is added only if the key is still absent. The vendor UUID
 * and the rpin are derived from the identifier. The OS version numbers are parsed from uname's
 * release string on every call.
 */
#include "HVFramework/HVFoundation/UIDevice.h"

#include "HVFramework/HVFoundation/HVCrypto.h"
#include "HVFramework/HVFoundation/HVLogger.h"
#include "RTMPC/core/rtmpc.h"
#include "platform/foundation/format.h"

#include <sys/utsname.h>

#include <array>
#include <cstdlib>

using platform::Value;

namespace {

// The namespace of vendor identifiers named by a device identifier that is not UUID text.
const HVUUID kVendorNamespace = *HVUUID::fromString("5C1B7A8E-2F4D-4B36-9E0A-7D13C6F28A41");

// Answers nothing when there are no user defaults, or when the value is not a string or is empty,
// so an empty string never becomes an identifier.
std::optional<std::string> userDefaultsString(const char* key)
{
    auto defaults = HVKeychain::standardUserDefaults();
    if (!defaults)
        return std::nullopt;
    Value value = defaults->objectForKey(key);
    if (!value.isString() || value.string().empty())
        return std::nullopt;
    return value.string();
}

std::array<std::int64_t, 3> kernelRelease()
{
    std::array<std::int64_t, 3> numbers{0, 0, 0};
    struct utsname name {};
    // A failing uname leaves all three numbers at 0.
    if (::uname(&name) != 0)
        return numbers;
    const char* p = name.release;
    for (auto& number : numbers) {
        char* end = nullptr;
        number = std::strtoll(p, &end, 10);
        // Stops at the first number not followed by '.'. "6.1.0-18-amd64" gives 6, 1, 0, since the
        // 0 is kept and then '-' stops the loop. "5.15" gives 5, 15, 0, and a release starting
        // with a letter gives 0, 0, 0.
        if (end == p || *end != '.')
            break;
        p = end + 1;
    }
    return numbers;
}

} // namespace

const std::shared_ptr<UIDevice>& UIDevice::currentDevice()
{
    // A function-local static, so the first caller on any thread makes it and every later call
    // shares it.
    static const std::shared_ptr<UIDevice> shared = create(HVKeychain::defaultKeychain());
    return shared;
}

std::shared_ptr<UIDevice> UIDevice::create(std::shared_ptr<HVKeychain> keychain)
{
    auto device = platform::makeObject<UIDevice>();
    device->keychain_ = std::move(keychain);
    return device;
}

std::optional<std::string> UIDevice::storedString(const char* key)
{
    Value value = keychain_->objectForKey(key);
    // An absent value is not damage: nil answers nothing, with no log and no removal.
    if (value.isNil())
        return std::nullopt;
    if (value.isString() && !value.string().empty())
        return value.string();
    HVLog("HVFramework/HVFoundation", staticClass(), 3,
          platform::format("Stored value for key: %@ is not a text, removing it!", {Value(key)}));
    keychain_->removeObjectForKey(key);
    return std::nullopt;
}

template <class F>
std::string UIDevice::storedOrAdded(const char* key, std::optional<std::string>& cache, F&& fallback)
{
    // Callers hold mutex_, so within this process the cache check and the fill cannot interleave.
    if (cache)
        return *cache;
    if (auto stored = storedString(key))
        return *(cache = stored);
    const std::string candidate = fallback();
    // Another process sharing the home may store its own value at this moment; whichever is
    // stored first is the value of both.
    Value stored = keychain_->addObjectIfAbsent(Value(candidate), key);
    // A usable answer is cached as it is, even when it is another process's value rather than our
    // candidate.
    if (stored.isString() && !stored.string().empty())
        return *(cache = stored.string());
    // A stored value that is not a usable string is read again through storedString, which logs
    // and removes it. The candidate is kept in that case.
    if (!stored.isNil())
        return *(cache = storedString(key).value_or(candidate));
    // Not stored (the keychain logged why): this run keeps the value, the next run tries again.
    return *(cache = candidate);
}

std::string UIDevice::hvDeviceIdentifier()
{
    std::lock_guard lock(mutex_);
    return storedOrAdded(kDeviceIdentifierKey, deviceIdentifier_, [] {
        // A user-defaults value under the same key is carried over before a new random UUID is
        // made.
        return userDefaultsString(kDeviceIdentifierKey).value_or(HVUUID::random().UUIDString());
    });
}

bool UIDevice::setHvDeviceIdentifier(const std::string& identifier)
{
    std::lock_guard lock(mutex_);
    // Overwrites whatever is stored. The cached rpin is left alone, so the rpin is not derived
    // again from the new identifier.
    const bool stored = keychain_->setObject(Value(identifier), kDeviceIdentifierKey);
    if (stored)
        deviceIdentifier_ = identifier;
    return stored;
}

HVUUID UIDevice::identifierForVendor()
{
    const std::string identifier = hvDeviceIdentifier();
    // UUID text gives that UUID. Any other text gives its name-based UUID under kVendorNamespace,
    // which is the same every time for the same text.
    if (auto uuid = HVUUID::fromString(identifier))
        return *uuid;
    return HVUUID::nameBased(kVendorNamespace, identifier);
}

std::string UIDevice::hvRpin()
{
    // The identifier first, outside this lock's use for the rpin: generateRpin() takes it too.
    const std::string identifier = hvDeviceIdentifier();
    // Taking this lock before calling hvDeviceIdentifier would deadlock, because that method locks
    // the same std::mutex, which is not recursive.
    std::lock_guard lock(mutex_);
    return storedOrAdded(kRpinKey, rpin_, [&] {
        return userDefaultsString(kRpinKey).value_or(rpinForDeviceIdentifier(identifier));
    });
}

bool UIDevice::setHvRpin(const std::string& rpin)
{
    std::lock_guard lock(mutex_);
    const bool stored = keychain_->setObject(Value(rpin), kRpinKey);
    if (stored)
        rpin_ = rpin;
    return stored;
}

std::string UIDevice::generateRpin()
{
    return rpinForDeviceIdentifier(hvDeviceIdentifier());
}

std::string UIDevice::rpinForDeviceIdentifier(const std::string& identifier)
{
    // The whole salt array is copied with its sizeof length, so any zero bytes inside it are kept.
    std::string input(reinterpret_cast<const char*>(rtmpc_device_hash_salt), sizeof(rtmpc_device_hash_salt));
    input += identifier;
    return "0." + HVCrypto::SHA1ForString(input);
}

// Each call runs uname again; nothing is cached.
std::int64_t UIDevice::OSMajorVersion() { return kernelRelease()[0]; }
std::int64_t UIDevice::OSMinorVersion() { return kernelRelease()[1]; }
std::int64_t UIDevice::OSPatchVersion() { return kernelRelease()[2]; }
