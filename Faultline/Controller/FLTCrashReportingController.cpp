/*
 * Runs crash reporting for each launch and moves reports left by earlier launches toward upload.
 * startWithProfilingMark checks the bundle identifier and settings, prepares the directories,
 * checks and sets a launch marker, sets up this launch's report and context, and then handles what
 * earlier launches left in the prepared, processing and active directories. The built-in adapter
 * below, the network client and the delegate report back through the upload-result methods at the
 * end. Most queued work runs on one serial work queue and holds the controller only weakly. Lazily
 * made members are guarded by lock_, and promptChoice_ remembers the user's answer for this
 * launch.
 */
#include "Faultline/Controller/FLTCrashReportingController.h"

#include "Faultline/Capture/handlers.h"
#include "Faultline/Capture/sdk_log.h"
#include "Faultline/Capture/user_logging.h"
#include "Faultline/Controller/FLTInternalKeys.h"
#include "Faultline/Reports/FLTFileManager.h"
#include "Faultline/Reports/FLTInternalReport.h"
#include "Faultline/Reports/FLTReportsController.h"
#include "Faultline/Settings/FLTSettings.h"

#include "Trellis/TRLApplicationIdentity.h"
#include "Trellis/TRLLog.h"
#include "Trellis/Trellis.h"

#include "platform/appkit/alert.h"
#include "platform/appkit/application_lifecycle.h"
#include "platform/dispatch/dispatch_queue.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

namespace {

// Seconds before retryUploadForReportAtPath tries a failed package again. It is cast to whole
// seconds, so 600 gives a ten-minute delay.
constexpr double FLTUploadRetrySeconds = 600;
// Delay after a successful setup before the foreign-handler warnings and the prompt-setting check
// run on the main queue.
constexpr double FLTStartupCheckSeconds = 2;

// Installed as the context's crash callback, with the raw controller as data, only when the
// delegate's shouldInstallCrashCallback returns true.
void crashCallbackTrampoline(void* data)
{
    // The start configuration holds the controller only while the process lives.
    static_cast<FLTCrashReportingController*>(data)->deliverCrashDelegateCallback();
}

} // namespace

namespace {
// Guards the process-wide factory below. FLTSetStandardReportsControllerFactory writes it and
// FLTCrashReportingEnvironment::standard reads it.
std::mutex standardFactoryLock;
// The static inside the function is built on first use and holds an empty function until a factory
// is set.
std::function<std::shared_ptr<FLTReportsControlling>(FLTCrashReportingController&)>& standardFactory()
{
    static std::function<std::shared_ptr<FLTReportsControlling>(FLTCrashReportingController&)> factory;
    return factory;
}
} // namespace

// Takes effect only for environments that call standard() afterwards, because standard() copies
// the factory. Setting an empty function brings back FLTStandardReportsController::make.
void FLTSetStandardReportsControllerFactory(std::function<std::shared_ptr<FLTReportsControlling>(FLTCrashReportingController&)> factory)
{
    std::lock_guard<std::mutex> guard(standardFactoryLock);
    standardFactory() = std::move(factory);
}

