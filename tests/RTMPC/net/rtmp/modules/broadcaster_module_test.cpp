// The broadcaster module: createStream and publish, status replies, timestamps of queued frames,
// byte counters, bandwidth reports, stopping and queue pruning.

#include "RTMPC/core/util.h"
#include "RTMPC/net/rtmp/modules/rtmpmodule_broadcaster.h"
#include "tests/RTMPC/support/amf_build.h"
#include "tests/RTMPC/support/rtmpc_test_support.h"
#include "tests/RTMPC/support/test_module.h"

#include <gtest/gtest.h>

using namespace rtmpc_test;

namespace {

// Drives an RTMPModuleBroadcaster over a ChunkHarness through the exchange a publisher needs:
// createStream, the server's _result carrying the stream id, the publish command, then the
// onStatus reply that marks the stream published. Each fixture holds the library clock frozen and
// routes the module's callbacks into a Reports record reached through g_reports. Frames go in
// through queue_frame and leave when the harness is pumped. The bytes the client wrote are parsed
// back into chunk-level messages, so header format, chunk stream id and timestamp field can be
// checked directly. Later tests move the clock by hand to trigger bandwidth reports, and exercise
// stop, auto-publish and the pruning of queued video.
struct Reports {
    int published = 0, failed = 0, deleted = 0, sleeps = 0, wakeups = 0;
    std::vector<std::pair<uint64_t, int>> bandwidth;
};
// Each fixture's constructor overwrites this pointer, so only one fixture may be live at a time.
Reports* g_reports = nullptr;

// Builds the module for stream name "stream-1" with one-second report intervals and registers a
// second test module, "other", on the same client. It then completes the handshake and, unless
// told not to, publishes.
struct BroadcasterFixture {
    InstanceScope instance;
    ChunkHarness h;
    Recorder others;
    RTMPModuleBroadcaster* m;
    Reports reports;
    explicit BroadcasterFixture(bool publish = true)
    {
        // Intervals are measured by the library's clock: hold it still so only the test moves it.
        util_time_freeze(1);
        // Must be set before any callback can fire. The lambdas below capture nothing, so they
        // convert to the module's function pointers and can reach the counters only through this
        // global.
        g_reports = &reports;
        m = rtmpmodule_broadcaster_new(h.client, "stream-1");
        m->report_interval = 1000;
        m->drained_report_interval = 1000;
        m->on_published = [](RTMPModuleBroadcaster*) { g_reports->published++; };
        m->on_publish_failed = [](RTMPModuleBroadcaster*) { g_reports->failed++; };
        m->on_stream_deleted = [](RTMPModuleBroadcaster*) { g_reports->deleted++; };
        m->on_sleep = [](RTMPModuleBroadcaster*) { g_reports->sleeps++; };
        m->on_wakeup = [](RTMPModuleBroadcaster*) { g_reports->wakeups++; };
        m->on_bandwidth = [](RTMPModuleBroadcaster*, uint64_t bps, int32_t drained) {
            g_reports->bandwidth.push_back({bps, drained});
        };
        // The recorded packet types of this second module show which incoming commands the
        // broadcaster left for other modules.
        test_module_new(h.client, &others, "other", {}, 1, 1);
        h.handshake();
        if (publish)
            this->publish();
    }
    ~BroadcasterFixture()
    {
        g_reports = nullptr;
        // Unfreezes the clock so later code sees real time again.
        util_time_freeze(0);
    }

    // Runs the full publish exchange with the server granting stream id 1. Each pump lets the
    // client write what it has queued and handle what was fed, which keeps the order createStream,
    // _result, publish, onStatus. The sent bytes are cleared at the end so a test sees only what
    // follows.
    void publish()
    {
        int32_t transaction = rtmpmodule_broadcaster_createstream(m);
        h.pump();
        h.feed(serverCommand("_result", transaction, {nul(), num(nullptr, 1)}));
        h.pump();
        // The trailing 1 sends this onStatus on message stream 1, the id just granted; a status on
        // another stream is not taken as this module's (see StatusReplies).
        h.feed(serverCommand("onStatus", 0,
                             {nul(), obj(nullptr, {str("level", "status"), str("code", "NetStream.Publish.Start"),
                                                   str("description", "Start publishing")})},
                             1));
        h.pump();
        h.sent.clear();
    }

