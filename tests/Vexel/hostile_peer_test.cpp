// The HTTP library against servers that misbehave (vexel_peer.py): bodies that never end or
// trickle, a compressed body that inflates without end, text that is not UTF-8, a redirect that
// leaves https, broken framing. Each ends the task with its own error; memory stays bounded.

#include "Vexel/VXURLResponseSerialization.h"
#include "Vexel/VXURLSessionManager.h"
#include "tests/support/pump.h"
#include "vexel_peer.h"

#include <gtest/gtest.h>

using platform::ErrorRef;
using platform::URLRequest;
using platform::Value;
using testing_support::pumpUntil;

namespace {

struct Outcome {
    bool done = false;
    Value object;
    ErrorRef error;
};

struct Exchange {
    VXURLSessionTaskRef task;
    Outcome outcome;
};

// Runs one data task (a download task when asked) and waits for its completion.
void run(const std::shared_ptr<VXURLSessionManager>& manager, URLRequest request, Exchange& into, bool download = false)
{
    auto handler = [&into](const std::optional<platform::URLResponse>&, const Value& object, const ErrorRef& error) {
        into.outcome = {true, object, error};
    };
    if (download)
        into.task = manager->downloadTaskWithRequest(request, nullptr, nullptr, handler);
    else
        into.task = manager->dataTaskWithRequest(request, handler);
    ASSERT_TRUE(into.task);
    into.task->resume();
    ASSERT_TRUE(pumpUntil([&] { return into.outcome.done; }, std::chrono::seconds(30)));
}

// The URL error code of a transport failure, or the code of a serialization failure.
std::int64_t codeOf(const ErrorRef& error) { return error ? error->code() : 0; }

class HostilePeerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(peer_.start()); }

    URLRequest request(const std::string& path, double idleSeconds = 60.0) const
    {
        URLRequest request(peer_.url(path));
        request.timeoutInterval = idleSeconds;
        return request;
    }

    VexelPeer peer_;
};

} // namespace

TEST_F(HostilePeerTest, EndlessBodiesStopAtTheMemoryLimitOrTheResourceTimeOut)
{
    platform::URLSessionConfiguration configuration;
    configuration.maximumInMemoryBodyBytes = 1 << 20;
    configuration.timeoutIntervalForResource = 2.0;
    auto manager = VXURLSessionManager::create(configuration);
    manager->setResponseSerializer(VXHTTPResponseSerializer::serializer());

    Exchange endless;
    run(manager, request("/endless"), endless);
    EXPECT_EQ(codeOf(endless.outcome.error), platform::URLErrorCode::dataLengthExceedsMaximum);
    EXPECT_LE(endless.task->platformTask()->countOfBytesReceived(), 1 << 20);

    // A download has no memory limit of its own: the resource time-out ends it.
    Exchange download;
    run(manager, request("/endless"), download, true);
    EXPECT_EQ(codeOf(download.outcome.error), platform::URLErrorCode::timedOut);
    EXPECT_GT(download.task->platformTask()->countOfBytesReceived(), 0);

    // A trickle moves often enough to keep the idle timer quiet; the whole exchange is bounded.
    Exchange trickle;
    run(manager, request("/trickle", 30.0), trickle);
    EXPECT_EQ(codeOf(trickle.outcome.error), platform::URLErrorCode::timedOut);
}

TEST_F(HostilePeerTest, SilenceEndsTheTaskAfterTheRequestTimeOut)
{
    auto manager = VXURLSessionManager::create();
    Exchange silent;
    run(manager, request("/silent", 1.0), silent);
    EXPECT_EQ(codeOf(silent.outcome.error), platform::URLErrorCode::timedOut);
}

TEST_F(HostilePeerTest, AnInflatingBodyStopsAtTheDefaultLimit)
{
    auto manager = VXURLSessionManager::create();
    manager->setResponseSerializer(VXHTTPResponseSerializer::serializer());
    Exchange bomb;
    run(manager, request("/gzipbomb"), bomb);
    EXPECT_EQ(codeOf(bomb.outcome.error), platform::URLErrorCode::dataLengthExceedsMaximum);
    EXPECT_LE(bomb.task->platformTask()->countOfBytesReceived(), platform::kDefaultMaximumInMemoryBodyBytes);

    // A download with a limit of its caller stops there too.
    platform::URLSessionConfiguration configuration;
    configuration.maximumDownloadBytes = 4 << 20;
    auto limited = VXURLSessionManager::create(configuration);
    Exchange download;
    run(limited, request("/gzipbomb"), download, true);
    EXPECT_EQ(codeOf(download.outcome.error), platform::URLErrorCode::dataLengthExceedsMaximum);
}

TEST_F(HostilePeerTest, BrokenFramingIsABadServerResponse)
{
    auto manager = VXURLSessionManager::create();
    for (const char* path : {"/brokenchunk", "/endlessheaders"}) {
        SCOPED_TRACE(path);
        Exchange broken;
        run(manager, request(path), broken);
        ASSERT_TRUE(broken.outcome.error);
        EXPECT_EQ(broken.outcome.error->domain(), platform::kURLErrorDomain);
        EXPECT_EQ(codeOf(broken.outcome.error), platform::URLErrorCode::badServerResponse);
    }
}

TEST_F(HostilePeerTest, JSONThatIsNotUTF8FailsWithTheDecodingError)
{
    auto manager = VXURLSessionManager::create();
    Exchange bad;
    run(manager, request("/badutf8"), bad);
    EXPECT_TRUE(bad.outcome.object.isNil());
    ASSERT_TRUE(bad.outcome.error);
    EXPECT_EQ(bad.outcome.error->domain(), VXResponseSerializationErrorDomain);
    EXPECT_EQ(bad.outcome.error->code(), platform::URLErrorCode::cannotDecodeContentData);
    EXPECT_EQ(bad.outcome.error->localizedDescription(), "Data failed decoding as a UTF-8 string");

    // An empty body is still an answer without an object and without an error.
    Exchange empty;
    run(manager, request("/empty"), empty);
    EXPECT_TRUE(empty.outcome.object.isNil());
    EXPECT_FALSE(empty.outcome.error);
}

TEST(HostileTLSPeerTest, ARedirectThatLeavesHTTPSFailsWhateverTheHookSays)
{
    testing_support::TempDir dir;
    VexelPeer peer;
    ASSERT_TRUE(peer.start(dir.path()));
    platform::URLSessionConfiguration configuration;
    configuration.trust.caFile = (dir.path() / "ca.pem").string();
    auto manager = VXURLSessionManager::create(configuration);

    for (bool follow : {true, false}) {
        SCOPED_TRACE(follow);
        int asked = 0;
        manager->taskWillPerformHTTPRedirection = [&asked, follow](const VXURLSessionTaskRef&, const platform::URLResponse&,
                                                                   const URLRequest& proposed) -> std::optional<URLRequest> {
            ++asked;
            EXPECT_EQ(proposed.url.rfind("http://", 0), 0u);
            return follow ? std::optional<URLRequest>(proposed) : std::nullopt;
        };
        Exchange downgrade;
        run(manager, URLRequest(peer.url("/downgrade")), downgrade);
        EXPECT_EQ(asked, 1);
        EXPECT_EQ(codeOf(downgrade.outcome.error), platform::URLErrorCode::secureConnectionRequired);
    }
}