namespace {

// The kit's own reports controller behind the controller's interface: it answers the reports
// controller's questions from the crash reporting controller and passes finished uploads back.
class FLTStandardReportsController final : public FLTReportsControlling,
                                           public FLTReportsControllerDelegate,
                                           public std::enable_shared_from_this<FLTStandardReportsController> {
public:
    // The reports controller gets the adapter as its delegate, along with the owner's work queue,
    // network client and file manager. owner.networkClient() takes the owner's lock_, which is why
    // reportsController() calls this factory outside that lock.
    static std::shared_ptr<FLTReportsControlling> make(FLTCrashReportingController& owner)
    {
        auto adapter = std::make_shared<FLTStandardReportsController>();
        adapter->owner_ = owner.weak_from_this();
        adapter->reports_ = std::make_shared<FLTReportsController>(owner.operationQueue(), adapter, owner.networkClient(),
                                                                   owner.fileManager());
        return adapter;
    }

    // The three controlling calls go straight to the wrapped FLTReportsController.
    bool prepareAndSubmitReport(const std::shared_ptr<FLTInternalReport>& report, bool urgent, bool withProcessing) override
    {
        return reports_->prepareAndSubmitReport(report, urgent, withProcessing);
    }
    bool uploadPackagedReportAtPath(const std::string& path, bool urgent) override
    {
        return reports_->uploadPackagedReportAtPath(path, urgent);
    }
    void reportUploadAtPathCompletedWithError(const std::string& path, const platform::ErrorRef& error) override
    {
        reports_->reportUploadAtPathCompletedWithError(path, error);
    }

    // Once the owner is gone, the answers are null settings and empty strings.
    std::shared_ptr<FLTSettings> settingsForReportsController(FLTReportsController&) override
    {
        auto owner = owner_.lock();
        return owner ? owner->settings() : nullptr;
    }
    std::string APIKeyForReportsController(FLTReportsController&) override
    {
        auto owner = owner_.lock();
        return owner ? owner->APIKey() : std::string();
    }
    std::string bundleIdentifierForReportsController(FLTReportsController&) override
    {
        auto owner = owner_.lock();
        return owner ? owner->bundleIdentifier() : std::string();
    }
    // Finished submissions are passed to the owner. They are dropped if the owner no longer
    // exists.
    void reportsControllerDidCompletePackageSubmission(FLTReportsController&, const std::string& path,
                                                       const platform::ErrorRef& error) override
    {
        if (auto owner = owner_.lock())
            owner->reportsControllerDidCompletePackageSubmission(path, error);
    }

private:
    // Weak because the owner holds this adapter through reportsController_. A strong pointer here
    // would keep both alive.
    std::weak_ptr<FLTCrashReportingController> owner_;
    std::shared_ptr<FLTReportsController> reports_;
};

} // namespace

// Uses the registered factory if one is set, and the built-in adapter otherwise. The identifier
// and context hooks call Trellis and FLTContextInitialize. mainQueue and makeNetworkClient are not
// set here.
FLTCrashReportingEnvironment FLTCrashReportingEnvironment::standard()
{
    FLTCrashReportingEnvironment environment;
    {
        std::lock_guard<std::mutex> guard(standardFactoryLock);
        environment.makeReportsController = standardFactory();
    }
    if (!environment.makeReportsController)
        environment.makeReportsController = &FLTStandardReportsController::make;
    environment.bundleIdentifier = [] { return TRLSanitizedBundleIdentifier(); };
    environment.executionIdentifier = [] { return Trellis::sharedSDK()->executionIdentifier(); };
    environment.initializeContext = [](const FLTContextConfiguration& configuration) { return FLTContextInitialize(configuration); };
    return environment;
}

// Always returns the controller inside a shared_ptr. Every queued block relies on weak_from_this,
// which yields an empty pointer for an object no shared_ptr owns.
std::shared_ptr<FLTCrashReportingController> FLTCrashReportingController::create(std::shared_ptr<FLTFileManager> fileManager,
    std::weak_ptr<FLTCrashReportingControllerDelegate> delegate, FLTCrashReportingEnvironment environment)
{
    return std::shared_ptr<FLTCrashReportingController>(
        new FLTCrashReportingController(std::move(fileManager), std::move(delegate), std::move(environment)));
}

// Fills only the hooks the caller left empty, so a caller can override any subset. Each controller
// gets its own serial work queue, so its queued blocks run one at a time.
FLTCrashReportingController::FLTCrashReportingController(std::shared_ptr<FLTFileManager> fileManager,
    std::weak_ptr<FLTCrashReportingControllerDelegate> delegate, FLTCrashReportingEnvironment environment)
    : fileManager_(std::move(fileManager)), delegate_(std::move(delegate)), environment_(std::move(environment))
{
    FLTCrashReportingEnvironment defaults = FLTCrashReportingEnvironment::standard();
    if (!environment_.bundleIdentifier)
        environment_.bundleIdentifier = defaults.bundleIdentifier;
    if (!environment_.executionIdentifier)
        environment_.executionIdentifier = defaults.executionIdentifier;
    if (!environment_.initializeContext)
        environment_.initializeContext = defaults.initializeContext;
    if (!environment_.makeReportsController)
        environment_.makeReportsController = defaults.makeReportsController;
    mainQueue_ = environment_.mainQueue ? environment_.mainQueue : platform::DispatchQueue::main();
    operationQueue_ = platform::DispatchQueue::createSerial(std::string(FLTInternalKeyPrefix) + ".faultline.mac.work-queue");
}

// Unregisters the two activity observers added by setupStateNotifications. Their blocks capture
// nothing of the controller.
FLTCrashReportingController::~FLTCrashReportingController()
{
    for (platform::NotificationCenter::ObserverId id : observers_)
        platform::NotificationCenter::defaultCenter().removeObserver(id);
}

