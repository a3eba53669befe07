/*
 * Implements a process-wide Faultline object, created lazily and registered with the kit registry
 * during static initialization. Its first start() builds one FLTCrashReportingController, and the
 * object then serves as that controller's delegate. Recording calls go straight to the user log,
 * the exception store and Tally without involving the controller. The delegate callbacks map the
 * app's optional FaultlineDelegate hooks onto the controller's questions, with a default answer
 * when a hook is unset, and post app-visible callbacks to the main queue. Tests can inject a file
 * manager and environment before start() and clear all of it with resetForTesting().
 */
#include "Faultline/Controller/Faultline.h"

#include "Faultline/Capture/handlers.h"
#include "Faultline/Capture/profiling.h"
#include "Faultline/Capture/user_logging.h"
#include "Faultline/Controller/FLTInternalKeys.h"
#include "Faultline/Reports/FLTFileManager.h"
#include "Faultline/Reports/FLTInternalReport.h"
#include "Faultline/Reports/FLTReport.h"
#include "Faultline/Settings/FLTSettings.h"

#include "TallyKit/TallyKit/Tally.h"
#include "Trellis/TRLApplicationIdentity.h"
#include "Trellis/TRLLog.h"

#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/property_list.h"

#include <QStandardPaths>

#include <sys/stat.h>

namespace {

// Test-only overrides that start() reads once under this struct's lock. An empty fileManager
// becomes a fresh FLTFileManager, and an empty environment becomes
// FLTCrashReportingEnvironment::standard().
struct TestingStart {
    std::mutex lock;
    std::shared_ptr<FLTFileManager> fileManager;
    std::optional<FLTCrashReportingEnvironment> environment;
};
TestingStart& testingStart()
{
    static TestingStart start;
    return start;
}

// Guards sharedSlot(). Both sharedInstance() and resetForTesting() touch the slot only while
// holding this lock.
std::mutex sharedLock;
std::shared_ptr<Faultline>& sharedSlot()
{
    static std::shared_ptr<Faultline> instance;
    return instance;
}

// Linking the kit makes it known to the registry.
const bool registered = [] {
    TRLKitClass::registerClass(&Faultline::kitClass());
    return true;
}();

} // namespace

const TRLKitClass& Faultline::kitClass()
{
    // Hands the registry the kit's name and function pointers for its bundle identifier, versions
    // and lazy initialization. The object is a function-local static, so every caller gets the
    // same address.
    static const TRLKitClass kit{"Faultline", true, &Faultline::bundleIdentifier, &Faultline::kitDisplayVersion,
                                 &Faultline::kitBuildVersion, &Faultline::initializeIfNeeded, {}};
    return kit;
}

std::shared_ptr<Faultline> Faultline::sharedInstance()
{
    (void)registered;
    std::lock_guard<std::mutex> guard(sharedLock);
    std::shared_ptr<Faultline>& slot = sharedSlot();
    // The instance is created on first use and kept until resetForTesting(), so every caller
    // before a reset shares one object.
    if (!slot)
        slot = std::make_shared<Faultline>(Token{});
    return slot;
}

void Faultline::resetForTesting()
{
    {
        // The shared slot is cleared under sharedLock, and the test overrides under their own lock
        // afterwards. The two locks are never held together.
        std::lock_guard<std::mutex> guard(sharedLock);
        sharedSlot().reset();
    }
    std::lock_guard<std::mutex> guard(testingStart().lock);
    testingStart().fileManager.reset();
    testingStart().environment.reset();
}

void Faultline::setStartEnvironmentForTesting(std::shared_ptr<FLTFileManager> fileManager, FLTCrashReportingEnvironment environment)
{
    std::lock_guard<std::mutex> guard(testingStart().lock);
    testingStart().fileManager = std::move(fileManager);
    testingStart().environment = std::move(environment);
}

