/*
 * Drives FLTNetworkClient uploads of a prepared multipart package against the fixture's fake HTTPS
 * service and checks what the fake received and what the delegate was told. Each test builds the
 * request with `request()`, starts it on a serial work queue, and waits with `pumpUntil` for the
 * fake's events or the delegate's results. Restart delays run on a manual clock, so the tests
 * control when restarts fire by advancing it. One test runs the client in a child process so that
 * its warnings land in that launch's `sdk.log`.
 */
#include "Faultline/Network/FLTNetworkClient.h"

#include "Trellis/TRLApplicationIdentity.h"
#include "Trellis/TRLNetworkResponseHandler.h"

#include "Faultline/Capture/context.h"

#include "tests/Trellis/kit_fixture.h"
#include "tests/support/child_roles.h"
#include "tests/support/pump.h"

#include "platform/foundation/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>

using testing_support::pumpUntil;

namespace {

// Records each finished upload as a pair of path and error, where a null error means success. The
// mutex lets the test thread read the results while callbacks arrive on whatever thread the client
// uses.
class RecordingDelegate : public FLTNetworkClientDelegate {
public:
    bool networkClientCanUseBackgroundSessions(FLTNetworkClient&) override { return true; }
    void networkClientDidFinishUploadWithPath(FLTNetworkClient&, const std::string& path, const platform::ErrorRef& error) override
    {
        std::lock_guard lock(mutex);
        finished.emplace_back(path, error);
    }
    // Returns a copy, so callers can index into it after the lock is released.
    std::vector<std::pair<std::string, platform::ErrorRef>> results()
    {
        std::lock_guard lock(mutex);
        return finished;
    }

private:
    std::mutex mutex;
    std::vector<std::pair<std::string, platform::ErrorRef>> finished;
};

class FLTNetworkClientTest : public kit_testing::KitTest {
protected:
    // Restart timers are scheduled on this manual clock, so they fire only when `time.advance`
    // moves past them, and `pendingCount` shows how many are waiting.
    platform::ManualClockScope time;

    void SetUp() override
    {
        KitTest::SetUp();
        reportRoot = root_->path() / "reports";
        package = reportRoot / "v3" / "prepared" / "6C1F1A3E-0B7D-4C55-9E43-5B2A86D0B1F1.multipartmime";
        // The package is 3000 bytes of 'p' plus "package body", 3012 bytes in all. `request()`
        // takes its Content-Length from this file, and the fake's sha1 and size are checked
        // against it.
        kit_testing::writeText(package, std::string(3000, 'p') + "package body");
    }

    void startService(const std::string& uploadSection)
    {
        // The fake's behaviour for uploads comes from this JSON section: a list of scripted
        // `responses`, a `default` response, or a stall.
        startFake(R"({"kit_report_upload": )" + uploadSection + "}");
        // The client trusts only the fake's own CA certificate; AnotherCAIsRefused passes an empty
        // list instead.
        client = FLTNetworkClient::create(queue, reportRoot.string(), delegate,
                                          TRLCertificatesFromPEM(kit_testing::readText(fake->caCertificate())));
    }

    platform::URLRequest request() const
    {
        platform::URLRequest r(fake->httpsUrl() + "/sdk-api/v1/platforms/mac/apps/com.tessarine_broadcaster/reports");
        r.httpMethod = "POST";
        // The boundary is the package's file-name stem, and the fake reports it back as
        // `boundary`.
        r.setValue("multipart/form-data; boundary=6C1F1A3E-0B7D-4C55-9E43-5B2A86D0B1F1", "Content-Type");
        r.setValue(std::to_string(std::filesystem::file_size(package)), "Content-Length");
        return r;
    }