// Made once, under lock_. The environment's hook wins over the built-in client, and the built-in
// client gets this controller weakly as its delegate, which routes its callbacks to
// networkClientCanUseBackgroundSessions and networkClientDidFinishUploadWithPath.
std::shared_ptr<FLTNetworkClient> FLTCrashReportingController::networkClient()
{
    std::lock_guard<std::mutex> guard(lock_);
    if (!networkClient_) {
        if (environment_.makeNetworkClient)
            networkClient_ = environment_.makeNetworkClient(*this);
        else
            networkClient_ = FLTNetworkClient::create(operationQueue_, fileManager_->rootPath(), weak_from_this());
    }
    return networkClient_;
}

// Double-checked creation: a fast path under the lock, then creation outside the lock, then a
// second check.
std::shared_ptr<FLTReportsControlling> FLTCrashReportingController::reportsController()
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        // A null return means no reports controller exists, and reports are left on disk.
        if (reportsController_ || !environment_.makeReportsController) {
            if (!reportsController_)
                TRLLog("[Faultline:Crash] No reports controller: reports stay on disk");
            return reportsController_;
        }
    }
    // Made outside the lock: making one asks for the network client, which takes it too.
    std::shared_ptr<FLTReportsControlling> made = environment_.makeReportsController(*this);
    std::lock_guard<std::mutex> guard(lock_);
    // If another thread stored a controller while this one was being made, that controller is kept
    // and `made` is discarded.
    if (!reportsController_)
        reportsController_ = std::move(made);
    return reportsController_;
}

// Asks the delegate first and falls back to FLTSettings(nullptr), so callers never receive null.
// The result is cached for the controller's lifetime.
std::shared_ptr<FLTSettings> FLTCrashReportingController::settings()
{
    std::lock_guard<std::mutex> guard(lock_);
    if (!settings_) {
        if (auto owner = delegate_.lock())
            settings_ = owner->settingsForCrashReportingController(*this);
        if (!settings_)
            settings_ = std::make_shared<FLTSettings>(nullptr);
    }
    return settings_;
}

// --- Start --------------------------------------------------------------------------------------

bool FLTCrashReportingController::startWithProfilingMark(FLTProfilingMark mark, const std::optional<std::string>& betaToken)
{
    // The order matters. First come the preconditions and the enabled check, then directory
    // preparation, then the launch-marker check, then the new report and context. Earlier reports
    // are handled last.
    if (!checkPreconditions())
        return false;
    // When reporting is disabled, every report path is emptied, so nothing from earlier launches
    // is kept or sent.
    if (!settings()->crashReportingEnabled()) {
        TRLLog("[Faultline:Crash] Reporting is disabled");
        fileManager_->removeContentsOfAllPaths();
        return false;
    }
    if (!prepareForNewLaunch())
        return false;
    // This must run before setupCurrentReport, which creates the marker again. The result becomes
    // the `urgent` flag for the earlier reports.
    const bool lastLaunchFailed = checkForAndCreateLaunchMarker();
    // Listed before this launch's report path is set up, so the list holds only what earlier
    // launches left.
    const std::vector<std::string> earlierReports = fileManager_->activePathContents();

    std::shared_ptr<FLTInternalReport> report = setupCurrentReport();
    bool started = false;
    if (report) {
        started = startCrashReporter(APIKey(), betaToken, mark, report);
        if (!started)
            TRLLog("[Faultline:Crash] Unable to start crash reporter");
    }
    // What "processing" and "prepared" hold is taken before any earlier report of "active" moves
    // on: listed later, a report this start has just moved (on the work queue or urgently) would
    // be found there a second time and sent twice.
    handleContentsInOtherReportingDirectories();
    processExistingReportPaths(earlierReports, lastLaunchFailed);
    // Milliseconds since `mark`, rounded toward zero, stored under an internal key as a decimal
    // string.
    const std::string elapsed = std::to_string(static_cast<long long>(FLTProfilingMillisecondsSince(mark)));
    FLTUserLoggingRecordInternalKeyValue(FLTInternalKey(".kit-start-time"), elapsed);
    // Earlier reports are handled even when this launch's report or context failed. Only the
    // return value reflects that failure.
    return report && started;
}

bool FLTCrashReportingController::checkPreconditions()
{
    // An empty bundle identifier stops the start before any files are touched.
    if (!bundleIdentifier().empty())
        return true;
    TRLLog("[Faultline] An application must have a valid bundle idenifier in its Info.plist");
    return false;
}

