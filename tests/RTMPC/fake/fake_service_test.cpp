// The service's own RTMP behaviours, from the fake streaming service: scripted connect rejections,
// "_error", the "ping" command, "sleep", Set Chunk Size and Acknowledgement traffic, extended
// timestamps, long basic headers and messages split and interleaved on the wire.

#include "tests/RTMPC/fake/fake_session.h"
#include "RTMPC/core/util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

// A namespace of its own: the directive below stays out of the files compiled beside this one.
namespace fake_service_tests {
using namespace rtmpc_test;
using testing_support::FakeEvent;
using testing_support::pumpUntil;

TEST(FakeService, ConnectCarriesTheIdentityAndPublishStarts)
{
    // With an empty script the fake accepts connect and publish.
    Session s("{}");
    ASSERT_TRUE(s.start()) << s.fake.logText();
    ASSERT_TRUE(s.waitPublished()) << s.fake.logText();
    auto connect = s.fake.waitForCommand("connect");
    ASSERT_TRUE(connect);
    const auto& object = (*connect)["command_object"];
    EXPECT_EQ(object["app"].asString(), "live");
    EXPECT_EQ(object["tcUrl"].asString(), "rtmp://127.0.0.1/live");
    EXPECT_EQ(object["flashVer"].asString(), "LNX 9,0,124,0");
    const auto& args = (*connect)["args"][0];
    // sid, streamingKey and streamNamePrefix come from Session::start's "session-42", "key-7" and
    // 3; the prefix arrives as a string.
    EXPECT_EQ(args["sid"].asString(), "session-42");
    EXPECT_EQ(args["streamingKey"].asString(), "key-7");
    EXPECT_EQ(args["type"].asString(), "broadcaster");
    EXPECT_EQ(args["streamNamePrefix"].asString(), "3");
    EXPECT_EQ(args["deviceType"].asString(), "desktop");
    EXPECT_EQ(args["rpin"].asString(), std::string(s.instance.instance()->rpin));
    auto publish = s.fake.waitForCommand("publish");
    ASSERT_TRUE(publish);
    // "stream" is Session::start's default stream name, and it is published on stream id 1.
    EXPECT_EQ((*publish)["args"][0].asString(), "stream");
    EXPECT_EQ((*publish)["stream_id"].asInt(), 1);
    // Our outgoing chunk size follows the connect success.
    auto size = s.fake.waitForEvent("set_chunk_size");
    ASSERT_TRUE(size);
    EXPECT_EQ((*size)["size"].asInt(), 1024);
    EXPECT_TRUE(s.fake.faults().empty()) << s.fake.logText();
}

TEST(FakeService, ScriptedConnectRejectionsAreClassified)
{
    struct Case {
        const char* name;
        const char* connect;
        int reason;
    } cases[] = {
        {"auth lock checked before token expiry",
         R"({"reply": "error", "auth_lock": "Token expired", "message_token": "errorInvalidToken"})", 1},
        {"channel missing", R"({"reply": "error", "auth_lock": "Channel does not exist!"})", 2},
        {"gateway time-out", R"({"reply": "error", "auth_lock": "x", "message_token": "errorGWTimeout"})", 5},
        {"generated password", R"({"reply": "error", "password_lock": {"generatedPassword": "1"}})", 14},
        {"geo limit by reject command", R"({"reply": "reject", "lock": {"geoLock": {"limit": 5}}})", 12},
        {"hash lock by reject command",
         R"({"reply": "reject", "lock": {"hashLock": {"messageToken": "t", "url": "https://x"}}})", 8},
        {"plain _error", R"({"reply": "error", "code": "NetConnection.Connect.Failed"})", 0},
    };
    for (const auto& c : cases) {
        // Each case's connect reply is wrapped as {"rtmp": {"connect": ...}}. Every reply must
        // yield error kind 1 and the case's rejectReason, with no connection reported.
        Session s(std::string(R"({"rtmp": {"connect": )") + c.connect + "}}");
        ASSERT_TRUE(s.start()) << c.name;
        // errorKind stays below 0 until the owner reports an error, so pumpUntil waits for the
        // first report.
        ASSERT_TRUE(pumpUntil([&] { return s.owner.errorKind >= 0; })) << c.name << s.fake.logText();
        EXPECT_EQ(s.owner.errorKind, 1) << c.name;
        EXPECT_EQ(s.owner.rejectReason, c.reason) << c.name;
        EXPECT_EQ(s.owner.connected, 0) << c.name;
        EXPECT_TRUE(s.owner.called("RtmpManager::onConnectionError")) << c.name;
    }
}

TEST(FakeService, ClosedConnectionReportsASocketError)
{
    Session s(R"({"rtmp": {"connect": "close"}})");
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(pumpUntil([&] { return s.owner.errorKind >= 0; }));
    // A closed connection is reported as kind 0, the same kind the time-outs below use.
    EXPECT_EQ(s.owner.errorKind, 0);
}

TEST(FakeService, HandshakeThatNeverAnswersTimesOut)
{
    LogCapture log;
    Session s(R"({"rtmp": {"handshake": "stall"}})");
    ASSERT_TRUE(s.start());
    // The clock is moved only after the fake has taken the connection.
    ASSERT_TRUE(s.fake.waitForEvent("connection"));
    util_time_offset_add(5001); // past the connect deadline without waiting for it
    ASSERT_TRUE(pumpUntil([&] { return s.owner.errorKind >= 0; }));
    util_time_offset_reset();
    EXPECT_EQ(s.owner.errorKind, 0);
    // Connection error 3 is the line the time-out produces, the same line HostileServer checks.
    EXPECT_TRUE(log.contains("[!] Connection error: 3"));
}

TEST(FakeService, CreateStreamErrorAndBadNameLeaveTheStreamUnpublished)
{
    {
        Session s(R"({"rtmp": {"createStream": {"reply": "error", "code": "NetStream.Failed"}}})");
        ASSERT_TRUE(s.start());
        ASSERT_TRUE(s.fake.waitForCommand("createStream"));
        // The client does connect, but the scripted createStream error stops it before publish.
        ASSERT_TRUE(pumpUntil([&] { return s.owner.connected > 0; }));
        // Waits until the fake has sent the "_error". The waiting invoke then lets the loop thread
        // handle it before the checks.
        s.fake.waitForEvent("sent", [](const FakeEvent& e) { return e["name"].asString() == "_error"; });
        runloop_invoke(+[](void*) {}, nullptr, 1);
        EXPECT_TRUE(s.fake.commands("publish").empty());
        EXPECT_EQ(s.owner.published, 0);
        // A frame queued on an unpublished stream is refused.
        EXPECT_FALSE(queue(s.owner, 9, frame(0x17, 10), 0));
    }
    {
        Session s(R"({"rtmp": {"publish": {"reply": "error", "code": "NetStream.Publish.BadName", "description": "in use"}}})");
        ASSERT_TRUE(s.start());
        ASSERT_TRUE(pumpUntil([&] { return s.owner.publishFailed > 0; })) << s.fake.logText();
        EXPECT_TRUE(s.owner.called("RtmpManager::onStreamError"));
        EXPECT_EQ(s.owner.published, 0);
    }
}

TEST(FakeService, PingCommandsAndPingRequestsAreAnswered)
{
    // After publish the fake sends a "ping" command and a ping request carrying 4242.
    Session s(R"({"rtmp": {"on": [{"after": "publish", "do": [{"action": "ping"}, {"action": "ping_request", "value": 4242}]}]}})");
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.waitPublished());
    auto pong = s.fake.waitForCommand("pong");
    ASSERT_TRUE(pong) << s.fake.logText();
    // The client answers with a "pong" command on transaction 0, and with a user control event of
    // type 7 that echoes 4242.
    EXPECT_EQ((*pong)["txn"].asInt(), 0);
    auto response = s.fake.waitForEvent("user_control", [](const FakeEvent& e) { return e["event_type"].asInt() == 7; });
    ASSERT_TRUE(response) << s.fake.logText();
    EXPECT_EQ((*response)["values"][0].asInt(), 4242);
}

TEST(FakeService, SleepMeansTheStreamWasTakenOver)
{
    Session s(R"({"rtmp": {"on": [{"after": "publish", "do": [{"action": "sleep"}]}]}})");
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.waitPublished());
    ASSERT_TRUE(pumpUntil([&] { return s.owner.hijacked > 0; })) << s.fake.logText();
    EXPECT_TRUE(s.owner.called("RtmpManager::onStreamHijack"));
}

