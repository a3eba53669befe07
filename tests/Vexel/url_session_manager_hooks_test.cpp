// The URL session manager's task lists, invalidation, challenge and cache hooks, download moves
// and resumed downloads, against vexel_peer.py on loopback.

#include "Vexel/VXURLResponseSerialization.h"
#include "Vexel/VXURLSessionManager.h"
#include "platform/foundation/notification_center.h"
#include "tests/support/pump.h"
#include "vexel_peer.h"

#include <gtest/gtest.h>

#include <atomic>

#include <fstream>
#include <iterator>

using platform::Bytes;
using platform::ErrorRef;
using platform::NotificationCenter;
using platform::URLRequest;
using platform::Value;
using testing_support::pumpUntil;

namespace {

// Gathers what one completion handler delivered. The pump loops poll done, and the other fields
// mean something only once it is true.
struct HookOutcome {
    bool done = false;
    std::optional<platform::URLResponse> response;
    Value object;
    ErrorRef error;
};

// The handler captures outcome by reference, so outcome must outlive the task. The callers here
// keep it on the stack and pump until done before it goes out of scope.
VXURLSessionManager::CompletionHandler into(HookOutcome& outcome)
{
    return [&outcome](const std::optional<platform::URLResponse>& response, const Value& object, const ErrorRef& error) {
        // One aggregate assignment sets done together with the response, object and error, so a
        // wait that sees done also has the results.
        outcome = {true, response, object, error};
    };
}

// Builds the 256 KiB body expected for one version of a served file. Byte i is (i*7 + version) mod
// 251, so version 1 starts 1, 8, 15 and version 2 starts 2, 9, 16. Two versions differ at every
// offset, so a file stitched from parts of both fails the comparison.
Bytes fileVersion(int version)
{
    Bytes body(256 * 1024);
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = std::uint8_t((i * 7 + std::size_t(version)) % 251);
    return body;
}

// Reads the whole file into memory. A missing file gives an empty buffer, which then fails the
// comparison with fileVersion.
Bytes readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Each test gets its own temporary directory and peer. SetUp aborts the test when the peer cannot
// start.
class SessionManagerHooksTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(peer_.start()); }

    testing_support::TempDir dir_;
    VexelPeer peer_;
};

} // namespace

// Both tasks ask /silent, so neither has finished when the task lists are checked and both are
// still running when invalidation cancels them.
TEST_F(SessionManagerHooksTest, TaskListsProgressAndInvalidationThatCancels)
{
    auto manager = VXURLSessionManager::create();
    HookOutcome stalled;
    URLRequest request(peer_.url("/silent"));
    auto data = manager->dataTaskWithRequest(request, into(stalled));
    HookOutcome download;
    auto file = manager->downloadTaskWithRequest(URLRequest(peer_.url("/silent")), nullptr, nullptr, into(download));
    data->resume();
    file->resume();
    // The progress the manager reports for a data task is the very object held by that task's
    // delegate.
    EXPECT_EQ(manager->progressForDataTask(data), manager->delegateForTask(data)->progress);
    EXPECT_EQ(manager->tasks().size(), 2u);
    ASSERT_EQ(manager->dataTasks().size(), 1u);
    EXPECT_EQ(manager->dataTasks().front(), data);
    ASSERT_EQ(manager->downloadTasks().size(), 1u);
    EXPECT_EQ(manager->downloadTasks().front(), file);
    EXPECT_TRUE(manager->uploadTasks().empty());

    // Counts only invalidations whose object is this manager, so a notification from any other
    // manager cannot satisfy the wait.
    int invalidated = 0;
    auto observer = NotificationCenter::defaultCenter().addObserver(
        VXSessionDidInvalidateNotification, nullptr, [&](const platform::NotificationRef& n) {
            invalidated += n->object() == manager ? 1 : 0;
        });
    // Passing true cancels the outstanding tasks as well as invalidating the session. Both
    // completions must then arrive with cancelled errors, and the notification must be posted
    // once.
    manager->invalidateSessionCancelingTasks(true);
    EXPECT_TRUE(pumpUntil([&] { return stalled.done && download.done && invalidated == 1; }));
    NotificationCenter::defaultCenter().removeObserver(observer);
    ASSERT_TRUE(stalled.error);
    EXPECT_EQ(stalled.error->code(), platform::URLErrorCode::cancelled);
    EXPECT_EQ(download.error->code(), platform::URLErrorCode::cancelled);
    // Once the cancelled tasks have completed, the manager no longer lists them.
    EXPECT_TRUE(manager->tasks().empty());
}

