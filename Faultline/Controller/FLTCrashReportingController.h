#pragma once
// The crash kit's part of every launch: checks that reporting may run, moves the reports of
// earlier launches along, opens this launch's report directory, prepares the context and the
// crash handlers, and hands each earlier report to the reports controller - at once when the last
// launch died before its first main-loop turn ("urgent"), otherwise after asking the delegate
// and, when the settings want it, the user.
//
// The launch marker ("launchmarker" in the structure directory) is made at start and removed by a
// block on the main queue, i.e. at the first turn of the main loop: a crash before that leaves it,
// and the next launch treats the reports it finds in "active" as urgent.
//
// Threads: start() runs on the launch thread. Report handling, prompt results, uploads and the
// 600 s retries run on the work queue (a serial queue); the alert and the marker's removal on the
// main queue; internal keys on the logging queue; the crash callback on the crashing thread.

#include "Faultline/Capture/context.h"
#include "Faultline/Capture/profiling.h"
#include "Faultline/Network/FLTNetworkClient.h"

#include "platform/foundation/error.h"
#include "platform/foundation/notification_center.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class FLTCrashReportingController;
class FLTFileManager;
class FLTInternalReport;
class FLTSettings;

namespace platform {
class DispatchQueue;
}

class FLTCrashReportingControllerDelegate {
public:
    virtual ~FLTCrashReportingControllerDelegate() = default;
    virtual bool shouldInstallCrashCallback() = 0;
    // On the crashing thread: crash-time code only.
    virtual void detectedCrash() = 0;
    virtual bool reportingControllerCanUseBackgroundSessions(FLTCrashReportingController& controller) = 0;
    virtual bool reportingControllerMustInformDelegateOfReports(FLTCrashReportingController& controller) = 0;
    virtual void reportingControllerDidDetectReportForLastExecution(FLTCrashReportingController& controller,
        const std::shared_ptr<FLTInternalReport>& report, std::function<void(bool submit)> completion) = 0;
    virtual void reportingControllerInternalDidDetectReportForLastExecution(FLTCrashReportingController& controller,
        const std::shared_ptr<FLTInternalReport>& report) = 0;
    virtual bool reportingControllerEnsureDeliveryOfUnixSignal(FLTCrashReportingController& controller, int signal) = 0;
    virtual std::string APIKeyForCrashReportingController(FLTCrashReportingController& controller) = 0;
    virtual std::string installIDForCrashReportingController(FLTCrashReportingController& controller) = 0;
    virtual bool isFirstInstallForCrashReportingController(FLTCrashReportingController& controller) = 0;
    virtual std::shared_ptr<FLTSettings> settingsForCrashReportingController(FLTCrashReportingController& controller) = 0;
};

// What the controller asks of the reports controller: symbolicate, package and upload one report
// (synchronously, on the calling thread), and finish an upload. It calls the controller's
// reportsControllerDidCompletePackageSubmission / reportsControllerDidCompleteAllSubmissions.
class FLTReportsControlling {
public:
    virtual ~FLTReportsControlling() = default;
    virtual bool prepareAndSubmitReport(const std::shared_ptr<FLTInternalReport>& report, bool urgent, bool withProcessing) = 0;
    virtual bool uploadPackagedReportAtPath(const std::string& path, bool urgent) = 0;
    virtual void reportUploadAtPathCompletedWithError(const std::string& path, const platform::ErrorRef& error) = 0;
};

// The process facts and services the controller uses; tests replace them.
struct FLTCrashReportingEnvironment {
    std::function<std::string()> bundleIdentifier;       // default: the sanitized bundle identifier
    std::function<std::string()> executionIdentifier;    // default: the kit registry's
    std::function<bool(const FLTContextConfiguration&)> initializeContext; // default: FLTContextInitialize
    std::function<std::shared_ptr<FLTReportsControlling>(FLTCrashReportingController&)> makeReportsController;
    std::function<std::shared_ptr<FLTNetworkClient>(FLTCrashReportingController&)> makeNetworkClient;
    std::shared_ptr<platform::DispatchQueue> mainQueue;  // default: the main queue
    bool isApplicationExtension = false;                  // never true on this desktop

    static FLTCrashReportingEnvironment standard();
};

// The reports controller the standard environment makes: the kit's own FLTReportsController
// (symbolicate, package, upload through the controller's network client) unless another is
// registered here; an empty factory restores the kit's own.
void FLTSetStandardReportsControllerFactory(
    std::function<std::shared_ptr<FLTReportsControlling>(FLTCrashReportingController&)> factory);