void Faultline::start()
{
    {
        // startRequested_ is set under the lock before any work, so a second or concurrent call
        // returns at once and only one controller is ever created per instance.
        std::lock_guard<std::mutex> guard(lock_);
        if (startRequested_)
            return;
        startRequested_ = true;
    }
    const FLTProfilingMark mark = FLTProfilingMarkNow();
    TRLLog("[Faultline] Version " + kitDisplayVersion() + " (" + kitBuildVersion() + ")");
    TRLDebugLog("[Faultline] Running on " + TRLHardwareModel() + ", " + TRLOSDisplayVersion() + " (" + TRLOSBuildVersion() + ")");
    std::weak_ptr<Faultline> weak = weak_from_this();
    // The deprecated-method warning runs later on the main queue. The weak capture lets a
    // Faultline destroyed before then skip the warning.
    platform::DispatchQueue::main()->async([weak] {
        if (auto self = weak.lock())
            self->warnDelegateAboutMethods();
    });

    std::shared_ptr<FLTFileManager> fileManager;
    std::optional<FLTCrashReportingEnvironment> environment;
    {
        std::lock_guard<std::mutex> guard(testingStart().lock);
        fileManager = testingStart().fileManager;
        environment = testingStart().environment;
    }
    if (!fileManager)
        fileManager = std::make_shared<FLTFileManager>();
    // No beta distribution exists on this desktop: the beta check never applies.
    std::shared_ptr<FLTCrashReportingController> controller = FLTCrashReportingController::create(
        fileManager, weak_from_this(), environment ? *environment : FLTCrashReportingEnvironment::standard());
    {
        std::lock_guard<std::mutex> guard(lock_);
        // controller_ is published before startWithProfilingMark runs, so isStarted() reports true
        // even if initialization then fails and is only logged.
        controller_ = controller;
    }
    if (!controller->startWithProfilingMark(mark, std::nullopt))
        TRLLog("[Faultline] Crash reporting could not be initialized");
    Tally::sharedInstance().startWithBetaToken(std::nullopt);
}

bool Faultline::isStarted() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return controller_ != nullptr;
}

std::shared_ptr<FLTCrashReportingController> Faultline::crashReportingController() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return controller_;
}

void Faultline::warnDelegateAboutMethods()
{
    std::shared_ptr<FaultlineDelegate> current = delegate();
    if (!current)
        return;
    // Only the two deprecated hooks trigger the warning. Setting
    // didDetectReportForLastExecutionWithCompletion does not.
    if (current->didDetectCrashDuringPreviousExecutionWithKit || current->didDetectCrashDuringPreviousExecution)
        TRLLog("[Faultline] The Faultline delegate '" + current->name + "' implements deprecated methods.  Please see Faultline.h for details.");
}

// --- Recording ----------------------------------------------------------------------------------

void Faultline::recordError(const platform::ErrorRef& error, const platform::DictionaryRef& additionalUserInfo)
{
    // The caller's dictionary is copied, so later changes to it do not reach the recorded error. A
    // null dictionary stays null.
    platform::DictionaryRef copy = additionalUserInfo ? std::make_shared<platform::Dictionary>(*additionalUserInfo) : nullptr;
    FLTUserLoggingRecordError(error, copy);
}

// Internal keys carry the kit prefix. For example, ".user-id" becomes "com.tessarine.kit.user-id",
// while setObjectValue records the app's key unchanged as a user key.
void Faultline::setUserIdentifier(const std::string& identifier) { FLTUserLoggingRecordInternalKeyValue(FLTInternalKey(".user-id"), identifier); }
void Faultline::setUserName(const std::string& name) { FLTUserLoggingRecordInternalKeyValue(FLTInternalKey(".user-name"), name); }
void Faultline::setUserEmail(const std::string& email) { FLTUserLoggingRecordInternalKeyValue(FLTInternalKey(".user-email"), email); }
void Faultline::setObjectValue(const platform::Value& value, const std::string& key) { FLTUserLoggingRecordUserKeyValue(key, value); }

void Faultline::setDevelopmentPlatformName(const std::string& name)
{
    FLTUserLoggingRecordInternalKeyValue(FLTInternalKey(".development-platform-name"), name);
}

void Faultline::setDevelopmentPlatformVersion(const std::string& version)
{
    FLTUserLoggingRecordInternalKeyValue(FLTInternalKey(".development-platform-version"), version);
}

std::optional<std::string> Faultline::developmentPlatformName() const
{
    // Only the setters exist. Both getters log and always return nullopt.
    TRLLog("[Faultline] developmentPlatformName is write-only");
    return std::nullopt;
}