TEST(FakeService, AcknowledgesWhatTheServiceSends)
{
    // 300000 bytes of filler: more than the 250000-byte window, so one Acknowledgement follows.
    Session s(R"({"rtmp": {"on": [{"after": "publish", "do": [{"action": "filler", "bytes": 300000}]}]}})");
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.waitPublished());
    auto ack = s.fake.waitForEvent("acknowledgement");
    ASSERT_TRUE(ack) << s.fake.logText();
    // The acknowledged count passes the 250000 window but never exceeds what the fake has written;
    // errorKind -1 means no error was reported.
    EXPECT_GT((*ack)["value"].asInt(), 250000);
    EXPECT_LE((*ack)["value"].asInt(), (*ack)["bytes_written"].asInt());
    EXPECT_EQ(s.owner.errorKind, -1);
}

TEST(FakeService, WireFormsTheServiceUses)
{
    struct Case {
        const char* name;
        const char* rtmp;
    } cases[] = {
        {"replies split at 128 bytes", R"({"chunk_size": null})"},
        {"extended timestamps, repeated on continuation chunks",
         R"({"chunk_size": null, "timestamp_base": 16777216, "compress_headers": false})"},
        {"extended timestamps with compressed headers", R"({"timestamp_base": 16777216})"},
        {"two-byte basic headers", R"({"command_chunk_stream": 100})"},
        {"three-byte basic headers", R"({"command_chunk_stream": 1000, "chunk_size": null})"},
        {"peer chunk size 60000", R"({"chunk_size": 60000})"},
    };
    for (const auto& c : cases) {
        Session s(std::string(R"({"rtmp": )") + c.rtmp + "}");
        ASSERT_TRUE(s.start()) << c.name;
        EXPECT_TRUE(s.waitPublished()) << c.name << "\n" << s.fake.logText();
        EXPECT_TRUE(s.fake.faults().empty()) << c.name;
    }
}