    // Queues a zero-filled frame of size bytes whose first byte is first, and asserts the module
    // accepts it. The pruning test treats 0x17 video frames as key frames.
    void queue(int type, uint64_t ts, uint8_t first = 0x27, uint32_t size = 100)
    {
        std::vector<uint8_t> bytes(size, 0);
        bytes[0] = first;
        // An ASSERT inside a void helper returns only from the helper; the calling test keeps
        // running.
        ASSERT_EQ(rtmpmodule_broadcaster_queue_frame(m, type, databuffer_new_with_bytes(bytes.data(), int32_t(size)), ts), 1);
    }
    // Splits everything the client has written back into messages, reading chunks at 128 bytes.
    std::vector<WireMessage> sent() { return parseClientStream(h.sent, 128); }
};

} // namespace

TEST(BroadcasterModule, CreateStreamThenPublishUnderTheName)
{
    // Unpublished fixture, so this createStream is the module's first transaction and gets id 1.
    BroadcasterFixture f(false);
    int32_t transaction = rtmpmodule_broadcaster_createstream(f.m);
    EXPECT_EQ(transaction, 1);
    f.h.pump();
    auto messages = f.sent();
    ASSERT_EQ(messages.size(), 1u);
    AMFChain* create = decodeBody(messages[0].body);
    EXPECT_EQ(amf_chain_compare(create, 1, "createStream"), 0);
    EXPECT_EQ(amf_chain_length(create), 3);
    amf_chain_free(create);

    f.h.sent.clear();
    // The server grants stream 7; the module must store it and follow with two messages addressed
    // to it.
    f.h.feed(serverCommand("_result", transaction, {nul(), num(nullptr, 7)}));
    f.h.pump();
    EXPECT_EQ(f.m->head.stream_id, 7u);
    messages = f.sent();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].type, RTMP_TYPE_USER_CONTROL);
    // The middle four bytes of the user-control body carry the granted id 7.
    EXPECT_EQ(toHex(messages[0].body.data(), messages[0].body.size()), "0003" "00000007" "00000000");
    EXPECT_EQ(messages[1].type, RTMP_TYPE_COMMAND);
    EXPECT_EQ(messages[1].streamId, 7u);
    AMFChain* publish = decodeBody(messages[1].body);
    EXPECT_EQ(amf_chain_compare(publish, 1, "publish"), 0);
    // Element 4 of the publish command is the stream name given at construction.
    EXPECT_EQ(amf_chain_compare(publish, 4, "stream-1"), 0);
    EXPECT_EQ(amf_chain_length(publish), 4);
    amf_chain_free(publish);
    // Sending publish is not enough: the flag only rises once onStatus reports Publish.Start.
    EXPECT_EQ(f.m->streamPublished, 0);
}

