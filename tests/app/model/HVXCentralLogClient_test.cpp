// The broadcaster's central-log client against the fake service's event-tracking endpoint over
// HTTPS, with its backlog in a keychain of the test's own.

#include "app/model/HVXCentralLogClient.h"
#include "app/model/PanoptraCentralLogFormatter.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/file_utilities.h"
#include "tests/support/fake_service.h"
#include "tests/support/peers.h"
#include "tests/support/pump.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <signal.h>

using platform::Value;
using testing_support::FakeService;
using testing_support::FakeServiceOptions;
using testing_support::pumpUntil;

namespace {

// The one path shared by the fake's script, the client's URL and the batches the fake reports
// back.
constexpr const char* kPath = "/eventtracking.mac.xbq/";

class CentralLogTest : public testing::Test {
protected:
    // The batch timer runs on the manual clock, so only the flushes a test asks for happen.
    platform::ManualClockScope time;
    // Each test gets a new folder, so the keychain backlog starts empty.
    testing_support::TempDir keychainFolder;

    // Clearing the RTMP address leaves the fake with only its HTTPS side. Faults are spliced into
    // the event_log object: for example, `"responses": [{"stall": true}]` gives `{"https":
    // {"event_log": {"paths": ["/eventtracking.mac.xbq/"], "responses": [{"stall": true}]}}}`.
    void startFake(const std::string& faults = "")
    {
        FakeServiceOptions options;
        options.rtmpAddress.clear();
        options.httpsAddress = "127.0.0.1";
        options.script = std::string(R"({"https": {"event_log": {"paths": [")") + kPath + "\"]" +
                         (faults.empty() ? "" : ", " + faults) + "}}}";
        fake = std::make_unique<FakeService>(options);
        ASSERT_TRUE(fake->start()) << std::ifstream(fake->outputPath()).rdbuf();
    }

    std::shared_ptr<HVKeychain> keychain() const
    {
        // Each call opens a new handle over the same folder, so reads see whatever the client has
        // written by then.
        return HVKeychain::createWithServiceIdentifier("tv.halvane.test", platform::KeychainStore(keychainFolder.path()));
    }

    std::shared_ptr<HVXCentralLogClient> makeClient()
    {
        HVXCentralLogClient::Options options;
        // The client trusts the fake's own CA file, which lets the HTTPS requests to it verify.
        options.configuration.trust.caFile = fake->caCertificate().string();
        options.keychain = keychain();
        return HVXCentralLogClient::create(fake->httpsUrl() + kPath, PanoptraCentralLogFormatter::create(), options);
    }

    // Flushes and waits until the pack was answered, put back or found empty.
    static void flushAndWait(HVXCentralLogClient& client)
    {
        // The flag sits in a shared_ptr captured by the completion. A completion that runs after
        // the 20 s wait has given up still writes to a live flag.
        auto done = std::make_shared<std::atomic<bool>>(false);
        client.flushWithCompletion([done] { *done = true; });
        ASSERT_TRUE(pumpUntil([&] { return done->load(); }, std::chrono::seconds(20)));
    }

    static void report(HVXCentralLogClient& client, const std::string& item, platform::DictionaryRef variables = nullptr)
    {
        client.reportCategory(Value("MainView"), Value(item), Value("click"), variables);
    }

    // One inner list per batch the fake recorded, each holding its records' item fields in order.
    std::vector<std::vector<std::string>> batches() const
    {
        std::vector<std::vector<std::string>> out;
        for (const auto& batch : fake->events("event_batch")) {
            std::vector<std::string> items;
            for (const auto& record : batch["records"].items())
                items.push_back(record["item"].asString());
            out.push_back(items);
        }
        return out;
    }

    // The start's own flush sends without a completion to wait on: wait for what the fake got.
    bool waitForBatches(std::size_t count) const
    {
        // A count of 0 holds at once, which suits the cases that expect no batch.
        return pumpUntil([&] { return fake->events("event_batch").size() >= count; }, std::chrono::seconds(20));
    }

    std::size_t storedCount() const
    {
        // Returns 0 when the key is missing or its value is not a list.
        const Value stored = keychain()->objectForKey(HVXCentralLogClient::kStoreKey);
        return stored.isArray() ? stored.array()->count() : 0;
    }