bool FLTCrashReportingController::prepareForNewLaunch()
{
    // Synchronously: removing the legacy root later, from the queue, could take this launch's new
    // directory with it.
    fileManager_->removeLegacyDirectories();
    return fileManager_->prepareForNewLaunch();
}

std::shared_ptr<FLTInternalReport> FLTCrashReportingController::setupCurrentReport()
{
    // Creates or empties the marker file, so it exists whichever branch
    // checkForAndCreateLaunchMarker took.
    createLaunchFailureMarker();
    const std::string identifier = environment_.executionIdentifier();
    std::optional<std::string> path = fileManager_->setupNewPathForExecutionIdentifier(identifier);
    // Null when no directory could be set up or no report could be built from it.
    std::shared_ptr<FLTInternalReport> report = path ? FLTInternalReport::reportWithPath(*path, identifier) : nullptr;
    if (!report)
        TRLLog("[Faultline:Crash] Unable to setup a new report");
    return report;
}

bool FLTCrashReportingController::startCrashReporter(const std::string& APIKey, const std::optional<std::string>& betaToken,
                                                     FLTProfilingMark mark, const std::shared_ptr<FLTInternalReport>& report)
{
    if (!report)
        return false;
    std::shared_ptr<FLTSettings> currentSettings = settings();
    FLTContextConfiguration configuration;
    configuration.apiKey = APIKey;
    configuration.firstInstall = firstInstall();
    auto owner = delegate();
    // The delegate is read once. Without a delegate, no crash callback is installed.
    if (owner && owner->shouldInstallCrashCallback()) {
        configuration.crashCallback = &crashCallbackTrampoline;
        configuration.crashCallbackData = this;
    }
    configuration.reportDirectory = report->path();
    configuration.reportIdentifier = report->identifier();
    configuration.installIdentifier = installIdentifier();
    // A missing beta token is passed as an empty string.
    configuration.betaToken = betaToken.value_or("");
    configuration.errorsEnabled = currentSettings->errorReportingEnabled();
    configuration.customExceptionsEnabled = currentSettings->customExceptionsEnabled();
    configuration.maximumCustomExceptions = currentSettings->maxCustomExceptions();
    configuration.logBufferSize = currentSettings->logBufferSize();
    configuration.maximumCustomKeys = currentSettings->maxCustomKeys();
    machExceptionMask(); // asked for the delegate's sake; nothing on this platform leaves signals out

    // On failure, no notifications are registered and crashReportingSetupCompleted does not run.
    // The launch marker therefore stays, and the next launch treats this one as failed.
    if (!environment_.initializeContext(configuration))
        return false;
    setupStateNotifications();
    crashReportingSetupCompleted(mark);
    return true;
}

void FLTCrashReportingController::crashReportingSetupCompleted(FLTProfilingMark mark)
{
    std::weak_ptr<FLTCrashReportingController> weak = weak_from_this();
    // The warnings run even if the controller is gone. Only the prompt-setting check needs it.
    mainQueue_->after(std::chrono::seconds(static_cast<int>(FLTStartupCheckSeconds)), [weak] {
        FLTExceptionWarnForeignHandlers();
        FLTSignalWarnForeignHandlers();
        if (auto self = weak.lock())
            self->checkForUserPromptSetting();
    });
    // The marker is removed on the first main-queue turn, so a crash before the main queue runs
    // leaves the marker for the next launch to find.
    mainQueue_->async([weak, mark] {
        auto self = weak.lock();
        if (!self)
            return;
        self->removeLaunchFailureMarker();
        const std::string elapsed = std::to_string(static_cast<long long>(FLTProfilingMillisecondsSince(mark)));
        FLTUserLoggingRecordInternalKeyValue(FLTInternalKey(".first-run-loop-time"), elapsed);
    });
}

// --- Earlier reports ----------------------------------------------------------------------------

void FLTCrashReportingController::processExistingReportPaths(const std::vector<std::string>& paths, bool urgent)
{
    // Each path is handled in listing order, with the same urgency.
    for (const std::string& path : paths)
        processExistingActiveReportPath(path, urgent);
}

