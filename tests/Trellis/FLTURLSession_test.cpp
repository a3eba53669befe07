/*
 * Tests the FLTURLSession layer against a fake HTTPS server that the fixture starts, using a
 * delegate that writes each callback down as one line of text. Each test builds a session from the
 * default configuration, set to trust the fake's certificate authority. It then starts data,
 * download or upload tasks and pumps the event loop until the delegate or a completion handler
 * reports an end. Last, it compares the recorded lines, the requests the fake logged and the
 * session's live task set. Callbacks can arrive off the test thread, so the delegate guards its
 * list with a mutex and counts completions atomically.
 */
#include "Trellis/FLTURLSession.h"

#include "tests/Trellis/kit_fixture.h"
#include "tests/support/pump.h"

#include <gtest/gtest.h>

#include <atomic>

using testing_support::pumpUntil;

namespace {

// Turns every callback into a short string such as "response 200", so a test can check the whole
// callback sequence with one vector comparison, and counts completions so pumpUntil has something
// to wait on.
class RecordingDelegate : public FLTURLSessionDelegate {
public:
    void didReceiveResponse(const std::shared_ptr<FLTURLSession>&, const std::shared_ptr<FLTURLSessionTask>&,
                            const platform::URLResponse& response) override
    {
        add("response " + std::to_string(response.statusCode));
    }
    void didReceiveData(const std::shared_ptr<FLTURLSession>&, const std::shared_ptr<FLTURLSessionTask>&, const platform::Bytes& data) override
    {
        add("data " + platform::stringFromBytes(data));
    }
    void didFinishDownloadingToURL(const std::shared_ptr<FLTURLSession>&, const std::shared_ptr<FLTURLSessionTask>&,
                                   const std::filesystem::path& location) override
    {
        // The file's text is read inside the callback because the download test later expects the
        // file to be gone once the delegate has returned.
        add("downloaded " + kit_testing::readText(location));
        downloadedPath = location;
    }
    void didCompleteWithError(const std::shared_ptr<FLTURLSession>&, const std::shared_ptr<FLTURLSessionTask>&,
                              const platform::ErrorRef& error) override
    {
        // A null error records plain "complete"; otherwise domain and code are appended, e.g. a
        // download directory that can't be created gives "complete FLTURLSessionDownloadTaskError
        // -1".
        add(error ? "complete " + error->domain() + " " + std::to_string(error->code()) : "complete");
        ++completions;
    }
    // Returns a copy taken under the lock, so a test can inspect it while late callbacks may still
    // be adding events.
    std::vector<std::string> events()
    {
        std::lock_guard lock(mutex);
        return seen;
    }
    std::atomic<int> completions{0};
    std::filesystem::path downloadedPath;

private:
    void add(std::string event)
    {
        std::lock_guard lock(mutex);
        seen.push_back(std::move(event));
    }
    std::mutex mutex;
    std::vector<std::string> seen;
};

class FLTURLSessionTest : public kit_testing::KitTest {
protected:
    void SetUp() override
    {
        KitTest::SetUp();
        // The fake serves the settings body from this JSON, which the tests then expect back in
        // compact form as {"app":{"status":"activated"}}.
        startFake(R"({"kit_settings": {"body": {"app": {"status": "activated"}}}})");
        configuration = FLTURLSessionConfiguration::defaultSessionConfiguration();
        // Without the fake's certificate authority, the TLS handshake to the fake's https URL
        // would not verify and every task would fail.
        configuration->trust.caFile = fake->caCertificate().string();
    }

    std::string url() const { return fake->httpsUrl() + "/spi/v2/platforms/mac/apps/app/settings"; }
    // Each "request" event the fake logs carries a headers map, which the header test indexes by
    // name.
    std::vector<testing_support::FakeEvent> requests() const { return fake->events("request"); }