TEST(FakeService, InterleavedCommandsAreEachDelivered)
{
    // Two long commands whose chunks alternate on the wire, each on its own chunk stream.
    std::string padding(600, 'p');
    // Each command carries a 600-byte argument, so at 128-byte chunks it spans several chunks; the
    // fake alternates the chunks of the two. The hijack and the pong show that both messages were
    // reassembled.
    Session s(R"({"rtmp": {"chunk_size": null, "on": [{"after": "publish", "do": [{"action": "interleave", "commands": [)"
              R"({"name": "ping", "args": [")" + padding + R"("]}, {"name": "sleep", "args": [")" + padding +
              R"("], "stream_id": 1}]}]}]}})");
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.waitPublished());
    ASSERT_TRUE(pumpUntil([&] { return s.owner.hijacked > 0; })) << s.fake.logText();
    EXPECT_TRUE(s.fake.waitForCommand("pong"));
}

TEST(FakeService, PublishedMediaArrivesInOrder)
{
    Session s(R"({"rtmp": {"media_log": "summary"}})");
    ASSERT_TRUE(s.publish());
    int frames = 0;
    for (int i = 0; i < 60; ++i) {
        // Video goes out every 33 ms starting at 1000, with audio 5 ms after each picture. Frames
        // 0 and 30 start with 0x17, the rest with 0x27.
        uint64_t t = 1000 + uint64_t(i) * 33;
        frames += queue(s.owner, 9, frame(i % 30 == 0 ? 0x17 : 0x27, 3000), t);
        frames += queue(s.owner, 8, frame(0xAF, 200), t + 5);
    }
    // queue returns true for each accepted frame: 60 video + 60 audio = 120.
    EXPECT_EQ(frames, 120);
    // Waits until every queued byte has been sent before the stream is stopped.
    ASSERT_TRUE(pumpUntil([&] { return s.owner.bytesSent() == s.owner.bytesQueued(); }));
    s.owner.stopStream();
    ASSERT_TRUE(s.fake.waitForCommand("deleteStream"));
    s.owner.disconnect();
    auto closed = s.fake.waitForEvent("closed");
    ASSERT_TRUE(closed) << s.fake.logText();
    const auto& media = (*closed)["media"];
    EXPECT_EQ(media["video"]["count"].asInt(), 60);
    EXPECT_EQ(media["audio"]["count"].asInt(), 60);
    EXPECT_EQ(media["video"]["bytes"].asInt(), 60 * 3000);
    EXPECT_TRUE(media["video"]["monotonic"].asBool());
    EXPECT_TRUE(media["audio"]["monotonic"].asBool());
    // Each kind starts at 0 after createStream and keeps the frames' spacing.
    EXPECT_EQ(media["video"]["first_timestamp"].asInt(), 0);
    // The first frame at 1000 becomes 0, so the last one at 1000 + 59 * 33 arrives as 59 * 33 =
    // 1947.
    EXPECT_EQ(media["video"]["last_timestamp"].asInt(), 59 * 33);
    EXPECT_TRUE(s.fake.faults().empty());
}

TEST(FakeService, SendersRaceAnOrdinaryStopAndDisconnect)
{
    // A frame sender keeps queueing while the stream is stopped and the client freed: frames are
    // refused once the stream is no longer published, and no sender touches a freed client.
    Session s(R"({"rtmp": {"media_log": "summary"}})");
    ASSERT_TRUE(s.publish());
    std::atomic<bool> running{true};
    std::atomic<int> accepted{0}, refused{0};
    std::thread sender([&] {
        std::string bytes = frame(0x27, 1500);
        for (uint64_t t = 0; running; t += 33) {
            if (queue(s.owner, 9, bytes, t))
                accepted++;
            else
                refused++;
            // Paced like a real sender, so the backlog stays bounded.
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    // Once more than 100 frames are accepted, the stream is stopped; queue then returns false.
    ASSERT_TRUE(pumpUntil([&] { return accepted > 100; }, std::chrono::seconds(30)));
    s.owner.stopStream();
    ASSERT_TRUE(pumpUntil([&] { return refused > 100; }, std::chrono::seconds(30)));
    s.owner.disconnect();
    int refusedAtDisconnect = refused;
    // Another 100 refusals after the disconnect keep the sender calling into the owner while the
    // client is torn down.
    ASSERT_TRUE(pumpUntil([&] { return refused > refusedAtDisconnect + 100; }, std::chrono::seconds(30)));
    running = false;
    sender.join();
    // Stopping the stream sent "deleteStream" to the fake.
    EXPECT_TRUE(s.fake.waitForCommand("deleteStream"));
}

} // namespace fake_service_tests
