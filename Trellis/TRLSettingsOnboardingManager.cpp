/*
 * Keeps the app's settings document on disk and drives the startup sequence of settings download
 * and app onboarding. The manager starts a download operation, which writes the body beside the
 * settings file and renames it into place. On success the manager drops its cached dictionary and
 * decides whether to create or update the app record through an onboarding operation. A completed
 * creation leads to a second download. Operations call back through weak delegate pointers, and
 * all their requests share one client with pinned certificates. Once the sequence ends, the
 * manager invalidates that client, so it can send nothing afterwards.
 */
#include "Trellis/TRLSettingsOnboardingManager.h"

#include "Trellis/TRLApplicationIdentity.h"
#include "Trellis/TRLLog.h"
#include "Trellis/TRLMultipartMimeStreamEncoder.h"
#include "Trellis/TRLURLBuilder.h"

#include "platform/foundation/bundle.h"
#include "platform/foundation/file_utilities.h"
#include "platform/foundation/json.h"
#include "platform/foundation/notification_center.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

namespace {

// Settings bodies are a few kilobytes; anything far beyond is not a settings document.
constexpr std::uintmax_t kMaximumSettingsSize = 4 * 1024 * 1024;

// Turns empty text into a nil value rather than an empty string.
platform::Value optionalText(const std::string& text) { return text.empty() ? platform::Value() : platform::Value(text); }

std::filesystem::path userCacheDirectory()
{
    const char* cache = std::getenv("XDG_CACHE_HOME");
    // XDG_CACHE_HOME is used only when it is an absolute path. Otherwise the path is HOME/.cache,
    // or /tmp/.cache when HOME is unset or empty.
    if (cache && cache[0] == '/')
        return cache;
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home && *home ? home : "/tmp") / ".cache";
}

} // namespace

// ---- TRLSettings

platform::DictionaryRef TRLSettings::settingsDictionary()
{
    // The lock covers the whole load, so concurrent first callers read and parse the file only
    // once. Later callers get the cached dictionary.
    std::lock_guard lock(lock_);
    if (settingsDictionary_)
        return settingsDictionary_;
    std::error_code error;
    auto size = std::filesystem::file_size(settingsPath_, error);
    if (error) {
        // Nothing stored yet; a first download killed before its rename may have left its copy.
        platform::FileLock sweep(settingsPath_, platform::removingStaleTemporaries);
        return nullptr;
    }
    std::string text;
    // An oversized file is never read, and text stays empty.
    if (size <= kMaximumSettingsSize) {
        // Read as a store: a download killed before its rename left a copy beside the file.
        auto stored = platform::loadStoredFile(settingsPath_);
        if (!stored)
            return nullptr;
        text = std::move(*stored);
    }
    std::string reason = "the settings file is too large";
    // When the size is over the limit, value stays nil and the preset "too large" reason is the
    // one logged. A parsed value that is not a dictionary replaces the reason.
    platform::Value value = size <= kMaximumSettingsSize ? platform::jsonValue(text, &reason) : platform::Value();
    if (!value.isDictionary()) {
        if (!value.isNil())
            reason = "the settings are not a JSON object";
        TRLLog(platform::format("[Trellis] Could not load settings with error: %@", {platform::Value(reason)}));
        // The bad file is removed so it is not parsed again. The next call then finds no file and
        // returns null. Errors from the removal are ignored.
        std::filesystem::remove(settingsPath_, error);
        return nullptr;
    }
    // Only a successful load is cached. Every failure returns null and leaves the cache empty.
    settingsDictionary_ = value.dictionary();
    return settingsDictionary_;
}

void TRLSettings::clearSettingsDictionary()
{
    std::lock_guard lock(lock_);
    // Makes the next settingsDictionary call reload from disk. The manager calls this after each
    // successful download.
    settingsDictionary_ = nullptr;
}

platform::DictionaryRef TRLSettings::appSettings()
{
    auto settings = settingsDictionary();
    if (!settings)
        return nullptr;
    platform::Value app = settings->get(platform::Value("app"));
    // Returns null when there are no settings or when "app" is missing or not a dictionary.
    return app.isDictionary() ? app.dictionary() : nullptr;
}

std::string TRLSettings::appStatus()
{
    auto app = appSettings();
    // Returns an empty string when there are no app settings or when "status" is not a string.
    if (!app)
        return {};
    platform::Value status = app->get(platform::Value("status"));
    return status.isString() ? status.string() : std::string();
}

