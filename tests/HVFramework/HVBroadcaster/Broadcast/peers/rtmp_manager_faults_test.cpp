// The RTMP session manager against peers that misbehave, on the fake service's RTMP side
// (127.0.0.176:1935): one that completes the handshake and never answers "connect" (our 10 s
// time-out, on the manual clock, then a retry), one that never sends a handshake byte (the
// library's own 5 s limit), each logged with its reason in words in the full log and no warning,
// since the retry then connects, and a
// reconnect wait cancelled from another thread. And the
// ingest-server lookup of a manager made with a session id, against the fake gateway
// (127.0.0.175:443, with the RTMP side on the same address). A server's hostile text (a refusal's
// code and description with a newline, ESC, CR; an unusable URL with a user part) reaches the logs
// escaped (127.0.66.1 and 127.0.66.2).

#include "HVFramework/HVBroadcaster/Classes/Broadcast/RtmpManager.h"
#include "tests/HVFramework/HVBroadcaster/Broadcast/peers/rtmp_manager_recorder.h"
#include "HVFramework/HVNetworking/HVGatewayClient.h"
#include "tests/RTMPC/support/rtmpc_test_support.h"
#include "tests/support/fake_service.h"
#include "tests/support/pump.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

using testing_support::FakeService;
using testing_support::FakeServiceOptions;
using testing_support::pumpUntil;
using namespace std::chrono_literals;

