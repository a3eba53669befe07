/*
 * Answers configuration questions from two layers. Local keys are resolved on every call through
 * the environment, the main bundle's Info.plist "Faultline" dictionary and a built-in default
 * dictionary, in that order. Server keys are read as a section/key pair from the downloaded
 * settings dictionary, with a fallback chosen per accessor. Nothing is cached, so an environment
 * change or a new settings dictionary shows up on the next call. Prompt strings combine both: the
 * server text, or a built-in English default, becomes the default value for a lookup in the app's
 * localized strings table.
 */
#include "Faultline/Settings/FLTSettings.h"

#include "Trellis/TRLLog.h"

#include "platform/foundation/bundle.h"

#include <cstdlib>

namespace {

// An environment override arrives as a string, so its truth depends on the Value's string-to-bool
// conversion.
bool configurationBool(const std::string& key) { return FLTSettings::valueForConfigurationKey(key).boolValue(); }

std::string configurationString(const std::string& key)
{
    platform::Value value = FLTSettings::valueForConfigurationKey(key);
    // A non-string value, such as a number in the plist, gives an empty string.
    return value.isString() ? value.string() : std::string();
}

std::uint32_t asUnsigned32(const platform::Value& value, std::uint32_t fallback)
{
    // Both an absent key (nil) and an explicit null fall back.
    if (value.isNil() || value.isNull())
        return fallback;
    // The 64-bit value is truncated to its low 32 bits, e.g. 4294967301 (2^32 + 5) becomes 5.
    return static_cast<std::uint32_t>(value.unsignedLongLongValue());
}

} // namespace

platform::DictionaryRef FLTSettings::configuration()
{
    // Read from the bundle on each call; a missing or non-dictionary entry gives null.
    platform::Value value = platform::Bundle::mainBundle()->objectForInfoDictionaryKey("Faultline");
    return value.isDictionary() ? value.dictionary() : nullptr;
}

platform::DictionaryRef FLTSettings::defaultConfiguration()
{
    // Built anew on every call; it holds exactly the five local keys.
    auto defaults = platform::Dictionary::make();
    defaults->set(platform::Value("ReportsEndpoint"), platform::Value("https://reports.kit.tessarine.app"));
    defaults->set(platform::Value("BetaEndpoint"), platform::Value("https://api.kit.tessarine.app"));
    defaults->set(platform::Value("PackageReports"), platform::Value(true));
    defaults->set(platform::Value("SubmitReports"), platform::Value(true));
    defaults->set(platform::Value("UrgentReports"), platform::Value(true));
    return defaults;
}

platform::Value FLTSettings::valueForConfigurationKey(const std::string& key)
{
    // For key "SubmitReports" the variable read is "FaultlineSubmitReports". When it is set it
    // wins over everything else and is logged on every read.
    if (const char* environment = std::getenv(("Faultline" + key).c_str())) {
        TRLLog(platform::format("[Faultline:Crash] override: '%@' => '%@'", {platform::Value(key), platform::Value(environment)}));
        return platform::Value(environment);
    }
    if (auto config = configuration()) {
        platform::Value value = config->get(platform::Value(key));
        // Any non-nil plist value wins, whatever its type; configurationString then turns a
        // non-string into an empty string.
        if (!value.isNil())
            return value;
    }
    // A key outside the five defaults gets whatever the dictionary returns for a missing key.
    return defaultConfiguration()->get(platform::Value(key));
}

std::string FLTSettings::reportsEndpoint() const { return configurationString("ReportsEndpoint"); }
std::string FLTSettings::betaEndpoint() const { return configurationString("BetaEndpoint"); }
bool FLTSettings::shouldPackageReports() const { return configurationBool("PackageReports"); }
bool FLTSettings::shouldSubmitReports() const { return configurationBool("SubmitReports"); }
bool FLTSettings::canProcessUrgentReports() const { return configurationBool("UrgentReports"); }

platform::Value FLTSettings::serverValue(const std::string& section, const std::string& key) const
{
    // Without a downloaded dictionary every server accessor falls back to its default.
    if (!settingsDictionary_)
        return {};
    platform::Value part = settingsDictionary_->get(platform::Value(section));
    if (!part.isDictionary())
        return {};
    platform::Value value = part.dictionary()->get(platform::Value(key));
    // Null is mapped to nil, so callers test a single "absent" case.
    return value.isNull() ? platform::Value() : value;
}

bool FLTSettings::crashReportingEnabled() const
{
    platform::Value value = serverValue("features", "collect_reports");
    // An absent flag means enabled; a present one is read as a bool.
    return value.isNil() ? true : value.boolValue();
}

bool FLTSettings::errorReportingEnabled() const
{
    platform::Value value = serverValue("features", "collect_logged_exceptions");
    return value.isNil() ? true : value.boolValue();
}

// Unlike the two flags above, this one has no explicit default; an absent key gives the empty
// value's bool.
bool FLTSettings::userPromptEnabled() const { return serverValue("features", "prompt_enabled").boolValue(); }
// 65536 when absent; the error-log buffer size in the header reuses this value.
std::uint32_t FLTSettings::logBufferSize() const { return asUnsigned32(serverValue("session", "log_buffer_size"), 65536); }
std::uint32_t FLTSettings::maxCustomExceptions() const { return asUnsigned32(serverValue("session", "max_custom_exception_events"), 16); }
std::uint32_t FLTSettings::maxCustomKeys() const { return asUnsigned32(serverValue("session", "max_custom_key_value_pairs"), 16); }

double FLTSettings::betaSuspendDuration() const
{
    platform::Value value = serverValue("beta", "update_suspend_duration");
    // 3600 when absent; otherwise the server's number as a double.
    return value.isNil() ? 3600 : value.doubleValue();
}

std::string FLTSettings::promptValueForSettingsKey(const std::string& key, const std::string& localizedKey,
                                                   const std::string& defaultValue) const
{
    platform::Value server = serverValue("prompt", key);
    // An empty text from the server takes the element away (the always-send button); the strings
    // table would otherwise answer an empty value with the key itself.
    if (server.isString() && server.string().empty())
        return {};
    // An absent or non-string server value falls back to the built-in English text.
    std::string text = server.isString() ? server.string() : defaultValue;
    // The chosen text is the default value for the localized lookup, so the app's translation
    // wins. With a server title "Crash!" and no translation, the result is "Crash!".
    return platform::Bundle::mainBundle()->localizedStringForKey(localizedKey, text, "Faultline");
}

std::string FLTSettings::interactivePromptTitle() const
{
    return promptValueForSettingsKey("title", "FaultlineCrashSubmissionPromptTitle", "Send Crash Report?");
}

std::string FLTSettings::interactivePromptMessage() const
{
    return promptValueForSettingsKey("message", "FaultlineCrashSubmissionPromptMessage",
                                     "Looks like we crashed! Please help us fix the problem by sending a crash report.");
}

std::string FLTSettings::interactivePromptCancelTitle() const
{
    return promptValueForSettingsKey("cancel_button_title", "FaultlineCrashSubmissionCancelTitle", "Don't Send");
}

std::string FLTSettings::interactivePromptSendTitle() const
{
    return promptValueForSettingsKey("send_button_title", "FaultlineCrashSubmissionSendTitle", "Send");
}

std::string FLTSettings::interactivePromptAlwaysSendTitle() const
{
    return promptValueForSettingsKey("always_send_button_title", "FaultlineCrashSubmissionAlwaysSendTitle", "Always Send");
}