void FLTCrashReportingController::processExistingActiveReportPath(const std::string& path, bool urgent)
{
    // Reads the metadata through the file manager. When that fails, the code falls back to
    // building the report from the directory's name.
    std::shared_ptr<FLTInternalReport> report = FLTInternalReport::reportWithPath(path, fileManager_.get());
    if (!report) {
        // The metadata could not be read (a crash while it was being written leaves exactly
        // that): a crash is still worth sending under the directory's name, which is the run's
        // execution identifier; anything else would otherwise stay in "active" for ever.
        std::shared_ptr<FLTInternalReport> byName = FLTInternalReport::reportWithPath(path, FLTLastPathComponent(path));
        // An unreadable directory that is not a crash is removed later on the work queue rather
        // than right away.
        if (byName && byName->isCrash()) {
            report = byName;
        } else {
            std::shared_ptr<FLTFileManager> files = fileManager_;
            operationQueue_->async([files, path] { files->removeItemAtPath(path); });
            return;
        }
    }
    // Reports with nothing to submit are removed on the work queue, after any work already queued
    // there.
    if (!report->needsToBeSubmitted()) {
        std::weak_ptr<FLTCrashReportingController> weak = weak_from_this();
        operationQueue_->async([weak, report] {
            if (auto self = weak.lock())
                self->removeReport(report);
        });
        return;
    }
    // The internal delegate hears of every report that will be submitted, before the urgent and
    // ordinary paths split.
    if (auto owner = delegate())
        owner->reportingControllerInternalDidDetectReportForLastExecution(*this, report);

    // The urgent path runs only when the last launch failed, settings allow urgent processing, no
    // prompt is pending and the delegate need not be informed. It submits on the calling thread
    // and skips the delegate's completion.
    if (urgent && canProcessUrgentReports()) {
        if (auto reports = reportsController())
            reports->prepareAndSubmitReport(report, true, true);
        return;
    }
    std::weak_ptr<FLTCrashReportingController> weak = weak_from_this();
    // The delegate may call this later, from any thread. handleDelegateCompletionForReport moves
    // the decision onto the work queue.
    auto completion = [weak, report](bool submit) {
        if (auto self = weak.lock())
            self->handleDelegateCompletionForReport(report, submit);
    };
    if (auto owner = delegate())
        owner->reportingControllerDidDetectReportForLastExecution(*this, report, completion);
    else
        completion(true);
}

void FLTCrashReportingController::handleDelegateCompletionForReport(const std::shared_ptr<FLTInternalReport>& report, bool submit)
{
    std::weak_ptr<FLTCrashReportingController> weak = weak_from_this();
    // If the delegate declines, the report is removed. Otherwise it is submitted unless a prompt
    // is still needed, in which case the alert decides.
    operationQueue_->async([weak, report, submit] {
        auto self = weak.lock();
        if (!self)
            return;
        if (!submit) {
            TRLDebugLog("[Faultline:Crash] Removing report at request of delegate");
            self->removeReport(report);
        } else if (!self->needsToPrompt()) {
            if (auto reports = self->reportsController())
                reports->prepareAndSubmitReport(report, false, true);
        } else {
            self->displayPermissionAlertForReport(report);
        }
    });
}

void FLTCrashReportingController::removeReport(const std::shared_ptr<FLTInternalReport>& report)
{
    if (report)
        fileManager_->removeItemAtPath(report->path());
}

void FLTCrashReportingController::handleContentsInOtherReportingDirectories()
{
    // A package half written when an earlier launch was killed is left under its hidden name;
    // listings skip it, so it would stay for ever. This runs before any report of this launch is
    // handed to the work queue, so nothing of this launch is being packaged yet.
    std::error_code error;
    // With the error_code overload, a missing or unreadable prepared directory ends the loop
    // without throwing.
    for (const auto& entry : std::filesystem::directory_iterator(fileManager_->preparedPath(), error)) {
        const std::string name = entry.path().filename().string();
        // Matches a leading dot, at least one more character and a ".partial" ending. ".x.partial"
        // has 10 characters and is removed; ".partial" has 8 and is kept, as is "x.partial", which
        // has no leading dot.
        if (name.size() > 9 && name.front() == '.' && name.compare(name.size() - 8, 8, ".partial") == 0)
            fileManager_->removeItemAtPath(entry.path().string());
    }
    // Processing is handled before prepared, and both before the active reports in
    // startWithProfilingMark.
    handleExistingFilesInProcessing();
    handleExistingFilesInPrepared();
}