class FLTCrashReportingController : public FLTNetworkClientDelegate,
                                    public std::enable_shared_from_this<FLTCrashReportingController> {
public:
    static std::shared_ptr<FLTCrashReportingController> create(std::shared_ptr<FLTFileManager> fileManager,
        std::weak_ptr<FLTCrashReportingControllerDelegate> delegate,
        FLTCrashReportingEnvironment environment = FLTCrashReportingEnvironment::standard());
    ~FLTCrashReportingController() override;

    bool startWithProfilingMark(FLTProfilingMark mark, const std::optional<std::string>& betaToken);

    const std::shared_ptr<FLTFileManager>& fileManager() const { return fileManager_; }
    const std::shared_ptr<platform::DispatchQueue>& operationQueue() const { return operationQueue_; }
    std::shared_ptr<FLTNetworkClient> networkClient();
    std::shared_ptr<FLTSettings> settings();
    std::int64_t promptChoice() const { return promptChoice_; }

    bool checkPreconditions();
    bool prepareForNewLaunch();
    std::shared_ptr<FLTInternalReport> setupCurrentReport();
    bool startCrashReporter(const std::string& APIKey, const std::optional<std::string>& betaToken, FLTProfilingMark mark,
                            const std::shared_ptr<FLTInternalReport>& report);
    void crashReportingSetupCompleted(FLTProfilingMark mark);

    void processExistingReportPaths(const std::vector<std::string>& paths, bool urgent);
    void processExistingActiveReportPath(const std::string& path, bool urgent);
    void handleDelegateCompletionForReport(const std::shared_ptr<FLTInternalReport>& report, bool submit);
    void removeReport(const std::shared_ptr<FLTInternalReport>& report);
    void handleContentsInOtherReportingDirectories();
    void handleExistingFilesInProcessing();
    void handleExistingFilesInPrepared();
    void uploadPreexistingFiles(const std::vector<std::string>& paths);
    void retryUploadForReportAtPath(const std::string& path);

    void displayPermissionAlertForReport(const std::shared_ptr<FLTInternalReport>& report);
    void handlePromptCompleteForReport(const std::shared_ptr<FLTInternalReport>& report, bool submit, bool markAlwaysSubmit);

    std::string launchFailureMarkerPath() const;
    bool createLaunchFailureMarker();
    bool launchFailureMarkerPresent() const;
    bool removeLaunchFailureMarker();
    bool checkForAndCreateLaunchMarker();

    void setupStateNotifications();
    std::uint32_t machExceptionMask();
    void deliverCrashDelegateCallback();
    void checkForUserPromptSetting();

    bool packagingEnabled();
    bool delegateNeedsToBeInformedOfReports();
    bool canProcessUrgentReports();
    bool needsToPrompt();
    std::string APIKey();
    std::string installIdentifier();
    bool firstInstall();
    std::string bundleIdentifier();

    // Reports controller callbacks.
    void reportsControllerDidCompletePackageSubmission(const std::string& path, const platform::ErrorRef& error);
    void reportsControllerDidCompleteAllSubmissions();

    // Network client delegate.
    bool networkClientCanUseBackgroundSessions(FLTNetworkClient& client) override;
    void networkClientDidFinishUploadWithPath(FLTNetworkClient& client, const std::string& path,
                                              const platform::ErrorRef& error) override;

private:
    FLTCrashReportingController(std::shared_ptr<FLTFileManager> fileManager, std::weak_ptr<FLTCrashReportingControllerDelegate> delegate,
                                FLTCrashReportingEnvironment environment);
    std::shared_ptr<FLTCrashReportingControllerDelegate> delegate() const { return delegate_.lock(); }
    std::shared_ptr<FLTReportsControlling> reportsController();
    void submitOnWorkQueue(const std::shared_ptr<FLTInternalReport>& report);

    std::shared_ptr<FLTFileManager> fileManager_;
    std::weak_ptr<FLTCrashReportingControllerDelegate> delegate_;
    FLTCrashReportingEnvironment environment_;
    std::shared_ptr<platform::DispatchQueue> operationQueue_;
    std::shared_ptr<platform::DispatchQueue> mainQueue_;
    std::mutex lock_;
    std::shared_ptr<FLTNetworkClient> networkClient_;
    std::shared_ptr<FLTReportsControlling> reportsController_;
    std::shared_ptr<FLTSettings> settings_;
    std::atomic<std::int64_t> promptChoice_{0};
    std::vector<platform::NotificationCenter::ObserverId> observers_;
};
