/*
 * Exercises the network client against a local fake HTTPS service whose certificate authority can
 * be pinned, with time driven by a manual clock. Each test scripts the fake's kit_settings module
 * with JSON and builds a client pinned to a chosen set of certificates, with jitter fixed at 1.0.
 * It then issues a GET of the settings URL and pumps the event loop until the completion handler
 * has run. The fake's event log for kit_settings counts how many requests actually arrived, which
 * separates a retry from a request that never left.
 */
#include "Trellis/TRLCertificatePinner.h"
#include "Trellis/TRLNetworkClient.h"

#include "tests/Trellis/kit_fixture.h"
#include "tests/support/pump.h"

#include "platform/foundation/clock.h"

#include <gtest/gtest.h>

#include <atomic>

using testing_support::pumpUntil;

namespace {

class TRLNetworkClientTest : public kit_testing::KitTest {
protected:
    // Retry delays wait on this clock, so a test advances it by hand and reads pendingCount to see
    // whether a retry timer is armed.
    platform::ManualClockScope time;

    struct Result {
        std::atomic<int> calls{0};
        platform::Bytes data;
        std::optional<platform::URLResponse> response;
        platform::ErrorRef error;
    };

    std::string settingsURL() const { return fake->httpsUrl() + "/spi/v2/platforms/mac/apps/com.tessarine_broadcaster/settings"; }

    std::vector<platform::Bytes> fakeCA() const { return TRLCertificatesFromPEM(kit_testing::readText(fake->caCertificate())); }

    std::shared_ptr<TRLNetworkClient> pinnedClient(std::vector<platform::Bytes> pins)
    {
        auto client = TRLNetworkClient::create(nullptr, std::move(pins));
        // A jitter of exactly 1.0 leaves each retry delay unscaled, e.g. 2 seconds for the first
        // retry of a plain 503.
        client->setJitterSource([] { return 1.0; });
        return client;
    }

    void get(TRLNetworkClient& client, Result& result, unsigned retryLimit)
    {
        client.startDataTaskWithRequest(platform::URLRequest(settingsURL()), retryLimit,
            [&result](const platform::Bytes& data, const std::optional<platform::URLResponse>& response, const platform::ErrorRef& error) {
                result.data = data;
                result.response = response;
                result.error = error;
                // Incremented last, after the other fields are set, because the tests poll only
                // calls and then read the rest.
                ++result.calls;
            });
    }

