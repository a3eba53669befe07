// Frame sinks without a peer: what the RTMP sender hands to the library's broadcaster module, the
// per-frame dump's bytes, and the canned-frame source's order and its file edge cases.
// (peers/ checks the written media with ffprobe, ffmpeg and nginx.)

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFFrameSinks.h"
#include "RTMPC/net/rtmp/modules/rtmpmodule_broadcaster.h"
#include "tests/HVFramework/HVBroadcaster/Classes/Media/CoreMedia/media_test_support.h"
#include "tests/support/peers.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

using namespace media_test;

namespace {

std::vector<std::uint8_t> readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(std::uint8_t(v >> shift));
}

// A canned-frame file of the given records.
std::filesystem::path writeCanned(const std::filesystem::path& path, const std::vector<std::vector<std::uint8_t>>& records,
                                  std::size_t cut = 0)
{
    std::vector<std::uint8_t> bytes;
    put32(bytes, 320);
    put32(bytes, 240);
    for (const auto& r : records) {
        put32(bytes, std::uint32_t(r.size()));
        bytes.insert(bytes.end(), r.begin(), r.end());
    }
    bytes.resize(bytes.size() - cut);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path;
}

// A client that never connects, with the session manager's module list in its user data: the
// broadcaster module in slot 1.
struct OfflineClient {
    RTMPClient* client = rtmpclient_new();
    RTMPModule* modules[5] = {};
    RTMPModuleBroadcaster* broadcaster = nullptr;
    OfflineClient()
    {
        broadcaster = rtmpmodule_broadcaster_new(client, "canned");
        modules[1] = &broadcaster->head;
        client->user_data = modules;
    }
    ~OfflineClient() { rtmpclient_free(client); }
};

} // namespace

TEST(MFRtmpSender, QueuesOnlyWhilePublishedAndHandsThePayloadOver)
{
    OfflineClient offline;
    auto sender = MFRtmpSender::createWithRtmpClient(offline.client);

    // Not published: dropped, payload left with the frame.
    auto early = video(40, 10);
    sender->pushFrame(early);
    EXPECT_EQ(early->dataSize(), 10u);
    EXPECT_EQ(offline.broadcaster->messages_queued.load(), 0u);

    offline.broadcaster->streamPublished = 1;
    struct Case {
        const char* name;
        MFFrameRef frame;
        bool queued;
        std::uint64_t queuedTimestamp; // as the module recorded it for the frame's track
    };
    auto configuration = makeFrame(MFFrame::kTypeVideo, 500, {0x17, 0x00, 0, 0, 0, 1, 0x4D}, MFFrame::kVideoConfiguration);
    auto shortVideo = makeFrame(MFFrame::kTypeVideo, 510, {0x17, 0x00}); // too short to be a configuration
    auto other = makeFrame(18, 7, {2, 3});
    const Case cases[] = {
        {"configuration goes at 0", configuration, true, 0},
        {"picture keeps its time", makeFrame(MFFrame::kTypeVideo, 533, {0x27, 0x01, 0, 0, 0, 9}), true, 533},
        {"two-byte video is no configuration", shortVideo, true, 510},
        {"audio keeps its time", audio(520, 6), true, 520},
        {"script data is not sent", other, false, 0},
        {"no payload, nothing to send", MFFrame::create(), false, 0},
    };
    std::uint64_t queued = 0;
    for (const auto& c : cases) {
        std::uint32_t size = c.frame->dataSize();
        c.frame->type = c.frame->type ? c.frame->type : MFFrame::kTypeVideo;
        sender->pushFrame(c.frame);
        if (c.queued) {
            ++queued;
            EXPECT_EQ(c.frame->rawData(), nullptr) << c.name; // the library owns it now
            std::uint64_t last = c.frame->type == MFFrame::kTypeAudio
                                     ? offline.broadcaster->last_audio_timestamp_queued
                                     : offline.broadcaster->last_video_timestamp_queued;
            EXPECT_EQ(last, c.queuedTimestamp) << c.name;
        } else {
            EXPECT_EQ(c.frame->dataSize(), size) << c.name;
        }
        EXPECT_EQ(offline.broadcaster->messages_queued.load(), queued) << c.name;
    }
    EXPECT_EQ(offline.broadcaster->audio_bytes_queued.load(), 6u);

    // Without a client, or without a module in slot 1, frames are dropped.
    auto orphan = video(1, 3);
    MFRtmpSender::createWithRtmpClient(nullptr)->pushFrame(orphan);
    offline.modules[1] = nullptr;
    sender->pushFrame(orphan);
    EXPECT_EQ(orphan->dataSize(), 3u);
    offline.modules[1] = &offline.broadcaster->head;
}

TEST(MFDiffWriter, WritesHeaderAndOneTagPerFrameAsTheyCome)
{
    testing_support::TempDir dir;
    auto log = RecordingLogHandler::install();
    auto path = dir.path() / "dump.flv";
    auto writer = MFDiffWriter::createWithFileName(path.string());
    ASSERT_TRUE(writer->isOpen());
    auto v = makeFrame(MFFrame::kTypeVideo, 0x01020304, {0x27, 0x01, 0, 0, 0, 0xAB});
    v->width = 640;
    v->height = 480;
    writer->pushFrame(v);
    writer->pushFrame(makeFrame(MFFrame::kTypeAudio, 5, {0xAF, 0x01, 0x21}));
    EXPECT_EQ(v->rawData(), nullptr);
    EXPECT_EQ(writer->frameCounter(), 2);
    writer->close();
    log->uninstall();

    const std::vector<std::uint8_t> expected = {
        'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0,
        // video: type, size 6, timestamp 0x020304 with extension 0x01, stream id (the library's
        // tags carry 1), body, previous tag size 17
        9, 0, 0, 6, 0x02, 0x03, 0x04, 0x01, 0, 0, 1, 0x27, 0x01, 0, 0, 0, 0xAB, 0, 0, 0, 17,
        // audio: no rebasing, timestamp 5 as given
        8, 0, 0, 3, 0, 0, 5, 0, 0, 0, 1, 0xAF, 0x01, 0x21, 0, 0, 0, 14,
    };
    EXPECT_EQ(readFile(path), expected);
    auto records = log->records();
    ASSERT_GE(records.size(), 1u);
    EXPECT_EQ(records[0]->message(), "(FLV) ft=9 codec=7 640x480 16909060");
    EXPECT_EQ(records[0]->level(), 6);
}

