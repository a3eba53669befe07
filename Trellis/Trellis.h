#pragma once
// The kit registry: starts the kits the application names, exactly once per process, keeps the
// API key, the installation and execution identifiers, describes the application, and starts the
// settings download and onboarding once the kits are up.
//
// Kits are described by TRLKitClass entries. The crash kit ("Faultline") and the analytics kit
// ("Tally") register theirs; PromoKit is built in. When "Faultline" is started and "Tally" is
// registered, Tally is started after it.
//
// Configuration: Info.plist "Trellis" = {"APIKey": string, "Kits": [{"KitName", "KitInfo"}],
// "ReportIdentifiers": bool}. An invalid configuration raises platform::Exception named
// "TRLException".
//
// Threads: sharedSDK() and with() are safe from any thread (one-time start); the other properties
// are set during start-up. settings() hands out a snapshot under a lock.

#include "platform/foundation/bytes.h"
#include "platform/foundation/value.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class TRLSettingsOnboardingManager;

inline constexpr std::string_view TRLExceptionName = "TRLException";

// A kit that predates the kit protocol: a shared instance that can start and describe itself.
struct TRLLegacyKitInstance {
    std::function<void()> start;
    std::function<std::string()> bundleIdentifier;
    std::function<std::string()> version;
};

// What a kit class offers the registry.
struct TRLKitClass {
    std::string name;
    // False for a legacy kit (or for something that is no kit at all).
    bool adoptsTRLKit = true;
    std::function<std::string()> bundleIdentifier;
    std::function<std::string()> kitDisplayVersion;
    std::function<std::string()> kitBuildVersion;  // optional
    std::function<void()> initializeIfNeeded;      // optional
    std::function<std::optional<TRLLegacyKitInstance>()> sharedInstance; // legacy kits only

    // Known kit classes by name ("Tally" is looked up when "Faultline" starts).
    static void registerClass(const TRLKitClass* kit);
    static const TRLKitClass* classNamed(const std::string& name);
};

// The stub kit that makes the ads kit appear in the kit-versions table.
struct PromoKit {
    static const TRLKitClass& kitClass();
    static std::string bundleIdentifier() { return "com.tessarine.kit.promokit"; }
    static std::string kitDisplayVersion() { return "0.0.0"; }
};

class TRLIcon {
public:
    TRLIcon(platform::Bytes data, double width, double height, bool prerendered = true);
    TRLIcon(platform::Bytes data, std::string dataHash, double width, double height, bool prerendered);
    // A PNG file: its size from the header; nullptr when the file is no PNG.
    static std::shared_ptr<TRLIcon> iconWithPNGFile(const std::string& path);

    const platform::Bytes& data() const { return data_; }
    const std::string& dataHash() const { return dataHash_; }
    double width() const { return width_; }
    double height() const { return height_; }
    bool prerendered() const { return prerendered_; }
    double surfaceArea() const { return width_ * height_; }
    bool isWithinMaxSurfaceArea() const { return surfaceArea() <= 1048576; }
    bool largerThanSize(double width, double height) const { return surfaceArea() > width * height; }

private:
    platform::Bytes data_;
    std::string dataHash_;
    double width_ = 0, height_ = 0;
    bool prerendered_ = true;
};

struct TRLSDKVersion {
    unsigned major = 0, minor = 0, bugfix = 0;
    std::string string() const;
};

class TRLApplicationIdentiferModel {
public:
    // nullptr when the executable has no build-id to identify it by.
    static std::shared_ptr<TRLApplicationIdentiferModel> initWithInstallID(const std::string& installID);
    // For tests: a model over a given architecture map.
    static std::shared_ptr<TRLApplicationIdentiferModel> modelWithArchitectures(
        const std::string& installID, std::vector<std::pair<std::string, std::string>> architectureUUIDMap);

    const std::string& installID() const { return installID_; }
    const std::string& bundleIdentifier() const { return bundleIdentifier_; }
    // Architecture name to image identifier, in name order.
    const std::vector<std::pair<std::string, std::string>>& architectureUUIDMap() const { return architectures_; }
    const std::string& instanceIdentifier() const { return instanceIdentifier_; }
    const TRLSDKVersion& minimumSDK() const { return minimumSDK_; }
    const TRLSDKVersion& builtSDK() const { return builtSDK_; }
    std::string minimumSDKString() const { return minimumSDK_.string(); }
    std::string builtSDKString() const { return builtSDK_.string(); }
    const std::shared_ptr<TRLIcon>& icon() const { return icon_; }

private:
    std::string installID_;
    std::string bundleIdentifier_;
    std::vector<std::pair<std::string, std::string>> architectures_;
    std::string instanceIdentifier_;
    TRLSDKVersion minimumSDK_, builtSDK_;
    std::shared_ptr<TRLIcon> icon_;
};

// The application icon: the PNG named by Info.plist "CFBundleIconFile" in the main bundle's
// resources (".png" added when it has no extension); nullptr without one.
std::shared_ptr<TRLIcon> TRLApplicationIcon();

class Trellis : public std::enable_shared_from_this<Trellis> {
public:
    static std::shared_ptr<Trellis> sharedSDK();
    // Starts the kits on the first call only; every call returns the shared instance.
    static std::shared_ptr<Trellis> with(const std::vector<const TRLKitClass*>& kits);
    static void initializeKit(const TRLKitClass& kit);
    static platform::DictionaryRef configurationDictionaryForKitClass(const TRLKitClass& kit);
    static bool isDebugEnabled();

    // The installation identifier key in the kit's defaults store.
    static std::string installIdentifierKey();

    platform::DictionaryRef kitVersionsByKitBundleIdentifier() const;
    void onboardAppAndDownloadSettings();

    std::string APIKey();
    bool hasAPIKey();
    void setAPIKey(std::string key);
    platform::DictionaryRef trellisConfig();
    const std::string& installID() const { return installID_; }
    bool isFirstInstall() const { return isFirstInstall_; }
    const std::string& executionIdentifier() const { return executionIdentifier_; }
    std::string instanceIdentifier() const;
    // A snapshot of the downloaded settings; nullptr without any.
    platform::DictionaryRef settings() const;
    bool debug() const { return isDebugEnabled(); }
    void setDebug(bool debug);
    std::string advertisingToken() const;
    void setAdvertisingToken(std::string token);
    std::vector<const TRLKitClass*> kitClasses() const;
    const std::shared_ptr<TRLApplicationIdentiferModel>& applicationIdentifierModel() const { return identifierModel_; }
    const std::shared_ptr<TRLSettingsOnboardingManager>& settingsAndOnboardingManager() const { return manager_; }

    // Tests: forget the shared instance and the one-time start.
    static void resetForTesting();

private:
    Trellis() = default;
    void setUp();
    void startKits(const std::vector<const TRLKitClass*>& kits);

    mutable std::mutex lock_;
    std::optional<std::string> APIKey_;
    std::string installID_;
    bool isFirstInstall_ = false;
    std::string executionIdentifier_;
    std::string advertisingToken_;
    std::vector<const TRLKitClass*> kitClasses_;
    platform::DictionaryRef trellisConfig_;
    bool configRead_ = false;
    std::shared_ptr<TRLApplicationIdentiferModel> identifierModel_;
    std::shared_ptr<TRLSettingsOnboardingManager> manager_;
};