TEST(BroadcasterModule, StatusReplies)
{
    // Each case replays createStream and its _result for stream 1, then one onStatus on stream
    // c.stream with code c.code. offeredToOthers counts the packets that reached the "other"
    // module: only Publish.Start on the module's own stream is consumed, while a status for stream
    // 2, an Unpublish.Success or a BadName is passed on.
    struct Case {
        const char* name;
        uint32_t stream;
        const char* code;
        int published, failed, offeredToOthers;
    } cases[] = {
        {"publish start", 1, "NetStream.Publish.Start", 1, 0, 0},
        {"another stream's status", 2, "NetStream.Publish.Start", 0, 0, 1},
        {"unpublish success changes nothing", 1, "NetStream.Unpublish.Success", 0, 0, 1},
        {"bad name", 1, "NetStream.Publish.BadName", 0, 1, 1},
    };
    for (const auto& c : cases) {
        BroadcasterFixture f(false);
        LogCapture log;
        int32_t transaction = rtmpmodule_broadcaster_createstream(f.m);
        f.h.pump();
        f.h.feed(serverCommand("_result", transaction, {nul(), num(nullptr, 1)}));
        f.h.feed(serverCommand("onStatus", 0,
                               {nul(), obj(nullptr, {str("level", "status"), str("code", c.code), str("description", "d")})},
                               c.stream));
        f.h.pump();
        EXPECT_EQ(f.reports.published, c.published) << c.name;
        EXPECT_EQ(f.m->streamPublished, c.published) << c.name;
        EXPECT_EQ(f.reports.failed, c.failed) << c.name;
        EXPECT_EQ(int(f.others.packetTypes.size()), c.offeredToOthers) << c.name;
        if (c.failed) {
            EXPECT_TRUE(log.contains("[!] stream is not published: NetStream.Publish.BadName (d)"));
        }
    }
    // sleep and wakeup commands arriving after publishing each produce one callback.
    BroadcasterFixture f;
    f.h.feed(serverCommand("sleep", 0, {nul()}));
    f.h.feed(serverCommand("wakeup", 0, {nul()}));
    f.h.pump();
    EXPECT_EQ(f.reports.sleeps, 1);
    EXPECT_EQ(f.reports.wakeups, 1);
}

TEST(BroadcasterModule, FramesBeforePublishingAreRefused)
{
    // Before onStatus the module refuses frames: queue_frame returns 0 and logs, and neither the
    // send queue nor the byte counters change.
    BroadcasterFixture f(false);
    LogCapture log;
    DataBuffer* b = databuffer_new(10);
    EXPECT_EQ(rtmpmodule_broadcaster_queue_frame(f.m, RTMP_TYPE_VIDEO, b, 0), 0);
    EXPECT_TRUE(log.contains("streamPublished flag is not 1 while rtmpmodule_broadcaster_queue_frame called"));
    EXPECT_EQ(f.h.client->send_queue->length, 0);
    EXPECT_EQ(f.m->video_bytes_queued, 0u);
}

TEST(BroadcasterModule, TimestampDeltasNeverGoBelowOneAndRepayBorrowedTime)
{
    // Each header field is the delta from the previous frame's written time, never below 1. A
    // frame that is not later than its predecessor is written 1 ms on, and the borrowed time is
    // taken back from later deltas. In the second case, 40 is written as 40, and 30 is written as
    // 1 (written time 41, 11 ahead). 50 would give 20 but pays back 11, so it is written as 9 and
    // the written time is 50 again.
    struct Case {
        const char* name;
        std::vector<uint64_t> times;
        std::vector<uint32_t> fields; // header timestamp fields as written
    } cases[] = {
        {"duplicate borrows one millisecond", {1000, 1033, 1033, 1040}, {0, 33, 1, 6}},
        {"a frame 10 ms older pays back over the next frames", {0, 40, 30, 50, 60, 80}, {0, 40, 1, 9, 10, 20}},
        {"steady", {5, 38, 71}, {0, 33, 33}},
        // Beyond a second back is a new time base: delta 1 and no carry.
        {"a jump back of more than a second starts anew", {0, 1000, 2000, 999, 1032}, {0, 1000, 1000, 1, 33}},
        {"a jump back of exactly a second is still paid back", {0, 1000, 2000, 1000, 1040, 3100},
         {0, 1000, 1000, 1, 1, 1098}},
    };
    // In the last case the step back of exactly 1000 ms is owed in full. 1040 is written as 1
    // (2002 written against 1040 given), and 3100 then gets 2060 minus the 962 still owed, 1098,
    // so the written time is back to 3100.
    for (const auto& c : cases) {
        BroadcasterFixture f;
        for (uint64_t t : c.times)
            f.queue(RTMP_TYPE_VIDEO, t);
        f.h.pump();
        auto messages = f.sent();
        ASSERT_EQ(messages.size(), c.times.size()) << c.name;
        for (size_t i = 0; i < messages.size(); ++i) {
            EXPECT_EQ(messages[i].timestampField, c.fields[i]) << c.name << " #" << i;
            // The first message has a full header (format 0) with field 0, so times are relative
            // to the first frame; later messages carry only a delta (format 1).
            EXPECT_EQ(messages[i].format, i == 0 ? 0 : 1) << c.name << " #" << i;
            // All video shares one chunk stream, the module's video_object_id.
            EXPECT_EQ(messages[i].csid, uint32_t(f.m->video_object_id));
        }
    }
}