namespace {

constexpr const char* kFaultAddress = "127.0.0.176";
constexpr const char* kGatewayAddress = "127.0.0.175";
constexpr const char* kServerTextAddress = "127.0.66.1"; // RTMP side whose refusals carry hostile text
constexpr const char* kLookupTextAddress = "127.0.66.2"; // gateway answering unusable URLs

using Recorder = RtmpManagerRecorder;

std::unique_ptr<FakeService> startFake(const std::string& script, const char* address = kFaultAddress)
{
    FakeServiceOptions options;
    options.rtmpAddress = address;
    options.rtmpPort = 1935;
    options.script = script;
    auto fake = std::make_unique<FakeService>(options);
    // A test that went on without its fake would count what another's fake saw.
    if (!fake->start()) {
        std::ifstream output(fake->outputPath());
        std::stringstream text;
        text << output.rdbuf();
        ADD_FAILURE() << "the fake did not start: " << text.str() << fake->logText();
        return nullptr;
    }
    return fake;
}

TEST(RtmpManagerFaults, ConnectNeverAnsweredTimesOutAfterTenSecondsAndIsRetried)
{
    rtmpc_test::InstanceScope instance;
    platform::ManualClockScope clock;
    auto fake = startFake(R"({"rtmp": {"connections": [{"connect": {"reply": "none"}}]}})");
    ASSERT_TRUE(fake);
    auto log = BroadcastLogCapture::install();
    auto manager = RtmpManager::createWithRtmpUrl(std::string("rtmp://") + kFaultAddress + "/live", "key");
    auto recorder = Recorder::create();
    manager->addListener(recorder);
    manager->start();
    ASSERT_TRUE(fake->waitForCommand("connect")) << fake->logText();
    // The peer holds the connection open and silent: nothing happens until the time-out.
    clock.advance(9999ms);
    EXPECT_EQ(recorder->disconnected, 0);
    EXPECT_EQ(manager->state(), 1);
    clock.advance(1ms);
    EXPECT_EQ(recorder->disconnected, 1);
    EXPECT_EQ(manager->state(), 3);
    // The second connection is answered.
    clock.advance(1s);
    ASSERT_TRUE(pumpUntil([&] { return manager->state() == 2; }, 15s)) << fake->logText();
    EXPECT_EQ(fake->commands("connect").size(), 2u);
    EXPECT_EQ(recorder->connectionErrors, 0);
    // The retry connected: why the first try failed is in the full log, in words, and the terminal
    // (warnings) says nothing.
    EXPECT_TRUE(log->warnings().empty()) << log->warnings().front().message;
    EXPECT_EQ(log->matching(std::string("RTMP connection failed: no published stream on ") + kFaultAddress +
                                ":1935 within 10 s (connect time-out)",
                            5)
                  .size(),
              1u);
    log->uninstall();
    manager->stop();
}

TEST(RtmpManagerFaults, PeerThatNeverSendsAHandshakeByteIsGivenUpByTheLibrary)
{
    rtmpc_test::InstanceScope instance;
    platform::ManualClockScope clock;
    auto fake = startFake(R"({"rtmp": {"connections": [{"handshake": "stall"}]}})");
    ASSERT_TRUE(fake);
    auto log = BroadcastLogCapture::install();
    auto manager = RtmpManager::createWithRtmpUrl(std::string("rtmp://") + kFaultAddress + "/live", "key");
    auto recorder = Recorder::create();
    manager->addListener(recorder);
    manager->start();
    // Our own time-out stands still on the manual clock: the loss comes from the library.
    ASSERT_TRUE(pumpUntil([&] { return recorder->disconnected == 1; }, 20s)) << fake->logText();
    EXPECT_EQ(manager->state(), 3);
    EXPECT_TRUE(fake->commands("connect").empty()) << fake->logText();
    // Why, in words: the handshake timed out, not a bare code; in the full log, not yet a warning.
    EXPECT_EQ(log->matching(std::string("RTMP connection failed: handshake time-out: the server at ") + kFaultAddress +
                                ":1935 sent nothing within 5000 ms of the connection",
                            5)
                  .size(),
              1u);
    EXPECT_TRUE(log->matching("reason code").empty());
    clock.advance(1s);
    ASSERT_TRUE(pumpUntil([&] { return manager->state() == 2; }, 15s)) << fake->logText();
    EXPECT_EQ(fake->events("connection").size(), 2u) << fake->logText();
    // The retry started the stream: the terminal never heard of the time-out.
    EXPECT_TRUE(log->warnings().empty()) << log->warnings().front().message;
    log->uninstall();
    manager->stop();
}

TEST(RtmpManagerFaults, ReconnectWaitCancelledFromAnotherThreadMakesNoFurtherConnection)
{
    rtmpc_test::InstanceScope instance;
    platform::ManualClockScope clock;
    auto fake = startFake("{}");
    ASSERT_TRUE(fake);
    auto manager = RtmpManager::createWithRtmpUrl(std::string("rtmp://") + kFaultAddress + "/live", "key");
    auto recorder = Recorder::create();
    manager->addListener(recorder);
    manager->start();
    ASSERT_TRUE(pumpUntil([&] { return manager->state() == 2; }, 15s)) << fake->logText();
    auto reply = fake->control(R"({"side": "rtmp", "conn": "last", "actions": [{"action": "close"}]})");
    ASSERT_TRUE(reply && (*reply)["ok"].asBool());
    ASSERT_TRUE(pumpUntil([&] { return recorder->disconnected == 1; }, 15s)) << fake->logText();
    ASSERT_EQ(manager->state(), 3);
    ASSERT_EQ(clock.clock().pendingCount(), 1u); // the reconnect, a second away

    std::thread([&] { manager->cancelReconnectFromAnyThread(); }).join();
    ASSERT_TRUE(pumpUntil([&] { return manager->reconnectsHeld(); }, 15s));
    EXPECT_EQ(clock.clock().pendingCount(), 0u);
    clock.advance(30s);
    EXPECT_EQ(manager->state(), 3);
    // A further loss report while held schedules nothing either.
    manager->reconnectLater(1.0);
    EXPECT_EQ(clock.clock().pendingCount(), 0u);
    manager->stop();
    EXPECT_EQ(manager->state(), 0);
    EXPECT_EQ(fake->events("connection").size(), 1u);
    // A new start lifts the hold.
    manager->start();
    EXPECT_FALSE(manager->reconnectsHeld());
    ASSERT_TRUE(pumpUntil([&] { return manager->state() == 2; }, 15s)) << fake->logText();
    manager->stop();
}

TEST(RtmpManagerFaults, ServerTextOfARefusalReachesTheLogsEscaped)
{
    // What the server wrote (status code and description) goes into the warning and into the
    // library's own line: a newline there would start a forged log line, ESC and CR steer the
    // terminal, a backslash of its own could pass for an escape.
    struct Case {
        const char* name;
        const char* script;
        std::string warning;     // after "RTMP connection failed: the server at <address>:1935 "
        std::string libraryLine; // the library's line quoting it, when it logs one
    } cases[] = {
        {"connect",
         R"({"rtmp": {"connect": {"reply": "error", "code": "NetConnection.Connect.Failed\n[E] forged",)"
         R"( "description": "bad\r\n\u001b[2Jkey\\x"}}})",
         "refused \"connect\" (NetConnection.Connect.Failed\\n[E] forged: bad\\r\\n\\x1b[2Jkey\\\\x)", ""},
        {"publish",
         R"({"rtmp": {"publish": {"reply": "error", "code": "NetStream.Publish.BadName\n[E] forged",)"
         R"( "description": "bad\r\n\u001b[2Jname\\x"}}})",
         "refused to publish the stream (NetStream.Publish.BadName\\n[E] forged: bad\\r\\n\\x1b[2Jname\\\\x)",
         "[!] stream is not published: NetStream.Publish.BadName\\n[E] forged (bad\\r\\n\\x1b[2Jname\\x)"},
    };
    const std::string controls("\0\n\r\x1b", 4);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rtmpc_test::InstanceScope instance;
        rtmpc_test::LogCapture libraryLog;
        platform::ManualClockScope clock;
        auto fake = startFake(c.script, kServerTextAddress);
        ASSERT_TRUE(fake);
        auto log = BroadcastLogCapture::install();
        auto manager = RtmpManager::createWithRtmpUrl(std::string("rtmp://") + kServerTextAddress + "/live", "key");
        auto recorder = Recorder::create();
        manager->addListener(recorder);
        manager->start();
        ASSERT_TRUE(pumpUntil([&] { return !log->matching("RTMP connection failed: ").empty(); }, 20s))
            << fake->logText();
        manager->stop();
        log->uninstall();
        const auto failures = log->matching("RTMP connection failed: ");
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failures[0].message,
                  std::string("RTMP connection failed: the server at ") + kServerTextAddress + ":1935 " + c.warning);
        for (const auto& line : log->matching(""))
            EXPECT_EQ(line.message.find_first_of(controls), std::string::npos) << line.message;
        if (!c.libraryLine.empty()) {
            EXPECT_TRUE(libraryLog.contains(c.libraryLine));
        }
        for (const auto& line : libraryLog.lines())
            EXPECT_EQ(line.find_first_of(controls), std::string::npos) << line;
    }
}

class GatewayLookup : public testing::Test {
protected:
    virtual const char* gatewayAddress() const { return kGatewayAddress; }