void FLTCrashReportingController::handleExistingFilesInProcessing()
{
    std::vector<std::shared_ptr<FLTInternalReport>> reports;
    // Unreadable metadata falls back to the directory's name, and here non-crash reports are kept.
    // Entries that cannot be built even by name are skipped and left in place.
    fileManager_->enumerateReportsInProcessingDirectory([&](const std::shared_ptr<FLTInternalReport>& report, const std::string& path) {
        if (report) {
            reports.push_back(report);
        } else {
            auto byName = FLTInternalReport::reportWithPath(path, FLTLastPathComponent(path));
            if (byName)
                reports.push_back(byName);
        }
    });
    // Each report is queued separately with false for both urgent and withProcessing, unlike
    // active reports, which pass true for withProcessing.
    for (const std::shared_ptr<FLTInternalReport>& report : reports) {
        std::weak_ptr<FLTCrashReportingController> weak = weak_from_this();
        operationQueue_->async([weak, report] {
            if (auto self = weak.lock()) {
                if (auto controller = self->reportsController())
                    controller->prepareAndSubmitReport(report, false, false);
            }
        });
    }
}

void FLTCrashReportingController::handleExistingFilesInPrepared()
{
    const std::vector<std::string> packages = fileManager_->preparedPathContents();
    std::weak_ptr<FLTCrashReportingController> weak = weak_from_this();
    // Uploads wait until the network client has tried to reconnect its background session, and
    // then run on the work queue.
    networkClient()->attemptToReconnectBackgroundSessionWithCompletionBlock([weak, packages] {
        auto self = weak.lock();
        if (!self)
            return;
        self->operationQueue_->async([weak, packages] {
            if (auto controller = weak.lock())
                controller->uploadPreexistingFiles(packages);
        });
    });
}

void FLTCrashReportingController::uploadPreexistingFiles(const std::vector<std::string>& paths)
{
    // Paths that no longer exist since the listing was taken are skipped.
    for (const std::string& path : paths) {
        if (!fileManager_->underlyingFileManager().exists(path))
            continue;
        if (auto reports = reportsController())
            reports->uploadPackagedReportAtPath(path, false);
    }
}

void FLTCrashReportingController::retryUploadForReportAtPath(const std::string& path)
{
    std::weak_ptr<FLTCrashReportingController> weak = weak_from_this();
    // Waits FLTUploadRetrySeconds on the work queue and then tries the same package once. The weak
    // capture lets a destroyed controller drop the retry.
    operationQueue_->after(std::chrono::seconds(static_cast<int>(FLTUploadRetrySeconds)), [weak, path] {
        auto self = weak.lock();
        if (!self)
            return;
        TRLDebugLog("[Faultline:Crash] re-attempting report submission");
        if (auto reports = self->reportsController())
            reports->uploadPackagedReportAtPath(path, false);
    });
}

// --- Prompt -------------------------------------------------------------------------------------

void FLTCrashReportingController::displayPermissionAlertForReport(const std::shared_ptr<FLTInternalReport>& report)
{
    // Application extensions never show the alert. The report is submitted and promptChoice_ is
    // left unchanged.
    if (environment_.isApplicationExtension) {
        submitOnWorkQueue(report);
        return;
    }
    std::shared_ptr<FLTSettings> current = settings();
    platform::AlertContent alert;
    alert.messageText = current->interactivePromptTitle();
    alert.informativeText = current->interactivePromptMessage();
    const std::string cancel = current->interactivePromptCancelTitle();
    const std::string send = current->interactivePromptSendTitle();
    const std::string alwaysSend = current->interactivePromptAlwaysSendTitle();
    // Buttons are Send, then Always Send if it has a title, then Cancel. With two buttons the
    // second is Cancel, which is why the second-button case also checks hasAlwaysSend.
    const bool hasAlwaysSend = !alwaysSend.empty();
    alert.buttonTitles.push_back(send);
    if (hasAlwaysSend)
        alert.buttonTitles.push_back(alwaysSend);
    alert.buttonTitles.push_back(cancel);
    TRLDebugLog("[Faultline:Crash] Displaying permission alert");

    std::weak_ptr<FLTCrashReportingController> weak = weak_from_this();
    mainQueue_->async([weak, report, alert, hasAlwaysSend] {
        auto self = weak.lock();
        if (!self)
            return;
        // Set by handlePromptCompleteForReport: 1 means refused, 2 means sent and 3 means always
        // send. Any other value shows the alert.
        const std::int64_t choice = self->promptChoice_;
        if (choice == 2 || choice == 3) {
            // An earlier answer of this launch stands, always-send included.
            self->handlePromptCompleteForReport(report, true, choice == 3);
            return;
        }
        if (choice == 1) {
            self->handlePromptCompleteForReport(report, false, false);
            return;
        }
        // Runs modally on the main queue and blocks it until the user answers.
        const long answer = platform::runModalAlert(alert);
        if (answer == platform::AlertFirstButtonReturn)
            self->handlePromptCompleteForReport(report, true, false);
        else if (answer == platform::AlertSecondButtonReturn && hasAlwaysSend)
            self->handlePromptCompleteForReport(report, true, true);
        else
            self->handlePromptCompleteForReport(report, false, false);
    });
}

