// The crash reporting controller with the kit's own reports controller and network client against
// the fake kit service (HTTPS on loopback, its CA pinned), time on a manual clock: a report the
// service keeps refusing with 503 is restarted by the client at most 10 times, then the controller
// hears the error, the package stays in "prepared" and the next upload comes 600 s later.

#include "Faultline/Controller/FLTCrashReportingController.h"
#include "Faultline/Reports/FLTFileManager.h"
#include "Faultline/Reports/FLTInternalReport.h"
#include "Faultline/Settings/FLTSettings.h"

#include "Trellis/TRLApplicationIdentity.h"
#include "Trellis/TRLCertificatePinner.h"

#include "tests/Trellis/kit_fixture.h"
#include "tests/support/pump.h"

#include "platform/foundation/clock.h"

#include <gtest/gtest.h>

#include <mutex>

using testing_support::pumpUntil;

namespace {

// Answers the controller with fixed values: no crash callback is installed, background sessions
// are allowed, and each report of the last execution is accepted at once by calling its completion
// with true.
class Delegate final : public FLTCrashReportingControllerDelegate {
public:
    bool shouldInstallCrashCallback() override { return false; }
    void detectedCrash() override {}
    bool reportingControllerCanUseBackgroundSessions(FLTCrashReportingController&) override { return true; }
    bool reportingControllerMustInformDelegateOfReports(FLTCrashReportingController&) override { return false; }
    void reportingControllerDidDetectReportForLastExecution(FLTCrashReportingController&, const std::shared_ptr<FLTInternalReport>&,
                                                            std::function<void(bool)> completion) override
    {
        completion(true);
    }
    void reportingControllerInternalDidDetectReportForLastExecution(FLTCrashReportingController&,
                                                                    const std::shared_ptr<FLTInternalReport>&) override {}
    bool reportingControllerEnsureDeliveryOfUnixSignal(FLTCrashReportingController&, int) override { return false; }
    std::string APIKeyForCrashReportingController(FLTCrashReportingController&) override { return "0123456789abcdef"; }
    std::string installIDForCrashReportingController(FLTCrashReportingController&) override { return "install"; }
    bool isFirstInstallForCrashReportingController(FLTCrashReportingController&) override { return false; }
    std::shared_ptr<FLTSettings> settingsForCrashReportingController(FLTCrashReportingController&) override
    {
        // Each call makes a fresh FLTSettings from nullptr rather than handing out one shared
        // object.
        return std::make_shared<FLTSettings>(nullptr);
    }
};

// The kit's own reports controller, with what the controller passes back to it noted.
class Observed final : public FLTReportsControlling {
public:
    // Forwards every call to the wrapped standard controller, so the controller under test behaves
    // as it would without the wrapper; only the two callbacks below are noted on the way.
    explicit Observed(std::shared_ptr<FLTReportsControlling> inner) : inner_(std::move(inner)) {}
    bool prepareAndSubmitReport(const std::shared_ptr<FLTInternalReport>& report, bool urgent, bool withProcessing) override
    {
        return inner_->prepareAndSubmitReport(report, urgent, withProcessing);
    }
    // Notes each path the controller asks to upload again; the test expects none of these until
    // the controller's own 600 s retry, since the client's restarts never pass through here.
    bool uploadPackagedReportAtPath(const std::string& path, bool urgent) override
    {
        {
            std::lock_guard lock(mutex);
            retried.push_back(path);
        }
        return inner_->uploadPackagedReportAtPath(path, urgent);
    }
    // Noted before forwarding, so the pair is in the list by the time the inner controller has
    // handled the error.
    void reportUploadAtPathCompletedWithError(const std::string& path, const platform::ErrorRef& error) override
    {
        {
            std::lock_guard lock(mutex);
            finished.emplace_back(path, error);
        }
        inner_->reportUploadAtPathCompletedWithError(path, error);
    }
    // Returns copies under the lock, because other threads may append while the test thread polls
    // these.
    std::vector<std::pair<std::string, platform::ErrorRef>> results()
    {
        std::lock_guard lock(mutex);
        return finished;
    }
    std::vector<std::string> uploadsAsked()
    {
        std::lock_guard lock(mutex);
        return retried;
    }

private:
    std::shared_ptr<FLTReportsControlling> inner_;
    std::mutex mutex;
    std::vector<std::pair<std::string, platform::ErrorRef>> finished;
    std::vector<std::string> retried;
};

class SubmissionTest : public kit_testing::KitTest {
protected:
    // Timers the controller and client schedule fire only when the test advances this clock, and
    // pendingCount() tells how many are waiting.
    platform::ManualClockScope time;

    // Counts every request the fake logged, refused ones included, since each response in this
    // test is a 503.
    std::size_t uploads() const { return fake->events("kit_report_upload").size(); }