std::optional<std::string> Faultline::developmentPlatformVersion() const
{
    TRLLog("[Faultline] developmentPlatformVersion is write-only");
    return std::nullopt;
}

void Faultline::recordCustomExceptionName(const std::string& name, const std::string& reason, const std::vector<std::string>&)
{
    // The exception store keeps the name and reason; the given frames are not part of its record.
    FLTExceptionRecord(FLTExceptionCustom, name.c_str(), reason.c_str(), false);
}

void Faultline::logEvent(const std::string& name, const platform::DictionaryRef& attributes)
{
    Tally::logCustomEventWithName(name, attributes);
}

void Faultline::crash()
{
    __builtin_trap(); // ud2 on x86-64: an invalid instruction
}

void Faultline::throwException() { throw FaultlineTestException(); }

void Faultline::setDebugMode(bool)
{
    Trellis::sharedSDK()->setDebug(true);
    if (isStarted())
        TRLLog("[Faultline] Warning, consider enabling debug mode before starting Faultline");
}

bool Faultline::debugMode() const { return Trellis::isDebugEnabled(); }

void Faultline::setDelegate(std::weak_ptr<FaultlineDelegate> delegate)
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        delegate_ = std::move(delegate);
    }
    if (isStarted())
        TRLLog("[Faultline] Warning, setting delegate after start. Make sure to set the Faultline delegate before calling "
               "startWithAPIKey:.., or +[Trellis with...] to avoid missing some delegate callbacks.");
}

std::string Faultline::APIKey() const { return Trellis::sharedSDK()->APIKey(); }

std::string Faultline::installID() const
{
    // An identifier found in the older defaults file takes precedence over the SDK's current
    // install ID.
    if (std::optional<std::string> historic = historicInstallIdentifier())
        return *historic;
    return Trellis::sharedSDK()->installID();
}

bool Faultline::isFirstInstall() const { return Trellis::sharedSDK()->isFirstInstall(); }

std::optional<std::string> Faultline::historicInstallIdentifier()
{
    const std::string directory = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation).toStdString();
    // The path is the generic data location plus the kit prefix folder plus
    // "FLTUserDefaults.plist".
    const std::string path = directory + "/" + FLTInternalKeyPrefix + "/FLTUserDefaults.plist";
    struct stat status {};
    // A missing file or a directory at that path yields nullopt. So do an unreadable or
    // non-dictionary property list, or a ".iuuid" entry that is not a string.
    if (::stat(path.c_str(), &status) != 0 || S_ISDIR(status.st_mode))
        return std::nullopt;
    std::optional<platform::Value> list = platform::readPropertyListFile(path);
    if (!list || !list->isDictionary())
        return std::nullopt;
    platform::Value value = list->dictionary()->get(FLTInternalKey(".iuuid"));
    if (!value.isString())
        return std::nullopt;
    return value.string();
}

std::shared_ptr<Faultline> Faultline::startWithAPIKey(const std::string& key, std::weak_ptr<FaultlineDelegate> delegate)
{
    std::shared_ptr<Faultline> shared = sharedInstance();
    // An expired or empty weak delegate leaves any previously set delegate in place.
    if (delegate.lock())
        shared->setDelegate(std::move(delegate));
    Trellis::sharedSDK()->setAPIKey(key);
    // The API key must be set before this registration, because start() reaches the controller,
    // which asks for APIKey() from the SDK.
    Trellis::with({&kitClass()});
    return shared;
}

// --- Controller delegate ------------------------------------------------------------------------

bool Faultline::shouldInstallCrashCallback()
{
    std::shared_ptr<FaultlineDelegate> current = delegate();
    // The crash callback is only worth installing when a delegate exists and has didDetectCrash
    // set.
    return current && current->didDetectCrash;
}

void Faultline::detectedCrash()
{
    // Crash time: no allocation past this point but the delegate's own.
    std::shared_ptr<FaultlineDelegate> current = delegate_.lock();
    if (current && current->didDetectCrash)
        current->didDetectCrash(*this);
}

