/*
 * Implements the kit registry and the shared SDK object. There is a process-wide list of kit
 * classes, and a shared instance built on first use whose setUp reads or creates the installation
 * identifier and then builds the identifier model and the settings manager. with() allows one
 * start per process: it validates the given kits, adds Tally after Faultline, initializes each
 * kit, then hands the API key and kit versions to the settings manager. Configuration comes from
 * the Info.plist "Trellis" dictionary, read once and cached. The API key, advertising token, kit
 * list and cached configuration are guarded by the instance lock.
 */
#include "Trellis/Trellis.h"

#include "Trellis/FLTUserDefaults.h"
#include "Trellis/TRLApplicationIdentity.h"
#include "Trellis/TRLLog.h"
#include "Trellis/TRLSettingsOnboardingManager.h"

#include "platform/foundation/bundle.h"
#include "platform/foundation/exception.h"
#include "platform/foundation/format.h"
#include "platform/system/build_id.h"

#include <sys/utsname.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>
#include <iterator>

namespace {

std::mutex registryLock;
// A function-local static is constructed on its first call, so the vector exists whenever
// registerClass runs, even from another translation unit's static initialization.
std::vector<const TRLKitClass*>& registry()
{
    static std::vector<const TRLKitClass*> classes;
    return classes;
}

std::mutex sharedLock;
std::shared_ptr<Trellis> sharedInstance;
std::mutex startLock;
// Set by the first with() call and cleared only by resetForTesting; it is read and written under
// startLock.
bool startBegun = false;
std::atomic<bool> debugFlag{false};

// Every configuration and kit-validation failure goes through here, so callers always see a
// platform::Exception named TRLExceptionName.
[[noreturn]] void raise(const std::string& reason) { throw platform::Exception(std::string(TRLExceptionName), reason); }

std::string architectureName()
{
    utsname name{};
    // Falls back to "x86_64" when uname fails; the returned name becomes the key in the identifier
    // model's architecture map.
    if (uname(&name) != 0)
        return "x86_64";
    return name.machine;
}

} // namespace

void TRLKitClass::registerClass(const TRLKitClass* kit)
{
    std::lock_guard lock(registryLock);
    auto& classes = registry();
    // Registering a name again replaces the earlier entry, so the last registration wins and a
    // lookup never finds two entries for one name.
    std::erase_if(classes, [&](const TRLKitClass* known) { return known->name == kit->name; });
    classes.push_back(kit);
}

const TRLKitClass* TRLKitClass::classNamed(const std::string& name)
{
    std::lock_guard lock(registryLock);
    for (const TRLKitClass* kit : registry())
        if (kit->name == name)
            return kit;
    // The registry is searched first, so a registered "PromoKit" takes precedence over the
    // built-in static description used here.
    if (name == "PromoKit")
        return &PromoKit::kitClass();
    return nullptr;
}

const TRLKitClass& PromoKit::kitClass()
{
    // Only the name, the bundle identifier and the display version are filled in; the build
    // version, initializer and shared instance are left empty.
    static const TRLKitClass kit{"PromoKit", true, &PromoKit::bundleIdentifier, &PromoKit::kitDisplayVersion, {}, {}, {}};
    return kit;
}

TRLIcon::TRLIcon(platform::Bytes data, double width, double height, bool prerendered)
    : data_(std::move(data)), width_(width), height_(height), prerendered_(prerendered)
{
    // The SHA-1 hex hash is computed over the bytes here; the other constructor takes a hash that
    // was already computed.
    dataHash_ = TRLSHA1HexString(data_.data(), data_.size());
}

TRLIcon::TRLIcon(platform::Bytes data, std::string dataHash, double width, double height, bool prerendered)
    : data_(std::move(data)), dataHash_(std::move(dataHash)), width_(width), height_(height), prerendered_(prerendered)
{
}

std::shared_ptr<TRLIcon> TRLIcon::iconWithPNGFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return nullptr;
    platform::Bytes data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    static const std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // Requires the 8-byte PNG signature and "IHDR" as the first chunk type at offset 12. The 24
    // bytes are the signature, chunk length, chunk type, width and height, 4 bytes each after the
    // signature.
    if (data.size() < 24 || !std::equal(signature, signature + 8, data.begin()) || std::string(data.begin() + 12, data.begin() + 16) != "IHDR")
        return nullptr;
    // Reads a big-endian 32-bit integer; for example, the bytes 00 00 02 00 give 512.
    auto word = [&](std::size_t at) {
        return (std::uint32_t(data[at]) << 24) | (std::uint32_t(data[at + 1]) << 16) | (std::uint32_t(data[at + 2]) << 8) | data[at + 3];
    };
    // IHDR stores the width at offset 16 and the height at offset 20.
    double width = word(16), height = word(20);
    return std::make_shared<TRLIcon>(std::move(data), width, height, true);
}