    // Counts the upload attempts that reached the fake.
    std::size_t uploads() const { return fake->events("kit_report_upload").size(); }
    // Every block queued on the work queue so far has run.
    void drainQueue()
    {
        std::atomic<bool> done{false};
        // The inner block is queued only once the outer one runs, so it lands behind any blocks
        // that earlier work queued in the meantime. `done` is therefore set only after all of
        // those have run.
        queue->async([&] { queue->async([&] { done = true; }); });
        ASSERT_TRUE(pumpUntil([&] { return done.load(); }));
    }
    std::shared_ptr<platform::DispatchQueue> queue = platform::DispatchQueue::createSerial("com.tessarine.kit.faultline.work");
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::shared_ptr<FLTNetworkClient> client;
    std::filesystem::path reportRoot;
    std::filesystem::path package;
};

TEST_F(FLTNetworkClientTest, AnAcceptedUploadNamesThePackageAndCarriesItWhole)
{
    startService("{}");
    EXPECT_FALSE(client->supportsBackgroundRequests());
    // The last argument is false, so this upload is not urgent and completes asynchronously.
    client->startUploadRequest(request(), package.string(), false);
    ASSERT_TRUE(pumpUntil([&] { return delegate->results().size() == 1; }));
    EXPECT_EQ(delegate->results()[0].first, package.string());
    EXPECT_FALSE(delegate->results()[0].second);
    auto upload = fake->events("kit_report_upload").at(0);
    EXPECT_TRUE(upload["valid"].asBool());
    std::string body = kit_testing::readText(package);
    // A matching sha1 and size show that the fake received every byte of the package file.
    EXPECT_EQ(upload["sha1"].asString(), TRLSHA1HexString(body));
    EXPECT_EQ(upload["size"].asInt(), std::int64_t(body.size()));
    EXPECT_EQ(upload["boundary"].asString(), "6C1F1A3E-0B7D-4C55-9E43-5B2A86D0B1F1");
}

TEST_F(FLTNetworkClientTest, RestartsWaitForRetryAfterOrTwoSeconds)
{
    // The first 503 asks for 30 s. The second has no Retry-After, so the client waits the 2 s
    // default. The third attempt finds the scripted list used up and succeeds.
    startService(R"({"responses": [{"status": 503, "headers": {"Retry-After": "30"}}, {"status": 503}]})");
    client->startUploadRequest(request(), package.string(), false);
    ASSERT_TRUE(pumpUntil([&] { return uploads() == 1 && time.clock().pendingCount() == 1; }));
    time.advance(std::chrono::seconds(29));
    EXPECT_EQ(time.clock().pendingCount(), 1u);
    time.advance(std::chrono::seconds(1));
    ASSERT_TRUE(pumpUntil([&] { return uploads() == 2 && time.clock().pendingCount() == 1; }));
    // 1999 ms is still short of the 2 s default, so the restart timer must still be pending.
    time.advance(std::chrono::milliseconds(1999));
    EXPECT_EQ(time.clock().pendingCount(), 1u);
    time.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(pumpUntil([&] { return delegate->results().size() == 1; }));
    EXPECT_EQ(uploads(), 3u);
    EXPECT_FALSE(delegate->results()[0].second);
}

TEST_F(FLTNetworkClientTest, AfterTenRestartsTheDelegateGetsTheError)
{
    // Every attempt gets a 503. That makes 11 uploads, the first try plus 10 restarts, before the
    // error carrying `retryLimit` 10 reaches the delegate.
    startService(R"({"default": {"status": 503}})");
    client->startUploadRequest(request(), package.string(), false);
    for (std::size_t attempt = 1; attempt <= 11; ++attempt) {
        // After the 11th upload no timer is scheduled and the error has been delivered instead,
        // which is why the wait also accepts a non-empty result list.
        ASSERT_TRUE(pumpUntil([&] { return uploads() == attempt && (time.clock().pendingCount() == 1 || !delegate->results().empty()); }))
            << attempt;
        time.advance(std::chrono::seconds(2));
    }
    ASSERT_TRUE(pumpUntil([&] { return delegate->results().size() == 1; }));
    EXPECT_EQ(uploads(), 11u);
    auto error = delegate->results()[0].second;
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), "TRLNetworkError");
    EXPECT_EQ(error->code(), -6);
    EXPECT_EQ(error->userInfo()->get(platform::Value("retryLimit")), platform::Value(10));
    // Once the client has given up, no restart timer remains.
    EXPECT_EQ(time.clock().pendingCount(), 0u);
}

