#pragma once
// Settings download and onboarding: once the kits are up, the platform fetches the application's
// settings from the kit's settings service into its cache and, when the service says the
// application is "new" or needs an update, registers or updates it with a multipart form. When
// settings are available it posts "TRLSettingsAvailableNotification".
//
// Settings file: $XDG_CACHE_HOME/com.tessarine.kit.data/<sanitized bundle id>/settings/settings.json.
// A download replaces it by an atomic rename of a complete copy written in that folder; a failed
// download keeps the old file; nothing else in the kit's folders is touched.
//
// Threads: the operations start on the caller's thread; their completions, the manager's
// reactions and the notification run on the network client's queue, one at a time. The settings
// model may be read from any thread (under its lock).

#include "Trellis/TRLNetworkClient.h"
#include "Trellis/TRLNetworkOperation.h"
#include "Trellis/Trellis.h"

#include "platform/foundation/value.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

inline constexpr std::string_view TRLSettingsAvailableNotification = "TRLSettingsAvailableNotification";
inline constexpr std::string_view TRLSDKOnboardingErrorDomain = "TRLSDKOnboardingErrorDomain";

class TRLSettings {
public:
    explicit TRLSettings(std::filesystem::path settingsPath) : settingsPath_(std::move(settingsPath)) {}

    const std::filesystem::path& settingsPath() const { return settingsPath_; }
    // The parsed file, loaded on first use; nullptr when there is none. A file that is not a JSON
    // object is deleted.
    platform::DictionaryRef settingsDictionary();
    void clearSettingsDictionary();

    platform::DictionaryRef appSettings();
    std::string appStatus();
    bool appNeedsOnboarding() { return appStatus() == "new"; }
    bool appUpdateRequired();

    static std::string appBundleIdentifier();
    static std::string appPlatform() { return "mac"; }
    static std::string appBuildVersion();
    static std::string appDisplayVersion();
    static int appSource();

    static std::optional<std::string> settingsURLForEndpoint(const std::string& endpoint, const std::string& instanceIdentifier,
                                                             const std::string& iconHash);

private:
    std::mutex lock_;
    std::filesystem::path settingsPath_;
    platform::DictionaryRef settingsDictionary_;
};

class TRLDownloadAndSaveSettingsOperation;
class TRLOnboardingOperation;

class TRLDownloadAndSaveSettingsOperationDelegate {
public:
    virtual ~TRLDownloadAndSaveSettingsOperationDelegate() = default;
    virtual void operationDidDownloadAndSaveSettings(TRLDownloadAndSaveSettingsOperation& operation,
                                                     const platform::ErrorRef& error) = 0;
};

class TRLOnboardingOperationDelegate {
public:
    virtual ~TRLOnboardingOperationDelegate() = default;
    virtual void onboardingOperationDidCompleteAppCreation(TRLOnboardingOperation& operation, const platform::ErrorRef& error) = 0;
    virtual void onboardingOperationDidCompleteAppUpdate(TRLOnboardingOperation& operation, const platform::ErrorRef& error) = 0;
};

class TRLDownloadAndSaveSettingsOperation : public TRLNetworkOperation {
public:
    TRLDownloadAndSaveSettingsOperation(std::string APIKey, std::weak_ptr<TRLDownloadAndSaveSettingsOperationDelegate> delegate,
                                        std::string settingsURL, std::filesystem::path settingsDirectoryPath,
                                        std::filesystem::path settingsFilePath, std::string installIdentifier,
                                        std::string advertisingToken, std::weak_ptr<TRLNetworkClient> networkClient);

    platform::URLRequest request() const;
    const std::string& advertisingToken() const { return advertisingToken_; }
    platform::ErrorRef error() const { return error_; }

protected:
    void main() override;

private:
    void saveDownload(const std::filesystem::path& location);