void FLTCrashReportingController::handlePromptCompleteForReport(const std::shared_ptr<FLTInternalReport>& report, bool submit,
                                                                bool markAlwaysSubmit)
{
    std::weak_ptr<FLTCrashReportingController> weak = weak_from_this();
    // A refusal records 1, so later reports of this launch are removed without an alert. A send
    // records 2 or 3, which also makes needsToPrompt false for later reports.
    operationQueue_->async([weak, report, submit, markAlwaysSubmit] {
        auto self = weak.lock();
        if (!self)
            return;
        if (!submit) {
            self->promptChoice_ = 1;
            TRLDebugLog("[Faultline:Crash] Removing report at request of user");
            self->removeReport(report);
            return;
        }
        if (auto reports = self->reportsController())
            reports->prepareAndSubmitReport(report, false, true);
        if (markAlwaysSubmit) {
            TRLDebugLog("should set always submit here");
            self->promptChoice_ = 3;
        } else {
            self->promptChoice_ = 2;
        }
    });
}

// Submits as if the user had accepted, on the work queue.
void FLTCrashReportingController::submitOnWorkQueue(const std::shared_ptr<FLTInternalReport>& report)
{
    std::weak_ptr<FLTCrashReportingController> weak = weak_from_this();
    operationQueue_->async([weak, report] {
        if (auto self = weak.lock()) {
            if (auto reports = self->reportsController())
                reports->prepareAndSubmitReport(report, false, true);
        }
    });
}

// --- Launch marker ------------------------------------------------------------------------------

std::string FLTCrashReportingController::launchFailureMarkerPath() const { return fileManager_->structurePath() + "/launchmarker"; }

