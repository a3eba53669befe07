/*
 * Drives the central log client against a local fake HTTPS endpoint. reportCategory queues a
 * record in the batcher. flush(), the batch period on the manual clock, or the
 * application-will-resign-active notification then sends all waiting records as one JSON array,
 * which the fake logs as an "event_batch" event. The fixture counts finished sends as delivered or
 * lost through the batcher's completion handler, and waitForSends pumps until that total is
 * reached. Tests therefore wait on sends rather than on time. Covered cases are lost batches
 * retried ahead of newer records, records made while a send is in flight, records that cannot be
 * serialised, and the send triggers.
 */
#include "HVFramework/HVAnalytics/HVCentralLogClient.h"
#include "HVFramework/HVFoundation/HVLogger.h"
#include "platform/foundation/clock.h"
#include "tests/support/fake_service.h"
#include "tests/support/pump.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

using platform::Value;
using testing_support::FakeService;
using testing_support::FakeServiceOptions;
using testing_support::pumpUntil;

namespace {

// Keeps the central-log lines of the default logger.
class Collecting : public HVLogHandler {
    PLATFORM_OBJECT(Collecting, HVLogHandler)
public:
    void handleLogRecord(const HVLogRecordRef& record) override
    {
        // Only central-log records are kept, so other output from the default logger does not
        // change the counts.
        if (record->module() == "HVFramework/HVAnalytics/CentralLog")
            taken.push_back(record);
    }
    std::vector<HVLogRecordRef> taken;
};

// The fake service's event-tracking endpoint over HTTPS, and a client that trusts its test CA and
// counts the batches it has had answered (or lost).
class CentralLogClientTest : public testing::Test {
protected:
    // Batch periods run on the manual clock: no test waits a minute, and no timer outlives its
    // client. Requests still go over the network in real time.
    platform::ManualClockScope time;

    void startFake(const std::string& eventLogScript = "{}")
    {
        FakeServiceOptions options;
        options.rtmpAddress.clear();
        options.httpsAddress = "127.0.0.1";
        // The script is spliced in as the value of "event_log", so callers pass a JSON object, for
        // example a list of scripted responses.
        options.script = R"({"https": {"event_log": )" + eventLogScript + "}}";
        fake = std::make_unique<FakeService>(options);
        // On failure, the fake's output file becomes the assertion message.
        ASSERT_TRUE(fake->start()) << std::ifstream(fake->outputPath()).rdbuf();
    }

    std::shared_ptr<HVCentralLogClient> makeClient()
    {
        auto client = HVCentralLogClient::create(fake->httpsUrl() + "/eventlog/");
        platform::URLSessionConfiguration configuration;
        configuration.trust.caFile = fake->caCertificate().string();
        client->batcher().setSessionConfiguration(configuration);
        // Called once per finished send, possibly from another thread, which is why both counters
        // are atomic.
        client->batcher().setSendCompletionHandler([this](bool delivered) {
            (delivered ? delivered_ : lost_)++;
        });
        return client;
    }

    bool waitForSends(int count)
    {
        // Counts sends with either outcome, so tests can wait for failures as well.
        return pumpUntil([&] { return delivered_ + lost_ >= count; });
    }

    std::vector<testing_support::FakeEvent> batches() const { return fake->events("event_batch"); }

    static std::vector<std::string> items(const testing_support::FakeEvent& batch)
    {
        std::vector<std::string> out;
        for (const auto& record : batch["records"].items())
            out.push_back(record["item"].asString());
        return out;
    }