TEST_F(FLTNetworkClientTest, AnUnreadablePackage)
{
    startService("{}");
    std::string missing = (reportRoot / "v3" / "prepared" / "gone.multipartmime").string();
    client->startUploadRequest(request(), missing, false);
    ASSERT_TRUE(pumpUntil([&] { return delegate->results().size() == 1; }));
    auto error = delegate->results()[0].second;
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), "FLTNetworkError");
    // An unreadable package yields FLTNetworkError -2, with the missing path in userInfo.
    EXPECT_EQ(error->code(), -2);
    EXPECT_EQ(error->userInfo()->get(platform::Value("path")), platform::Value(missing));

    // Urgent: a warning (see below), nobody told, nothing sent.
    client->startUploadRequest(request(), missing, true);
    drainQueue();
    EXPECT_EQ(delegate->results().size(), 1u);
    EXPECT_EQ(uploads(), 0u);

    // A path outside the report root gives no task path. A path inside it gives the part after the
    // root.
    EXPECT_FALSE(client->relativeTaskPathForAbsolutePath("/elsewhere/report.multipartmime"));
    EXPECT_EQ(client->relativeTaskPathForAbsolutePath(package.string()), "v3/prepared/6C1F1A3E-0B7D-4C55-9E43-5B2A86D0B1F1.multipartmime");
}

// A launch of its own: the kit started with the launch's report directory, then a client whose
// urgent upload finds no package and whose task path lies outside its root.
TESSARINE_CHILD_ROLE(failedUploadInALaunch)
{
    FLTContextConfiguration configuration;
    // The report directory comes from the parent through the environment. The kit's log is then
    // this launch's `sdk.log`, where the parent looks for the warnings.
    configuration.reportDirectory = std::getenv("FLT_LAUNCH_DIRECTORY");
    configuration.installHandlers = false;
    if (!FLTContextInitialize(configuration))
        return 2;
    const std::string root = std::getenv("FLT_REPORT_ROOT");
    auto client = FLTNetworkClient::create(platform::DispatchQueue::createSerial("com.tessarine.kit.faultline.work"), root, {},
                                           std::vector<platform::Bytes>{});
    // This urgent upload of a missing package produces the "file unreadable" warning. The next
    // line produces the "not at the root" warning.
    client->startUploadRequest(platform::URLRequest("https://127.0.0.1:9/reports"), root + "/v3/prepared/gone.multipartmime", true);
    client->relativeTaskPathForAbsolutePath("/elsewhere/report.multipartmime");
    return 0;
}

// The client's warnings are lines of the kit's own log, "sdk.log" in the running launch's report
// directory, in its format: "WARN  [<operation>:<line>] <text>".
TEST_F(FLTNetworkClientTest, AFailedUploadsWarningIsInTheLaunchsLog)
{
    const std::filesystem::path launch = reportRoot / "v3" / "active" / "8E3B1C0D5F2A4E6B9C7D1A2B3C4D5E6F";
    std::filesystem::create_directories(launch);
    // The child reads these two variables in `failedUploadInALaunch`.
    setenv("FLT_LAUNCH_DIRECTORY", launch.c_str(), 1);
    setenv("FLT_REPORT_ROOT", reportRoot.c_str(), 1);
    testing_support::ChildProcess child;
    // The child's output goes to `launch.txt`, which is printed if its exit code is not 0.
    ASSERT_TRUE(child.start(testing_support::childRoleCommand("failedUploadInALaunch"), root_->path() / "launch.txt"));
    testing_support::clearChildRole();
    ASSERT_EQ(child.wait(std::chrono::seconds(30)), 0) << kit_testing::readText(root_->path() / "launch.txt");

    std::vector<std::string> warnings;
    std::istringstream log(kit_testing::readText(launch / "sdk.log"));
    for (std::string line; std::getline(log, line);)
        if (line.rfind("WARN  [", 0) == 0)
            warnings.push_back(line.substr(line.find("] ") + 2));
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "Error: file unreadable",
                            "Error: path '/elsewhere/report.multipartmime' is not at the root '" + reportRoot.string() + "'",
                        }));
}

