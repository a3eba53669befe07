// Publishing to nginx's RTMP module: handshake, connect, createStream, publish, media that nginx
// records and ffprobe reads back (also across a jump past 24-bit timestamps), a refused second
// publisher, idle pings, and the acknowledgements nginx sends a publisher.

#include "tests/RTMPC/peers/publish_support.h"
#include "tests/RTMPC/support/rtmpc_test_support.h"

#include <gtest/gtest.h>

#include <memory>

using namespace rtmpc_test;
using testing_support::pumpUntil;

namespace {
const char kNginxTestAddress[] = "127.0.0.21";
const std::string kUrl = std::string("rtmp://") + kNginxTestAddress + "/live";
} // namespace

TEST(NginxPeer, PublishesH264AndAacThatNginxRecords)
{
    const auto& tags = cannedTags();
    ASSERT_FALSE(tags.empty());
    InstanceScope instance;
    LogCapture log;
    testing_support::NginxRtmpServer nginx;
    ASSERT_TRUE(nginx.start(kNginxTestAddress)) << nginx.errorLogText();

    TestRtmpOwner owner;
    owner.recreateOnDelete = false;
    ASSERT_TRUE(owner.connect(kUrl, "canned"));
    ASSERT_TRUE(pumpUntil([&] { return owner.published > 0 || owner.errorKind >= 0; }, std::chrono::seconds(10)));
    ASSERT_EQ(owner.published, 1) << nginx.errorLogText();
    EXPECT_EQ(owner.calls(), (std::vector<std::string>{"RtmpManager::onConnectionSuccess", "RtmpManager::onStreamPublished"}));
    EXPECT_TRUE(log.contains("[-] stream published"));

    EXPECT_EQ(publishTags(owner, tags), int(tags.size()));
    EXPECT_EQ(owner.bytesSent(), owner.bytesQueued());
    owner.stopStream();
    ASSERT_TRUE(pumpUntil([&] { return owner.deleted > 0; }));
    owner.disconnect();

    auto recorded = nginx.recordDir() / "canned.flv";
    testing_support::ProbeResult probe;
    ASSERT_TRUE(pumpUntil([&] {
        probe = testing_support::probeMedia(recorded);
        return probe.ok && probe.duration > 2.5;
    }, std::chrono::seconds(10)));
    expectRecordedMedia(probe, tags);
}

TEST(NginxPeer, TimestampsBeyond24BitsAreRecordedInOrder)
{
    // Halfway through, the frames' clock jumps 2^24 ms ahead: the deltas of the next audio and video
    // frames need the extended timestamp field, on every chunk of those frames.
    std::vector<FlvTag> tags = cannedTags();
    ASSERT_FALSE(tags.empty());
    const uint32_t jump = 1u << 24;
    for (auto& t : tags)
        if (t.timestamp >= 1500)
            t.timestamp += jump;
    InstanceScope instance;
    testing_support::NginxRtmpServer nginx;
    ASSERT_TRUE(nginx.start(kNginxTestAddress)) << nginx.errorLogText();
    TestRtmpOwner owner;
    owner.recreateOnDelete = false;
    ASSERT_TRUE(owner.connect(kUrl, "jump"));
    ASSERT_TRUE(pumpUntil([&] { return owner.published > 0 || owner.errorKind >= 0; }, std::chrono::seconds(10)));
    ASSERT_EQ(owner.published, 1) << nginx.errorLogText();
    EXPECT_EQ(publishTags(owner, tags), int(tags.size()));
    owner.stopStream();
    ASSERT_TRUE(pumpUntil([&] { return owner.deleted > 0; }));
    EXPECT_EQ(owner.errorKind, -1);
    owner.disconnect();

    auto recorded = nginx.recordDir() / "jump.flv";
    testing_support::ProbeResult probe;
    ASSERT_TRUE(pumpUntil([&] {
        probe = testing_support::probeMedia(recorded);
        return probe.ok && probe.duration > jump / 1000.0;
    }, std::chrono::seconds(10))) << probe.duration;
    EXPECT_TRUE(probe.monotonic);
    EXPECT_NEAR(probe.duration, jump / 1000.0 + 3.0, 0.5);
    int coded = 0;
    for (const auto& t : tags)
        coded += t.type == 9 && t.body.size() > 1 && t.body[1] == 1 ? 1 : 0;
    EXPECT_GE(probe.videoPackets, coded);
}