    std::size_t requests() const { return fake->events("kit_settings").size(); }
};

TEST_F(TRLNetworkClientTest, PinningTheServiceCASucceeds)
{
    startFake(R"({"kit_settings": {"body": {"app": {"status": "activated"}}}})");
    auto client = pinnedClient(fakeCA());
    Result result;
    get(*client, result, 1);
    ASSERT_TRUE(pumpUntil([&] { return result.calls == 1; }));
    EXPECT_FALSE(result.error) << result.error->description();
    ASSERT_TRUE(result.response);
    EXPECT_EQ(result.response->statusCode, 200);
    EXPECT_EQ(platform::stringFromBytes(result.data), R"({"app":{"status":"activated"}})");

    // The same through a download task: the file is there while the handler runs.
    std::atomic<int> downloads{0};
    std::string body;
    client->startDownloadTaskWithRequest(platform::URLRequest(settingsURL()), 1,
        [&](const std::optional<std::filesystem::path>& location, const std::optional<platform::URLResponse>&, const platform::ErrorRef& error) {
            EXPECT_FALSE(error);
            if (location)
                body = kit_testing::readText(*location);
            ++downloads;
        });
    ASSERT_TRUE(pumpUntil([&] { return downloads == 1; }));
    EXPECT_EQ(body, R"({"app":{"status":"activated"}})");
}

TEST_F(TRLNetworkClientTest, AnotherCAOrNoPinsCancelsBeforeAnyRequest)
{
    startFake();
    testing_support::TempDir other;
    testing_support::ChildProcess openssl;
    ASSERT_TRUE(openssl.start({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=Other Root", "-days", "2",
                               "-keyout", (other.path() / "key.pem").string(), "-out", (other.path() / "ca.pem").string()},
                              other.path() / "openssl.log"));
    ASSERT_EQ(openssl.wait(std::chrono::seconds(60)), 0);
    auto otherCA = TRLCertificatesFromPEM(kit_testing::readText(other.path() / "ca.pem"));
    ASSERT_EQ(otherCA.size(), 1u);

    // A pin set holding an unrelated root and an empty pin set must both fail the TLS check the
    // same way; a fresh client and Result are built for each.
    for (auto pins : {otherCA, std::vector<platform::Bytes>{}}) {
        auto client = pinnedClient(pins);
        Result result;
        get(*client, result, 3);
        ASSERT_TRUE(pumpUntil([&] { return result.calls == 1; }));
        ASSERT_TRUE(result.error);
        EXPECT_EQ(result.error->domain(), platform::kURLErrorDomain);
        // A refused server is no reason to try again.
        EXPECT_LE(result.error->code(), -1200);
        EXPECT_GE(result.error->code(), -1206);
    }
    // No request arrives from either client: the pin check refuses the connection before any HTTP
    // request reaches the fake.
    EXPECT_EQ(requests(), 0u);
}

TEST_F(TRLNetworkClientTest, RetryLimitOneAgainstAServerThatAlwaysFails)
{
    startFake(R"({"kit_settings": {"default": {"status": 503}}})");
    auto client = pinnedClient(fakeCA());
    Result result;
    get(*client, result, 1);
    // Waits until the first 503 has arrived and a retry timer is armed; advancing the clock any
    // earlier would fire nothing.
    ASSERT_TRUE(pumpUntil([&] { return requests() == 1 && time.clock().pendingCount() > 0; }));
    // Two seconds is the first delay with jitter 1.0. The retry gets another 503, and with a retry
    // limit of 1 that ends the task.
    time.advance(std::chrono::seconds(2));
    ASSERT_TRUE(pumpUntil([&] { return result.calls == 1; }));
    EXPECT_EQ(requests(), 2u);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->domain(), "TRLNetworkError");
    // -6 is the error reported once retries are used up; its userInfo carries the limit and the
    // failing URL.
    EXPECT_EQ(result.error->code(), -6);
    EXPECT_EQ(result.error->userInfo()->get(platform::Value("retryLimit")), platform::Value(1));
    EXPECT_EQ(result.error->userInfo()->get(platform::Value(platform::ErrorKey::failingURLString)), platform::Value(settingsURL()));
}

TEST_F(TRLNetworkClientTest, RetryAfterThirtyWaitsThirtySecondsOfTheClock)
{
    startFake(R"({"kit_settings": {"responses": [{"status": 503, "headers": {"Retry-After": "30"}}]}})");
    auto client = pinnedClient(fakeCA());
    Result result;
    get(*client, result, 10);
    ASSERT_TRUE(pumpUntil([&] { return requests() == 1 && time.clock().pendingCount() > 0; }));
    // One second short of the Retry-After value: the timer must still be pending and no handler
    // has run.
    time.advance(std::chrono::seconds(29));
    EXPECT_EQ(time.clock().pendingCount(), 1u);
    EXPECT_EQ(result.calls, 0);
    time.advance(std::chrono::seconds(1));
    ASSERT_TRUE(pumpUntil([&] { return result.calls == 1; }));
    EXPECT_EQ(requests(), 2u);
    // Only the first scripted response is a 503, so the retry is answered without error.
    EXPECT_FALSE(result.error);
}

TEST_F(TRLNetworkClientTest, InvalidatedClientMakesNoTask)
{
    startFake();
    auto client = pinnedClient(fakeCA());
    // After invalidation the start call must still call the handler, once, with code -3, and the
    // fake must see no request.
    client->invalidateAndCancel();
    Result result;
    get(*client, result, 10);
    ASSERT_TRUE(pumpUntil([&] { return result.calls == 1; }));
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->code(), -3);
    EXPECT_EQ(requests(), 0u);
}

} // namespace