std::string TRLSDKVersion::string() const
{
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(bugfix);
}

std::shared_ptr<TRLIcon> TRLApplicationIcon()
{
    auto bundle = platform::Bundle::mainBundle();
    platform::Value name = bundle->objectForInfoDictionaryKey("CFBundleIconFile");
    if (!name.isString() || name.string().empty())
        return nullptr;
    std::string file = name.string();
    // A name without a dot is looked up with the png type. A name with a dot is looked up as
    // given, so "Icon" finds Icon.png, while "Icon.icns" is found and then rejected by the
    // signature check.
    std::optional<std::string> path = file.find('.') == std::string::npos ? bundle->pathForResource(file, "png")
                                                                          : bundle->pathForResource(file, "");
    return path ? TRLIcon::iconWithPNGFile(*path) : nullptr;
}

std::shared_ptr<TRLApplicationIdentiferModel> TRLApplicationIdentiferModel::initWithInstallID(const std::string& installID)
{
    // Without a build id no model is made; instanceIdentifier() then returns an empty string and
    // the manager receives a null model.
    std::string buildId = platform::buildIdOfExecutable();
    if (buildId.empty())
        return nullptr;
    return modelWithArchitectures(installID, {{architectureName(), buildId}});
}

std::shared_ptr<TRLApplicationIdentiferModel> TRLApplicationIdentiferModel::modelWithArchitectures(
    const std::string& installID, std::vector<std::pair<std::string, std::string>> architectures)
{
    auto model = std::make_shared<TRLApplicationIdentiferModel>();
    // Sorting by architecture name makes the joined string, and so the SHA-1 instance identifier,
    // independent of the input order. For example, {("x86_64", B), ("arm64", A)} hashes "AB". The
    // identifiers are joined with no separator.
    std::sort(architectures.begin(), architectures.end());
    std::string joined;
    for (const auto& [name, identifier] : architectures)
        joined += identifier;
    model->architectures_ = std::move(architectures);
    model->instanceIdentifier_ = TRLSHA1HexString(joined);
    model->installID_ = installID;
    model->bundleIdentifier_ = TRLSanitizedBundleIdentifier();
    model->icon_ = TRLApplicationIcon();
    return model;
}

std::string Trellis::installIdentifierKey() { return std::string(TRLPlatformBundleIdentifier) + ".iuuid"; }

std::shared_ptr<Trellis> Trellis::sharedSDK()
{
    std::lock_guard lock(sharedLock);
    if (!sharedInstance) {
        // Uses new because the constructor is private. setUp runs under sharedLock, so no other
        // thread can obtain the instance before it is fully set up.
        std::shared_ptr<Trellis> made(new Trellis());
        made->setUp();
        sharedInstance = made;
    }
    return sharedInstance;
}

void Trellis::resetForTesting()
{
    std::shared_ptr<Trellis> old;
    {
        std::lock_guard lock(sharedLock);
        // The old instance is moved out under sharedLock and is only released when the function
        // returns, after both locks are dropped.
        old = std::move(sharedInstance);
    }
    std::lock_guard lock(startLock);
    startBegun = false;
    debugFlag = false;
}