bool TRLSettings::appUpdateRequired()
{
    auto app = appSettings();
    // Returns false when there are no app settings.
    return app && app->get(platform::Value("update_required")).boolValue();
}

std::string TRLSettings::appBundleIdentifier() { return TRLSanitizedBundleIdentifier(); }
std::string TRLSettings::appBuildVersion() { return TRLBundleVersion(); }
std::string TRLSettings::appDisplayVersion() { return TRLBundleShortVersionString(); }
int TRLSettings::appSource() { return TRLInstallationSource(); }

std::optional<std::string> TRLSettings::settingsURLForEndpoint(const std::string& endpoint, const std::string& instanceIdentifier,
                                                               const std::string& iconHash)
{
    // Builds endpoint + "/spi/v2/platforms/<platform>/apps/<bundle id>/settings" with the query
    // values below. The bundle identifier is the sanitized one, and both path parts are escaped.
    auto builder = TRLURLBuilder::URLWithBase(endpoint);
    builder.appendComponent("/spi/v2/platforms/");
    builder.escapeAndAppendComponent(appPlatform());
    builder.appendComponent("/apps/");
    builder.escapeAndAppendComponent(appBundleIdentifier());
    builder.appendComponent("/settings");
    builder.appendValue(optionalText(appBuildVersion()), "build_version");
    builder.appendValue(optionalText(appDisplayVersion()), "display_version");
    builder.appendValue(optionalText(instanceIdentifier), "instance");
    builder.appendValue(optionalText(iconHash), "icon_hash");
    // The installation source is always sent, as decimal text.
    builder.appendValue(platform::Value(std::to_string(appSource())), "source");
    return builder.URL();
}

// ---- TRLDownloadAndSaveSettingsOperation

TRLDownloadAndSaveSettingsOperation::TRLDownloadAndSaveSettingsOperation(
    std::string APIKey, std::weak_ptr<TRLDownloadAndSaveSettingsOperationDelegate> delegate, std::string settingsURL,
    std::filesystem::path settingsDirectoryPath, std::filesystem::path settingsFilePath, std::string installIdentifier,
    std::string advertisingToken, std::weak_ptr<TRLNetworkClient> networkClient)
    : TRLNetworkOperation(std::move(APIKey)), delegate_(std::move(delegate)), settingsURL_(std::move(settingsURL)),
      settingsDirectoryPath_(std::move(settingsDirectoryPath)), settingsFilePath_(std::move(settingsFilePath)),
      installIdentifier_(std::move(installIdentifier)), networkClient_(std::move(networkClient))
{
    // The advertising token is kept only when collecting device identifiers is allowed. Otherwise
    // it stays empty and request() leaves out its header.
    if (TRLShouldCollectDeviceIdentifiers()) {
        advertisingToken_ = std::move(advertisingToken);
    } else {
        TRLDebugLog("[Trellis] Suppressing device identifier reporting");
    }
}

platform::URLRequest TRLDownloadAndSaveSettingsOperation::request() const
{
    // Uses the ten-second default timeout and the shared identification headers.
    platform::URLRequest request = mutableRequestWithDefaultHTTPHeaderFieldsAndTimeoutForURL(settingsURL_);
    request.httpMethod = "GET";
    request.setValue("application/json", "Accept");
    request.setValue(installIdentifier_, "X-Faultline-Installation-ID");
    request.setValue(TRLHardwareModel(), "X-Faultline-Device-Model");
    request.setValue(TRLOSBuildVersion(), "X-Faultline-OS-Build-Version");
    request.setValue(TRLOSDisplayVersion(), "X-Faultline-OS-Display-Version");
    request.setValue(std::string(TRLPlatformVersion), "X-Faultline-API-Client-Version");
    if (!advertisingToken_.empty())
        request.setValue(advertisingToken_, "X-Faultline-Advertising-Token");
    return request;
}