TEST(NginxPeer, SecondPublisherOfTheSameNameIsRefused)
{
    InstanceScope instance;
    testing_support::NginxRtmpServer nginx;
    ASSERT_TRUE(nginx.start(kNginxTestAddress));
    TestRtmpOwner first, second;
    ASSERT_TRUE(first.connect(kUrl, "taken"));
    ASSERT_TRUE(pumpUntil([&] { return first.published > 0; }));
    ASSERT_TRUE(second.connect(kUrl, "taken"));
    ASSERT_TRUE(pumpUntil([&] { return second.publishFailed > 0 || second.published > 0; }));
    EXPECT_EQ(second.published, 0);
    EXPECT_EQ(second.publishFailed, 1);
    EXPECT_TRUE(second.called("RtmpManager::onStreamError"));
    // The refused publisher's frames are turned away without harm.
    EXPECT_FALSE(second.queueFrame(9, databuffer_new(8), 0));
    EXPECT_EQ(first.published, 1);
}

TEST(NginxPeer, IdlePingsAreAnsweredAndTheConnectionStays)
{
    InstanceScope instance;
    LogCapture log;
    testing_support::NginxRtmpServer nginx;
    // nginx pings every second and drops a client that leaves a ping unanswered for 5 s (long
    // enough that a loaded test machine does not look like a silent client).
    ASSERT_TRUE(nginx.start(kNginxTestAddress, "ping 1s; ping_timeout 5s;"));
    TestRtmpOwner owner;
    ASSERT_TRUE(owner.connect(kUrl, "idle"));
    ASSERT_TRUE(pumpUntil([&] { return owner.published > 0; }));
    ASSERT_TRUE(pumpUntil([&] { return log.count("Ping request") >= 3 || owner.errorKind != -1; }, std::chrono::seconds(30)));
    EXPECT_EQ(owner.errorKind, -1);
    EXPECT_TRUE(owner.queueFrame(9, databuffer_new_with_bytes("\x17\x00\x00\x00\x00", 5), 0));
    EXPECT_EQ(owner.client()->stream->state, 4);
}

TEST(NginxPeer, UnknownApplicationIsReportedAsAConnectError)
{
    InstanceScope instance;
    testing_support::NginxRtmpServer nginx;
    ASSERT_TRUE(nginx.start(kNginxTestAddress));
    TestRtmpOwner owner;
    ASSERT_TRUE(owner.connect(std::string("rtmp://") + kNginxTestAddress + "/nosuchapp", "x"));
    ASSERT_TRUE(pumpUntil([&] { return owner.errorKind >= 0; }, std::chrono::seconds(15)));
    EXPECT_EQ(owner.published, 0);
    EXPECT_TRUE(owner.called("RtmpManager::onConnectionError"));
}

TEST(NginxPeer, SampleFramesKeepTenInFlightUntilStopped)
{
    InstanceScope instance;
    testing_support::NginxRtmpServer nginx;
    ASSERT_TRUE(nginx.start(kNginxTestAddress));
    TestRtmpOwner owner;
    ASSERT_TRUE(owner.connect(kUrl, "samples"));
    ASSERT_TRUE(pumpUntil([&] { return owner.published > 0; }));
    RTMPModuleBroadcaster* m = owner.broadcaster();
    rtmpmodule_broadcaster_start_sample_frames(m);
    uint64_t mostInFlight = 0;
    ASSERT_TRUE(pumpUntil([&] {
        uint64_t written = m->messages_written;
        uint64_t queued = m->messages_queued;
        mostInFlight = std::max(mostInFlight, queued > written ? queued - written : 0);
        return written >= 60;
    }, std::chrono::seconds(20)));
    rtmpmodule_broadcaster_stop_sample_frames(m);
    EXPECT_LE(mostInFlight, 10u);
    uint64_t queued = m->messages_queued;
    runloop_invoke(+[](void*) {}, nullptr, 1);
    runloop_invoke(+[](void*) {}, nullptr, 1);
    EXPECT_EQ(m->messages_queued, queued);
    EXPECT_EQ(owner.client()->send_queue->length, 0);
    EXPECT_EQ(owner.errorKind, -1);
}

