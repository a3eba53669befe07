// Quality regulation over a real socket when the connection drops and comes back: each time
// video reaches the ingest again and the regulation ticks again; a disconnect from another thread
// during a reconnect wait ends it. (The fill and drain of the send buffer against the rate the
// encoder makes in real time: broadcaster_regulation_rate_test.cpp.)

#include "tests/HVFramework/HVBroadcaster/Broadcast/peers/broadcaster_test_support.h"
#include "tests/RTMPC/support/rtmpc_test_support.h"
#include "tests/support/fake_service.h"
#include "tests/support/pump.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

using namespace broadcaster_test;
using testing_support::pumpUntil;
using namespace std::chrono_literals;

namespace {
const char kIngestAddress[] = "127.0.0.181";
} // namespace

// A record survives two drops: on the second connection the record is continued, on the third the
// fake answers the continue with NO_ACTIVE_RECORD and the session starts a new record. Each time
// video reaches the ingest again and regulation ticks again.
TEST(BCBroadcasterRegulationPeer, VideoFlowsAgainAfterAContinueAndAfterANoActiveRecordRestart)
{
    ASSERT_TRUE(pulse().ok()) << pulse().error();
    rtmpc_test::InstanceScope instance;
    testing_support::FakeServiceOptions options;
    options.rtmpAddress = kIngestAddress;
    options.rtmpPort = 1935;
    options.maxSeconds = 200;
    options.script = R"({"rtmp": {
        "record": {"auto": true, "file_name": "rec-1.flv", "video_id": "vid-1"},
        "connections": [{}, {}, {"record": {"auto": false},
                                 "on": [{"after": "record.continueRecord", "do": [{"action": "record_warning"}]},
                                        {"after": "record.start", "do": [{"action": "record_started", "file_name": "rec-3.flv"}]}]}]}})";
    testing_support::FakeService fake(options);
    ASSERT_TRUE(fake.start());

    auto composer = std::make_shared<PatternComposer>();
    auto listener = platform::makeObject<Listener>();
    auto broadcaster = BCBroadcaster::create(false);
    broadcaster->setBwAdaptation(true);
    broadcaster->setBwAdaptationFixResolution(true);
    broadcaster->addListener(listener);
    broadcaster->setSampleBufferSource(platform::makeObject<ScreenSource>());
    broadcaster->setVideoFrameComposer(composer);
    int ticks = 0;
    broadcaster->setRegulationObserver([&](const BCRegulationStep&) { ++ticks; });
    broadcaster->startSession();

    broadcaster->connectWithRtmpUrl(std::string("rtmp://") + kIngestAddress + "/live", "key-record");
    ASSERT_TRUE(pumpUntil([&] { return listener->connected > 0; }, 15s)) << fake.logText();
    ASSERT_TRUE(broadcaster->startRecord());
    ASSERT_TRUE(pumpUntil([&] { return listener->recordStarted > 0; }, 15s)) << fake.logText();

    auto videoOn = [&](std::int64_t connection) {
        return fake.waitForEvent(
                   "media",
                   [&](const testing_support::FakeEvent& e) {
                       // A picture, not a configuration: FLV video tag body 0x17/0x27, packet type 1.
                       const std::string head = e["head"].asString();
                       return e["conn"].asInt() == connection && e["kind"].asString() == "video" &&
                              head.size() >= 4 && head.substr(2, 2) == "01";
                   },
                   30s)
            .has_value();
    };
    ASSERT_TRUE(videoOn(1)) << fake.logText();

    for (int connection = 2; connection <= 3; ++connection) {
        SCOPED_TRACE(connection);
        const int losses = listener->disconnected;
        auto answer = fake.control(R"({"side": "rtmp", "conn": "last", "actions": [{"action": "close"}]})");
        ASSERT_TRUE(answer && (*answer)["ok"].asBool());
        ASSERT_TRUE(pumpUntil([&] { return listener->disconnected > losses; }, 15s));
        EXPECT_FALSE(broadcaster->qualityRegulationTimerRunning());
        ASSERT_TRUE(pumpUntil([&] { return listener->connected >= connection; }, 20s)) << fake.logText();
        ASSERT_TRUE(videoOn(connection)) << fake.logText();
        // Pictures flow as the record starts again; its answer can come a moment later.
        EXPECT_TRUE(pumpUntil([&] { return broadcaster->recording(); }, 15s));
        EXPECT_GE(broadcaster->rtmpSender()->republishCount(), std::uint64_t(connection - 1));
        const int before = ticks;
        ASSERT_TRUE(pumpUntil([&] { return ticks > before; }, 15s)) << "regulation after connection " << connection;
    }
    EXPECT_EQ(fake.commands("callModule").empty(), false);
    // The third connection started a new record after the refused continue.
    EXPECT_GE(listener->recordStarted.load(), 2);

    bool done = false;
    broadcaster->disconnect([&] { done = true; });
    ASSERT_TRUE(pumpUntil([&] { return done; }, 20s));
    broadcaster->stopSession();
    EXPECT_TRUE(fake.faults().empty()) << fake.logText();
}

// disconnect() from a background thread while the session manager waits to reconnect: the wait is
// disposed on the main queue, the completion runs on the main thread, and no later connection is
// attempted (the reconnect timer runs on the manual clock, moved well past the window).
TEST(BCBroadcasterRegulationPeer, DisconnectFromABackgroundThreadDuringAReconnectWaitEndsIt)
{
    rtmpc_test::InstanceScope instance;
    platform::ManualClockScope clock;
    testing_support::FakeServiceOptions options;
    options.rtmpAddress = kIngestAddress;
    options.rtmpPort = 1935;
    testing_support::FakeService fake(options);
    ASSERT_TRUE(fake.start());

    auto listener = platform::makeObject<Listener>();
    auto broadcaster = BCBroadcaster::create(false);
    broadcaster->addListener(listener);
    broadcaster->connectWithRtmpUrl(std::string("rtmp://") + kIngestAddress + "/live", "key-background");
    ASSERT_TRUE(pumpUntil([&] { return listener->connected > 0; }, 15s)) << fake.logText();
    auto answer = fake.control(R"({"side": "rtmp", "conn": "last", "actions": [{"action": "close"}]})");
    ASSERT_TRUE(answer && (*answer)["ok"].asBool());
    ASSERT_TRUE(pumpUntil([&] { return listener->disconnected > 0; }, 15s));
    const auto manager = broadcaster->recordManager()->rtmpManager();
    ASSERT_EQ(manager->state(), 3);

    std::atomic<bool> done{false};
    std::atomic<bool> completedOnMain{false};
    std::thread background([&] {
        broadcaster->disconnect([&] {
            completedOnMain = platform::isMainThread();
            done = true;
        });
    });
    background.join();
    ASSERT_TRUE(pumpUntil([&] { return done.load(); }, 15s));
    EXPECT_TRUE(completedOnMain);
    clock.advance(30s);
    testing_support::pumpEvents();
    EXPECT_EQ(manager->state(), 0);
    EXPECT_EQ(manager->rtmpClient(), nullptr);
    EXPECT_EQ(fake.events("connection").size(), 1u) << fake.logText();
}