void TRLDownloadAndSaveSettingsOperation::main()
{
    // Only a weak reference to the client is held. If the client is already gone, no task is
    // started.
    auto client = networkClient_.lock();
    // Capturing self keeps the operation alive until the download handler has run.
    auto self = std::static_pointer_cast<TRLDownloadAndSaveSettingsOperation>(shared_from_this());
    // This is the single exit of main: it stores the error, tells the delegate if it still exists,
    // then finishes the operation.
    auto report = [self](const platform::ErrorRef& error) {
        self->error_ = error;
        if (auto delegate = self->delegate_.lock())
            delegate->operationDidDownloadAndSaveSettings(*self, error);
        self->finishWithError(error);
    };
    if (!client) {
        // Reports the same taskNotCreated code (-3) that the client itself uses when it cannot
        // make a task.
        report(TRLNetworkResponseHandler::errorForCode(TRLNetworkErrorCode::taskNotCreated, nullptr));
        return;
    }
    // A retry limit of 1 allows one retry after the first attempt.
    client->startDownloadTaskWithRequest(request(), 1,
        [self, report](const std::optional<std::filesystem::path>& location, const std::optional<platform::URLResponse>&,
                       const platform::ErrorRef& error) {
            if (error || !location) {
                // A success that delivers no file becomes the generic failed code (-4).
                report(error ? error : TRLNetworkResponseHandler::errorForCode(TRLNetworkErrorCode::failed, nullptr));
                return;
            }
            self->saveDownload(*location);
            // saveDownload leaves error_ null on success, so this reports either the success or
            // the save failure.
            report(self->error_);
        });
}