TEST_F(SessionManagerHooksTest, BasicCredentialsComeFromTheHook)
{
    auto manager = VXURLSessionManager::create();
    std::vector<VXAuthenticationChallenge> asked;
    // The hook is called once per challenge, and previousFailureCount counts the credentials
    // already rejected. That count picks the answer: 0 gets the wrong password, 1 gets the
    // accepted one.
    manager->taskDidReceiveAuthenticationChallenge = [&asked](const VXURLSessionTaskRef& task, const VXAuthenticationChallenge& challenge) {
        EXPECT_TRUE(task);
        asked.push_back(challenge);
        // A wrong password first, the right one second, then nothing more.
        if (challenge.previousFailureCount == 0)
            return VXChallengeAnswer{VXAuthChallengeDisposition::UseCredential, platform::URLCredential{"ann", "wrong"}};
        if (challenge.previousFailureCount == 1)
            return VXChallengeAnswer{VXAuthChallengeDisposition::UseCredential, platform::URLCredential{"ann", "s3cret"}};
        // A default-constructed answer. It is not reached here, since the second credential is
        // accepted.
        return VXChallengeAnswer{};
    };
    HookOutcome good;
    manager->dataTaskWithRequest(URLRequest(peer_.url("/basic/ann/s3cret")), into(good))->resume();
    ASSERT_TRUE(pumpUntil([&] { return good.done; }));
    ASSERT_FALSE(good.error) << good.error->description();
    EXPECT_EQ(good.object.dictionary()->get(Value("user")).string(), "ann");
    // Exactly two challenges: the wrong password caused the second one, and the right password
    // ended the exchange.
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].authenticationMethod, VXAuthenticationMethodHTTPBasic);
    EXPECT_EQ(asked[0].realm, "tessarine");
    EXPECT_EQ(asked[0].host, "127.0.0.1");

    // Default handling: the 401 is the answer.
    asked.clear();
    // Replaces the hook on the same manager for the next task. The default answer asks for default
    // handling.
    manager->taskDidReceiveAuthenticationChallenge = [&asked](const VXURLSessionTaskRef&, const VXAuthenticationChallenge& challenge) {
        asked.push_back(challenge);
        return VXChallengeAnswer{};
    };
    HookOutcome refused;
    manager->dataTaskWithRequest(URLRequest(peer_.url("/basic/ann/s3cret")), into(refused))->resume();
    ASSERT_TRUE(pumpUntil([&] { return refused.done; }));
    // With default handling only one challenge is raised. The 401 response itself completes the
    // task, reported as badServerResponse.
    EXPECT_EQ(asked.size(), 1u);
    ASSERT_TRUE(refused.response);
    EXPECT_EQ(refused.response->statusCode, 401);
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->code(), platform::URLErrorCode::badServerResponse);
}

TEST_F(SessionManagerHooksTest, TheWillCacheHookSeesSuccessfulGetsOnly)
{
    auto manager = VXURLSessionManager::create();
    std::vector<std::pair<int, std::size_t>> offered;
    // Records the status and body size of each response offered for caching. Returning it
    // unchanged lets it be cached.
    manager->dataTaskWillCacheResponse = [&offered](const VXURLSessionTaskRef&, const VXCachedURLResponse& cached) {
        offered.emplace_back(cached.response.statusCode, cached.data.size());
        return std::optional<VXCachedURLResponse>(cached);
    };
    // Of a 200 GET, a 404 GET and a POST, only the first is expected to be offered to the hook.
    for (auto [method, path] : {std::pair{"GET", "/bytes/10"}, std::pair{"GET", "/json/404"}, std::pair{"POST", "/json/200"}}) {
        URLRequest request(peer_.url(path));
        request.httpMethod = method;
        HookOutcome outcome;
        manager->dataTaskWithRequest(request, into(outcome))->resume();
        ASSERT_TRUE(pumpUntil([&] { return outcome.done; }));
    }
    ASSERT_EQ(offered.size(), 1u);
    // /bytes/10 answers with a ten-byte body, hence the pair (200, 10).
    EXPECT_EQ(offered[0], std::make_pair(200, std::size_t(10)));
}

