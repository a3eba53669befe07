// The media frame: who owns the payload buffer, clones, the live count, the audio header byte,
// the extra NAL unit and the descriptions.

#include "tests/HVFramework/HVBroadcaster/Classes/Media/CoreMedia/media_test_support.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace media_test;

TEST(MFFrame, PayloadOwnershipFollowsSetRawDataAndDetach)
{
    // A detached payload outlives the frame: its new owner frees it.
    DataBuffer* handedOver = databuffer_new_with_bytes("abcd", 4);
    {
        auto frame = MFFrame::create();
        frame->setRawData(handedOver);
        EXPECT_EQ(frame->dataSize(), 4u);
        EXPECT_EQ(frame->rawdata(), handedOver);
        frame->detachData();
        EXPECT_EQ(frame->rawData(), nullptr);
        EXPECT_EQ(frame->dataSize(), 0u);
    }
    EXPECT_EQ(std::memcmp(handedOver->data, "abcd", 4), 0);
    EXPECT_EQ(handedOver->retain_count, 0u);
    databuffer_release(handedOver);

    // Replacing the payload gives back exactly one reference of the old one; assigning the same
    // buffer again takes nothing.
    DataBuffer* shared = databuffer_new(8);
    databuffer_retain(shared); // a second holder
    auto frame = MFFrame::create();
    frame->setRawData(shared);
    frame->setRawData(shared);
    EXPECT_EQ(shared->retain_count, 1u);
    frame->setRawData(databuffer_new(2));
    EXPECT_EQ(shared->retain_count, 0u);
    EXPECT_EQ(frame->dataSize(), 2u);
    // Destruction releases the payload still held; the other holder keeps its own.
    frame->setRawData(shared);
    databuffer_retain(shared);
    frame.reset();
    EXPECT_EQ(shared->retain_count, 0u);
    databuffer_release(shared);

    // nullptr on a frame without payload does nothing; on one with payload it releases and clears.
    auto empty = MFFrame::create();
    empty->setRawData(nullptr);
    EXPECT_EQ(empty->dataSize(), 0u);
    empty->setRawData(databuffer_new(3));
    empty->setRawData(nullptr);
    EXPECT_EQ(empty->rawData(), nullptr);
}

TEST(MFFrame, LiveFramesCountsCreationAndDestruction)
{
    std::int64_t before = MFFrame::liveFrames();
    {
        auto a = MFFrame::create();
        auto b = a->clone();
        EXPECT_EQ(MFFrame::liveFrames(), before + 2);
    }
    EXPECT_EQ(MFFrame::liveFrames(), before);
}

TEST(MFFrame, CloneCopiesPayloadAndFormatButNotIndexOrBitrate)
{
    auto source = makeFrame(MFFrame::kTypeVideo, 1234, {0x17, 0x01, 0, 0, 0, 9}, MFFrame::kVideoKeyFrame);
    source->width = 640;
    source->height = 480;
    source->audioChannels = 1;
    source->audioSize = 2;
    source->audioSampleRate = 12;
    source->frameIndex = 77;
    source->bitrate = 500000;
    auto copy = source->clone();
    EXPECT_EQ(copy->type, source->type);
    EXPECT_EQ(copy->codec, source->codec);
    EXPECT_EQ(copy->videoFrameType, source->videoFrameType);
    EXPECT_EQ(copy->timestamp, 1234u);
    EXPECT_EQ(copy->width, 640u);
    EXPECT_EQ(copy->height, 480u);
    EXPECT_EQ(copy->audioChannels, 1);
    EXPECT_EQ(copy->audioSize, 2);
    EXPECT_EQ(copy->audioSampleRate, 12);
    EXPECT_EQ(copy->frameIndex, 0u);
    EXPECT_EQ(copy->bitrate, 0);
    EXPECT_EQ(bytesOf(copy), bytesOf(source));
    // Independent bytes.
    EXPECT_NE(copy->rawData(), source->rawData());
    copy->rawData()->data[5] = 0x55;
    EXPECT_EQ(bytesOf(source)[5], 9);

    EXPECT_EQ(MFFrame::create()->clone()->rawData(), nullptr);
}