TEST(MFDiffWriter, UnopenablePathCountsFramesButWritesNothing)
{
    auto writer = MFDiffWriter::createWithFileName("/nonexistent-folder/dump.flv");
    EXPECT_FALSE(writer->isOpen());
    auto frame = video(0, 8);
    writer->pushFrame(frame);
    writer->pushFrame(video(33, 8));
    EXPECT_EQ(writer->frameCounter(), 2);
    EXPECT_EQ(frame->rawData(), nullptr); // taken and freed all the same
    EXPECT_FALSE(std::filesystem::exists("/nonexistent-folder/dump.flv"));
}

TEST(MFMockH264FrameSource, ReplaysConfigurationOnceThenLoopsPictures)
{
    testing_support::TempDir dir;
    const std::vector<std::uint8_t> C = {0x17, 0x00, 0, 0, 0, 1, 0x4D}, P1 = {0x17, 0x01, 0, 0, 0, 0x65},
                                    P2 = {0x27, 0x01, 0, 0, 0, 0x41};
    auto source = MFMockH264FrameSource::createWithFile(writeCanned(dir.path() / "three.264", {C, P1, P2}).string());
    ASSERT_EQ(source->recordCount(), 3u);
    struct Expect {
        std::vector<std::uint8_t> bytes;
        std::int32_t frameType;
        std::uint64_t timestamp;
    };
    const Expect sequence[] = {{C, 0x10, 0},   {P1, 0x10, 30},  {P2, 0x20, 60},
                               {P1, 0x10, 90}, {P2, 0x20, 120}, {P1, 0x10, 150}};
    for (const auto& e : sequence) {
        auto frame = source->getFrame();
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(bytesOf(frame), e.bytes) << e.timestamp;
        EXPECT_EQ(frame->videoFrameType, e.frameType) << e.timestamp;
        EXPECT_EQ(frame->timestamp, e.timestamp);
        EXPECT_EQ(frame->type, MFFrame::kTypeVideo);
        EXPECT_EQ(frame->codec, MFFrame::kCodecAVC);
        EXPECT_EQ(frame->width, 320u);
        EXPECT_EQ(frame->height, 240u);
    }

    // flush never ends with canned pictures: the destination ends it.
    struct StopAfter : Collector {
        std::size_t limit;
        void pushFrame(const MFFrameRef& frame) override
        {
            Collector::pushFrame(frame);
            if (frames().size() == limit)
                throw std::runtime_error("enough");
        }
    };
    auto stop = std::make_shared<StopAfter>();
    stop->limit = 4;
    EXPECT_THROW(source->flush(stop), std::runtime_error);
    EXPECT_EQ(stop->trace(), (std::vector<std::string>{"v180", "v210", "v240", "v270"}));
}

TEST(MFMockH264FrameSource, OddFilesGiveWhatTheyHoldAndNoMore)
{
    testing_support::TempDir dir;
    const std::vector<std::uint8_t> C = {0x17, 0x00, 0, 0, 0, 1}, P = {0x27, 0x01, 0, 0, 0, 0x41, 0x42};

    // Missing file: no frames.
    auto missing = MFMockH264FrameSource::createWithFile((dir.path() / "none.264").string());
    EXPECT_EQ(missing->recordCount(), 0u);
    EXPECT_EQ(missing->getFrame(), nullptr);
    missing->flush(std::make_shared<Collector>()); // returns at once

    // Only the configuration: it comes once, then nothing (there are no pictures to loop).
    auto lonely = MFMockH264FrameSource::createWithFile(writeCanned(dir.path() / "one.264", {C}).string());
    ASSERT_NE(lonely->getFrame(), nullptr);
    EXPECT_EQ(lonely->getFrame(), nullptr);
    EXPECT_EQ(lonely->getFrame(), nullptr);

    // A record cut short ends the list before it.
    auto cut = MFMockH264FrameSource::createWithFile(writeCanned(dir.path() / "cut.264", {C, P, P}, 3).string());
    EXPECT_EQ(cut->recordCount(), 2u);
}

TEST(MFMockH264FrameSource, TheShippedResourceIsVgaH264WithItsConfigurationFirst)
{
    auto source = MFMockH264FrameSource::create();
    ASSERT_GT(source->recordCount(), 30u) << MFMockH264FrameSource::resourcePath("vga_frames", "264");
    EXPECT_EQ(source->frameWidth(), 640);
    EXPECT_EQ(source->frameHeight(), 480);
    auto configuration = bytesOf(source->getFrame());
    ASSERT_GT(configuration.size(), 10u);
    EXPECT_EQ(configuration[0], 0x17);
    EXPECT_EQ(configuration[1], 0x00);
    EXPECT_EQ(configuration[5], 0x01); // configurationVersion
    EXPECT_EQ(configuration[6], 77);   // Main profile
    auto first = source->getFrame();
    EXPECT_EQ(first->videoFrameType, MFFrame::kVideoKeyFrame);
    EXPECT_EQ(bytesOf(first)[1], 0x01);
}