TEST(SessionManagerTrustHooksTest, ServerTrustIsDecidedByTheSessionHook)
{
    testing_support::TempDir dir;
    VexelPeer peer;
    // Starting the peer with a directory makes it serve over TLS. The manager below is given no
    // roots for the peer's CA.
    ASSERT_TRUE(peer.start(dir.path()));
    // No roots for the peer's CA: only the hook can let the chain in.
    auto manager = VXURLSessionManager::create();
    // Each case pairs a disposition with the expected error code, where 0 means success.
    // UseCredential lets the chain in; default handling and cancelling both end in
    // serverCertificateUntrusted.
    for (auto [disposition, expected] : {std::pair{VXAuthChallengeDisposition::UseCredential, std::int64_t(0)},
                                         std::pair{VXAuthChallengeDisposition::PerformDefaultHandling,
                                                   std::int64_t(platform::URLErrorCode::serverCertificateUntrusted)},
                                         std::pair{VXAuthChallengeDisposition::CancelAuthenticationChallenge,
                                                   std::int64_t(platform::URLErrorCode::serverCertificateUntrusted)}}) {
        int asked = 0;
        // The init-capture copies the structured binding, so each case's lambda holds its own
        // disposition.
        manager->sessionDidReceiveAuthenticationChallenge = [&asked, disposition = disposition](const VXAuthenticationChallenge& c) {
            ++asked;
            EXPECT_EQ(c.authenticationMethod, VXAuthenticationMethodServerTrust);
            EXPECT_TRUE(c.serverTrust && !c.serverTrust->certificateChain.empty());
            // No credential is supplied, so the disposition alone decides the outcome.
            return VXChallengeAnswer{disposition, std::nullopt};
        };
        HookOutcome outcome;
        manager->dataTaskWithRequest(URLRequest(peer.url("/json/200")), into(outcome))->resume();
        ASSERT_TRUE(pumpUntil([&] { return outcome.done; }));
        // The session hook must have been consulted for the server trust at least once per task.
        EXPECT_GE(asked, 1);
        EXPECT_EQ(outcome.error ? outcome.error->code() : 0, expected);
    }
}

TEST_F(SessionManagerHooksTest, AFailedMoveIsAnnouncedAndTheTaskStillCompletes)
{
    auto manager = VXURLSessionManager::create();
    // The parent folder of the destination does not exist, so moving the downloaded file there
    // fails.
    const auto destination = dir_.path() / "no-such-folder" / "file.bin";
    int announced = 0;
    auto observer = NotificationCenter::defaultCenter().addObserver(VXDownloadFileMoveFailedNotification, nullptr,
                                                                    [&](const platform::NotificationRef&) { ++announced; });
    HookOutcome outcome;
    manager
        ->downloadTaskWithRequest(URLRequest(peer_.url("/bytes/100")), nullptr,
                                  [&](const std::filesystem::path&, const std::optional<platform::URLResponse>&) { return destination; },
                                  into(outcome))
        ->resume();
    // The move failure is announced exactly once. The task still completes without an error and
    // reports the destination path as its object.
    EXPECT_TRUE(pumpUntil([&] { return outcome.done && announced == 1; }));
    NotificationCenter::defaultCenter().removeObserver(observer);
    EXPECT_FALSE(outcome.error);
    EXPECT_EQ(outcome.object.string(), destination.string());
}

