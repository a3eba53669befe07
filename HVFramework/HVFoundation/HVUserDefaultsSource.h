#pragma once
// The user-defaults domain that the keychain migrates values from and that the device identifiers
// fall back to when the keychain holds nothing yet. The application installs its user defaults
// here (HVKeychain::setStandardUserDefaults); with none installed the domain reads as empty.
//
// Threads: implementations must accept calls from any thread.

#include "platform/foundation/value.h"

#include <memory>
#include <string>

namespace platform {
class UserDefaults;
}

class HVUserDefaultsSource {
public:
    virtual ~HVUserDefaultsSource() = default;
    // nil when the domain has no value for the key.
    virtual platform::Value objectForKey(const std::string& key) = 0;
    virtual void removeObjectForKey(const std::string& key) = 0;
    // Writes pending changes out; false when that failed.
    virtual bool synchronize() { return true; }

    // The program's own user defaults (platform::UserDefaults) seen through this interface.
    static std::shared_ptr<HVUserDefaultsSource> sourceForUserDefaults(std::shared_ptr<platform::UserDefaults> defaults);
};