TEST(NginxPeer, ServerGoingAwayIsAConnectionError)
{
    InstanceScope instance;
    LogCapture log;
    auto nginx = std::make_unique<testing_support::NginxRtmpServer>();
    ASSERT_TRUE(nginx->start(kNginxTestAddress));
    TestRtmpOwner owner;
    ASSERT_TRUE(owner.connect(kUrl, "leaving"));
    ASSERT_TRUE(pumpUntil([&] { return owner.published > 0; }));
    nginx.reset();
    ASSERT_TRUE(pumpUntil([&] { return owner.errorKind >= 0; }));
    EXPECT_EQ(owner.errorKind, 0);
    EXPECT_TRUE(log.contains("[!] Connection error: 4"));
    // The stream closes itself; the owner then frees the client.
    EXPECT_TRUE(pumpUntil([&] {
        pthread_mutex_lock(&owner.client()->stream->mutex);
        bool closed = owner.client()->stream->state == 6;
        pthread_mutex_unlock(&owner.client()->stream->mutex);
        return closed;
    }));
    owner.disconnect();
}

// nginx says nothing to a publisher unless the publisher announced its acknowledgement window; the
// client does after "connect", so a broadcast is not ended by the socket's 40 s silence rule. The
// window is small enough that the trickle of a still screen is acknowledged too (a window of
// 250000 bytes took a still screen's stream longer than 40 s).
TEST(NginxAcknowledgements, APublisherIsAcknowledgedByTheWindowItAnnounced)
{
    const auto& canned = cannedTags();
    ASSERT_FALSE(canned.empty());
    struct Row {
        const char* what;
        std::size_t bytes; // published, past two whole windows of the announced size
        bool smallTagsOnly; // the clip's sound alone: no picture's bytes in one go
    };
    const Row rows[] = {
        {"a moving picture", 3 * 250000, false},
        // About 40 s of a still screen with its sound (1.6 KB a second), in small messages:
        // acknowledged before the silence rule would end the connection.
        {"40 s of a still screen", 65536, true},
    };
    InstanceScope instance;
    LogCapture log;
    testing_support::NginxRtmpServer nginx;
    ASSERT_TRUE(nginx.start(kNginxTestAddress)) << nginx.errorLogText();
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The canned clip again and again, its times running on, until the row's bytes.
        std::vector<FlvTag> tags;
        std::size_t bytes = 0;
        for (uint32_t round = 0; bytes < row.bytes; ++round) {
            for (FlvTag t : canned) {
                if (bytes >= row.bytes)
                    break;
                if (row.smallTagsOnly && t.type != 8)
                    continue;
                t.timestamp += round * 3100;
                bytes += t.body.size();
                tags.push_back(std::move(t));
            }
        }
        TestRtmpOwner owner;
        owner.recreateOnDelete = false;
        ASSERT_TRUE(owner.connect(kUrl, "acked" + std::to_string(index++)));
        ASSERT_TRUE(pumpUntil([&] { return owner.published > 0 || owner.errorKind >= 0; }, std::chrono::seconds(10)));
        ASSERT_EQ(owner.published, 1) << nginx.errorLogText();
        const auto bytesRead = [&] { return locked(owner.client()->stream, &SocketStream::bytes_read); };
        const uint64_t readAtPublish = bytesRead();

        EXPECT_EQ(publishTags(owner, tags), int(tags.size()));
        // nginx says nothing else to a publisher while it publishes: what arrives now are its
        // acknowledgements (16 bytes each on the wire), at least one for each whole window.
        EXPECT_TRUE(pumpUntil([&] { return bytesRead() >= readAtPublish + 2 * 16; },
                              std::chrono::seconds(20)))
            << "read " << bytesRead() - readAtPublish << " bytes after publishing " << bytes;
        EXPECT_EQ(owner.errorKind, -1);
        owner.stopStream();
        ASSERT_TRUE(pumpUntil([&] { return owner.deleted > 0; }));
        owner.disconnect();
    }
}