    std::shared_ptr<FLTCrashReportingController> startController(const std::string& uploadSection)
    {
        startFake(R"({"kit_report_upload": )" + uploadSection + "}");
        installBundle();
        fileManager = std::make_shared<FLTFileManager>();
        EXPECT_TRUE(fileManager->prepareForNewLaunch());
        // RUN1 stands for the previous execution's crash, left in "active" before the controller
        // starts so that its start finds and packages it.
        const std::string report = fileManager->activePath() + "/RUN1";
        kit_testing::writeText(report + "/metadata.fltrecord",
                               R"({"identity":{"session_id":"RUN1","api_key":"0123456789abcdef","started_at":1700000000}})" "\n");
        kit_testing::writeText(report + "/signal.fltrecord", R"({"signal":{"number":11,"time":1700000001}})" "\n");

        FLTCrashReportingEnvironment environment;
        environment.bundleIdentifier = [] { return TRLSanitizedBundleIdentifier(); };
        // The current launch is RUN2, so at the end "active" holds only RUN2's directory, as the
        // test checks.
        environment.executionIdentifier = [] { return std::string("RUN2"); };
        environment.initializeContext = [](const FLTContextConfiguration&) { return true; };
        environment.mainQueue = platform::DispatchQueue::createSerial("com.tessarine.kit.test-main");
        const auto standard = FLTCrashReportingEnvironment::standard().makeReportsController;
        // The factory runs inside the controller, which owns the wrapper; the fixture keeps only a
        // weak pointer, and results() is empty until the factory has run.
        std::weak_ptr<Observed>* slot = &observed;
        environment.makeReportsController = [standard, slot](FLTCrashReportingController& controller) {
            auto made = std::make_shared<Observed>(standard(controller));
            *slot = made;
            return std::shared_ptr<FLTReportsControlling>(made);
        };
        const std::string ca = kit_testing::readText(fake->caCertificate());
        // Pins the fake's CA in the client so HTTPS to the loopback fake is accepted.
        environment.makeNetworkClient = [ca](FLTCrashReportingController& controller) {
            return FLTNetworkClient::create(controller.operationQueue(), controller.fileManager()->rootPath(),
                                            controller.weak_from_this(), TRLCertificatesFromPEM(ca));
        };
        auto controller = FLTCrashReportingController::create(fileManager, delegate, environment);
        EXPECT_TRUE(controller->startWithProfilingMark(0, std::nullopt));
        return controller;
    }

    // Empty while the wrapper has not been made or has already been released.
    std::vector<std::pair<std::string, platform::ErrorRef>> results()
    {
        auto current = observed.lock();
        return current ? current->results() : std::vector<std::pair<std::string, platform::ErrorRef>>{};
    }

    std::shared_ptr<Delegate> delegate = std::make_shared<Delegate>();
    std::shared_ptr<FLTFileManager> fileManager;
    std::weak_ptr<Observed> observed;
};

} // namespace

TEST_F(SubmissionTest, RefusedUploadsAreRestartedTenTimesThenRetriedAfter600Seconds)
{
    // Every upload gets 503 with a Retry-After of 30 s, so each client restart waits 30 s on the
    // manual clock.
    auto controller = startController(R"({"default": {"status": 503, "headers": {"Retry-After": "30"}}})");
    // The start's own 2 s check goes first, so that only the client's restarts are pending below.
    time.advance(std::chrono::seconds(2));
    // Attempts 1 to 11 are the first upload and the client's 10 restarts; each turn waits until
    // that upload has arrived and either the restart timer is the one pending timer or, after the
    // eleventh, the error has reached the controller.
    for (std::size_t attempt = 1; attempt <= 11; ++attempt) {
        ASSERT_TRUE(pumpUntil([&] { return uploads() == attempt && (time.clock().pendingCount() == 1 || !results().empty()); },
                              std::chrono::seconds(20)))
            << attempt << " " << fake->logText();
        if (attempt == 11)
            break;
        // Not before the server's Retry-After.
        time.advance(std::chrono::seconds(29));
        EXPECT_EQ(time.clock().pendingCount(), 1u) << attempt;
        // The thirtieth second fires the restart, which the next turn counts as attempt + 1.
        time.advance(std::chrono::seconds(1));
    }
    // The client has given up: one error has reached the controller, and the controller's own
    // retry is now the one pending timer.
    ASSERT_TRUE(pumpUntil([&] { return results().size() == 1 && time.clock().pendingCount() == 1; }));
    const auto [package, error] = results()[0];
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), "TRLNetworkError");
    EXPECT_EQ(error->code(), -6);
    EXPECT_EQ(uploads(), 11u);
    // The package waits in "prepared"; the report left "active" and "processing".
    EXPECT_EQ(fileManager->preparedPathContents(), std::vector<std::string>{package});
    EXPECT_TRUE(fileManager->processingPathContents().empty());
    // The current launch's directory is all that remains in "active".
    EXPECT_EQ(fileManager->activePathContents(), std::vector<std::string>{fileManager->activePath() + "/RUN2"});

    // The controller's retry: 600 s after the error, not before.
    time.advance(std::chrono::seconds(599));
    EXPECT_EQ(time.clock().pendingCount(), 1u);
    EXPECT_TRUE(observed.lock()->uploadsAsked().empty());
    time.advance(std::chrono::seconds(1));
    ASSERT_TRUE(pumpUntil([&] { return uploads() == 12; }, std::chrono::seconds(20))) << fake->logText();
    // The 600th second brings one re-upload request for the same package, and the fake sees the
    // original report's id.
    EXPECT_EQ(observed.lock()->uploadsAsked(), std::vector<std::string>{package});
    const auto again = fake->events("kit_report_upload").back();
    EXPECT_EQ(again["values"]["report_id"].asString(), "RUN1");
}
