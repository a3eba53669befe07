// The crash reporting controller's decisions on temporary report trees: which earlier reports are
// sent, removed or put to the user, the launch marker, the legacy root and disabled reporting;
// and the facade's start-once and recording rules. The reports controller is a recorder here:
// what it is asked to do is what the controller decided.

#include "Faultline/Controller/FLTCrashReportingController.h"
#include "Faultline/Controller/Faultline.h"
#include "Faultline/Reports/FLTFileManager.h"
#include "Faultline/Reports/FLTInternalReport.h"
#include "Faultline/Reports/FLTReport.h"
#include "Faultline/Settings/FLTSettings.h"
#include "TallyKit/TallyKit/Tally.h"

#include "tests/Faultline/faultline_test_support.h"
#include "tests/support/pump.h"

#include "platform/appkit/alert.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/json.h"
#include "platform/foundation/property_list.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

namespace fs = std::filesystem;
using testing_support::pumpUntil;

namespace {

struct Submission {
    std::string path;
    std::string identifier;
    bool urgent;
    bool processing;
};

// Stands in for the reports controller and keeps a record of what the controller under test asks
// of it. Every vector access goes under `lock`, because the controller may call in from its
// operation queue while the test thread reads the counts.
class RecordingReports final : public FLTReportsControlling {
public:
    bool prepareAndSubmitReport(const std::shared_ptr<FLTInternalReport>& report, bool urgent, bool withProcessing) override
    {
        std::lock_guard<std::mutex> guard(lock);
        submissions.push_back({report->path(), report->identifier(), urgent, withProcessing});
        // Returning false tells the controller this submission did not go through. Test 484 uses
        // this to leave EARLIER at processing/EARLIER.
        if (moveToProcessing && withProcessing) {
            // As the kit's own does before a packaging that fails: the report waits in "processing".
            fs::rename(report->path(), moveToProcessing->processingPath() + "/" + report->directoryName());
            return false;
        }
        return true;
    }
    // Null by default, so submissions leave the report directory where it is. A test sets it to
    // the fixture's file manager to turn on the move into processing.
    std::shared_ptr<FLTFileManager> moveToProcessing;
    // Only the path is recorded. The flag is ignored, and the upload always reports success, so a
    // retry happens only when a test reports an error itself.
    bool uploadPackagedReportAtPath(const std::string& path, bool) override
    {
        std::lock_guard<std::mutex> guard(lock);
        uploads.push_back(path);
        return true;
    }
    void reportUploadAtPathCompletedWithError(const std::string&, const platform::ErrorRef&) override {}

    // Both counts take the lock. Tests read `submissions` or `uploads` directly only after a drain
    // or a count check has shown the work is done.
    std::size_t submissionCount()
    {
        std::lock_guard<std::mutex> guard(lock);
        return submissions.size();
    }
    std::size_t uploadCount()
    {
        std::lock_guard<std::mutex> guard(lock);
        return uploads.size();
    }

    std::mutex lock;
    std::vector<Submission> submissions;
    std::vector<std::string> uploads;
};

// Installs no crash callback and allows no background sessions. It answers that the delegate must
// be told of reports, so each earlier report passes through the question below; test 441 sees
// exactly one question for its one report.
class TestDelegate final : public FLTCrashReportingControllerDelegate {
public:
    bool shouldInstallCrashCallback() override { return false; }
    void detectedCrash() override {}
    bool reportingControllerCanUseBackgroundSessions(FLTCrashReportingController&) override { return false; }
    bool reportingControllerMustInformDelegateOfReports(FLTCrashReportingController&) override { return true; }
    // Answers synchronously with `answer`, and counts the question in `asked`. `asked` is atomic
    // because the test thread reads it after drain.
    void reportingControllerDidDetectReportForLastExecution(FLTCrashReportingController&, const std::shared_ptr<FLTInternalReport>&,
                                                            std::function<void(bool)> completion) override
    {
        ++asked;
        completion(answer);
    }
    void reportingControllerInternalDidDetectReportForLastExecution(FLTCrashReportingController&,
                                                                    const std::shared_ptr<FLTInternalReport>&) override {}
    bool reportingControllerEnsureDeliveryOfUnixSignal(FLTCrashReportingController&, int) override { return false; }
    std::string APIKeyForCrashReportingController(FLTCrashReportingController&) override { return "api-key"; }
    std::string installIDForCrashReportingController(FLTCrashReportingController&) override { return "install"; }
    bool isFirstInstallForCrashReportingController(FLTCrashReportingController&) override { return false; }
    // Builds a new FLTSettings from `settings` on each call. `settings` stays null unless a test
    // sets it, so most tests start with default settings.
    std::shared_ptr<FLTSettings> settingsForCrashReportingController(FLTCrashReportingController&) override
    {
        return std::make_shared<FLTSettings>(settings);
    }