// O_TRUNC creates an empty file or empties an existing one. Only the file's existence is read
// later. A failure to create or close the file returns false.
bool FLTCrashReportingController::createLaunchFailureMarker()
{
    const int fd = ::open(launchFailureMarkerPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    return ::close(fd) == 0;
}

bool FLTCrashReportingController::launchFailureMarkerPresent() const
{
    return fileManager_->underlyingFileManager().exists(launchFailureMarkerPath());
}

bool FLTCrashReportingController::removeLaunchFailureMarker() { return fileManager_->removeItemAtPath(launchFailureMarkerPath()); }

// Returns true when the previous launch left the marker, which leaves it in place. Otherwise it
// creates the marker and returns false.
bool FLTCrashReportingController::checkForAndCreateLaunchMarker()
{
    if (launchFailureMarkerPresent()) {
        TRLDebugLog("[Faultline:Crash] Last launch failed: this may indicate a crash shortly after app launch.");
        return true;
    }
    createLaunchFailureMarker();
    return false;
}

// --- Activity and crash time --------------------------------------------------------------------

void FLTCrashReportingController::setupStateNotifications()
{
    // Cleared at each start. The observers then update the key whenever the application becomes
    // active or resigns active.
    FLTUserLoggingRecordInternalKeyValue(FLTInternalKey(".in-background"), std::string("0"));
    auto& center = platform::NotificationCenter::defaultCenter();
    observers_.push_back(center.addObserver(std::string(platform::ApplicationWillBecomeActiveNotification), nullptr,
        [](const platform::NotificationRef&) { FLTUserLoggingRecordInternalKeyValue(FLTInternalKey(".in-background"), false); }));
    observers_.push_back(center.addObserver(std::string(platform::ApplicationDidResignActiveNotification), nullptr,
        [](const platform::NotificationRef&) { FLTUserLoggingRecordInternalKeyValue(FLTInternalKey(".in-background"), true); }));
}

// Sets one bit per signal the delegate wants delivered, using the signal number modulo 32. Signal
// 11 sets 1 << 11 = 2048, and a number of 33 would set bit 1.
std::uint32_t FLTCrashReportingController::machExceptionMask()
{
    std::uint32_t mask = 0;
    auto owner = delegate();
    if (!owner)
        return mask;
    for (const FLTSignalDescription& signal : FLTHandledSignals) {
        if (owner->reportingControllerEnsureDeliveryOfUnixSignal(*this, signal.number))
            mask |= 1u << (signal.number & 31);
    }
    return mask;
}

void FLTCrashReportingController::deliverCrashDelegateCallback()
{
    // Crash time: the delegate pointer is read without allocating (lock() only bumps a count).
    if (auto owner = delegate_.lock())
        owner->detectedCrash();
}

void FLTCrashReportingController::checkForUserPromptSetting()
{
    // Warns only when the prompt setting is on and the delegate is not required to hear of
    // reports.
    if (settings()->userPromptEnabled() && !delegateNeedsToBeInformedOfReports())
        TRLLog("[Faultline:Crash] WARNING: the user prompt feature is enabled. As of Faultline 3.0.0, implementing a user prompt is "
               "the application's responsibility. See Faultline.h's notes about "
               "-faultlineDidDetectReportForLastExecution:completionHandler:");
}

// --- Queries ------------------------------------------------------------------------------------

bool FLTCrashReportingController::packagingEnabled() { return settings()->shouldPackageReports(); }

bool FLTCrashReportingController::delegateNeedsToBeInformedOfReports()
{
    auto owner = delegate();
    return owner && owner->reportingControllerMustInformDelegateOfReports(*this);
}

bool FLTCrashReportingController::canProcessUrgentReports()
{
    // All three conditions must hold. A pending prompt or a delegate that must be informed blocks
    // urgent submission.
    return settings()->canProcessUrgentReports() && !needsToPrompt() && !delegateNeedsToBeInformedOfReports();
}

bool FLTCrashReportingController::needsToPrompt()
{
    // Once this launch has an answer of send (2 or 3), prompting stays off even when settings
    // enable it.
    const std::int64_t choice = promptChoice_;
    if (choice == 2 || choice == 3)
        return false;
    return settings()->userPromptEnabled();
}

// The three delegate queries below give empty or false answers when there is no delegate.
std::string FLTCrashReportingController::APIKey()
{
    auto owner = delegate();
    return owner ? owner->APIKeyForCrashReportingController(*this) : std::string();
}

std::string FLTCrashReportingController::installIdentifier()
{
    auto owner = delegate();
    return owner ? owner->installIDForCrashReportingController(*this) : std::string();
}

bool FLTCrashReportingController::firstInstall()
{
    auto owner = delegate();
    return owner && owner->isFirstInstallForCrashReportingController(*this);
}

std::string FLTCrashReportingController::bundleIdentifier() { return environment_.bundleIdentifier(); }

// --- Upload results -----------------------------------------------------------------------------

void FLTCrashReportingController::reportsControllerDidCompletePackageSubmission(const std::string& path, const platform::ErrorRef& error)
{
    // A failure is logged and a retry is scheduled. A success is only logged.
    if (error) {
        TRLDebugLog("[Faultline:Crash] report submission failed with error " + error->description());
        FLTLOG_WARN("Error: failed to submit report '%s'\n", path.c_str());
        retryUploadForReportAtPath(path);
    } else {
        TRLDebugLog("[Faultline:Crash] report submission successful");
    }
}

void FLTCrashReportingController::reportsControllerDidCompleteAllSubmissions()
{
    std::weak_ptr<FLTCrashReportingController> weak = weak_from_this();
    // Runs on the work queue, after work queued earlier. The next call to reportsController()
    // makes a fresh controller through the factory.
    operationQueue_->async([weak] {
        auto self = weak.lock();
        if (!self)
            return;
        {
            std::lock_guard<std::mutex> guard(self->lock_);
            self->reportsController_.reset();
        }
        TRLDebugLog("[Faultline:Crash] report submission complete");
    });
}

bool FLTCrashReportingController::networkClientCanUseBackgroundSessions(FLTNetworkClient&)
{
    auto owner = delegate();
    return owner && owner->reportingControllerCanUseBackgroundSessions(*this);
}

void FLTCrashReportingController::networkClientDidFinishUploadWithPath(FLTNetworkClient&, const std::string& path,
                                                                       const platform::ErrorRef& error)
{
    // May create a new reports controller if the previous one was reset after all submissions
    // completed.
    if (auto reports = reportsController())
        reports->reportUploadAtPathCompletedWithError(path, error);
}