    void SetUp() override
    {
        FakeServiceOptions options;
        options.rtmpAddress = gatewayAddress();
        options.rtmpPort = 1935;
        options.httpsAddress = gatewayAddress();
        options.httpsPort = 443;
        fake = std::make_unique<FakeService>(options);
        ASSERT_TRUE(fake->start()) << std::ifstream(fake->outputPath()).rdbuf();
        platform::URLSessionConfiguration configuration;
        configuration.trust.caFile = fake->caCertificate().string();
        gateway = HVGatewayClient::create(gatewayAddress(), "", configuration);
    }

    void answer(const std::string& serverUrl)
    {
        // One request per line on the control port.
        auto reply = fake->control(R"({"side": "https", "module": "gateway", "set": {"methods": )"
                                   R"({"Broadcaster.getServer": {"success": true, "serverUrl": ")" +
                                   serverUrl + R"("}}}})");
        ASSERT_TRUE(reply && (*reply)["ok"].asBool());
    }

    std::unique_ptr<FakeService> fake;
    std::shared_ptr<HVGatewayClient> gateway;
};

TEST_F(GatewayLookup, SessionIdManagerLooksTheServerUpAtStartAndAfterEveryLoss)
{
    rtmpc_test::InstanceScope instance;
    platform::ManualClockScope clock;
    const std::string url = std::string("rtmp://") + kGatewayAddress + "/live";
    answer(url);
    auto manager = RtmpManager::createWithUserName("user", "chan-7", "sid-7");
    manager->setGatewayClient(gateway);
    auto recorder = Recorder::create();
    manager->addListener(recorder);
    manager->start();
    EXPECT_TRUE(manager->isLookingUpServer());
    ASSERT_TRUE(pumpUntil([&] { return manager->state() == 2; }, 20s)) << fake->logText();
    EXPECT_EQ(manager->rtmpUrl(), url);
    auto calls = fake->events("gateway_call");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["method"].asString(), "Broadcaster.getServer");
    EXPECT_EQ(calls[0]["parameters"]["channelCode"].asString(), "chan-7");
    EXPECT_EQ(calls[0]["parameters"]["sessionId"].asString(), "sid-7");
    EXPECT_FALSE(calls[0]["parameters"].contains("failedServer"));
    auto connect = fake->commands("connect");
    ASSERT_EQ(connect.size(), 1u);
    EXPECT_EQ(connect[0]["args"][0]["sid"].asString(), "sid-7");

    // A loss forgets the looked-up URL: the retry asks the gateway again, which now answers a
    // URL the manager cannot use; that lookup is retried 5 s later.
    answer("nonsense");
    auto reply = fake->control(R"({"side": "rtmp", "conn": "last", "actions": [{"action": "close"}]})");
    ASSERT_TRUE(reply && (*reply)["ok"].asBool());
    ASSERT_TRUE(pumpUntil([&] { return recorder->disconnected == 1; }, 15s));
    clock.advance(1s);
    ASSERT_TRUE(pumpUntil([&] { return fake->events("gateway_call").size() == 2 && !manager->isLookingUpServer(); }, 20s))
        << fake->logText();
    EXPECT_EQ(manager->state(), 3);
    EXPECT_EQ(manager->rtmpClient(), nullptr);
    answer(url);
    // The next lookup names the server that failed before.
    manager->failedRtmpUrl = "rtmp://edge-3.example/live";
    EXPECT_EQ(manager->failedServer(), std::optional<std::string>("edge-3"));
    clock.advance(4999ms);
    EXPECT_FALSE(manager->isLookingUpServer());
    clock.advance(1ms);
    EXPECT_TRUE(manager->isLookingUpServer());
    ASSERT_TRUE(pumpUntil([&] { return manager->state() == 2; }, 20s)) << fake->logText();
    calls = fake->events("gateway_call");
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2]["parameters"]["failedServer"].asString(), "rtmp://edge-3.example/live");
    EXPECT_EQ(fake->commands("connect").size(), 2u);
    EXPECT_EQ(recorder->connectionErrors, 0);

    // Stopping cancels a lookup in flight; whatever it answers later is ignored.
    manager->stop();
    manager->start();
    ASSERT_TRUE(manager->isLookingUpServer());
    manager->stop();
    EXPECT_FALSE(manager->isLookingUpServer());
    clock.advance(10s);
    testing_support::pumpEvents();
    EXPECT_EQ(manager->state(), 0);
    EXPECT_EQ(manager->rtmpClient(), nullptr);
}