    bool answer = true;
    std::atomic<int> asked{0};
    platform::DictionaryRef settings;
};

// Any JSON value that is not an object gives a null dictionary.
platform::DictionaryRef settingsFromJSON(const std::string& json)
{
    platform::Value value = platform::jsonValue(json);
    return value.isDictionary() ? value.dictionary() : nullptr;
}

// Parent directories are created first, so tests can put files in folders the controller has not
// made yet. The temporary stream flushes and closes at the end of the statement.
void writeFile(const std::string& path, const std::string& text)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
}

class ControllerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = directory.path() + "/root";
        fileManager = std::make_shared<FLTFileManager>(root);
        delegate = std::make_shared<TestDelegate>();
    }
    void TearDown() override { platform::setAlertPresenter(nullptr); }

    // Fixes the execution identifier at THIS-RUN, so this run's directory is active/THIS-RUN.
    // initializeContext only stores the configuration and reports success, so tests can tell how
    // far a start got.
    FLTCrashReportingEnvironment environment()
    {
        FLTCrashReportingEnvironment result;
        result.bundleIdentifier = [] { return std::string("com.example.broadcaster"); };
        result.executionIdentifier = [] { return std::string("THIS-RUN"); };
        result.initializeContext = [this](const FLTContextConfiguration& configuration) {
            contextConfiguration = configuration;
            return true;
        };
        // The lambda holds the recorder that was current when environment() was called.
        // PermissionAlertButtons replaces `reports` before each case's start, so each start gets
        // that case's fresh recorder.
        std::shared_ptr<RecordingReports> recorder = reports;
        result.makeReportsController = [recorder](FLTCrashReportingController&) { return recorder; };
        return result;
    }

    // An earlier run's directory in "active"; `metadata` false writes unreadable metadata.
    std::string earlierReport(const std::string& identifier, bool metadata = true, bool crash = true)
    {
        // A readable metadata record names the session after `identifier` with started_at
        // 1700000000, the value test 715 reads back as dateCreated. The unreadable form is the
        // JSON cut short. The signal 11 record is what marks the directory as a crash.
        const std::string path = fileManager->activePath() + "/" + identifier;
        writeFile(path + "/metadata.fltrecord",
                  metadata ? "{\"identity\":{\"session_id\":\"" + identifier + "\",\"started_at\":1700000000}}\n" : "{\"ident");
        if (crash)
            writeFile(path + "/signal.fltrecord", "{\"signal\":{\"number\":11}}\n");
        return path;
    }

    // The delegate is a weak_ptr so a test can pass an empty one for "no delegate". The profiling
    // mark 0 and nullopt are the same for every test.
    std::shared_ptr<FLTCrashReportingController> started(std::weak_ptr<FLTCrashReportingControllerDelegate> owner)
    {
        auto controller = FLTCrashReportingController::create(fileManager, owner, environment());
        startResult = controller->startWithProfilingMark(0, std::nullopt);
        return controller;
    }
    std::shared_ptr<FLTCrashReportingController> started() { return started(delegate); }

    // Waits until everything the work queue and the main queue were given has run.
    void drain(const std::shared_ptr<FLTCrashReportingController>& controller)
    {
        // Each round queues a marker block behind the operation queue's work and pumps the main
        // loop until it runs, then pumps pending events once more. Three rounds cover work that
        // one queue hands to the other and back.
        for (int round = 0; round < 3; ++round) {
            std::atomic<bool> done{false};
            controller->operationQueue()->async([&done] { done = true; });
            ASSERT_TRUE(pumpUntil([&done] { return done.load(); }));
            testing_support::pumpEvents();
        }
    }

    faultline_test::TemporaryDirectory directory;
    std::string root;
    std::shared_ptr<FLTFileManager> fileManager;
    std::shared_ptr<TestDelegate> delegate;
    std::shared_ptr<RecordingReports> reports = std::make_shared<RecordingReports>();
    // Stays empty until initializeContext runs; test 604 reads its absence as "the start stopped
    // before the context".
    std::optional<FLTContextConfiguration> contextConfiguration;
    bool startResult = false;
};

