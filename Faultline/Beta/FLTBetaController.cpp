/*
 * Runs the beta build check: builds the update-check URL from the delegate's settings and the
 * bundle's identity, sends a GET on the controller's serial queue, and keeps a parsed
 * FLTBetaUpdate as the active update. start() gates everything on a beta token and then ties
 * checks to settings-available notifications. checkForUpdate and handleCompleted share retrying_
 * and checksSuspended_ under mutex_. A successful answer arms a scheduler timer that blocks checks
 * until allowChecks clears the flag. FLTBetaUpdate parses the reply and supplies the localized
 * prompt strings.
 */
#include "Faultline/Beta/FLTBetaController.h"

#include "Trellis/TRLApplicationIdentity.h"
#include "Trellis/TRLLog.h"
#include "Trellis/TRLSettingsOnboardingManager.h"
#include "Trellis/TRLURLBuilder.h"
#include "Trellis/Trellis.h"

#include "platform/foundation/bundle.h"
#include "platform/foundation/date_formatter.h"
#include "platform/foundation/json.h"


namespace {
// Looks the key up in the "Faultline" table of the main bundle; without a main bundle the fallback
// text is returned unchanged.
std::string localized(const char* key, const char* fallback)
{
    auto bundle = platform::Bundle::mainBundle();
    return bundle ? bundle->localizedStringForKey(key, fallback, "Faultline") : std::string(fallback);
}

} // namespace

std::shared_ptr<FLTBetaUpdate> FLTBetaUpdate::betaUpdateWithDictionary(const platform::Value& object, platform::ErrorRef* error)
{
    // A non-dictionary object, or one without "url", yields a nil value here and so the -1017
    // error below.
    platform::Value url = object.isDictionary() ? object.dictionary()->get(platform::Value("url")) : platform::Value();
    auto parsed = url.isString() ? TRLURLBuilder::URLWithBase(url.string()).URL() : std::nullopt;
    if (!parsed) {
        if (error)
            *error = platform::Error::make("NSURLErrorDomain", -1017);
        return nullptr;
    }
    auto update = std::make_shared<FLTBetaUpdate>();
    update->url_ = *parsed;
    // Reached only after a URL parsed, which required `object` to be a dictionary, so dictionary()
    // is not asked of a non-dictionary; a missing or non-string "version_string" leaves version_
    // empty.
    platform::Value version = object.dictionary()->get(platform::Value("version_string"));
    if (version.isString())
        update->version_ = version.string();
    return update;
}

std::string FLTBetaUpdate::promptTitle() { return localized("FaultlineDistributionPromptTitle", "New Build Available"); }
std::string FLTBetaUpdate::promptMessage()
{
    // Only the first "%@" is replaced; with the fallback text and an application named "Notes" the
    // result is "A new version of Notes is available for testing.".
    std::string text = localized("FaultlineDistributionPromptMessage", "A new version of %@ is available for testing.");
    auto at = text.find("%@");
    if (at != std::string::npos)
        text.replace(at, 2, TRLApplicationName());
    return text;
}
std::string FLTBetaUpdate::cancelLabel() { return localized("FaultlineDistributionPromptCancelTitle", "Cancel"); }
std::string FLTBetaUpdate::installLabel() { return localized("FaultlineDistributionPromptInstallTitle", "Install"); }

bool FLTBetaController::isBetaSupported()
{
    // Application extensions do not exist on this platform.
    return TRLInstallationSource() == 3;
}

// A null pins argument falls back to TRLPinnedCertificates(); a client that fails to build is only
// logged, and the controller is still returned so that checkForUpdate can later see the missing
// client and stop.
std::shared_ptr<FLTBetaController> FLTBetaController::create(std::weak_ptr<FLTBetaControllerDelegate> delegate,
                                                             TokenProvider tokenProvider,
                                                             std::optional<std::vector<platform::Bytes>> pins)
{
    std::shared_ptr<FLTBetaController> controller(new FLTBetaController());
    controller->delegate_ = std::move(delegate);
    controller->tokenProvider_ = std::move(tokenProvider);
    controller->queue_ = platform::DispatchQueue::createSerial("com.tessarine.faultline.mac.beta");
    controller->networkClient_ = TRLNetworkClient::create(nullptr, pins ? std::move(pins) : std::optional(TRLPinnedCertificates()));
    if (!controller->networkClient_)
        TRLDebugLog("[Faultline:Beta] Failed to configure networking");
    return controller;
}