    std::shared_ptr<FLTURLSessionConfiguration> configuration;
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
};

TEST_F(FLTURLSessionTest, ThePlatformSessionIsNeverUsedAndNoBackgroundConfigurationExists)
{
    // Null from backgroundSessionConfiguration and from a null configuration is what the
    // EXPECT_FALSE checks rely on; none of these calls starts any network work.
    EXPECT_FALSE(FLTURLSession::NSURLSessionShouldBeUsed());
    EXPECT_FALSE(FLTURLSessionConfiguration::backgroundSessionConfiguration("com.tessarine.kit.faultline.mac.crash.background-session"));
    EXPECT_FALSE(FLTURLSession::sessionWithConfiguration(nullptr, delegate));
    EXPECT_FALSE(configuration->sessionSendsLaunchEvents());
}

TEST_F(FLTURLSessionTest, AConfigurationHeaderJoinsTheRequestsOwn)
{
    // X-Kit-Tag is set in both the configuration and the request, to show how they merge;
    // X-Kit-Only exists only in the configuration and passes through unchanged.
    configuration->HTTPAdditionalHeaders = {{"X-Kit-Tag", "configuration"}, {"X-Kit-Only", "1"}};
    auto session = FLTURLSession::sessionWithConfiguration(configuration, delegate);
    platform::URLRequest request(url());
    request.setValue("request", "X-Kit-Tag");
    auto task = session->dataTaskWithRequest(request);
    // The merge already shows in originalRequest before resume: the request's own value comes
    // first and the configuration's is appended after ", ", so "request" and "configuration" give
    // "request, configuration".
    EXPECT_EQ(task->originalRequest().valueForHeader("X-Kit-Tag"), "request, configuration");
    task->resume();
    ASSERT_TRUE(pumpUntil([&] { return delegate->completions == 1; }));
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_EQ(requests()[0]["headers"]["X-Kit-Tag"].asString(), "request, configuration");
    EXPECT_EQ(requests()[0]["headers"]["X-Kit-Only"].asString(), "1");
    EXPECT_EQ(delegate->events(), (std::vector<std::string>{"response 200", R"(data {"app":{"status":"activated"}})", "complete"}));
    // The finished task leaves the task set, possibly after the completion callback has already
    // fired, so this step pumps rather than checking once.
    ASSERT_TRUE(pumpUntil([&] { return session->tasks().empty(); }));
}

TEST_F(FLTURLSessionTest, ACompletionHandlerTaskSkipsTheDelegateAndLeavesTheTaskSet)
{
    auto session = FLTURLSession::sessionWithConfiguration(configuration, delegate);
    std::atomic<int> handled{0};
    std::string body;
    // With a completion handler, the handler alone receives body, response and error; the delegate
    // gets nothing, as the empty event list below shows.
    auto task = session->dataTaskWithRequest(platform::URLRequest(url()),
        [&](const platform::Bytes& data, const std::optional<platform::URLResponse>& response, const platform::ErrorRef& error) {
            EXPECT_FALSE(error);
            EXPECT_EQ(response->statusCode, 200);
            body = platform::stringFromBytes(data);
            ++handled;
        });
    // A task joins the session's task set when it is created, before resume, and leaves only once
    // it has finished.
    EXPECT_EQ(session->tasks().size(), 1u);
    // A second resume starts nothing more.
    task->resume();
    task->resume();
    ASSERT_TRUE(pumpUntil([&] { return handled == 1 && session->tasks().empty(); }));
    EXPECT_EQ(body, R"({"app":{"status":"activated"}})");
    EXPECT_TRUE(delegate->events().empty());
    // One logged request confirms that the second resume sent nothing.
    EXPECT_EQ(requests().size(), 1u);
}

TEST_F(FLTURLSessionTest, DownloadsReachTheDelegateAndTheFileGoesAfterwards)
{
    auto session = FLTURLSession::sessionWithConfiguration(configuration, delegate);
    session->downloadTaskWithRequest(platform::URLRequest(url()))->resume();
    ASSERT_TRUE(pumpUntil([&] { return delegate->completions == 1; }));
    EXPECT_EQ(delegate->events(), (std::vector<std::string>{"response 200", R"(downloaded {"app":{"status":"activated"}})", "complete"}));
    // The download location is deleted once didFinishDownloadingToURL returns, which is why the
    // delegate had to read the file during the callback.
    EXPECT_FALSE(std::filesystem::exists(delegate->downloadedPath));
}

TEST_F(FLTURLSessionTest, AnUnwritableDownloadFailsWithTheLayersOwnError)
{
    // Placing the download directory under a regular file makes creating it fail, which forces the
    // download layer's own error instead of a network error.
    kit_testing::writeText(root_->path() / "plain-file", "x");
    configuration->downloadDirectory = root_->path() / "plain-file" / "downloads";
    auto session = FLTURLSession::sessionWithConfiguration(configuration, delegate);
    session->downloadTaskWithRequest(platform::URLRequest(url()))->resume();
    ASSERT_TRUE(pumpUntil([&] { return delegate->completions == 1; }));
    auto events = delegate->events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "complete FLTURLSessionDownloadTaskError -1");
    for (const auto& event : events)
        EXPECT_EQ(event.find("downloaded"), std::string::npos);

