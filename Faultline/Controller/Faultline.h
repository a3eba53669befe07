#pragma once
// The crash kit's public face. The kit registry starts it ("Faultline" in Trellis::with, which
// then starts Tally too); the application uses the shared instance to record non-fatal errors,
// name the user, attach custom keys and log lines, record custom exceptions and set a delegate.
//
//   Faultline::sharedInstance()->setDelegate(myDelegate);   // before the start
//   Trellis::with({&Faultline::kitClass()});
//   Faultline::sharedInstance()->setUserIdentifier("42");
//
// Anything recorded before the start is dropped. The start runs once per process; later starts
// do nothing.
//
// Threads: any thread. The start runs on the caller's thread (the application's launch path);
// delegate calls about reports come on the main queue or the kit's work queue; didDetectCrash
// comes on the crashing thread.

#include "Faultline/Controller/FLTCrashReportingController.h"
#include "Faultline/Reports/FLTReport.h"

#include "Trellis/Trellis.h"

#include "platform/foundation/error.h"
#include "platform/foundation/value.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

class Faultline;
class FLTFileManager;
class FLTInternalReport;

// Raised by Faultline::throwException for the application's own testing.
class FaultlineTestException : public std::runtime_error {
public:
    FaultlineTestException() : std::runtime_error("This is an Objective-C exception using for testing.") {}
};

// The application's optional answers; an empty member is a method the delegate does not have.
struct FaultlineDelegate {
    std::string name = "FaultlineDelegate";
    // Decide whether a report of an earlier launch is sent: call the completion with true or
    // false (on any thread, at any time).
    // The report may record keys while it is this launch's own.
    std::function<void(const std::shared_ptr<FLTReport>& report, std::function<void(bool submit)> completion)>
        didDetectReportForLastExecutionWithCompletion;
    // On the main queue, with a frozen snapshot of the report.
    std::function<void(const std::shared_ptr<FLTReport>& report)> didDetectReportForLastExecution;
    // CRASH-TIME CODE: runs on the crashing thread, inside the signal handler. It must not
    // allocate, lock or use stdio; write(2) to an open descriptor is about all it may do.
    void (*didDetectCrash)(Faultline& kit) = nullptr;
    std::function<bool()> canUseBackgroundSessions;
    std::function<bool(int signal)> ensureDeliveryOfUnixSignal;
    // Deprecated forms, still honoured.
    std::function<void(Faultline& kit, const std::shared_ptr<FLTReport>& report)> didDetectCrashDuringPreviousExecutionWithKit;
    std::function<void(const std::shared_ptr<FLTReport>& report)> didDetectCrashDuringPreviousExecution;
};

class Faultline : public FLTCrashReportingControllerDelegate, public std::enable_shared_from_this<Faultline> {
public:
    static std::shared_ptr<Faultline> sharedInstance();
    // The kit's entry for the registry (registered under "Faultline" when this library is linked).
    static const TRLKitClass& kitClass();
    static std::string bundleIdentifier() { return "com.tessarine.kit.faultline.mac"; }
    static std::string kitDisplayVersion() { return "3.8.5"; }
    static std::string kitBuildVersion() { return "123"; }
    static void initializeIfNeeded() { sharedInstance()->start(); }

    void start();
    bool isStarted() const;
    std::shared_ptr<FLTCrashReportingController> crashReportingController() const;
    std::string version() const { return kitDisplayVersion(); }

    void recordError(const platform::ErrorRef& error, const platform::DictionaryRef& additionalUserInfo = nullptr);
    void setUserIdentifier(const std::string& identifier);
    void setUserName(const std::string& name);
    void setUserEmail(const std::string& email);
    void setObjectValue(const platform::Value& value, const std::string& key);
    void setIntValue(long long value, const std::string& key) { setObjectValue(platform::Value(value), key); }
    void setBoolValue(bool value, const std::string& key) { setObjectValue(platform::Value(value), key); }
    void setFloatValue(double value, const std::string& key) { setObjectValue(platform::Value(value), key); }
    void setDevelopmentPlatformName(const std::string& name);
    void setDevelopmentPlatformVersion(const std::string& version);
    // Write-only: reading prints a warning and gives nothing.
    std::optional<std::string> developmentPlatformName() const;
    std::optional<std::string> developmentPlatformVersion() const;
    void recordCustomExceptionName(const std::string& name, const std::string& reason, const std::vector<std::string>& frames = {});
    void logEvent(const std::string& name, const platform::DictionaryRef& attributes = nullptr);

    [[noreturn]] void crash();
    [[noreturn]] void throwException();

    // Turns debug mode on whatever the argument says (turning it off is not offered).
    void setDebugMode(bool debugMode);
    bool debugMode() const;
    void setDelegate(std::weak_ptr<FaultlineDelegate> delegate);
    std::shared_ptr<FaultlineDelegate> delegate() const { return delegate_.lock(); }

    std::string APIKey() const;
    std::string installID() const;
    bool isFirstInstall() const;
    // The install identifier an older version of the kit stored, if any.
    static std::optional<std::string> historicInstallIdentifier();

    static std::shared_ptr<Faultline> startWithAPIKey(const std::string& key, std::weak_ptr<FaultlineDelegate> delegate = {});

    // Crash reporting controller delegate.
    bool shouldInstallCrashCallback() override;
    void detectedCrash() override;
    bool reportingControllerCanUseBackgroundSessions(FLTCrashReportingController& controller) override;
    bool reportingControllerMustInformDelegateOfReports(FLTCrashReportingController& controller) override;
    void reportingControllerDidDetectReportForLastExecution(FLTCrashReportingController& controller,
        const std::shared_ptr<FLTInternalReport>& report, std::function<void(bool submit)> completion) override;
    void reportingControllerInternalDidDetectReportForLastExecution(FLTCrashReportingController& controller,
        const std::shared_ptr<FLTInternalReport>& report) override;
    bool reportingControllerEnsureDeliveryOfUnixSignal(FLTCrashReportingController& controller, int signal) override;
    std::string APIKeyForCrashReportingController(FLTCrashReportingController& controller) override;
    std::string installIDForCrashReportingController(FLTCrashReportingController& controller) override;
    bool isFirstInstallForCrashReportingController(FLTCrashReportingController& controller) override;
    std::shared_ptr<FLTSettings> settingsForCrashReportingController(FLTCrashReportingController& controller) override;

    // Tests: the report tree and the controller's environment the next start uses, and a fresh
    // shared instance.
    static void setStartEnvironmentForTesting(std::shared_ptr<FLTFileManager> fileManager, FLTCrashReportingEnvironment environment);
    static void resetForTesting();

private:
    struct Token {};
public:
    explicit Faultline(Token) {}
private:
    void warnDelegateAboutMethods();

    mutable std::mutex lock_;
    bool startRequested_ = false;
    std::shared_ptr<FLTCrashReportingController> controller_;
    std::weak_ptr<FaultlineDelegate> delegate_;
};