    std::unique_ptr<FakeService> fake;
};

using Batches = std::vector<std::vector<std::string>>;

TEST_F(CentralLogTest, RecordsArriveInOrderAndTwoFlushesSendOnce)
{
    ASSERT_NO_FATAL_FAILURE(startFake());
    auto client = makeClient();
    // No batch period was set in the options, so this is the client's own default.
    EXPECT_EQ(client->batchPeriod(), 60.0);
    EXPECT_EQ(client->dispatchQueue()->label(), "central logger queue");

    ASSERT_NO_FATAL_FAILURE(flushAndWait(*client)); // nothing queued: the completion runs without a request
    EXPECT_TRUE(fake->events("request").empty());

    auto variables = platform::Dictionary::make();
    variables->set(Value("action"), Value("load"));
    variables->set(Value("session_id"), Value("s-1"));
    report(*client, "first", variables);
    report(*client, "second");
    report(*client, "third");
    EXPECT_EQ(client->pendingCount(), 3u);
    // Each report also reaches the keychain backlog, before any flush.
    EXPECT_TRUE(pumpUntil([&] { return storedCount() == 3; }));
    ASSERT_NO_FATAL_FAILURE(flushAndWait(*client));
    // The second flush finds nothing left, so the fake holds exactly one batch.
    ASSERT_NO_FATAL_FAILURE(flushAndWait(*client));

    EXPECT_EQ(batches(), (Batches{{"first", "second", "third"}})) << fake->logText();
    const auto batch = fake->events("event_batch").at(0);
    EXPECT_EQ(batch["path"].asString(), kPath);
    EXPECT_EQ(batch["content_type"].asString(), "application/json");
    EXPECT_EQ(batch["accept"].asString(), "application/json");
    const auto& first = batch["records"][0];
    EXPECT_EQ(first["category"].asString(), "MainView");
    EXPECT_EQ(first["action"].asString(), "load"); // the variable wins over the event's action
    EXPECT_EQ(first["session_id"].asString(), "s-1");
    EXPECT_EQ(batch["records"][1]["action"].asString(), "click");
    // Once the pack is answered it leaves the store.
    EXPECT_EQ(storedCount(), 0u);
}

TEST_F(CentralLogTest, DeliveryByTheServersAnswer)
{
    // The first request meets the scripted fault; the second works.
    struct Case {
        const char* name;
        const char* fault;
        Batches expected; // a, b reported; flush; c reported while that pack is out; flush
    };
    // In the reset and closed cases, the lost pack "a, b" is sent again behind "c" in the second
    // flush, so only one batch is recorded. A 500 or a 400 counts as delivered: "a, b" is not sent
    // again, and "c" goes alone.
    const std::vector<Case> cases = {
        {"a reset loses the pack: it comes back behind later records", R"({"delay_ms": 300, "reset": true})", {{"c", "a", "b"}}},
        {"a closed connection loses the pack too", R"({"delay_ms": 300, "close": true})", {{"c", "a", "b"}}},
        {"a server error is an answer: nothing is sent twice", R"({"delay_ms": 300, "status": 500})", {{"a", "b"}, {"c"}}},
        {"a refusal is an answer too", R"({"delay_ms": 300, "status": 400})", {{"a", "b"}, {"c"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fake per case gives each case its own event list.
        ASSERT_NO_FATAL_FAILURE(startFake(std::string(R"("responses": [)") + c.fault + "]"));
        // Clears any backlog an earlier case left in the shared keychain folder.
        keychain()->removeObjectForKey(HVXCentralLogClient::kStoreKey);
        auto client = makeClient();
        report(*client, "a");
        report(*client, "b");
        auto firstDone = std::make_shared<std::atomic<bool>>(false);
        client->flushWithCompletion([firstDone] { *firstDone = true; });
        ASSERT_TRUE(fake->waitForEvent("request")); // the pack is out; its answer is held back
        report(*client, "c");
        // The pack out stays stored, with what came after it, until its answer.
        EXPECT_TRUE(pumpUntil([&] { return storedCount() == 3; })) << storedCount();
        // The first flush completes only after its scripted fault, which is held back 300 ms.
        ASSERT_TRUE(pumpUntil([&] { return firstDone->load(); }, std::chrono::seconds(20)));
        ASSERT_NO_FATAL_FAILURE(flushAndWait(*client));
        EXPECT_EQ(batches(), c.expected) << fake->logText();
        EXPECT_EQ(storedCount(), 0u);
        // Stopped so that the next case's fake does not meet this one.
        fake->stop();
    }
}

TEST_F(CentralLogTest, TheBacklogKeepsTheNewestThousand)
{
    ASSERT_NO_FATAL_FAILURE(startFake());
    auto client = makeClient();
    // 1001 reports, "0" to "1000", against a backlog of at most 1000. The oldest one is dropped.
    for (int i = 0; i <= 1000; ++i)
        report(*client, std::to_string(i));
    EXPECT_EQ(client->pendingCount(), 1000u);
    EXPECT_TRUE(pumpUntil([&] { return storedCount() == 1000; }));
    ASSERT_NO_FATAL_FAILURE(flushAndWait(*client));
    const auto sent = batches();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].size(), 1000u);
    EXPECT_EQ(sent[0].front(), "1"); // the very first record went
    EXPECT_EQ(sent[0].back(), "1000");
}

TEST_F(CentralLogTest, ARecordThatIsNotJSONGoesAlone)
{
    ASSERT_NO_FATAL_FAILURE(startFake());
    auto client = makeClient();
    auto dated = platform::Dictionary::make();
    // A date variable cannot be written as JSON; the formatter test below shows it serializing to
    // "{}".
    dated->set(Value("when"), Value(platform::Date{0}));
    report(*client, "before");
    report(*client, "dated", dated);
    report(*client, "after");
    // Only two records are pending, so the dated one was never queued.
    EXPECT_EQ(client->pendingCount(), 2u);
    ASSERT_NO_FATAL_FAILURE(flushAndWait(*client));
    EXPECT_EQ(batches(), (Batches{{"before", "after"}}));
}

TEST_F(CentralLogTest, AStoredBacklogIsSentAtStartOnceAndABadOneIsDropped)
{
    struct Case {
        const char* name;
        Value stored;
        Batches expected;
    };
    auto record = [](const char* item) {
        return Value::makeDictionary({{Value("category"), Value("MainView")}, {Value("item"), Value(item)}});
    };
    const std::vector<Case> cases = {
        {"records of the last run", Value::makeArray({record("x"), record("y")}), {{"x", "y"}}},
        {"an empty list", Value::makeArray({}), {}},
        {"not a list", Value("records"), {}},
        {"a list holding a text", Value::makeArray({record("x"), Value("y")}), {}},
        {"a dictionary", record("x"), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(startFake());
        // The backlog is written before the client is created, because the client takes it at
        // creation for its start flush.
        ASSERT_TRUE(keychain()->setObject(c.stored, HVXCentralLogClient::kStoreKey));
        {
            auto client = makeClient();
            EXPECT_EQ(client->pendingCount(), 0u); // taken for the start's flush, or dropped
            ASSERT_TRUE(waitForBatches(c.expected.size()));
            // Answered: the pack leaves the store only then.
            ASSERT_TRUE(pumpUntil([&] { return storedCount() == 0; }, std::chrono::seconds(20)));
        }
        {
            auto second = makeClient(); // the next start finds nothing left
            ASSERT_NO_FATAL_FAILURE(flushAndWait(*second));
        }
        EXPECT_EQ(batches(), c.expected) << fake->logText();
        // After both starts the key is either gone or holds an empty list.
        EXPECT_TRUE(keychain()->objectForKey(HVXCentralLogClient::kStoreKey).isNil() || storedCount() == 0);
        fake->stop();
    }
}

TEST_F(CentralLogTest, RecordsOfAKilledBroadcasterGoAtTheNextStartOnce)
{
    ASSERT_NO_FATAL_FAILURE(startFake());
    testing_support::TempDir run;
    const auto output = run.path() / "reporter.out";
    testing_support::ChildProcess reporter;
    // A helper process given by CENTRAL_LOG_REPORTER reports 5 records into the same keychain
    // folder and is then killed with SIGKILL, so it never shuts down in order.
    ASSERT_TRUE(reporter.start({CENTRAL_LOG_REPORTER, keychainFolder.path().string(), "5"}, output));
    ASSERT_TRUE(pumpUntil([&] { return storedCount() == 5; }, std::chrono::seconds(20)));
    ::kill(reporter.pid(), SIGKILL);
    reporter.wait(std::chrono::seconds(10));

    auto client = makeClient();
    // The new client's start sends the dead process's backlog without being asked to flush.
    ASSERT_TRUE(waitForBatches(1));
    ASSERT_TRUE(pumpUntil([&] { return storedCount() == 0; }, std::chrono::seconds(20)));
    // A second client finds nothing, so the five records arrive exactly once.
    auto again = makeClient();
    ASSERT_NO_FATAL_FAILURE(flushAndWait(*again));
    EXPECT_EQ(batches(), (Batches{{"0", "1", "2", "3", "4"}})) << fake->logText();
    const auto first = fake->events("event_batch").at(0)["records"][0];
    EXPECT_EQ(first["category"].asString(), "Background operation");
    EXPECT_EQ(first["action"].asString(), "load");
}

// Killed while its pack is out (the event log took the request and never answers): the next start
// sends that pack, with the record reported after it left.
TEST_F(CentralLogTest, APackOutWhenTheBroadcasterIsKilledGoesAtTheNextStart)
{
    // With "stall", the fake takes the request and never answers it.
    ASSERT_NO_FATAL_FAILURE(startFake(R"("responses": [{"stall": true}])"));
    testing_support::TempDir run;
    const auto output = run.path() / "reporter.out";
    testing_support::ChildProcess reporter;
    ASSERT_TRUE(reporter.start({CENTRAL_LOG_REPORTER, keychainFolder.path().string(), "3", fake->httpsUrl() + kPath,
                                fake->caCertificate().string()},
                               output));
    ASSERT_TRUE(fake->waitForEvent("stalled")) << fake->logText();
    // Four stored records: the three in the stalled pack plus the one the helper reported after
    // that pack left.
    ASSERT_TRUE(pumpUntil([&] { return storedCount() == 4; }, std::chrono::seconds(20))) << storedCount();
    ::kill(reporter.pid(), SIGKILL);
    reporter.wait(std::chrono::seconds(10));

    auto client = makeClient();
    ASSERT_TRUE(waitForBatches(1)) << fake->logText();
    ASSERT_TRUE(pumpUntil([&] { return storedCount() == 0; }, std::chrono::seconds(20)));
    // The pack and the later record go together in the next start's single batch.
    EXPECT_EQ(batches(), (Batches{{"0", "1", "2", "after the flush"}})) << fake->logText();
}

// storeNow before an exit waits for the keychain write no longer than its bound: with the store's
// lock held by another owner (as another program sharing the home holds it), the write cannot end
// and storeNow says so in time; once the lock is free, the write goes on and keeps every record.
TEST_F(CentralLogTest, StoreNowWaitsForAWriteThatCannotEndNoLongerThanItsBound)
{
    using namespace std::chrono_literals;
    ASSERT_NO_FATAL_FAILURE(startFake());
    auto client = makeClient();
    report(*client, "stored");
    // With a generous bound and no lock held, the write ends and the record is kept.
    EXPECT_TRUE(client->storeNow(20s));
    EXPECT_EQ(storedCount(), 1u);
    {
        // The lock is held only for this block, so the write stays blocked inside it and no
        // longer.
        platform::FileLock held(keychain()->store().fileForService("tv.halvane.test"));
        ASSERT_TRUE(held.isHeld());
        report(*client, "while the store is locked");
        const auto began = std::chrono::steady_clock::now();
        EXPECT_FALSE(client->storeNow(300ms));
        const auto took = std::chrono::steady_clock::now() - began;
        // storeNow gives up no earlier than its 300 ms bound.
        EXPECT_GE(took, 300ms);
        // The bound and a scheduling turn of a loaded machine, far from the write's own end (never).
        EXPECT_LT(took, 3s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    }
    // With the lock released, the blocked write goes on, and both records are stored.
    EXPECT_TRUE(client->storeNow(20s));
    EXPECT_EQ(storedCount(), 2u);
}

TEST(PanoptraCentralLogFormatter, TheRecordIsTheEventWithItsVariablesOnTop)
{
    auto formatter = PanoptraCentralLogFormatter::create();
    struct Case {
        const char* name;
        platform::DictionaryRef variables;
        std::string json;
    };
    auto variables = [](std::initializer_list<std::pair<Value, Value>> entries) {
        return Value::makeDictionary(entries).dictionary();
    };
    // Variables are added after category, item and action. One that bears a part's name replaces
    // that part's value in place.
    const std::vector<Case> cases = {
        {"no variables", nullptr, R"({"category":"C","item":"I","action":"A"})"},
        {"variables follow", variables({{Value("u_ts"), Value(5)}}), R"({"category":"C","item":"I","action":"A","u_ts":5})"},
        {"a variable named like a part replaces it", variables({{Value("item"), Value("X")}}),
         R"({"category":"C","item":"X","action":"A"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto record = formatter->formatLogWithCategory(Value("C"), Value("I"), Value("A"), c.variables);
        EXPECT_EQ(jsonString(record), c.json);
    }
    auto dated = platform::Dictionary::make();
    dated->set(Value("when"), Value(platform::Date{0}));
    // A dictionary holding a date, like a null dictionary, serializes to "{}".
    EXPECT_EQ(jsonString(dated), "{}");
    EXPECT_EQ(jsonString(nullptr), "{}");
}

} // namespace