TEST_F(FLTNetworkClientTest, ASecondStartDuringAStalledUploadSendsNothing)
{
    // The fake holds every request open, so the first upload is still in flight when the second
    // start arrives.
    startService(R"({"default": {"stall": true}})");
    client->startUploadRequest(request(), package.string(), false);
    ASSERT_TRUE(pumpUntil([&] { return fake->events("stalled").size() == 1; }));
    client->startUploadRequest(request(), package.string(), false);
    drainQueue();
    // The second start adds no task, sends no request and calls no delegate.
    EXPECT_EQ(client->session()->tasks().size(), 1u);
    EXPECT_EQ(fake->events("request").size(), 1u);
    EXPECT_TRUE(delegate->results().empty());
}

TEST_F(FLTNetworkClientTest, AnUrgentUploadIsWaitedForAndOnlyASuccessIsReported)
{
    startService(R"({"responses": [{"status": 503}]})");
    client->startUploadRequest(request(), package.string(), true);
    // No pump is needed here: an urgent upload has reached the fake before `startUploadRequest`
    // returns.
    EXPECT_EQ(uploads(), 1u);
    drainQueue();
    // The failed urgent attempt (503) is neither reported nor restarted: no delegate result and no
    // pending timer.
    EXPECT_TRUE(delegate->results().empty());
    EXPECT_EQ(time.clock().pendingCount(), 0u);

    // The scripted list is now used up, so this urgent attempt succeeds.
    client->startUploadRequest(request(), package.string(), true);
    // Told on the calling thread before the call returns.
    ASSERT_EQ(delegate->results().size(), 1u);
    EXPECT_EQ(delegate->results()[0].first, package.string());
    EXPECT_FALSE(delegate->results()[0].second);
}

TEST(FLTNetworkClientRestart, HostileRetryAfterValuesNeverWaitPastTheClamp)
{
    struct Row {
        const char* header;
        double seconds;
    };
    // Each row pairs a Retry-After header with the delay expected. A missing or negative header
    // gives the 2 s default, a huge number is clamped to TRLMaximumRetryDelay, and an HTTP date or
    // an empty header gives 0.
    const Row rows[] = {{nullptr, 2}, {"-5", 2}, {"30", 30}, {"99999999999", TRLMaximumRetryDelay},
                        {"Wed, 21 Oct 2015 07:28:00 GMT", 0}, {"1e999", 0}, {"", 0}};
    for (const Row& row : rows) {
        platform::URLResponse response;
        response.statusCode = 503;
        if (row.header)
            response.headerFields.emplace_back("Retry-After", row.header);
        double seconds = FLTNetworkClient::restartDelayForResponse(response);
        EXPECT_LE(seconds, TRLMaximumRetryDelay) << (row.header ? row.header : "(none)");
        EXPECT_GE(seconds, 0);
        // For "1e999" only the range between 0 and the clamp is checked, not an exact value.
        if (std::string(row.header ? row.header : "") != "1e999") {
            EXPECT_EQ(seconds, row.seconds) << (row.header ? row.header : "(none)");
        }
    }
}

TEST_F(FLTNetworkClientTest, AnotherCAIsRefused)
{
    startFake("{}");
    // With no trusted certificates the fake's certificate is refused. The failure is reported in
    // the platform URL error domain, and no upload reaches the fake.
    client = FLTNetworkClient::create(queue, reportRoot.string(), delegate, std::vector<platform::Bytes>{});
    client->startUploadRequest(request(), package.string(), false);
    ASSERT_TRUE(pumpUntil([&] { return delegate->results().size() == 1; }));
    auto error = delegate->results()[0].second;
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), platform::kURLErrorDomain);
    EXPECT_EQ(uploads(), 0u);
}

} // namespace