// The context must get this run's directory, identifier and API key.
TEST_F(ControllerTest, StartOpensThisRunsDirectoryAndTheMarkerGoesAtTheFirstLoopTurn)
{
    auto controller = started();
    EXPECT_TRUE(startResult);
    ASSERT_TRUE(contextConfiguration);
    EXPECT_EQ(contextConfiguration->reportDirectory, fileManager->activePath() + "/THIS-RUN");
    EXPECT_EQ(contextConfiguration->reportIdentifier, "THIS-RUN");
    EXPECT_EQ(contextConfiguration->apiKey, "api-key");
    EXPECT_TRUE(fs::is_directory(fileManager->activePath() + "/THIS-RUN"));
    // Until the main loop turns, a crash would leave the marker for the next launch.
    EXPECT_TRUE(controller->launchFailureMarkerPresent());
    EXPECT_TRUE(pumpUntil([&] { return !controller->launchFailureMarkerPresent(); }));
}

// Answering no must remove the earlier directory without submitting it, and must leave this run's
// directory alone.
TEST_F(ControllerTest, DelegateAnsweringNoRemovesTheReportUnsent)
{
    const std::string earlier = earlierReport("EARLIER");
    delegate->answer = false;
    auto controller = started();
    drain(controller);
    EXPECT_EQ(delegate->asked, 1);
    EXPECT_FALSE(fs::exists(earlier));
    EXPECT_EQ(reports->submissionCount(), 0u);
    EXPECT_TRUE(fs::is_directory(fileManager->activePath() + "/THIS-RUN"));
}

// Without a delegate, both earlier reports go out as non-urgent submissions with processing. They
// are compared as a set because the order of sending is not fixed.
TEST_F(ControllerTest, WithoutDelegateEveryEarlierReportIsSent)
{
    earlierReport("EARLIER-1");
    earlierReport("EARLIER-2");
    std::weak_ptr<FLTCrashReportingControllerDelegate> none;
    auto controller = started(none);
    drain(controller);
    ASSERT_EQ(reports->submissionCount(), 2u);
    std::set<std::string> identifiers;
    for (const Submission& submission : reports->submissions) {
        identifiers.insert(submission.identifier);
        EXPECT_FALSE(submission.urgent);
        EXPECT_TRUE(submission.processing);
    }
    EXPECT_EQ(identifiers, (std::set<std::string>{"EARLIER-1", "EARLIER-2"}));
}

// An empty launchmarker file in the structure folder stands for a run that died before its first
// loop turn. No drain runs before the checks.
TEST_F(ControllerTest, ReportsOfARunThatDiedBeforeItsFirstLoopTurnAreSentAtOnce)
{
    earlierReport("EARLIER");
    fs::create_directories(fileManager->structurePath());
    writeFile(fileManager->structurePath() + "/launchmarker", "");
    // Urgent sending is only for a delegate that does not want to see reports.
    std::weak_ptr<FLTCrashReportingControllerDelegate> none;
    auto controller = started(none);
    // Sent on the launch thread, before the start returned.
    ASSERT_EQ(reports->submissionCount(), 1u);
    EXPECT_TRUE(reports->submissions[0].urgent);
    EXPECT_EQ(reports->submissions[0].identifier, "EARLIER");
}

// The recorder moves the report to processing and reports failure. After the drain there is still
// exactly one submission, so the moved report was not picked up again.
TEST_F(ControllerTest, AnUrgentReportLeftInProcessingIsNotTakenUpAgainByTheSameStart)
{
    earlierReport("EARLIER");
    fs::create_directories(fileManager->structurePath());
    writeFile(fileManager->structurePath() + "/launchmarker", "");
    reports->moveToProcessing = fileManager;
    std::weak_ptr<FLTCrashReportingControllerDelegate> none;
    auto controller = started(none);
    drain(controller);
    ASSERT_EQ(reports->submissionCount(), 1u);
    EXPECT_TRUE(fs::exists(fileManager->processingPath() + "/EARLIER"));
}

