/*
 * Tests the log handler that turns logger records into central-log dictionaries and ships them
 * through its batcher. A new handler builds its URL from the path and host, uses a 120-second
 * batch period, and takes a correlation id hashed from the device identifier and its creation
 * time. Each record becomes an eight-key dictionary. The device identifier comes from a static
 * provider that tests set and must reset to nullptr afterwards, because every handler shares it.
 */
#include "HVFramework/HVAnalytics/HVCentralLoggerHandler.h"
#include "HVFramework/HVFoundation/HVCrypto.h"
#include "HVFramework/HVFoundation/HVLogger.h"
#include "platform/foundation/clock.h"
#include "tests/support/fake_service.h"
#include "tests/support/pump.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

using platform::Value;

namespace {

// Fixing the record's date makes u_ts and ts_msec predictable.
HVLogRecordRef record(std::string module, HVLogSource source, std::int64_t address, std::string message,
                      std::int64_t level, double date)
{
    auto made = HVLogRecord::create(std::move(module), std::move(source), address, std::move(message), level);
    made->setDate(platform::Date{date});
    return made;
}

TEST(HVCentralLoggerHandler, TurnsRecordsIntoEightKeyDictionaries)
{
    // The manual clock fixes the creation time, which feeds the uuid.
    platform::ManualClockScope time;
    HVCentralLoggerHandler::setDeviceIdentifierProvider([] { return std::string("device-1"); });
    auto handler = HVCentralLoggerHandler::create("eventlog", "logs.example.test");
    EXPECT_EQ(handler->url(), "https://logs.example.test/eventlog/");
    EXPECT_EQ(handler->batchPeriod(), 120.0);
    // The correlation id names the device and the moment the handler was made.
    EXPECT_EQ(handler->uuid(), HVCrypto::MD5ForString(std::string("device-1 2023-11-14 22:13:20 +0000")));

    struct Case {
        HVLogRecordRef record;
        std::string json;
    };
    const std::string corr = "\"u_corr_id\":\"" + handler->uuid() + "\"";
    // Empty module, source and message become "-". u_ts truncates 12.9 to 12, and ts_msec is that
    // whole second times 1000 (12000, not 12900). The address is printed in hex, so 255 becomes
    // "0xff" and -1 becomes all 64 bits set. The slash in the module is escaped as "\/".
    const std::vector<Case> cases = {
        {record("", {}, 255, "", 3, 12.9),
         R"({"u_msg":"-","u_ts":12,)" + corr + R"(,"ts_msec":12000,"level":3,"module":"-","source":"-","addr":"0xff"})"},
        {record("HVFramework/Ordano", HVLogger::staticClass(), 0, "Task done", 5, 1700000000.25),
         R"({"u_msg":"Task done","u_ts":1700000000,)" + corr +
             R"(,"ts_msec":1700000000000,"level":5,"module":"HVFramework\/Ordano","source":"HVLogger","addr":"0x0"})"},
        {record("m", Value("text source"), -1, "x", 1, 0),
         R"({"u_msg":"x","u_ts":0,)" + corr +
             R"(,"ts_msec":0,"level":1,"module":"m","source":"text source","addr":"0xffffffffffffffff"})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HVCentralLogBatcher::JSONText(Value(handler->dictionaryFromLogRecord(*c.record))), c.json);

    // Same device and date, same identifier; another device, another one.
    auto again = HVCentralLoggerHandler::genUUID();
    EXPECT_EQ(HVCentralLoggerHandler::genUUID(), again);
    HVCentralLoggerHandler::setDeviceIdentifierProvider([] { return std::string("device-2"); });
    EXPECT_NE(HVCentralLoggerHandler::genUUID(), again);
    // Resetting the provider keeps "device-2" out of later tests.
    HVCentralLoggerHandler::setDeviceIdentifierProvider(nullptr);
}

TEST(HVCentralLoggerHandler, ShipsTheRecordsItTakesToTheCollectionHost)
{
    platform::ManualClockScope time; // the batch period never passes: flush() sends
    testing_support::FakeServiceOptions options;
    options.rtmpAddress.clear();
    options.httpsAddress = "127.0.0.1";
    testing_support::FakeService fake(options);
    ASSERT_TRUE(fake.start()) << std::ifstream(fake.outputPath()).rdbuf();

    std::string host = fake.httpsUrl().substr(std::string("https://").size());
    auto handler = HVCentralLoggerHandler::create("eventlog", host);
    platform::URLSessionConfiguration configuration;
    configuration.trust.caFile = fake.caCertificate().string();
    handler->batcher().setSessionConfiguration(configuration);
    std::atomic<int> sends{0};
    handler->batcher().setSendCompletionHandler([&](bool) { ++sends; });

    auto logger = HVLogger::create();
    logger->registerHandler(handler);
    // A fresh handler drops even this level-1 record until a level is set.
    logger->logRecord(record("m", {}, 0, "taken before the level is set", 1, 1));
    EXPECT_EQ(handler->batcher().pendingCount(), 0u);
    handler->setLevel(5);
    logger->logRecord(record("m", {}, 0, "kept", 5, 1));
    // At level 5, the level-6 record is dropped while levels 5 and 2 are kept.
    logger->logRecord(record("m", {}, 0, "too detailed", 6, 1));
    logger->logRecord(record("m", {}, 16, "also kept", 2, 2));
    // The logger's flush reaches the handler's batcher and sends both kept records in one batch.
    logger->flush();
    ASSERT_TRUE(testing_support::pumpUntil([&] { return sends >= 1; }));

    auto batches = fake.events("event_batch");
    ASSERT_EQ(batches.size(), 1u) << fake.logText();
    EXPECT_EQ(batches[0]["path"].asString(), "/eventlog/");
    ASSERT_EQ(batches[0]["count"].asInt(), 2);
    EXPECT_EQ(batches[0]["records"][0]["u_msg"].asString(), "kept");
    // Address 16 is written as "0x10".
    EXPECT_EQ(batches[0]["records"][1]["addr"].asString(), "0x10");
    EXPECT_EQ(batches[0]["records"][1]["u_corr_id"].asString(), handler->uuid());
}

} // namespace