// Removes the notification observer and cancels any pending suspension timer; both closures hold
// only weak references, so neither needs the controller alive.
FLTBetaController::~FLTBetaController()
{
    if (observer_)
        platform::NotificationCenter::defaultCenter().removeObserver(*observer_);
    if (suspensionTimer_)
        platform::scheduler().cancel(suspensionTimer_);
}

// The provider is asked at most once: its answer, including "no token", is cached in the outer
// optional, so a later call never asks again.
std::optional<std::string> FLTBetaController::betaToken()
{
    if (!betaToken_)
        betaToken_ = tokenProvider_ ? tokenProvider_() : std::nullopt;
    return *betaToken_;
}

bool FLTBetaController::start()
{
    if (!betaToken())
        return false;
    // The observer captures a weak pointer so the notification center never keeps the controller
    // alive; each settings-available notice queues one checkForUpdate.
    std::weak_ptr<FLTBetaController> weak = weak_from_this();
    observer_ = platform::NotificationCenter::defaultCenter().addObserver(
        std::string(TRLSettingsAvailableNotification), nullptr, [weak](const platform::NotificationRef&) {
            if (auto self = weak.lock())
                self->checkForUpdate();
        });
    return true;
}

std::shared_ptr<FLTBetaUpdate> FLTBetaController::activeUpdate() const
{
    std::lock_guard lock(mutex_);
    return activeUpdate_;
}
bool FLTBetaController::checksSuspended() const
{
    std::lock_guard lock(mutex_);
    return checksSuspended_;
}
bool FLTBetaController::retrying() const
{
    std::lock_guard lock(mutex_);
    return retrying_;
}

// Yields, for example, "<betaEndpoint>/spi/v2/platforms/mac/apps/<sanitized id>/beta_update_check"
// plus build_version, display_version, instance and source query values; with the delegate gone
// the answer is empty.
std::optional<std::string> FLTBetaController::betaUpdateURL()
{
    auto delegate = delegate_.lock();
    if (!delegate)
        return std::nullopt;
    auto builder = TRLURLBuilder::URLWithBase(delegate->settingsForBetaController().betaEndpoint() + "/spi/v2/platforms/" + "mac" +
                                              "/apps/" + TRLSanitizedBundleIdentifier() + "/beta_update_check");
    builder.appendValue(platform::Value(TRLBundleVersion()), "build_version");
    builder.appendValue(platform::Value(TRLBundleShortVersionString()), "display_version");
    builder.appendValue(platform::Value(Trellis::sharedSDK()->instanceIdentifier()), "instance");
    builder.appendValue(platform::Value(TRLInstallationSource()), "source");
    return builder.URL();
}