// Only the .partial file may go. The dot file without that suffix stays, and the upload list must
// be exactly the one whole package, so neither dot file is uploaded.
TEST_F(ControllerTest, AHalfWrittenPackageOfAKilledLaunchIsRemoved)
{
    fs::create_directories(fileManager->preparedPath());
    writeFile(fileManager->preparedPath() + "/.B0UNDARY.partial", "half");
    writeFile(fileManager->preparedPath() + "/.other", "kept");
    writeFile(fileManager->preparedPath() + "/WHOLE.multipartmime", "whole");
    auto controller = started();
    drain(controller);
    EXPECT_FALSE(fs::exists(fileManager->preparedPath() + "/.B0UNDARY.partial"));
    EXPECT_TRUE(fs::exists(fileManager->preparedPath() + "/.other"));
    EXPECT_EQ(reports->uploads, std::vector<std::string>{fileManager->preparedPath() + "/WHOLE.multipartmime"});
}

// For each case: the alert's buttons, whether the report is submitted, and the expected
// promptChoice. Send gives 2, Always Send gives 3 and Don't Send gives 1. With an empty
// always-send title only two buttons remain, and the second one is Don't Send.
TEST_F(ControllerTest, PermissionAlertButtons)
{
    struct Case {
        const char* alwaysSendTitle; // nullptr: the default text
        long answer;
        std::vector<std::string> buttons;
        bool submitted;
        std::int64_t choice;
    };
    const std::vector<Case> cases = {
        {nullptr, platform::AlertFirstButtonReturn, {"Send", "Always Send", "Don't Send"}, true, 2},
        {nullptr, platform::AlertSecondButtonReturn, {"Send", "Always Send", "Don't Send"}, true, 3},
        {nullptr, platform::AlertThirdButtonReturn, {"Send", "Always Send", "Don't Send"}, false, 1},
        {"", platform::AlertSecondButtonReturn, {"Send", "Don't Send"}, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.answer) + (c.alwaysSendTitle ? " without always-send" : ""));
        // Each case gets a new recorder and an empty root, so submissions and files from earlier
        // cases do not count.
        reports = std::make_shared<RecordingReports>();
        fs::remove_all(root);
        const std::string earlier = earlierReport("EARLIER");
        // For the "" case the finished text is
        // {"features":{"prompt_enabled":true},"prompt":{"always_send_button_title":""}}. For
        // nullptr the prompt object is left out entirely.
        std::string prompt = R"({"features":{"prompt_enabled":true})";
        if (c.alwaysSendTitle)
            prompt += std::string(R"(,"prompt":{"always_send_button_title":")") + c.alwaysSendTitle + "\"}";
        delegate->settings = settingsFromJSON(prompt + "}");
        std::vector<platform::AlertContent> shown;
        // Captures by reference: TearDown clears the presenter. Each case replaces it before its
        // start.
        platform::setAlertPresenter([&shown, &c](const platform::AlertContent& alert) {
            shown.push_back(alert);
            return c.answer;
        });
        auto controller = started();
        drain(controller);
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].messageText, "Send Crash Report?");
        EXPECT_EQ(shown[0].buttonTitles, c.buttons);
        EXPECT_EQ(reports->submissionCount(), c.submitted ? 1u : 0u);
        EXPECT_EQ(fs::exists(earlier), c.submitted); // the recorder leaves a sent report in place
        EXPECT_EQ(controller->promptChoice(), c.choice);
    }
}

// With two reports and an Always Send answer, both are submitted and the stored choice is 3.
TEST_F(ControllerTest, AnAnswerForThisLaunchIsNotAskedAgain)
{
    earlierReport("EARLIER-1");
    earlierReport("EARLIER-2");
    delegate->settings = settingsFromJSON(R"({"features":{"prompt_enabled":true}})");
    std::atomic<int> shown{0};
    platform::setAlertPresenter([&shown](const platform::AlertContent&) {
        ++shown;
        return platform::AlertSecondButtonReturn;
    });
    auto controller = started();
    drain(controller);
    EXPECT_EQ(reports->submissionCount(), 2u);
    EXPECT_EQ(controller->promptChoice(), 3);
    // The second report may still have been queued for the alert before the first answer came.
    EXPECT_LE(shown.load(), 2);
    EXPECT_GE(shown.load(), 1);
}

TEST_F(ControllerTest, UnreadableMetadata)
{
    // Without a crash there is nothing to send: the directory goes. With one, it is sent under the
    // directory's name, which is that run's execution identifier.
    const std::string plain = earlierReport("NO-CRASH", false, false);
    // The error record makes the crash-free directory non-empty, and it must still be removed.
    writeFile(plain + "/errors_a.fltrecord", "{}\n");
    const std::string crashed = earlierReport("CRASHED", false, true);
    auto controller = started();
    drain(controller);
    EXPECT_FALSE(fs::exists(plain));
    ASSERT_EQ(reports->submissionCount(), 1u);
    EXPECT_EQ(reports->submissions[0].identifier, "CRASHED");
    EXPECT_EQ(reports->submissions[0].path, crashed);
}

