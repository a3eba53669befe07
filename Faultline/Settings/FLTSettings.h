#pragma once
// The crash kit's read-only view of its configuration.
//
// Local configuration (where reports go, whether they are packaged, submitted and sent at once):
// the environment variable "Faultline<Key>", then the Info.plist "Faultline" dictionary, then the
// built-in default; the downloaded settings never change it. Server-controlled behaviour comes
// from the downloaded settings dictionary, with built-in defaults for absent keys. Prompt texts
// are then looked up in the application's "Faultline" strings table, so its translation wins.
//
// Each caller makes a fresh one over Trellis::sharedSDK()->settings() when it needs one.
// Threads: any thread; immutable.

#include "platform/foundation/value.h"

#include <cstdint>
#include <string>

class FLTSettings {
public:
    explicit FLTSettings(platform::DictionaryRef settingsDictionary) : settingsDictionary_(std::move(settingsDictionary)) {}

    const platform::DictionaryRef& settingsDictionary() const { return settingsDictionary_; }

    static platform::DictionaryRef configuration();
    static platform::DictionaryRef defaultConfiguration();
    static platform::Value valueForConfigurationKey(const std::string& key);

    std::string reportsEndpoint() const;
    std::string betaEndpoint() const;
    bool shouldPackageReports() const;
    bool shouldSubmitReports() const;
    bool canProcessUrgentReports() const;

    bool crashReportingEnabled() const;
    bool errorReportingEnabled() const;
    bool customExceptionsEnabled() const { return errorReportingEnabled(); }
    bool userPromptEnabled() const;
    std::uint32_t logBufferSize() const;
    std::uint32_t errorLogBufferSize() const { return logBufferSize(); }
    std::uint32_t maxCustomExceptions() const;
    std::uint32_t maxCustomKeys() const;
    double betaSuspendDuration() const;

    std::string interactivePromptTitle() const;
    std::string interactivePromptMessage() const;
    std::string interactivePromptCancelTitle() const;
    std::string interactivePromptSendTitle() const;
    std::string interactivePromptAlwaysSendTitle() const;

    std::string promptValueForSettingsKey(const std::string& key, const std::string& localizedKey,
                                          const std::string& defaultValue) const;

private:
    platform::Value serverValue(const std::string& section, const std::string& key) const;

    platform::DictionaryRef settingsDictionary_;
};