    std::unique_ptr<FakeService> fake;
    std::atomic<int> delivered_{0};
    std::atomic<int> lost_{0};
};

TEST_F(CentralLogClientTest, PostsWaitingRecordsAsOneJSONArray)
{
    startFake();
    auto client = makeClient();
    EXPECT_EQ(client->batchPeriod(), 60.0);
    EXPECT_EQ(client->dispatchQueue()->label(), "central logger queue");

    // With nothing waiting, no request is made; the single "request" event at the end confirms it.
    client->flush(); // nothing waits: nothing is sent
    auto variables = platform::Dictionary::make();
    // The call's "MainView" replaces this "category" in the sent record.
    variables->set(Value("category"), Value("overwritten"));
    variables->set(Value("u_ts"), Value(1700000000.0));
    variables->set(Value("path"), Value("a/b"));
    client->reportCategory("MainView", "Go live", "click", variables);
    // The queued record still says "a/b", so the record's contents are taken when reportCategory
    // is called.
    variables->set(Value("path"), Value("changed after the call"));
    client->reportCategory("MainView", "Stop", "click", nullptr);
    client->flush();
    ASSERT_TRUE(waitForSends(1));
    EXPECT_EQ(delivered_, 1);

    auto received = batches();
    ASSERT_EQ(received.size(), 1u) << fake->logText();
    const auto& batch = received[0];
    EXPECT_TRUE(batch["valid"].asBool());
    EXPECT_EQ(batch["content_type"].asString(), "application/json");
    EXPECT_EQ(batch["accept"].asString(), "application/json");
    ASSERT_EQ(batch["count"].asInt(), 2);
    const auto& first = batch["records"][0];
    EXPECT_EQ(first["category"].asString(), "MainView");
    EXPECT_EQ(first["item"].asString(), "Go live");
    EXPECT_EQ(first["action"].asString(), "click");
    EXPECT_EQ(first["path"].asString(), "a/b");
    // u_ts leaves as a JSON number.
    EXPECT_EQ(first["u_ts"].asInt(), 1700000000);
    EXPECT_EQ(batch["records"][1]["item"].asString(), "Stop");
    EXPECT_EQ(fake->events("request").size(), 1u);
}

TEST_F(CentralLogClientTest, ALostBatchGoesBackInFrontOfNewerRecords)
{
    // The first request gets a server error, the second is reset without an answer, then the
    // endpoint works again; a refused batch (400) is not sent again.
    startFake(R"({"responses": [{"status": 500}, {"reset": true}, {}, {"status": 400}]})");
    auto client = makeClient();

    client->reportCategory("c", "one", "a", nullptr);
    client->flush();
    // The 500 counts as lost and "one" stays pending.
    ASSERT_TRUE(waitForSends(1));
    EXPECT_EQ(lost_, 1);
    EXPECT_EQ(client->batcher().pendingCount(), 1u);

    client->reportCategory("c", "two", "a", nullptr);
    client->flush();
    // The reset is also lost; "two" queues behind the retried "one", so 2 records are pending.
    ASSERT_TRUE(waitForSends(2));
    EXPECT_EQ(lost_, 2);
    EXPECT_EQ(client->batcher().pendingCount(), 2u);

    client->reportCategory("c", "three", "a", nullptr);
    client->flush();
    // The third request succeeds with all three records, oldest first, and the pending list
    // empties.
    ASSERT_TRUE(waitForSends(3));
    EXPECT_EQ(delivered_, 1);
    EXPECT_EQ(client->batcher().pendingCount(), 0u);

    client->reportCategory("c", "refused", "a", nullptr);
    client->flush();
    // A 400 completes the send without putting "refused" back, so nothing is pending.
    ASSERT_TRUE(waitForSends(4));
    EXPECT_EQ(client->batcher().pendingCount(), 0u);

    auto received = batches();
    // The reset request is dropped before the endpoint reads it; the others are logged.
    ASSERT_GE(received.size(), 3u) << fake->logText();
    EXPECT_EQ(items(received[0]), (std::vector<std::string>{"one"}));
    EXPECT_EQ(items(received[received.size() - 2]), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(items(received.back()), (std::vector<std::string>{"refused"}));
}

TEST_F(CentralLogClientTest, RecordsMadeDuringASendLeaveWithTheNextBatch)
{
    // The 400 ms delay keeps the first request open while another record is added.
    startFake(R"({"responses": [{"delay_ms": 400}]})");
    auto client = makeClient();
    client->reportCategory("c", "first", "a", nullptr);
    client->flush();
    // The request is at the endpoint and not answered yet.
    ASSERT_TRUE(fake->waitForEvent("request"));
    client->reportCategory("c", "during", "a", nullptr);
    // "during" waits in the pending list instead of joining the batch in flight.
    EXPECT_EQ(client->batcher().pendingCount(), 1u);
    ASSERT_TRUE(waitForSends(1));
    client->flush();
    ASSERT_TRUE(waitForSends(2));
    auto received = batches();
    ASSERT_EQ(received.size(), 2u) << fake->logText();
    EXPECT_EQ(items(received[0]), (std::vector<std::string>{"first"}));
    EXPECT_EQ(items(received[1]), (std::vector<std::string>{"during"}));
}

TEST_F(CentralLogClientTest, ARecordThatIsNotJSONIsLoggedAndLeftOut)
{
    startFake();
    auto handler = platform::makeObject<Collecting>();
    HVLogger::defaultLogger()->registerHandler(handler);

    auto client = makeClient();
    auto bad = platform::Dictionary::make();
    // A Date value has no JSON form, so this record fails serialisation.
    bad->set(Value("when"), Value(platform::Date{0}));
    client->reportCategory("c", "good", "a", nullptr);
    client->reportCategory("c", "bad", "a", bad);
    client->flush();
    ASSERT_TRUE(waitForSends(1));
    HVLogger::defaultLogger()->deregistreHandler(handler);

    ASSERT_EQ(batches().size(), 1u);
    // Only the bad record is dropped; the good one still leaves in the same batch.
    EXPECT_EQ(items(batches()[0]), (std::vector<std::string>{"good"}));
    ASSERT_EQ(handler->taken.size(), 1u);
    // The failure is logged at level 2, with a message that starts with the serialisation prefix
    // and the client as its source.
    EXPECT_EQ(handler->taken[0]->level(), 2);
    EXPECT_EQ(handler->taken[0]->message().rfind("JSON serialization error: ", 0), 0u);
    EXPECT_EQ(handler->taken[0]->source().description(), "HVCentralLogClient");
}

TEST_F(CentralLogClientTest, BatchesLeaveEveryPeriodAndWhenTheApplicationResignsActive)
{
    startFake();
    auto client = makeClient();
    client->reportCategory("c", "periodic", "a", nullptr);
    // At 59 s nothing has been taken. The 60th second fires the periodic send, which empties the
    // pending list before the request completes.
    time.advance(std::chrono::seconds(59));
    EXPECT_EQ(client->batcher().pendingCount(), 1u);
    time.advance(std::chrono::seconds(1));
    EXPECT_EQ(client->batcher().pendingCount(), 0u); // taken for sending
    ASSERT_TRUE(waitForSends(1));

    client->reportCategory("c", "resign", "a", nullptr);
    // The resign-active notification sends the waiting records with no flush and no period.
    platform::NotificationCenter::defaultCenter().post(kApplicationWillResignActiveNotification);
    ASSERT_TRUE(waitForSends(2));
    auto received = batches();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(items(received[1]), (std::vector<std::string>{"resign"}));
}

} // namespace