TEST(BroadcasterModule, EachKindStartsAtZeroAfterEveryCreateStream)
{
    BroadcasterFixture f;
    f.queue(RTMP_TYPE_AUDIO, 500, 0xAF);
    f.queue(RTMP_TYPE_VIDEO, 520);
    f.queue(RTMP_TYPE_AUDIO, 523, 0xAF);
    f.h.pump();
    auto messages = f.sent();
    ASSERT_EQ(messages.size(), 3u);
    // Audio goes on chunk stream 5 and video on 6, each with its own full header and zero start.
    // Video at 520 therefore writes 0, not 20 after the audio.
    EXPECT_EQ(messages[0].csid, 5u);
    EXPECT_EQ(messages[0].format, 0);
    EXPECT_EQ(messages[0].timestampField, 0u);
    EXPECT_EQ(messages[0].streamId, 1u);
    EXPECT_EQ(messages[1].csid, 6u);
    EXPECT_EQ(messages[1].format, 0);
    EXPECT_EQ(messages[1].timestampField, 0u);
    EXPECT_EQ(messages[2].format, 1);
    // The second audio frame is timed against the first audio frame: 523 - 500 = 23.
    EXPECT_EQ(messages[2].timestampField, 23u);
    // Byte counters are kept per kind: two 100-byte audio frames give 200.
    EXPECT_EQ(f.m->audio_bytes_queued, 200u);
    EXPECT_EQ(f.m->video_bytes_queued, 100u);
    EXPECT_EQ(f.m->audio_bytes_sent, 200u);
    EXPECT_EQ(f.m->video_bytes_sent, 100u);
    // The written timestamp keeps the caller's time, 523, not the header field.
    EXPECT_EQ(f.m->last_audio_timestamp_written, 523u);
    EXPECT_EQ(f.m->messages_written, 3u);

    // A new stream on the same connection: full headers and zero again; counters carry on.
    f.publish();
    // This is the first frame of the new stream, hence format 0 and field 0 again, while the video
    // byte counter carries on from 100 to 200.
    f.queue(RTMP_TYPE_VIDEO, 9000);
    f.h.pump();
    messages = f.sent();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].format, 0);
    EXPECT_EQ(messages[0].timestampField, 0u);
    EXPECT_EQ(f.m->video_bytes_queued, 200u);
}