TEST_F(SessionManagerHooksTest, ResumedDownloadsGiveTheRightFile)
{
    struct Case {
        const char* mode;
        int version;       // of the file expected at the end; 0: the resumed task fails
        bool goesOnFromOffset; // the resume hook reports the bytes on disk (else 0: started over)
    };
    // Each mode selects the peer path /file/<mode>. In every mode the first download ends with a
    // lost connection and resume data. Resuming ends with version 1 in reset and ignore_range,
    // with version 2 in changing, and with a failure in bad_range.
    for (const Case c : {Case{"reset", 1, true}, Case{"ignore_range", 1, false}, Case{"changing", 2, false},
                         Case{"bad_range", 0, false}}) {
        SCOPED_TRACE(c.mode);
        auto manager = VXURLSessionManager::create();
        manager->setResponseSerializer(VXHTTPResponseSerializer::serializer());
        // These are shared between the hooks and the test body and are only read after the pumps,
        // hence the atomics.
        std::atomic<int> resumed{0};
        std::atomic<std::int64_t> resumedAt{-1}, resumedOf{-1}, firstWriteTotal{-1};
        // Keeps the offset and expected size of the latest resumption and counts how many there
        // were.
        manager->downloadTaskDidResume = [&](const VXURLSessionTaskRef&, std::int64_t offset, std::int64_t expected) {
            resumedAt = offset;
            resumedOf = expected;
            ++resumed;
        };
        // compare_exchange_strong succeeds only while the value is still -1. So only the total of
        // the first write after the resume hook has fired is kept.
        manager->downloadTaskDidWriteData = [&](const VXURLSessionTaskRef&, std::int64_t, std::int64_t total, std::int64_t) {
            std::int64_t unset = -1;
            // Only the resumed task's writes count: the hook is reset below before it starts.
            if (resumed.load() > 0)
                firstWriteTotal.compare_exchange_strong(unset, total);
        };
        const auto destination = dir_.path() / (std::string(c.mode) + ".bin");
        // Both the first download and the resumed one move to the same per-mode file.
        auto moveTo = [destination](const std::filesystem::path&, const std::optional<platform::URLResponse>&) { return destination; };

        HookOutcome first;
        manager->downloadTaskWithRequest(URLRequest(peer_.url(std::string("/file/") + c.mode)), nullptr, moveTo, into(first))
            ->resume();
        ASSERT_TRUE(pumpUntil([&] { return first.done; }));
        ASSERT_TRUE(first.error);
        EXPECT_EQ(first.error->code(), platform::URLErrorCode::networkConnectionLost);
        // The resume data travels in the error's userInfo under the platform's resume-data key.
        // Without it the second half of the case cannot run.
        const Value resumeData = first.error->userInfo()->get(Value(std::string(platform::kURLSessionDownloadTaskResumeData)));
        ASSERT_TRUE(resumeData.isData());

        EXPECT_EQ(resumed.load(), 0); // a first download is no resumption

        HookOutcome second;
        std::shared_ptr<VXProgress> progress;
        // The call fills progress, which is checked against the whole file at the end.
        manager->downloadTaskWithResumeData(resumeData.data(), &progress, moveTo, into(second))->resume();
        ASSERT_TRUE(pumpUntil([&] { return second.done; }));
        // Version 0 marks the failing case: the resumed task ends with badServerResponse and the
        // resume hook is never called.
        if (!c.version) {
            ASSERT_TRUE(second.error);
            EXPECT_EQ(second.error->code(), platform::URLErrorCode::badServerResponse);
            EXPECT_EQ(resumed.load(), 0);
            continue;
        }
        ASSERT_FALSE(second.error) << second.error->description();
        EXPECT_TRUE(readFile(destination) == fileVersion(c.version));
        // whole is 262144 bytes. fileVersion gives the same length for every version.
        const std::int64_t whole = std::int64_t(fileVersion(1).size());
        EXPECT_EQ(resumed.load(), 1);
        EXPECT_EQ(resumedOf.load(), whole);
        // When the download goes on from the bytes on disk, the offset lies strictly inside the
        // file. The first write's running total then exceeds it: an offset of 100000 needs a first
        // total above 100000.
        if (c.goesOnFromOffset) {
            EXPECT_GT(resumedAt.load(), 0);
            EXPECT_LT(resumedAt.load(), whole);
            // Writes count on from the offset, so the progress ends at the whole file.
            EXPECT_GT(firstWriteTotal.load(), resumedAt.load());
        } else {
            // A restarted download reports offset 0 but still the whole file as the expected size.
            EXPECT_EQ(resumedAt.load(), 0);
        }
        // In every successful mode the progress ends at 262144 of 262144.
        ASSERT_TRUE(progress);
        EXPECT_EQ(progress->totalUnitCount(), whole);
        EXPECT_EQ(progress->completedUnitCount(), whole);
    }
}