    std::atomic<int> handled{0};
    platform::ErrorRef failure;
    // The same failure through a completion handler gives no location and the same domain and code
    // that the delegate saw.
    session->downloadTaskWithRequest(platform::URLRequest(url()),
        [&](const std::optional<std::filesystem::path>& location, const std::optional<platform::URLResponse>&, const platform::ErrorRef& error) {
            EXPECT_FALSE(location);
            failure = error;
            ++handled;
        })->resume();
    ASSERT_TRUE(pumpUntil([&] { return handled == 1; }));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->domain(), "FLTURLSessionDownloadTaskError");
    EXPECT_EQ(failure->code(), -1);
}

TEST_F(FLTURLSessionTest, AFinishedSessionLetsItsDelegateGoAfterItsLastTask)
{
    auto session = FLTURLSession::sessionWithConfiguration(configuration, delegate);
    session->dataTaskWithRequest(platform::URLRequest(url()))->resume();
    // finishTasksAndInvalidate keeps the delegate until the in-flight task has completed, and only
    // then lets it go.
    session->finishTasksAndInvalidate();
    EXPECT_EQ(session->delegate(), delegate);
    ASSERT_TRUE(pumpUntil([&] { return delegate->completions == 1 && !session->delegate(); }));
    EXPECT_EQ(delegate->events().back(), "complete");
}

TEST_F(FLTURLSessionTest, LiveTasksAreReportedWithTheirDescriptionsUntilCancelled)
{
    // Tells the fake to hold https responses for the settings module, so the data task stays in
    // flight; the fake logs a "stalled" event once it is holding one.
    fake->control(R"({"side": "https", "module": "kit_settings", "set": {"default": {"stall": true}}})");
    auto session = FLTURLSession::sessionWithConfiguration(configuration, delegate);
    // The upload's file does not exist, which is fine because this task is never resumed; it is
    // still listed as a live task.
    auto upload = session->uploadTaskWithRequest(platform::URLRequest(url()), root_->path() / "missing-is-fine-until-resumed");
    upload->setTaskDescription("v3/prepared/A.multipartmime");
    auto data = session->dataTaskWithRequest(platform::URLRequest(url()));
    data->setTaskDescription("stalled");
    data->resume();
    ASSERT_TRUE(pumpUntil([&] { return fake->events("stalled").size() == 1; }));
    std::atomic<bool> listed{false};
    std::vector<std::string> descriptions;
    // The handler may run on another thread, hence the atomic flag. It sees tasks grouped by kind,
    // and this lambda lists uploads before data tasks, which gives the order checked below.
    session->getTasksWithCompletionHandler([&](const auto& dataTasks, const auto& uploadTasks, const auto& downloadTasks) {
        for (const auto& task : uploadTasks)
            descriptions.push_back("upload " + task->taskDescription());
        for (const auto& task : dataTasks)
            descriptions.push_back("data " + task->taskDescription());
        EXPECT_TRUE(downloadTasks.empty());
        listed = true;
    });
    ASSERT_TRUE(pumpUntil([&] { return listed.load(); }));
    EXPECT_EQ(descriptions, (std::vector<std::string>{"upload v3/prepared/A.multipartmime", "data stalled"}));
    // Cancelling the stalled task sets its error to the URL cancelled code, and the session lets
    // its delegate go.
    session->invalidateAndCancel();
    ASSERT_TRUE(pumpUntil([&] { return data->error() != nullptr; }));
    EXPECT_EQ(data->error()->code(), platform::URLErrorCode::cancelled);
    EXPECT_FALSE(session->delegate());
}

} // namespace