TEST(BroadcasterModule, BandwidthReportsOncePerIntervalWithTheDrainedFlag)
{
    BroadcasterFixture f;
    f.queue(RTMP_TYPE_VIDEO, 0, 0x17, 1000);
    f.h.pump(); // first completion only records the time
    EXPECT_TRUE(f.reports.bandwidth.empty());
    // Half a second is below report_interval (1000), so there is no report yet.
    util_time_offset_add(500);
    f.queue(RTMP_TYPE_VIDEO, 33, 0x27, 1000);
    f.h.pump();
    EXPECT_TRUE(f.reports.bandwidth.empty());
    util_time_offset_add(500);
    f.queue(RTMP_TYPE_VIDEO, 66, 0x27, 1000);
    f.h.pump();
    // One second after the first completion the interval has passed, so this completion reports.
    ASSERT_EQ(f.reports.bandwidth.size(), 1u);
    // Everything written so far (3000 bytes) over one second; nothing was left waiting.
    EXPECT_GE(f.reports.bandwidth[0].first, 23900u);
    EXPECT_LE(f.reports.bandwidth[0].first, 24000u);
    // Second value 1: the queue emptied during this interval.
    EXPECT_EQ(f.reports.bandwidth[0].second, 1);

    // Ten frames queued and written one message at a time: the backlog stays above 4096 bytes.
    for (int i = 0; i < 10; ++i)
        f.queue(RTMP_TYPE_VIDEO, 100 + uint64_t(i), 0x27, 1000);
    // Completes exactly one more message. When no write is pending, it asks the stream to start
    // one with tag 0. Otherwise it drops the pending buffer and reports that write done with its
    // tag. It repeats until messages_written rises, stopping after at most 100 steps.
    auto writeOne = [&f] {
        size_t before = f.m->messages_written;
        for (int guard = 0; guard < 100 && f.m->messages_written == before; ++guard) {
            if (!f.h.stream->write_buffer) {
                f.h.stream->write_ready(f.h.stream, f.h.client, 0);
                continue;
            }
            uint32_t tag = f.h.stream->write_tag;
            f.h.stream->write_buffer = nullptr;
            f.h.stream->write_ready(f.h.stream, f.h.client, tag);
        }
    };
    // A full interval passes before the next completion, so a message written now brings the
    // second report.
    util_time_offset_add(1000);
    writeOne();
    writeOne(); // the completion of a message runs when the next one starts
    ASSERT_EQ(f.reports.bandwidth.size(), 2u);
    EXPECT_EQ(f.reports.bandwidth[1].second, 1); // drained at the previous report
    util_time_offset_add(1000);
    // A third interval with the backlog above 4096 bytes throughout reports drained as 0.
    writeOne();
    ASSERT_EQ(f.reports.bandwidth.size(), 3u);
    EXPECT_EQ(f.reports.bandwidth[2].second, 0); // never drained since
    // Undoes the manual clock moves for later tests.
    util_time_offset_reset();
}

TEST(BroadcasterModule, StopSendsDeleteStreamAndReportsWhenItIsOut)
{
    BroadcasterFixture f;
    // stop clears streamPublished at once but reports the deletion only after the pump has written
    // deleteStream.
    rtmpmodule_broadcaster_stop(f.m);
    EXPECT_EQ(f.m->streamPublished, 0);
    EXPECT_EQ(f.reports.deleted, 0);
    f.h.pump();
    EXPECT_EQ(f.reports.deleted, 1);
    auto messages = f.sent();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].streamId, 1u);
    AMFChain* chain = decodeBody(messages[0].body);
    EXPECT_EQ(amf_chain_compare(chain, 1, "deleteStream"), 0);
    double id = 0;
    // Element 4 of deleteStream is the id of the stream being deleted, 1 here.
    EXPECT_EQ(amf_chain_get_number(chain, 4, &id), 1);
    EXPECT_EQ(id, 1.0);
    amf_chain_free(chain);
    DataBuffer* late = databuffer_new(4);
    // After stop, frames are refused just as before publishing.
    EXPECT_EQ(rtmpmodule_broadcaster_queue_frame(f.m, RTMP_TYPE_AUDIO, late, 10), 0);
}

TEST(BroadcasterModule, AutoPublishWrapsThePublishedStream)
{
    BroadcasterFixture f(false);
    // Set before publishing; with it, stop sends stopPublish ahead of deleteStream.
    f.m->auto_publish = 1;
    f.publish();
    rtmpmodule_broadcaster_stop(f.m);
    f.h.pump();
    std::vector<std::string> names;
    // Only the stop's commands are in the sent bytes, since publish() cleared what came before.
    for (const auto& m : f.sent()) {
        AMFChain* chain = decodeBody(m.body);
        const char* name = nullptr;
        amf_chain_get_string(chain, 1, &name);
        names.push_back(name);
        amf_chain_free(chain);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"stopPublish", "deleteStream"}));
}