TEST(MFFrame, AacFormatFieldsMakeTheAudioTagHeaderByte)
{
    auto frame = MFFrame::create();
    frame->codec = MFFrame::kCodecAAC;
    frame->audioSampleRate = 12; // 44.1 kHz
    frame->audioSize = 2;        // 16-bit
    frame->audioChannels = 1;    // stereo
    EXPECT_EQ(frame->codec | frame->audioSampleRate | frame->audioSize | frame->audioChannels, 0xAF);
}

TEST(MFFrame, ExtraNalUnitCarriesIndexAndTimeWithEmulationPrevention)
{
    struct Case {
        std::uint64_t index, timestamp;
        std::vector<std::uint8_t> unit; // from the header byte on
    };
    const Case cases[] = {
        {1, 2, {0x1F, 0x00, 0x00, 0x03, 0x00, 0x01, 0x00, 0x00, 0x03, 0x00, 0x02}},
        // Eight zero bytes: a 0x03 before every third zero.
        {0, 0, {0x1F, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x00}},
        // Nothing to escape; only the low 32 bits are written.
        {0x1'11223344ull, 0xAABBCCDD, {0x1F, 0x11, 0x22, 0x33, 0x44, 0xAA, 0xBB, 0xCC, 0xDD}},
        // Bytes above 3 after two zeros need no escape.
        {0x00000400, 0x01010101, {0x1F, 0x00, 0x00, 0x04, 0x00, 0x01, 0x01, 0x01, 0x01}},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> payload = {0x27, 0x01, 0, 0, 0, 0, 0, 0, 2, 0x41, 0x9A};
        std::size_t used = payload.size();
        payload.resize(used + MFFrame::kExtraNALUnitRoom, 0xEE);
        auto frame = makeFrame(MFFrame::kTypeVideo, c.timestamp, payload);
        frame->frameIndex = c.index;
        ASSERT_TRUE(frame->appendExtraNALUnit());
        auto out = bytesOf(frame);
        ASSERT_EQ(out.size(), used + 4 + c.unit.size()) << c.index;
        EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + std::ptrdiff_t(used)),
                  std::vector<std::uint8_t>(payload.begin(), payload.begin() + std::ptrdiff_t(used)));
        std::uint32_t length = std::uint32_t(out[used]) << 24 | out[used + 1] << 16 | out[used + 2] << 8 | out[used + 3];
        EXPECT_EQ(length, c.unit.size());
        EXPECT_EQ(std::vector<std::uint8_t>(out.begin() + std::ptrdiff_t(used + 4), out.end()), c.unit) << c.index;
    }

    // A payload without the reserved room is left alone.
    auto small = makeFrame(MFFrame::kTypeVideo, 2, std::vector<std::uint8_t>(MFFrame::kExtraNALUnitRoom - 1, 7));
    EXPECT_FALSE(small->appendExtraNALUnit());
    EXPECT_EQ(bytesOf(small), std::vector<std::uint8_t>(MFFrame::kExtraNALUnitRoom - 1, 7));
    EXPECT_FALSE(MFFrame::create()->appendExtraNALUnit());
}

TEST(MFFrame, DescriptionNamesTypeCodecTimestampAndVideoSize)
{
    auto v = makeFrame(MFFrame::kTypeVideo, 90, {1, 2, 3}, MFFrame::kVideoConfiguration);
    std::string base = v->Object::description();
    EXPECT_EQ(v->description(), base + " type: 0x9(0x50) codec: 0x7, timestamp: 90 size:3");
    auto a = makeFrame(MFFrame::kTypeAudio, 23, {1});
    EXPECT_EQ(a->description(), a->Object::description() + " type: 0x8 codec: 0xa0, timestamp: 23");
}