// A gateway of its own, so the test runs beside the one above.
class GatewayLookupText : public GatewayLookup {
protected:
    const char* gatewayAddress() const override { return kLookupTextAddress; }
};

TEST_F(GatewayLookupText, UnusableAnswerIsLoggedWithoutItsUserPartOrControlCharacters)
{
    rtmpc_test::InstanceScope instance;
    platform::ManualClockScope clock;
    struct Case {
        const char* name;
        std::string answered; // as JSON text
        std::string logged;
        std::string why;
    } cases[] = {
        {"user and password", "rtmp://user:secret@127.0.66.2/live", "rtmp://127.0.66.2/live",
         "the URL carries user information before its host (not supported)"},
        {"only a user", "rtmp://user@[::1]:1935/live", "rtmp://[::1]:1935/live",
         "the URL carries user information before its host (not supported)"},
        {"a forged line", R"(rtmp://127.0.66.2/live\n[E] [2026-01-01 00:00:00 +0000] forged)",
         "rtmp://127.0.66.2/live\\n[E] [2026-01-01 00:00:00 +0000] forged", "the URL holds a control character"},
        {"ESC and CR", R"(rtmp://127.0.66.2/\u001b[2J\rlive)", "rtmp://127.0.66.2/\\x1b[2J\\rlive",
         "the URL holds a control character"},
        {"a long value", "rtmp://" + std::string(400, 'a') + "!/live", "rtmp://" + std::string(256 - 7, 'a') + "...",
         "the host \"" + std::string(80, 'a') + "...\" is not a host name or an address"},
    };
    auto log = BroadcastLogCapture::install();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer(c.answered);
        auto manager = RtmpManager::createWithUserName("user", "chan-7", "sid-7");
        manager->setGatewayClient(gateway);
        manager->start();
        const std::string line = "lookup answered an unusable rtmp url: \"" + c.logged + "\": ";
        ASSERT_TRUE(pumpUntil([&] { return !log->matching(line, 2).empty(); }, 20s)) << fake->logText();
        EXPECT_EQ(log->matching(line, 2).size(), 1u);
        EXPECT_EQ(log->matching(line + c.why, 2).size(), 1u);
        EXPECT_EQ(manager->rtmpClient(), nullptr);
        manager->stop();
    }
    log->uninstall();
    for (const auto& line : log->matching("")) {
        EXPECT_EQ(line.message.find("secret"), std::string::npos) << line.message;
        EXPECT_EQ(line.message.find_first_of(std::string("\0\n\r\x1b", 4)), std::string::npos) << line.message;
    }
}

} // namespace