TEST(BroadcasterModule, PruningCountsDroppedMediaAsWritten)
{
    BroadcasterFixture f;
    // Queue: audio 0, key 0, inter 33, audio 23, inter 66, key 100, inter 133, each 100 bytes,
    // followed by the command "keep".
    f.queue(RTMP_TYPE_AUDIO, 0, 0xAF);
    f.queue(RTMP_TYPE_VIDEO, 0, 0x17);
    f.queue(RTMP_TYPE_VIDEO, 33, 0x27);
    f.queue(RTMP_TYPE_AUDIO, 23, 0xAF);
    f.queue(RTMP_TYPE_VIDEO, 66, 0x27);
    f.queue(RTMP_TYPE_VIDEO, 100, 0x17);
    f.queue(RTMP_TYPE_VIDEO, 133, 0x27);
    rtmpmodule_invoke(&f.m->head, "keep", nullptr, nullptr, nullptr, nullptr, 0);
    // Dropping the three inter frames counts their 300 bytes as sent and hands each dropped delta
    // to the next video frame. The return value is the time of the trailing inter frame that no
    // later frame took (133 - 100 = 33), and last_video_timestamp_queued falls back to the key
    // frame at 100.
    int32_t left = rtmpmodule_broadcaster_drop_nonkey_video(f.m);
    EXPECT_EQ(left, 33); // the last inter frame had nobody to hand its time to
    EXPECT_EQ(f.m->last_video_timestamp_queued, 100u);
    EXPECT_EQ(f.m->video_bytes_sent, 300u);
    f.h.pump();
    auto messages = f.sent();
    // Five messages remain: two audio frames, two key frames and the keep command.
    ASSERT_EQ(messages.size(), 5u);
    // The second key frame carries the dropped frames' time: 33 + 33 + 34.
    EXPECT_EQ(messages[3].type, RTMP_TYPE_VIDEO);
    EXPECT_EQ(messages[3].timestampField, 100u);
    // Dropped media counts as written, so sent and queued totals agree once the rest has gone out.
    EXPECT_EQ(f.m->audio_bytes_sent + f.m->video_bytes_sent, f.m->audio_bytes_queued + f.m->video_bytes_queued);

    f.queue(RTMP_TYPE_AUDIO, 150, 0xAF);
    f.queue(RTMP_TYPE_VIDEO, 166, 0x27);
    rtmpmodule_invoke(&f.m->head, "keep", nullptr, nullptr, nullptr, nullptr, 0);
    // flush drops the queued media but leaves the command, so one entry remains.
    // last_video_timestamp_written moves to the dropped frame's 166 as if that frame had gone out.
    rtmpmodule_broadcaster_flush(f.m);
    EXPECT_EQ(f.h.client->send_queue->length, 1);
    EXPECT_EQ(f.m->audio_bytes_sent + f.m->video_bytes_sent, f.m->audio_bytes_queued + f.m->video_bytes_queued);
    EXPECT_EQ(f.m->last_video_timestamp_written, 166u);

    // Flush with a keep predicate: what it accepts stays queued, in order.
    f.queue(RTMP_TYPE_AUDIO, 180, 0xAF);
    f.queue(RTMP_TYPE_VIDEO, 200, 0x17);
    f.queue(RTMP_TYPE_VIDEO, 233, 0x27);
    // The predicate returns 1 to keep a packet. Audio at 180 stays queued with the command, while
    // both video frames are dropped and counted as sent, leaving exactly the 100 queued audio
    // bytes unsent.
    rtmpmodule_broadcaster_flush_with(f.m, [](RTMPPacket* p, void*) { return p->type == RTMP_TYPE_AUDIO ? 1 : 0; },
                                      nullptr);
    EXPECT_EQ(f.h.client->send_queue->length, 2); // the command and the audio frame
    EXPECT_EQ(f.m->audio_bytes_sent + f.m->video_bytes_sent + 100,
              f.m->audio_bytes_queued + f.m->video_bytes_queued);
}