    std::weak_ptr<TRLDownloadAndSaveSettingsOperationDelegate> delegate_;
    std::string settingsURL_;
    std::filesystem::path settingsDirectoryPath_;
    std::filesystem::path settingsFilePath_;
    std::string installIdentifier_;
    std::string advertisingToken_;
    std::weak_ptr<TRLNetworkClient> networkClient_;
    platform::ErrorRef error_;
};

class TRLOnboardingOperation : public TRLNetworkOperation {
public:
    TRLOnboardingOperation(std::weak_ptr<TRLOnboardingOperationDelegate> delegate, bool shouldCreate, std::string APIKey,
                           platform::DictionaryRef kitVersionsByKitBundleIdentifier,
                           std::shared_ptr<TRLApplicationIdentiferModel> appIdentifierModel, std::string endpointString,
                           std::weak_ptr<TRLNetworkClient> networkClient);

    bool shouldCreate() const { return shouldCreate_; }
    std::string appCreateURL() const;
    std::string appUpdateURL() const;
    // nullopt when the form could not be encoded whole.
    std::optional<platform::URLRequest> onboardingRequestForAppCreate(bool create) const;
    static platform::ErrorRef errorForCode(std::int64_t code, platform::DictionaryRef userInfo);
    platform::ErrorRef error() const { return error_; }

protected:
    void main() override;

private:
    std::weak_ptr<TRLOnboardingOperationDelegate> delegate_;
    bool shouldCreate_;
    platform::DictionaryRef kitVersions_;
    std::shared_ptr<TRLApplicationIdentiferModel> appIdentifierModel_;
    std::string appEndpoint_;
    std::weak_ptr<TRLNetworkClient> networkClient_;
    platform::ErrorRef error_;
};

class TRLSettingsOnboardingManager : public TRLDownloadAndSaveSettingsOperationDelegate,
                                     public TRLOnboardingOperationDelegate,
                                     public std::enable_shared_from_this<TRLSettingsOnboardingManager> {
public:
    static std::shared_ptr<TRLSettingsOnboardingManager> create(std::shared_ptr<TRLApplicationIdentiferModel> model,
                                                                std::string installID);

    void beginSettingsAndOnboardingOperationsWithAPIKey(std::string APIKey, platform::DictionaryRef kitVersions);
    void beginSettingsDownload();
    void beginOnboarding(bool create, const std::string& endpoint);
    void finishNetworkingSession();
    void postSettingsDownloadCompletedNotification();

    // Environment variable, then Info.plist "Faultline" entry, then the built-in default.
    static platform::Value valueForConfigurationKey(const std::string& key);
    static std::filesystem::path settingsDirectoryPath();
    std::filesystem::path settingsPath() const { return settingsDirectoryPath() / "settings.json"; }
    std::optional<std::string> settingsURL() const;
    std::string appIconHash() const;

    const std::shared_ptr<TRLSettings>& settingsModel() const { return settingsModel_; }
    platform::DictionaryRef settingsSnapshot() const;
    const std::shared_ptr<TRLNetworkClient>& networkClient() const { return networkClient_; }

    void operationDidDownloadAndSaveSettings(TRLDownloadAndSaveSettingsOperation& operation, const platform::ErrorRef& error) override;
    void onboardingOperationDidCompleteAppCreation(TRLOnboardingOperation& operation, const platform::ErrorRef& error) override;
    void onboardingOperationDidCompleteAppUpdate(TRLOnboardingOperation& operation, const platform::ErrorRef& error) override;

private:
    TRLSettingsOnboardingManager() = default;

    std::shared_ptr<TRLApplicationIdentiferModel> appIdentifierModel_;
    std::string installID_;
    std::shared_ptr<TRLSettings> settingsModel_;
    std::shared_ptr<TRLOnboardingOperation> onboardingOperation_;
    bool hasAttemptedAppConfigure_ = false;
    std::string APIKey_;
    platform::DictionaryRef kitVersions_;
    std::shared_ptr<TRLNetworkClient> networkClient_;
};