void FLTBetaController::checkForUpdate()
{
    std::weak_ptr<FLTBetaController> weak = weak_from_this();
    queue_->async([weak] {
        auto self = weak.lock();
        if (!self)
            return;
        // The test override, when set, replaces the installation-source test.
        bool supported = self->supportedOverride_.value_or(isBetaSupported());
        {
            std::lock_guard lock(self->mutex_);
            // retrying_ marks a request in flight; setting it under the same lock as the test
            // keeps two queued checks from both sending.
            if (!supported || self->checksSuspended_ || self->retrying_)
                return;
            self->retrying_ = true;
        }
        TRLDebugLog("[Faultline:Beta] Loading beta update");
        auto delegate = self->delegate_.lock();
        auto url = self->betaUpdateURL();
        if (!delegate || !url || !self->networkClient_) {
            // Nothing can be asked: stay quiet for the rest of the process, as after a failure.
            return;
        }
        TRLDebugLog("[Faultline:Beta] Beta Update-Check url string: '" + *url + "'");
        platform::URLRequest request(*url);
        request.httpMethod = "GET";
        request.timeoutInterval = 10;
        std::string locale = platform::Locale::current().identifier();
        request.setValue("Faultline Mac SDK/3.8.5", "User-Agent");
        request.setValue("application/json", "Accept");
        request.setValue("utf-8", "Accept-Charset");
        request.setValue(locale, "Accept-Language");
        request.setValue(locale, "Content-Language");
        request.setValue(std::string(TRLDeveloperToken), "X-Faultline-Developer-Token");
        request.setValue("com.tessarine.kit.faultline.mac", "X-Faultline-API-Client-Id");
        request.setValue("3.8.5", "X-Faultline-API-Client-Display-Version");
        request.setValue("123", "X-Faultline-API-Client-Build-Version");
        request.setValue(delegate->APIKeyForBetaController(), "X-Faultline-API-Key");
        request.setValue(self->betaToken().value_or(""), "X-Faultline-Beta-Token");
        // The completion may run on any thread; it hops back onto the serial queue so
        // handleCompleted never runs concurrently with a check.
        self->networkClient_->startDataTaskWithRequest(
            request, 10, [weak](const platform::Bytes& data, const std::optional<platform::URLResponse>&, const platform::ErrorRef& error) {
                if (auto self = weak.lock())
                    self->queue_->async([weak, data, error] {
                        if (auto self = weak.lock())
                            self->handleCompleted(data, error);
                    });
            });
    });
}

void FLTBetaController::handleCompleted(const platform::Bytes& data, const platform::ErrorRef& error)
{
    // An empty body counts as a failure, like a transport error.
    if (error || data.empty()) {
        // The controller stays "requesting": no further check in this process.
        TRLDebugLog("[Faultline:Beta] Failed to load update '" + (error ? error->description() : std::string("(null)")) + "'");
        return;
    }
    TRLDebugLog("[Faultline:Beta] Beta update loaded");
    // The pause is armed before retrying_ is cleared, so a check arriving between the two still
    // finds checks blocked; it is armed even when the body later fails to parse.
    temporarilySuspendChecks();
    {
        std::lock_guard lock(mutex_);
        retrying_ = false;
    }
    std::string parseError;
    platform::Value object = platform::jsonValue(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), &parseError);
    if (object.isNil())
        TRLDebugLog("[Faultline:Beta] Unable to deserialize beta update data: " + parseError);
    platform::ErrorRef updateError;
    auto update = FLTBetaUpdate::betaUpdateWithDictionary(object, &updateError);
    // An undeserializable body reaches here as a nil value and fails as "no usable url"; the read
    // error is logged only when JSON did parse. activeUpdate_ keeps its earlier value.
    if (!update) {
        if (!object.isNil())
            TRLDebugLog("[Faultline:Beta] Unable to read beta update data: " + updateError->description());
        TRLDebugLog("[Faultline:Beta] Beta update url is invalid");
        return;
    }
    std::lock_guard lock(mutex_);
    activeUpdate_ = update;
}

// The delegate's settings are read before taking mutex_, so the settings call never runs under the
// lock.
void FLTBetaController::temporarilySuspendChecks()
{
    auto delegate = delegate_.lock();
    // Without a delegate the pause is 3600 seconds; a negative duration becomes zero. 1.5 seconds
    // gives 1,500,000,000 ns.
    double seconds = delegate ? delegate->settingsForBetaController().betaSuspendDuration() : 3600;
    std::weak_ptr<FLTBetaController> weak = weak_from_this();
    std::lock_guard lock(mutex_);
    checksSuspended_ = true;
    // Any earlier timer is cancelled so only one pending timer can clear the flag.
    if (suspensionTimer_)
        platform::scheduler().cancel(suspensionTimer_);
    suspensionTimer_ = platform::scheduler().schedule(std::chrono::nanoseconds(std::int64_t(std::max(seconds, 0.0) * 1e9)), [weak] {
        if (auto self = weak.lock())
            self->allowChecks();
    });
}

// Resetting the timer id keeps the destructor from cancelling a timer that has already fired;
// clearing the flag starts no check, so the next one waits for a settings notice.
void FLTBetaController::allowChecks()
{
    std::lock_guard lock(mutex_);
    checksSuspended_ = false;
    suspensionTimer_ = 0;
}