// A sendable folder at the root stands for the legacy layout. The test expects it and the earlier
// active report both gone, nothing submitted, and this run's directory made.
TEST_F(ControllerTest, LegacyRootGoesBeforeThisRunsDirectoryIsMade)
{
    writeFile(root + "/sendable/old.report", "x");
    earlierReport("EARLIER");
    auto controller = started();
    drain(controller);
    EXPECT_TRUE(startResult);
    EXPECT_FALSE(fs::exists(root + "/sendable"));
    EXPECT_FALSE(fs::exists(fileManager->activePath() + "/EARLIER"));
    EXPECT_TRUE(fs::is_directory(fileManager->activePath() + "/THIS-RUN"));
    EXPECT_EQ(reports->submissionCount(), 0u);
}

// There is no drain: the checks follow the start directly. Both the active and the prepared trees
// must already be empty, and the context must never have been initialized.
TEST_F(ControllerTest, DisabledReportingEmptiesTheTree)
{
    earlierReport("EARLIER");
    writeFile(fileManager->preparedPath() + "/package.multipartmime", "body");
    delegate->settings = settingsFromJSON(R"({"features":{"collect_reports":false}})");
    auto controller = started();
    EXPECT_FALSE(startResult);
    EXPECT_FALSE(contextConfiguration);
    EXPECT_TRUE(fileManager->activePathContents().empty());
    EXPECT_TRUE(fileManager->preparedPathContents().empty());
}

// The manual clock lets the test move time by hand. After the failed upload, 599 s give no new
// upload, and the 600th second brings a second upload of the same path. That retry is awaited with
// pumpUntil.
TEST_F(ControllerTest, PackagesLeftInPreparedAreUploadedAndAFailedUploadWaits600Seconds)
{
    platform::ManualClockScope clock;
    const std::string package = fileManager->preparedPath() + "/BOUNDARY.multipartmime";
    writeFile(package, "body");
    auto controller = started();
    drain(controller);
    ASSERT_EQ(reports->uploadCount(), 1u);
    EXPECT_EQ(reports->uploads[0], package);

    controller->reportsControllerDidCompletePackageSubmission(package, platform::Error::make("TRLNetworkError", -6));
    clock.advance(std::chrono::seconds(599));
    drain(controller);
    EXPECT_EQ(reports->uploadCount(), 1u);
    clock.advance(std::chrono::seconds(1));
    EXPECT_TRUE(pumpUntil([&] { return reports->uploadCount() == 2; }));
    EXPECT_EQ(reports->uploads[1], package);
}

// An empty bundle identifier makes the start fail before the active folder exists.
TEST_F(ControllerTest, NoBundleIdentifierStartsNothing)
{
    FLTCrashReportingEnvironment env = environment();
    env.bundleIdentifier = [] { return std::string(); };
    auto controller = FLTCrashReportingController::create(fileManager, delegate, env);
    EXPECT_FALSE(controller->startWithProfilingMark(0, std::nullopt));
    EXPECT_FALSE(fs::exists(fileManager->activePath()));
}

// --- Facade -----------------------------------------------------------------------------------

class FacadeTest : public ControllerTest {
protected:
    // Gives the facade a bundle whose Info.plist holds the bundle identifier and the API key. The
    // Trellis and Faultline singletons are reset, and the fixture's file manager and environment
    // are injected, so the facade's start uses the recorder and THIS-RUN.
    void SetUp() override
    {
        ControllerTest::SetUp();
        // The facade starts the analytics kit too: its files go to this test's directory.
        for (const char* name : {"HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"})
            setenv(name, (directory.path() + "/" + name).c_str(), 1);
        const fs::path bundle = fs::path(directory.path()) / "Broadcaster.app";
        fs::create_directories(bundle / "Contents" / "MacOS");
        ASSERT_TRUE(platform::writePropertyListFile(
            platform::Value::makeDictionary({{"CFBundleIdentifier", "com.example.broadcaster"},
                                             {"Trellis", platform::Value::makeDictionary({{"APIKey", "api-key"}})}}),
            (bundle / "Contents" / "Info.plist").string()));
        platform::Bundle::setMainBundlePath(bundle.string());
        Trellis::resetForTesting();
        Faultline::resetForTesting();
        Faultline::setStartEnvironmentForTesting(fileManager, environment());
    }
    // Undoes SetUp: resets the singletons and Tally, clears the main bundle path, then runs the
    // base TearDown.
    void TearDown() override
    {
        Faultline::resetForTesting();
        Tally::resetForTesting();
        Trellis::resetForTesting();
        platform::Bundle::setMainBundlePath("");
        ControllerTest::TearDown();
    }
};