bool Faultline::reportingControllerCanUseBackgroundSessions(FLTCrashReportingController&)
{
    std::shared_ptr<FaultlineDelegate> current = delegate();
    // With no delegate or no hook, background sessions default to allowed.
    if (current && current->canUseBackgroundSessions)
        return current->canUseBackgroundSessions();
    return true;
}

bool Faultline::reportingControllerMustInformDelegateOfReports(FLTCrashReportingController&)
{
    std::shared_ptr<FaultlineDelegate> current = delegate();
    return current && (current->didDetectReportForLastExecutionWithCompletion || current->didDetectCrashDuringPreviousExecutionWithKit
                       || current->didDetectCrashDuringPreviousExecution);
}

void Faultline::reportingControllerDidDetectReportForLastExecution(FLTCrashReportingController& controller,
    const std::shared_ptr<FLTInternalReport>& internalReport, std::function<void(bool)> completion)
{
    std::shared_ptr<FaultlineDelegate> current = delegate();
    std::shared_ptr<FLTReport> report;
    if (current && current->didDetectReportForLastExecution) {
        // The simple observer receives its own FLTReport, built with the extra true argument and
        // delivered asynchronously on the main queue, whatever happens to the completion below.
        report = std::make_shared<FLTReport>(internalReport, true);
        platform::DispatchQueue::main()->async([current, report] { current->didDetectReportForLastExecution(report); });
    }
    // When no completion or deprecated hook is set, the report is submitted at once with
    // completion(true).
    if (!reportingControllerMustInformDelegateOfReports(controller)) {
        completion(true);
        return;
    }
    if (!report)
        report = std::make_shared<FLTReport>(internalReport);
    // A delegate with the completion hook owns the submit decision and must call completion.
    // Without that hook, submission proceeds immediately.
    if (current->didDetectReportForLastExecutionWithCompletion)
        current->didDetectReportForLastExecutionWithCompletion(report, std::move(completion));
    else
        completion(true);
    std::shared_ptr<Faultline> self = shared_from_this();
    // The deprecated hooks still run afterwards on the main queue, with the kit-taking variant
    // preferred when both are set.
    platform::DispatchQueue::main()->async([self, current, report] {
        if (current->didDetectCrashDuringPreviousExecutionWithKit)
            current->didDetectCrashDuringPreviousExecutionWithKit(*self, report);
        else if (current->didDetectCrashDuringPreviousExecution)
            current->didDetectCrashDuringPreviousExecution(report);
    });
}

void Faultline::reportingControllerInternalDidDetectReportForLastExecution(FLTCrashReportingController&,
                                                                          const std::shared_ptr<FLTInternalReport>& internalReport)
{
    // Only crash reports with a numeric creation date reach Tally, as the previous session's crash
    // date. Other reports, or a null report, are dropped quietly.
    if (!internalReport)
        return;
    FLTReport report(internalReport);
    if (!report.isCrash())
        return;
    const platform::Value created = report.dateCreated();
    if (!created.isNumber())
        return;
    const platform::Date date{created.doubleValue()};
    platform::DispatchQueue::main()->async([date] { Tally::logPreviousSessionCrashedOnDate(date); });
}

bool Faultline::reportingControllerEnsureDeliveryOfUnixSignal(FLTCrashReportingController&, int signal)
{
    std::shared_ptr<FaultlineDelegate> current = delegate();
    // Every condition must hold for a true answer: a delegate, a set hook, and a hook that returns
    // true. The default is false.
    return current && current->ensureDeliveryOfUnixSignal && current->ensureDeliveryOfUnixSignal(signal);
}

std::string Faultline::APIKeyForCrashReportingController(FLTCrashReportingController&) { return APIKey(); }
std::string Faultline::installIDForCrashReportingController(FLTCrashReportingController&) { return installID(); }
bool Faultline::isFirstInstallForCrashReportingController(FLTCrashReportingController&) { return isFirstInstall(); }

std::shared_ptr<FLTSettings> Faultline::settingsForCrashReportingController(FLTCrashReportingController&)
{
    // Each call builds a new FLTSettings from the SDK's current settings, so nothing is cached
    // here.
    return std::make_shared<FLTSettings>(Trellis::sharedSDK()->settings());
}
