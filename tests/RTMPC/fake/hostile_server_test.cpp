// Servers that misbehave or die, played by the fake streaming service over real sockets: a
// handshake reply trickled byte by byte, a wrong S0 version, garbage in place of the handshake, a connection killed in the
// middle of the stream, garbage after the handshake, a flood of ping requests, a peer that stops
// reading, and timestamps that need the extended field or jump back. Memory is checked by counts
// (send-queue items, queued bytes, refused frames); time-outs by the library's clock.

#include "tests/RTMPC/fake/fake_session.h"
#include "tests/RTMPC/support/flv_reader.h"
#include "RTMPC/core/util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

// A namespace of its own: the directive below stays out of the files compiled beside this one.
namespace hostile_server_tests {
using namespace rtmpc_test;
using testing_support::FakeEvent;
using testing_support::pumpUntil;

namespace {

const uint32_t kExtended = 1u << 24;

// Holds the library's clock still for the test; only the test moves it.
struct FrozenClock {
    FrozenClock() { util_time_freeze(1); }
    ~FrozenClock()
    {
        util_time_freeze(0);
        util_time_offset_reset();
    }
};

// A few passes of the run loop, each of which runs every socket's time-out checks.
void loopPasses(int n = 3)
{
    for (int i = 0; i < n; ++i)
        onLoop([] {});
}

// The client's reason in words, read on its own thread.
std::string errorText(RTMPClient* c)
{
    std::string text;
    onLoop([&] { text = rtmpclient_error_text(c); });
    return text;
}

uint64_t bytesWritten(RTMPClient* c)
{
    uint64_t n = 0;
    onLoop([&] { n = c->stream ? c->stream->bytes_written : 0; });
    return n;
}

uint64_t bytesRead(RTMPClient* c)
{
    uint64_t n = 0;
    onLoop([&] { n = c->stream ? c->stream->bytes_read : 0; });
    return n;
}

int sendQueueLength(RTMPClient* c) { return deque_length(c->send_queue); }

int waitingPingResponses(RTMPClient* c)
{
    int n = 0;
    pthread_mutex_lock(&c->send_queue->mutex);
    for (DequeItem* node = c->send_queue->head; node; node = node->next) {
        auto* p = static_cast<RTMPPacket*>(node->value);
        if (p->type == RTMP_TYPE_USER_CONTROL && p->payload.control &&
            p->payload.control->event_type == RTMP_CONTROL_PING_RESPONSE)
            ++n;
    }
    pthread_mutex_unlock(&c->send_queue->mutex);
    return n;
}

std::vector<FakeEvent> mediaOn(const testing_support::FakeService& fake, int chunkStream)
{
    std::vector<FakeEvent> out;
    for (const auto& e : fake.events("media"))
        if (e["chunk_stream"].asInt() == chunkStream)
            out.push_back(e);
    return out;
}

} // namespace

TEST(HostileServer, TrickledHandshakeTimesOutAtTheConnectDeadline)
{
    // Bytes keep arriving, so neither the first-byte rule nor the inactivity rule would end it: the
    // whole reply must be in by the connect deadline.
    FrozenClock clock;
    LogCapture log;
    Session s(R"({"rtmp": {"handshake": "trickle", "trickle_ms": 20}})");
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(pumpUntil([&] { return bytesRead(s.owner.client()) > 3; })) << s.fake.logText();
    util_time_offset_add(5000);
    loopPasses();
    EXPECT_EQ(s.owner.errorKind, -1) << "the deadline itself is still in time";
    util_time_offset_add(1);
    ASSERT_TRUE(pumpUntil([&] { return s.owner.errorKind >= 0; }));
    EXPECT_EQ(s.owner.errorKind, 0);
    EXPECT_TRUE(log.contains("[!] Connection error: 3"));
    EXPECT_LT(bytesRead(s.owner.client()), 1u + 2 * 1536);
    EXPECT_EQ(s.owner.connected, 0);
    const std::string words = errorText(s.owner.client());
    EXPECT_EQ(words.rfind("handshake time-out: the server at ", 0), 0u) << words;
    EXPECT_NE(words.find(" did not finish its first reply within 5000 ms"), std::string::npos) << words;
}

TEST(HostileServer, SilentHandshakeTimesOutWithTheReasonInWords)
{
    // The server takes the connection and never answers C0 and C1.
    FrozenClock clock;
    Session s(R"({"rtmp": {"handshake": "stall"}})");
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(pumpUntil([&] { return bytesWritten(s.owner.client()) == 1 + 1536; })) << s.fake.logText();
    util_time_offset_add(5001);
    ASSERT_TRUE(pumpUntil([&] { return s.owner.errorKind >= 0; }));
    EXPECT_EQ(s.owner.errorKind, 0);
    const std::string words = errorText(s.owner.client());
    EXPECT_EQ(words.rfind("handshake time-out: the server at ", 0), 0u) << words;
    EXPECT_NE(words.find(" sent nothing within 5000 ms of the connection"), std::string::npos) << words;
}

TEST(HostileServer, GarbageAfterTheHandshakeEndsInAProtocolErrorOrATimeOut)
{
    // A right version byte, then random S1, S2 and chunk stream: the garbage reaches the chunk
    // parser (a wrong version is refused before it, see above).
    for (int seed = 1; seed <= 4; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        FrozenClock clock;
        LogCapture log;
        Session s(R"({"rtmp": {"handshake": "wrong_s0", "s0_version": 3, "garbage_bytes": 20000, "garbage_seed": )" +
                  std::to_string(seed) + "}}");
        ASSERT_TRUE(s.start());
        ASSERT_TRUE(s.fake.waitForEvent("sent", [](const FakeEvent& e) { return e["what"].asString() == "wrong_s0"; }));
        // Either the garbage breaks the chunk stream, or the client has taken all of it and waits.
        ASSERT_TRUE(pumpUntil([&] { return s.owner.errorKind >= 0 || bytesRead(s.owner.client()) == 1 + 2 * 1536 + 20000; }));
        if (s.owner.errorKind < 0) {
            util_time_offset_add(40001);
            ASSERT_TRUE(pumpUntil([&] { return s.owner.errorKind >= 0; }));
            EXPECT_EQ(s.owner.errorKind, 0);
            EXPECT_TRUE(log.contains("[!] Connection error: 3"));
        } else {
            EXPECT_EQ(s.owner.errorKind, 2);
        }
        EXPECT_EQ(s.owner.published, 0);
        EXPECT_EQ(sendQueueLength(s.owner.client()), 0);
    }
}

TEST(HostileServer, HandshakeReplyOfAnotherVersionFailsAtOnce)
{
    // The clock stands still, so neither the connect deadline nor the silence rule can end these:
    // only the version byte can. With no garbage behind S1 and S2 a client that let the version
    // pass would send C2 and "connect" and then wait.
    struct Case {
        int version;
        int garbage;
    } cases[] = {{0, 0}, {6, 0}, {0x7f, 0}, {0xff, 0}, {6, 20000}};
    for (const auto& c : cases) {
        SCOPED_TRACE("S0 " + std::to_string(c.version) + ", " + std::to_string(c.garbage) + " bytes after it");
        FrozenClock clock;
        LogCapture log;
        Session s(R"({"rtmp": {"handshake": "wrong_s0", "s0_version": )" + std::to_string(c.version) +
                  R"(, "garbage_bytes": )" + std::to_string(c.garbage) + "}}");
        ASSERT_TRUE(s.start());
        ASSERT_TRUE(pumpUntil([&] { return s.owner.errorKind >= 0; })) << s.fake.logText();
        EXPECT_EQ(s.owner.errorKind, 2) << "a protocol error, not a time-out";
        EXPECT_TRUE(log.contains("[E] RTMP handshake error: server version " + std::to_string(c.version)));
        const std::string words = errorText(s.owner.client());
        EXPECT_EQ(words.rfind("handshake failed: the server at ", 0), 0u) << words;
        EXPECT_NE(words.find(" answered with version " + std::to_string(c.version) + ", not 3"), std::string::npos)
            << words;
        EXPECT_EQ(s.owner.connected, 0);
        EXPECT_EQ(s.owner.published, 0);
        // The client answered neither with C2 nor with "connect".
        EXPECT_EQ(s.owner.client()->handshake_state, 1);
        EXPECT_EQ(s.owner.client()->stream ? s.owner.client()->stream->bytes_written : 0, uint64_t(1 + 1536));
    }
}

TEST(HostileServer, DyingConnectionRefusesLaterFramesAndReleasesItsQueue)
{
    // A long message header cut by another header on the same chunk stream.
    std::string garbage = "03000000" "00012c" "14" "00000000" + std::string(256, '0') + "03000000" "00000a" "14" "00000000";
    struct Case {
        const char* name;
        std::string action;
        int kind;
        const char* line;
    } cases[] = {
        {"server closes mid-stream", R"({"action": "close"})", 0, "[!] Connection error: 4"},
        {"server resets mid-stream", R"({"action": "reset"})", 0, "[!] Connection error: 4"},
        {"garbage after the handshake", R"({"action": "raw", "hex": ")" + garbage + R"("})", 2,
         "[E] RTMP protocol error: 12-byte header after a half-packet"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        // The peer keeps the chunk size at 128, which the garbage's half message is cut by. It stops
        // reading for a second before it acts, so the client's queue fills up behind its socket.
        Session s(R"({"rtmp": {"media_log": "summary", "chunk_size": null, "on": [{"after": "video", "nth": 20, "do": [)"
                  R"({"action": "wait", "ms": 1000}, )" + c.action + "]}]}}");
        ASSERT_TRUE(s.publish());
        // Far more than the socket buffers hold, so much still waits in the queue when it dies.
        // The connection may die while these are queued: the later ones are refused already.
        std::string big = frame(0x27, 64 * 1024);
        int accepted = 0;
        for (int i = 0; i < 200; ++i)
            accepted += queue(s.owner, 9, big, uint64_t(i) * 33) ? 1 : 0;
        EXPECT_GE(accepted, 20);
        ASSERT_TRUE(pumpUntil([&] { return s.owner.errorKind >= 0; }, std::chrono::seconds(30))) << s.fake.logText();
        EXPECT_EQ(s.owner.errorKind, c.kind);
        EXPECT_TRUE(log.contains(c.line));
        EXPECT_LT(s.owner.broadcaster()->messages_written, uint64_t(accepted));
        EXPECT_EQ(sendQueueLength(s.owner.client()), 0) << "a dead client's queue is released";

        uint64_t queuedAtFailure = s.owner.bytesQueued();
        int refused = 0;
        for (int i = 0; i < 50; ++i)
            refused += queue(s.owner, 9, big, 10000 + uint64_t(i) * 33) ? 0 : 1;
        EXPECT_EQ(refused, 50);
        EXPECT_EQ(s.owner.bytesQueued(), queuedAtFailure);
        EXPECT_EQ(sendQueueLength(s.owner.client()), 0);
        EXPECT_TRUE(log.contains("[!] Connection is closed, frame dropped"));
    }
}

TEST(HostileServer, PingFloodKeepsMediaFlowingWithOneAnswerWaiting)
{
    // The flood begins with the first picture, so media is on its way for all of it: begun at the
    // publish, a flood the client drained quickly could be over before the first picture left.
    Session s(R"({"rtmp": {"on": [{"after": "video", "nth": 1, "do": [{"action": "window_ack_size", "size": 1},
                                                                   {"action": "ping_flood", "count": 50000}]}]}})");
    ASSERT_TRUE(s.publish());
    std::atomic<int> accepted{0};
    std::thread sender([&] {
        std::string bytes = frame(0x27, 2000);
        for (int i = 0; i < 300; ++i) {
            accepted += queue(s.owner, 9, bytes, uint64_t(i) * 33) ? 1 : 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    int mostWaiting = 0;
    bool flowing = pumpUntil([&] {
        mostWaiting = std::max(mostWaiting, waitingPingResponses(s.owner.client()));
        return accepted == 300 && s.owner.bytesSent() == s.owner.bytesQueued();
    }, std::chrono::seconds(60));
    sender.join();
    ASSERT_TRUE(flowing);
    auto flood = s.fake.waitForEvent("sent", [](const FakeEvent& e) { return e["what"].asString() == "ping_flood"; },
                                     std::chrono::seconds(60));
    ASSERT_TRUE(flood);
    int64_t last = (*flood)["count"].asInt();
    EXPECT_EQ(last, 50000);
    // The newest request is always answered; older ones were answered by replacing their answer.
    EXPECT_TRUE(s.fake.waitForEvent("user_control", [&](const FakeEvent& e) {
        return e["event_type"].asInt() == 7 && e["values"][0].asInt() == last;
    }));
    EXPECT_LE(mostWaiting, 1);
    EXPECT_EQ(s.owner.errorKind, -1);
    auto media = mediaOn(s.fake, s.owner.broadcaster()->video_object_id);
    EXPECT_EQ(media.size(), 300u);
    // Media went out while the flood was still running: pictures after the first, before its end.
    double floodEnd = (*flood)["t"].asNumber();
    EXPECT_TRUE(media.size() > 1 && media[1]["t"].asNumber() < floodEnd);
    EXPECT_TRUE(s.fake.faults().empty());
}

TEST(HostileServer, BytesSentLeaveOutWhatTheSocketStillHolds)
{
    // The fake stops reading after 30 frames: what the client writes next piles up in its socket.
    Session s(R"({"rtmp": {"media_log": "summary", "on": [{"after": "video", "nth": 30, "do": [{"action": "stall"}]}]}})");
    ASSERT_TRUE(s.publish());
    std::string big = frame(0x27, 100 * 1024);
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(queue(s.owner, 9, big, uint64_t(i) * 33));
    RTMPModuleBroadcaster* m = s.owner.broadcaster();
    SocketStream* stream = s.owner.client()->stream;
    uint64_t written = 0, unsent = 0, held = 0, sent = 0;
    auto look = [&] {
        onLoop([&] {
            written = m->audio_bytes_sent + m->video_bytes_sent;
            unsent = stream->unsent_bytes;
            held = stream->unsent_before_mark;
            sent = rtmpmodule_broadcaster_bytes_sent(m);
        });
    };
    // Stuck: the fake stalled, and the written counters no longer move while the kernel holds bytes.
    ASSERT_TRUE(s.fake.waitForEvent("stalled", {}, std::chrono::seconds(30))) << s.fake.logText();
    uint64_t before = ~0ull;
    int unchanged = 0;
    ASSERT_TRUE(pumpUntil([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        look();
        unchanged = written == before && unsent > 0 ? unchanged + 1 : 0;
        before = written;
        return unchanged >= 3;
    }, std::chrono::seconds(30)));
    EXPECT_GT(written, 0u);
    // Whole frames sit in the socket's buffer (and the start of the one being written, if any).
    EXPECT_GE(unsent, held);
    EXPECT_GT(held, 0u);
    EXPECT_LT(held, written);
    EXPECT_EQ(sent, written - held);
    EXPECT_LT(sent, s.owner.bytesQueued());
    // The 30 frames the fake read are sent (less the few header bytes counted among those held).
    EXPECT_GE(sent, 29u * big.size());
}

TEST(HostileServer, ExtendedTimestampsOnEveryChunkOfTheMessage)
{
    Session s("{}", "out.flv");
    ASSERT_TRUE(s.publish());
    // A 12-byte-header message queued on the client itself, longer than the chunk size (1024).
    std::vector<uint8_t> direct(3000);
    for (size_t i = 0; i < direct.size(); ++i)
        direct[i] = uint8_t(i * 7 + 1);
    direct[0] = 0x27;
    RTMPPacket* p = rtmppacket_new(RTMP_TYPE_VIDEO);
    p->chunk_stream_id = 20;
    p->header_length = 12;
    p->header_timestamp = kExtended + 5;
    p->stream_id = int64_t(s.owner.broadcaster()->head.stream_id);
    p->payload.buffer = databuffer_new_with_bytes(direct.data(), int32_t(direct.size()));
    p->length = uint32_t(direct.size());
    ASSERT_EQ(rtmpclient_send_packet(s.owner.client(), p, 0), 1);
    ASSERT_TRUE(s.fake.waitForEvent("media", [](const FakeEvent& e) { return e["chunk_stream"].asInt() == 20; }));

    // Video: the first frame, one 2^24 + 40 ms later (a format-1 delta in the extended field), one more.
    std::vector<std::string> frames = {frame(0x17, 2500), frame(0x27, 2600), frame(0x27, 2700)};
    uint64_t times[] = {100, 100 + kExtended + 40, 100 + kExtended + 73};
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(queue(s.owner, 9, frames[size_t(i)], times[i]));
    int videoId = s.owner.broadcaster()->video_object_id;
    ASSERT_TRUE(pumpUntil([&] { return mediaOn(s.fake, videoId).size() == 3; })) << s.fake.logText();

    auto onDirect = mediaOn(s.fake, 20);
    ASSERT_EQ(onDirect.size(), 1u);
    EXPECT_EQ(onDirect[0]["timestamp"].asInt(), int64_t(kExtended) + 5);
    EXPECT_EQ(onDirect[0]["size"].asInt(), 3000);
    auto video = mediaOn(s.fake, videoId);
    std::vector<int64_t> stamps, formats;
    for (const auto& e : video) {
        stamps.push_back(e["timestamp"].asInt());
        formats.push_back(e["fmt"].asInt());
    }
    EXPECT_EQ(stamps, (std::vector<int64_t>{0, int64_t(kExtended) + 40, int64_t(kExtended) + 73}));
    EXPECT_EQ(formats, (std::vector<int64_t>{0, 1, 1}));
    EXPECT_TRUE(s.fake.events("protocol_error").empty());

    s.owner.stopStream();
    ASSERT_TRUE(s.fake.waitForCommand("deleteStream"));
    s.owner.disconnect();
    ASSERT_TRUE(s.fake.waitForEvent("closed"));
    s.fake.stop();
    // Every payload byte arrived in place: continuation chunks carried their extended field.
    auto tags = readFlvTags(s.fake.flvPath().string());
    ASSERT_EQ(tags.size(), 4u);
    EXPECT_EQ(tags[0].body, direct);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(std::string(tags[size_t(i) + 1].body.begin(), tags[size_t(i) + 1].body.end()), frames[size_t(i)]);
}

TEST(HostileServer, ActivityRestartingItsClockStartsANewTimeBase)
{
    // A second activity on the same connection whose clock starts again at 0 (no new createStream):
    // it goes on 1 ms after the last frame, not frozen until it catches up with the first one.
    Session s("{}");
    ASSERT_TRUE(s.publish());
    std::string bytes = frame(0x27, 300);
    for (int i = 0; i <= 90; ++i)
        ASSERT_TRUE(queue(s.owner, 9, bytes, uint64_t(i) * 33));
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(queue(s.owner, 9, bytes, uint64_t(i) * 33));
    int videoId = s.owner.broadcaster()->video_object_id;
    ASSERT_TRUE(pumpUntil([&] { return mediaOn(s.fake, videoId).size() == 111; })) << s.fake.logText();
    auto media = mediaOn(s.fake, videoId);
    EXPECT_EQ(media[90]["timestamp"].asInt(), 90 * 33);
    EXPECT_EQ(media[91]["timestamp"].asInt(), 90 * 33 + 1);
    EXPECT_EQ(media[110]["timestamp"].asInt(), 90 * 33 + 1 + 19 * 33);
}

TEST(HostileServer, QueuedTimestampsStayWholeWhileTheLoopPublishesAgain)
{
    // The sender's thread queues frames 33 ms apart while the run loop resets the publish state
    // (createStream again) now and then: every frame is either the first of a publish (full header,
    // 0) or 33 ms after its predecessor, never a mix of the two states.
    Session s(R"({"rtmp": {"media_log": "each"}})");
    ASSERT_TRUE(s.publish());
    std::atomic<bool> running{true};
    std::atomic<int> accepted{0};
    std::thread sender([&] {
        std::string bytes = frame(0x27, 200);
        for (uint64_t t = 0; running; t += 33) {
            accepted += queue(s.owner, 9, bytes, t) ? 1 : 0;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    // Each reset comes after at least 20 frames more (counted from the one before).
    auto twentyMore = [&] {
        int base = accepted;
        return pumpUntil([&] { return accepted > base + 20; });
    };
    for (int i = 0; i < 15; ++i) {
        ASSERT_TRUE(twentyMore());
        rtmpmodule_broadcaster_createstream(s.owner.broadcaster());
    }
    ASSERT_TRUE(twentyMore());
    running = false;
    sender.join();
    int videoId = s.owner.broadcaster()->video_object_id;
    ASSERT_TRUE(pumpUntil([&] { return int(mediaOn(s.fake, videoId).size()) == accepted; })) << accepted;
    auto media = mediaOn(s.fake, videoId);
    int restarts = 0;
    for (size_t i = 1; i < media.size(); ++i) {
        bool restart = media[i]["fmt"].asInt() == 0 && media[i]["timestamp"].asInt() == 0;
        restarts += restart ? 1 : 0;
        if (!restart) {
            EXPECT_EQ(media[i]["timestamp"].asInt() - media[i - 1]["timestamp"].asInt(), 33) << "frame " << i;
        }
    }
    EXPECT_EQ(restarts, 15);
    EXPECT_EQ(s.owner.errorKind, -1);
    EXPECT_EQ(s.fake.commands("createStream").size(), 16u);
}

} // namespace hostile_server_tests