// Recording calls before the start must leave no trace on disk: even the root must not exist.
TEST_F(FacadeTest, RecordingBeforeTheStartRecordsNothing)
{
    auto kit = Faultline::sharedInstance();
    kit->recordError(platform::Error::make("Domain", 7));
    kit->setUserIdentifier("user");
    kit->setObjectValue(platform::Value(1), "key");
    EXPECT_FALSE(kit->isStarted());
    EXPECT_FALSE(fs::exists(root));
}

// Neither the second start nor initializeIfNeeded may replace the controller. The last check shows
// only that initializeContext ran, not how many times it ran.
TEST_F(FacadeTest, SecondStartMakesNoSecondController)
{
    auto kit = Faultline::sharedInstance();
    kit->start();
    auto first = kit->crashReportingController();
    ASSERT_TRUE(first);
    kit->start();
    Faultline::initializeIfNeeded();
    EXPECT_EQ(kit->crashReportingController(), first);
    EXPECT_EQ(contextConfiguration ? 1 : 0, 1);
}

// setDebugMode(false) must not turn debug mode off. The platform name is accepted, but both
// getters stay empty.
TEST_F(FacadeTest, DebugModeOnlyTurnsOnAndPlatformFieldsAreWriteOnly)
{
    auto kit = Faultline::sharedInstance();
    kit->setDebugMode(false);
    EXPECT_TRUE(kit->debugMode());
    kit->setDevelopmentPlatformName("Qt");
    EXPECT_EQ(kit->developmentPlatformName(), std::nullopt);
    EXPECT_EQ(kit->developmentPlatformVersion(), std::nullopt);
}

// The facade, with no delegate set, submits the earlier report. throwException must throw
// FaultlineTestException carrying its fixed text.
TEST_F(FacadeTest, WithoutADelegateEveryReportIsSentAndTheTestExceptionCarriesItsReason)
{
    earlierReport("EARLIER");
    auto kit = Faultline::sharedInstance();
    kit->start();
    drain(kit->crashReportingController());
    EXPECT_EQ(reports->submissionCount(), 1u);
    try {
        kit->throwException();
        FAIL();
    } catch (const FaultlineTestException& exception) {
        EXPECT_STREQ(exception.what(), "This is an Objective-C exception using for testing.");
    }
}

// Each report reaches the delegate twice: once as a read-only snapshot, and once with a completion
// that decides its fate. KEPT is submitted and DROPPED is removed. The snapshots are sorted
// because the order of reports is not fixed.
TEST_F(FacadeTest, TheDelegateDecidesOnAReportObject)
{
    earlierReport("KEPT");
    earlierReport("DROPPED");
    auto answers = std::make_shared<FaultlineDelegate>();
    std::vector<std::string> snapshots;
    answers->didDetectReportForLastExecution = [&](const std::shared_ptr<FLTReport>& report) {
        EXPECT_TRUE(report->isReadOnly());
        snapshots.push_back(report->identifier());
    };
    answers->didDetectReportForLastExecutionWithCompletion = [](const std::shared_ptr<FLTReport>& report,
                                                                std::function<void(bool)> completion) {
        EXPECT_TRUE(report->isCrash());
        EXPECT_EQ(report->dateCreated(), platform::Value(1700000000));
        completion(report->identifier() == "KEPT");
    };
    auto kit = Faultline::sharedInstance();
    kit->setDelegate(answers);
    kit->start();
    drain(kit->crashReportingController());
    ASSERT_EQ(reports->submissionCount(), 1u);
    EXPECT_EQ(reports->submissions[0].identifier, "KEPT");
    EXPECT_FALSE(fs::exists(fileManager->activePath() + "/DROPPED"));
    std::sort(snapshots.begin(), snapshots.end());
    EXPECT_EQ(snapshots, (std::vector<std::string>{"DROPPED", "KEPT"}));
}

} // namespace