void Trellis::setUp()
{
    auto defaults = FLTUserDefaults::standardUserDefaults();
    // A stored non-empty identifier is reused. Otherwise a new UUID is stored and synchronized,
    // and the instance is marked as a first install.
    platform::Value stored = defaults->objectForKeyByMigratingFromNSUserDefaults(installIdentifierKey());
    if (stored.isString() && !stored.string().empty()) {
        installID_ = stored.string();
    } else {
        isFirstInstall_ = true;
        installID_ = TRLGenerateUUIDString();
        defaults->setObject(platform::Value(installID_), installIdentifierKey());
        defaults->synchronize();
    }
    // The execution identifier is a fresh UUID per process with its hyphens removed and
    // lowercased, so the usual 36-character form becomes 32 characters.
    std::string execution = TRLGenerateUUIDString();
    std::erase(execution, '-');
    std::transform(execution.begin(), execution.end(), execution.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    executionIdentifier_ = execution;
    // The model must exist before the manager, which keeps it; the model may be null here.
    identifierModel_ = TRLApplicationIdentiferModel::initWithInstallID(installID_);
    manager_ = TRLSettingsOnboardingManager::create(identifierModel_, installID_);
}

bool Trellis::isDebugEnabled() { return debugFlag.load(); }
void Trellis::setDebug(bool debug) { debugFlag = debug; }

std::shared_ptr<Trellis> Trellis::with(const std::vector<const TRLKitClass*>& kits)
{
    auto shared = sharedSDK();
    {
        std::lock_guard lock(startLock);
        if (startBegun) {
            TRLLog("[Trellis] [Trellis +with] called multiple times. Only the first call is honored, please pass all kits you wish to initialize");
            return shared;
        }
        startBegun = true;
    }
    // Outside the lock: a kit that calls back in while it starts is told it came too late rather
    // than waiting on itself.
    shared->startKits(kits);
    return shared;
}

void Trellis::startKits(const std::vector<const TRLKitClass*>& given)
{
    // Without an API key no kit starts and no settings are fetched, yet with() has already marked
    // the start as begun.
    if (!hasAPIKey())
        return;
    std::vector<const TRLKitClass*> kits;
    for (const TRLKitClass* kit : given) {
        if (!kit)
            continue;
        // Kits that adopt the protocol are accepted as they are. A legacy kit needs a shared
        // instance that offers start, bundle identifier and version. Anything else raises before
        // the initialization loop, so one invalid kit stops every kit from starting.
        if (kit->adoptsTRLKit) {
            kits.push_back(kit);
            continue;
        }
        if (kit->sharedInstance) {
            TRLLog(platform::format("[%@] Please upgrade to the latest version of \"%@\"", {platform::Value("Trellis"), platform::Value(kit->name)}));
            auto instance = kit->sharedInstance();
            if (instance && instance->start && instance->bundleIdentifier && instance->version) {
                kits.push_back(kit);
                continue;
            }
        }
        raise(platform::format("[%@] It appears that \"%@\" is not a valid Trellis Kit. Please make sure you only pass Trellis Kits to [Trellis with:].",
                               {platform::Value("Trellis"), platform::Value(kit->name)}));
    }
    auto holds = [&](const std::string& name) {
        return std::any_of(kits.begin(), kits.end(), [&](const TRLKitClass* kit) { return kit->name == name; });
    };
    // Tally is added only when Faultline was passed, Tally is registered, adopts the protocol, and
    // was not passed itself. It is appended last, so it initializes after Faultline.
    const TRLKitClass* tally = TRLKitClass::classNamed("Tally");
    if (tally && holds("Faultline") && tally->adoptsTRLKit && !holds("Tally"))
        kits.push_back(tally);
    {
        std::lock_guard lock(lock_);
        // The list is published before any kit initializes, so kitClasses() and the kit-versions
        // table see every started kit.
        kitClasses_ = kits;
    }
    for (const TRLKitClass* kit : kits)
        initializeKit(*kit);
    // Runs on the caller's thread only after every kit has been initialized.
    onboardAppAndDownloadSettings();
}

void Trellis::initializeKit(const TRLKitClass& kit)
{
    // A protocol kit's initializer is optional; a legacy kit is started through its shared
    // instance instead.
    if (kit.adoptsTRLKit) {
        if (kit.initializeIfNeeded)
            kit.initializeIfNeeded();
        return;
    }
    if (kit.sharedInstance)
        if (auto instance = kit.sharedInstance(); instance && instance->start)
            instance->start();
}

platform::DictionaryRef Trellis::kitVersionsByKitBundleIdentifier() const
{
    auto versions = platform::Dictionary::make();
    for (const TRLKitClass* kit : kitClasses()) {
        if (kit->adoptsTRLKit) {
            versions->set(platform::Value(kit->bundleIdentifier()), platform::Value(kit->kitDisplayVersion()));
        } else if (auto instance = kit->sharedInstance()) {
            versions->set(platform::Value(instance->bundleIdentifier()), platform::Value(instance->version()));
        }
    }
    // The platform's own entry is set last, so it overwrites any kit entry that uses the same
    // bundle identifier.
    versions->set(platform::Value(TRLPlatformBundleIdentifier), platform::Value(TRLPlatformVersion));
    TRLDebugLog(platform::format("[Trellis] Initialized with kit versions: %@", {platform::Value(versions)}));
    return versions;
}

void Trellis::onboardAppAndDownloadSettings()
{
    manager_->beginSettingsAndOnboardingOperationsWithAPIKey(APIKey(), kitVersionsByKitBundleIdentifier());
}

platform::DictionaryRef Trellis::trellisConfig()
{
    std::lock_guard lock(lock_);
    // The result is cached only after a successful read; a read that raises leaves configRead_
    // false, so the next call checks the bundle again.
    if (configRead_)
        return trellisConfig_;
    platform::DictionaryRef info = platform::Bundle::mainBundle()->infoDictionary();
    if (!info || info->isEmpty())
        raise(platform::format("[%@] Cannot find Info.plist.", {platform::Value("Trellis")}));
    platform::Value config = info->get(platform::Value("Trellis"));
    if (!config.isDictionary())
        raise(platform::format("[%@] Value of Info.plist key \"%@\" must be a NSDictionary.",
                               {platform::Value("Trellis"), platform::Value("Trellis")}));
    // A missing or non-array Kits entry is only logged, whereas a missing or non-string APIKey
    // raises.
    if (!config.dictionary()->get(platform::Value("Kits")).isArray())
        TRLLog(platform::format("[Trellis] [%@] Value of Info.plist[%@][%@] should be a NSArray.",
                                {platform::Value("Trellis"), platform::Value("Trellis"), platform::Value("Kits")}));
    if (!config.dictionary()->get(platform::Value("APIKey")).isString())
        raise(platform::format("[%@] Value of Info.plist[%@][%@] must contain your %@ API Key.",
                               {platform::Value("Trellis"), platform::Value("Trellis"), platform::Value("APIKey"),
                                platform::Value("Trellis")}));
    trellisConfig_ = config.dictionary()->copy();
    configRead_ = true;
    return trellisConfig_;
}

bool Trellis::hasAPIKey()
{
    {
        std::lock_guard lock(lock_);
        // Fast path under the lock. trellisConfig() takes the same non-recursive mutex, so it must
        // be called after this lock is released.
        if (APIKey_)
            return true;
    }
    platform::Value key = trellisConfig()->get(platform::Value("APIKey"));
    std::lock_guard lock(lock_);
    // An empty key counts as missing and is not cached, so every later call looks it up again and
    // logs again.
    if (key.isString() && !key.string().empty()) {
        APIKey_ = key.string();
        return true;
    }
    TRLLog("[Trellis] Trellis API Key is nil! Trellis won't work unless there is a valid API Key setup in Info.plist");
    return false;
}

std::string Trellis::APIKey()
{
    // Returns an empty string when no key is available.
    if (!hasAPIKey())
        return {};
    std::lock_guard lock(lock_);
    return *APIKey_;
}

void Trellis::setAPIKey(std::string key)
{
    std::lock_guard lock(lock_);
    APIKey_ = std::move(key);
}

platform::DictionaryRef Trellis::configurationDictionaryForKitClass(const TRLKitClass& kit)
{
    // Goes through sharedSDK(), so this call may create the shared instance and may raise on an
    // invalid Info.plist.
    platform::Value kits = sharedSDK()->trellisConfig()->get(platform::Value("Kits"));
    if (!kits.isArray())
        return nullptr;
    for (const platform::Value& entry : *kits.array()) {
        // The first entry whose KitName equals the kit's name wins. A match without a KitInfo
        // dictionary yields an empty dictionary; no match yields nullptr.
        if (!entry.isDictionary() || !(entry.dictionary()->get(platform::Value("KitName")) == platform::Value(kit.name)))
            continue;
        platform::Value info = entry.dictionary()->get(platform::Value("KitInfo"));
        return info.isDictionary() ? info.dictionary() : platform::Dictionary::make();
    }
    return nullptr;
}

std::string Trellis::instanceIdentifier() const
{
    // Empty when setUp could not build a model because the executable had no build id.
    return identifierModel_ ? identifierModel_->instanceIdentifier() : std::string();
}

// nullptr only when there is no manager; otherwise the manager decides what the snapshot holds.
platform::DictionaryRef Trellis::settings() const { return manager_ ? manager_->settingsSnapshot() : nullptr; }

std::string Trellis::advertisingToken() const
{
    std::lock_guard lock(lock_);
    return advertisingToken_;
}

void Trellis::setAdvertisingToken(std::string token)
{
    std::lock_guard lock(lock_);
    advertisingToken_ = std::move(token);
}

std::vector<const TRLKitClass*> Trellis::kitClasses() const
{
    std::lock_guard lock(lock_);
    // Returns the list by value so callers iterate a copy outside the lock.
    return kitClasses_;
}