void TRLDownloadAndSaveSettingsOperation::saveDownload(const std::filesystem::path& location)
{
    // Clears any earlier error first, so a success here always ends with error_ null.
    error_ = nullptr;
    auto fail = [&](const std::string& reason) {
        TRLLog(platform::format("[Trellis] Unable to complete settings download %@", {platform::Value(reason)}));
        error_ = platform::Error::make("TRLSettingsDownload", 1, reason);
    };
    std::error_code failure;
    // Creates the directory first, and creating one that already exists is not an error.
    std::filesystem::create_directories(settingsDirectoryPath_, failure);
    if (failure)
        return fail(failure.message());
    auto size = std::filesystem::file_size(location, failure);
    if (failure)
        return fail(failure.message());
    // Rejects oversized downloads before reading them, using the same 4 MiB limit that the loader
    // applies.
    if (size > kMaximumSettingsSize)
        return fail("the settings download is too large");
    std::ifstream file(location, std::ios::binary);
    std::string body((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Reading to the end sets eofbit, which is accepted. A read error without eof is rejected.
    if (!file.good() && !file.eof())
        return fail("the downloaded settings could not be read");
    // Catches a file that changed size between the size check and the read.
    if (body.size() != size)
        return fail("the downloaded settings could not be read whole");
    // Written beside the target and renamed over it: the old settings stay until the new ones are
    // whole on disk, and no rename crosses file systems.
    if (int code = platform::saveStoredFile(settingsFilePath_, body, 0600))
        return fail(std::error_code(code, std::generic_category()).message());
}

// ---- TRLOnboardingOperation

TRLOnboardingOperation::TRLOnboardingOperation(std::weak_ptr<TRLOnboardingOperationDelegate> delegate, bool shouldCreate,
                                               std::string APIKey, platform::DictionaryRef kitVersions,
                                               std::shared_ptr<TRLApplicationIdentiferModel> model, std::string endpointString,
                                               std::weak_ptr<TRLNetworkClient> networkClient)
    : TRLNetworkOperation(std::move(APIKey)), delegate_(std::move(delegate)), shouldCreate_(shouldCreate),
      kitVersions_(kitVersions ? kitVersions : platform::Dictionary::make()), appIdentifierModel_(std::move(model)),
      appEndpoint_(std::move(endpointString)), networkClient_(std::move(networkClient))
{
}

// Creation posts to the platform's apps collection, while an update (see appUpdateURL) puts to
// that app's own path under its sanitized bundle identifier.
std::string TRLOnboardingOperation::appCreateURL() const
{
    auto builder = TRLURLBuilder::URLWithBase(appEndpoint_);
    builder.appendComponent("/spi/v1/platforms/");
    builder.escapeAndAppendComponent(TRLSettings::appPlatform());
    builder.appendComponent("/apps");
    return builder.URLString();
}

std::string TRLOnboardingOperation::appUpdateURL() const
{
    auto builder = TRLURLBuilder::URLWithBase(appEndpoint_);
    builder.appendComponent("/spi/v1/platforms/");
    builder.escapeAndAppendComponent(TRLSettings::appPlatform());
    builder.appendComponent("/apps/");
    builder.escapeAndAppendComponent(TRLSettings::appBundleIdentifier());
    return builder.URLString();
}

platform::ErrorRef TRLOnboardingOperation::errorForCode(std::int64_t code, platform::DictionaryRef userInfo)
{
    return platform::Error::make(std::string(TRLSDKOnboardingErrorDomain), code, std::move(userInfo));
}

std::optional<platform::URLRequest> TRLOnboardingOperation::onboardingRequestForAppCreate(bool create) const
{
    // The ten-second timeout is passed explicitly. POST creates the record and PUT updates it.
    platform::URLRequest request = mutableRequestWithDefaultHTTPHeadersForURL(create ? appCreateURL() : appUpdateURL(), 10);
    request.httpMethod = create ? "POST" : "PUT";
    const auto& model = appIdentifierModel_;
    bool whole = TRLMultipartMimeStreamEncoder::populateRequest(request, [&](TRLMultipartMimeStreamEncoder& encoder) {
        encoder.addValue(platform::Value(TRLSettings::appBundleIdentifier()), "app[identifier]");
        // Model-based fields become nil values when no model was given.
        encoder.addValue(model ? platform::Value(model->instanceIdentifier()) : platform::Value(), "app[instance_identifier]");
        encoder.addValue(optionalText(TRLApplicationName()), "app[name]");
        encoder.addValue(optionalText(TRLSettings::appBuildVersion()), "app[build_version]");
        encoder.addValue(optionalText(TRLSettings::appDisplayVersion()), "app[display_version]");
        encoder.addValue(platform::Value(TRLSettings::appSource()), "app[source]");
        encoder.addValue(model ? platform::Value(model->minimumSDKString()) : platform::Value(), "app[minimum_sdk_version]");
        encoder.addValue(model ? platform::Value(model->builtSDKString()) : platform::Value(), "app[built_sdk_version]");
        // kitVersions_ is never null, because the constructor replaces a null dictionary with an
        // empty one.
        for (const auto& [bundleIdentifier, version] : *kitVersions_)
            encoder.addValue(version, "app[build][libraries][" + bundleIdentifier.description() + "]");
        if (model) {
            for (const auto& [architecture, uuid] : model->architectureUUIDMap()) {
                // Each architecture and UUID is added as a pair under "[]" keys, so the nth arch
                // goes with the nth uuid.
                encoder.addValue(platform::Value(architecture), "app[slices][][arch]");
                encoder.addValue(platform::Value(uuid), "app[slices][][uuid]");
            }
            auto icon = model->icon();
            // The icon is sent only when both its data and its hash are non-empty.
            if (icon && !icon->data().empty() && !icon->dataHash().empty()) {
                encoder.addValue(platform::Value(icon->dataHash()), "app[icon][hash]");
                encoder.addValue(platform::Value(icon->prerendered() ? "true" : "false"), "app[icon][prerendered]");
                encoder.addValue(platform::Value(std::to_string((unsigned long)icon->width())), "app[icon][width]");
                encoder.addValue(platform::Value(std::to_string((unsigned long)icon->height())), "app[icon][height]");
                encoder.addFileData(icon->data(), "icon.png", "image/png", "app[icon][data]");
            }
        }
    });
    // A false return from populateRequest means the body could not be built whole, so no request
    // is made.
    if (!whole)
        return std::nullopt;
    return request;
}

void TRLOnboardingOperation::main()
{
    auto self = std::static_pointer_cast<TRLOnboardingOperation>(shared_from_this());
    auto report = [self](const platform::ErrorRef& error) {
        self->error_ = error;
        if (auto delegate = self->delegate_.lock()) {
            if (self->shouldCreate_)
                delegate->onboardingOperationDidCompleteAppCreation(*self, error);
            else
                delegate->onboardingOperationDidCompleteAppUpdate(*self, error);
        }
        self->finishWithError(error);
    };
    auto request = onboardingRequestForAppCreate(shouldCreate_);
    if (!request) {
        TRLLog("[Trellis] configure failed during onboarding");
        // This path finishes directly with code 0 of the onboarding domain. It does not use
        // report, so no delegate method runs.
        finishWithError(errorForCode(0, nullptr));
        return;
    }
    auto client = networkClient_.lock();
    if (!client) {
        report(TRLNetworkResponseHandler::errorForCode(TRLNetworkErrorCode::taskNotCreated, nullptr));
        return;
    }
    // Creation may retry up to 10 times and an update once. The response body is ignored, and only
    // the error is reported.
    client->startDataTaskWithRequest(*request, shouldCreate_ ? 10 : 1,
                                     [report](const platform::Bytes&, const std::optional<platform::URLResponse>&,
                                              const platform::ErrorRef& error) { report(error); });
}

// ---- TRLSettingsOnboardingManager

std::shared_ptr<TRLSettingsOnboardingManager> TRLSettingsOnboardingManager::create(std::shared_ptr<TRLApplicationIdentiferModel> model,
                                                                                   std::string installID)
{
    // The settings model is bound to settingsPath(). The client is given the pinned certificates,
    // so its pinner decides trust.
    std::shared_ptr<TRLSettingsOnboardingManager> manager(new TRLSettingsOnboardingManager());
    manager->appIdentifierModel_ = std::move(model);
    manager->installID_ = std::move(installID);
    manager->settingsModel_ = std::make_shared<TRLSettings>(manager->settingsPath());
    manager->networkClient_ = TRLNetworkClient::create(nullptr, TRLPinnedCertificates());
    return manager;
}

platform::Value TRLSettingsOnboardingManager::valueForConfigurationKey(const std::string& key)
{
    // An environment variable named after the key comes first, even when its value is empty. Next
    // comes the main bundle's configuration dictionary, then the built-in defaults for the two
    // endpoint keys, and nil for anything else.
    if (const char* environment = std::getenv(key.c_str()))
        return platform::Value(environment);
    platform::Value configuration = platform::Bundle::mainBundle()->objectForInfoDictionaryKey("Faultline");
    if (configuration.isDictionary()) {
        platform::Value value = configuration.dictionary()->get(platform::Value(key));
        if (!value.isNil())
            return value;
    }
    if (key == "SettingsEndpoint")
        return platform::Value("https://settings.kit.tessarine.app");
    if (key == "ConfigureEndpoint")
        return platform::Value("https://api.kit.tessarine.app");
    return {};
}

std::filesystem::path TRLSettingsOnboardingManager::settingsDirectoryPath()
{
    // Example: with HOME=/home/u and XDG_CACHE_HOME unset, this is /home/u/.cache/<platform
    // id>.data/<sanitized bundle id>/settings.
    return userCacheDirectory() / (std::string(TRLPlatformBundleIdentifier) + ".data") / TRLSanitizedBundleIdentifier() / "settings";
}

std::string TRLSettingsOnboardingManager::appIconHash() const
{
    auto icon = appIdentifierModel_ ? appIdentifierModel_->icon() : nullptr;
    return icon ? icon->dataHash() : std::string();
}

std::optional<std::string> TRLSettingsOnboardingManager::settingsURL() const
{
    platform::Value endpoint = valueForConfigurationKey("SettingsEndpoint");
    // A configured endpoint that is not a string becomes empty text. Without a model, the instance
    // identifier and the icon hash are left empty.
    return TRLSettings::settingsURLForEndpoint(endpoint.isString() ? endpoint.string() : std::string(),
                                               appIdentifierModel_ ? appIdentifierModel_->instanceIdentifier() : std::string(),
                                               appIconHash());
}

platform::DictionaryRef TRLSettingsOnboardingManager::settingsSnapshot() const
{
    // Returns null when no settings can be loaded.
    auto settings = settingsModel_->settingsDictionary();
    return settings ? settings->copy() : nullptr;
}

void TRLSettingsOnboardingManager::beginSettingsAndOnboardingOperationsWithAPIKey(std::string APIKey,
                                                                                 platform::DictionaryRef kitVersions)
{
    APIKey_ = std::move(APIKey);
    kitVersions_ = std::move(kitVersions);
    // Settings always come first. Onboarding is decided only once a download succeeds.
    beginSettingsDownload();
}

void TRLSettingsOnboardingManager::beginSettingsDownload()
{
    auto url = settingsURL();
    // A failed URL build still starts an operation, with an empty URL. The manager does not keep
    // the operation.
    auto operation = std::make_shared<TRLDownloadAndSaveSettingsOperation>(
        APIKey_, weak_from_this(), url.value_or(""), settingsDirectoryPath(), settingsPath(), installID_,
        Trellis::sharedSDK()->advertisingToken(), networkClient_);
    operation->start();
}

void TRLSettingsOnboardingManager::beginOnboarding(bool create, const std::string& endpoint)
{
    // Only one onboarding operation is live at a time. A previous one is cancelled before it is
    // replaced.
    if (onboardingOperation_)
        onboardingOperation_->cancel();
    onboardingOperation_ = std::make_shared<TRLOnboardingOperation>(weak_from_this(), create, APIKey_, kitVersions_,
                                                                    appIdentifierModel_, endpoint, networkClient_);
    onboardingOperation_->start();
}

// Invalidation ends the shared client for good, so every path that calls this ends the sequence.
void TRLSettingsOnboardingManager::finishNetworkingSession() { networkClient_->invalidateAndCancel(); }

void TRLSettingsOnboardingManager::postSettingsDownloadCompletedNotification()
{
    TRLDebugLog("[Trellis] Settings are available for consumption");
    platform::NotificationCenter::defaultCenter().post(std::string(TRLSettingsAvailableNotification));
}

void TRLSettingsOnboardingManager::operationDidDownloadAndSaveSettings(TRLDownloadAndSaveSettingsOperation&,
                                                                       const platform::ErrorRef& error)
{
    if (error) {
        TRLLog(platform::format("[Trellis] failed to download settings %@", {platform::Value(error)}));
        // On a failed download the sequence stops without onboarding and without a notification.
        finishNetworkingSession();
        return;
    }
    TRLDebugLog("[Trellis] settings downloaded successfully");
    // The new file is already on disk, so dropping the cache makes the next read see it.
    settingsModel_->clearSettingsDictionary();
    // This is true on the second download after an app creation. That download posts the
    // notification and ends the session instead of onboarding again.
    if (hasAttemptedAppConfigure_) {
        TRLDebugLog("[Trellis] App already onboarded in this run of the app");
        postSettingsDownloadCompletedNotification();
        finishNetworkingSession();
        return;
    }
    platform::Value endpoint = valueForConfigurationKey("ConfigureEndpoint");
    std::string configureEndpoint = endpoint.isString() ? endpoint.string() : std::string();
    if (settingsModel_->appNeedsOnboarding()) {
        TRLDebugLog("[Trellis] Starting onboarding with app create");
        // Setting the flag before starting guarantees that the download triggered by a successful
        // creation reaches the branch above.
        hasAttemptedAppConfigure_ = true;
        beginOnboarding(true, configureEndpoint);
        return;
    }
    // With no creation needed, the settings are announced before any update starts. The update's
    // completion then ends the session.
    postSettingsDownloadCompletedNotification();
    if (settingsModel_->appUpdateRequired()) {
        TRLDebugLog("[Trellis] Starting onboarding with app update");
        hasAttemptedAppConfigure_ = true;
        beginOnboarding(false, configureEndpoint);
    } else {
        finishNetworkingSession();
    }
}

void TRLSettingsOnboardingManager::onboardingOperationDidCompleteAppCreation(TRLOnboardingOperation&, const platform::ErrorRef& error)
{
    if (error) {
        TRLLog(platform::format("[Trellis] unable to complete application configure: %@", {platform::Value(error)}));
        // A failed creation ends the session without downloading settings again and without
        // posting the notification.
        finishNetworkingSession();
        return;
    }
    onboardingOperation_ = nullptr;
    TRLDebugLog("[Trellis] completed configure");
    // After a creation the settings are downloaded again. The second pass ends through the
    // hasAttemptedAppConfigure_ branch.
    beginSettingsDownload();
}

void TRLSettingsOnboardingManager::onboardingOperationDidCompleteAppUpdate(TRLOnboardingOperation&, const platform::ErrorRef& error)
{
    // The session ends whatever the update's outcome, because nothing follows an update.
    finishNetworkingSession();
    if (error) {
        TRLLog(platform::format("[Trellis] unable to complete application update: %@", {platform::Value(error)}));
        return;
    }
    // The finished operation is released only on success. After a failure it stays referenced
    // until the next beginOnboarding replaces it.
    onboardingOperation_ = nullptr;
    TRLDebugLog("[Trellis] completed application update");
}
