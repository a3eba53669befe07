#pragma once
// Both programs' first step: their standard user defaults (bundle identifier, arguments) become
// what the keychain migration and the crash kit's take-over read.
//
// Threads: the main thread, before anything reads the defaults.

#include "HVFramework/HVFoundation/HVKeychain.h"
#include "HVFramework/HVFoundation/HVUserDefaultsSource.h"
#include "Trellis/FLTUserDefaults.h"
#include "platform/foundation/user_defaults.h"

#include <memory>

inline std::shared_ptr<platform::UserDefaults> installProgramUserDefaults()
{
    auto defaults = platform::UserDefaults::standardUserDefaults();
    HVKeychain::setStandardUserDefaults(HVUserDefaultsSource::sourceForUserDefaults(defaults));
    FLTUserDefaults::setApplicationDefaultsSource(FLTApplicationDefaultsSource::sourceForUserDefaults(defaults));
    return defaults;
}
