// The frame-rate adjuster's decimation and the drop processor's intervals under congestion, on the
// manual clock.

#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCEncodedFrameDropProcessor.h"
#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCFramerateAdjuster.h"
#include "RTMPC/core/databuffer.h"
#include "platform/foundation/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(FramerateAdjuster, EncodesTheExpectedPicturesOfEachGroup)
{
    struct Case {
        double output;
        double input;
        std::vector<int> encodedOfTen;
    };
    const std::vector<Case> cases = {
        {25, 25, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {10, 25, {2, 4, 7, 9}}, // the 3rd and 5th of every five
        {50, 25, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {0, 25, {}},
    };
    for (const auto& c : cases) {
        BCFramerateAdjuster adjuster(c.output);
        std::vector<int> encoded;
        for (int i = 0; i < 10; ++i) {
            if (adjuster.shouldEncodeFrame(c.input)) {
                encoded.push_back(i);
            }
        }
        EXPECT_EQ(encoded, c.encodedOfTen) << c.output << "/" << c.input;
    }
    BCFramerateAdjuster adjuster(10);
    adjuster.shouldEncodeFrame(25);
    adjuster.setOutputFramerate(12.5);
    EXPECT_EQ(adjuster.remainder(), 0);
}

class FakeStatus : public IBCSendBufferStatus {
public:
    double freePercent = 100;
    BCBwDataRef data;
    double freeBufferPercent() const override { return freePercent; }
    BCBwDataRef bandwidthData() const override { return data; }
};

class Collector : public MFFrameDestinationInterface {
public:
    std::vector<MFFrameRef> frames;
    void pushFrame(const MFFrameRef& frame) override { frames.push_back(frame); }
};

MFFrameRef videoFrame(std::int32_t videoFrameType, int bytes)
{
    auto frame = MFFrame::create();
    frame->type = MFFrame::kTypeVideo;
    frame->videoFrameType = videoFrameType;
    frame->setRawData(databuffer_new(bytes));
    return frame;
}

class DropProcessorTest : public ::testing::Test {
protected:
    platform::ManualClockScope clock;
    std::shared_ptr<FakeStatus> status = std::make_shared<FakeStatus>();
    std::shared_ptr<Collector> dropped = std::make_shared<Collector>();
    BCEncodedFrameDropProcessor processor{status, dropped};
};

TEST_F(DropProcessorTest, DisabledAndAudioPassUntouched)
{
    processor.reset();
    processor.setDisabled(true);
    auto inter = videoFrame(0x20, 100);
    EXPECT_EQ(processor.processFrame(inter), inter);
    processor.setDisabled(false);
    auto audio = MFFrame::create();
    audio->type = MFFrame::kTypeAudio;
    EXPECT_EQ(processor.processFrame(audio), audio);
    EXPECT_EQ(processor.encodedFrames(), 0);
    EXPECT_EQ(processor.queuedVideoBytes(), 0u);
    EXPECT_TRUE(std::isnan(BCEncodedFrameDropProcessor().droppedFramesRatio()));
    // Without a status source every frame ends the chain.
    EXPECT_FALSE(BCEncodedFrameDropProcessor().processFrame(inter));
}

TEST_F(DropProcessorTest, DropsInterFramesPastTheLimitUntilAKeyFrameASecondLater)
{
    processor.reset();
    EXPECT_EQ(processor.videoByteLimit(), 1048576u);
    status->freePercent = 70; // 30 % used
    // 1 MiB in eight 128 KiB inter frames passes.
    for (int i = 0; i < 8; ++i) {
        EXPECT_TRUE(processor.processFrame(videoFrame(0x20, 131072))) << i;
    }
    // The limit is reached: the next inter frame starts dropping (not handed to the collector),
    // the following ones are dropped into it.
    EXPECT_FALSE(processor.processFrame(videoFrame(0x20, 1000)));
    EXPECT_TRUE(processor.dropping());
    EXPECT_FALSE(processor.processFrame(videoFrame(0x20, 1000)));
    EXPECT_EQ(dropped->frames.size(), 1u);
    // A key frame before the second is over passes and keeps the interval.
    clock.advance(500ms);
    EXPECT_TRUE(processor.processFrame(videoFrame(0x10, 1000)));
    EXPECT_TRUE(processor.dropping());
    // One a second after the start opens the next interval: 30 % used, no sample yet (bw 0):
    // (10066329.6 × 0.2) / 8 bytes.
    clock.advance(500ms);
    EXPECT_TRUE(processor.processFrame(videoFrame(0x50, 40)));
    EXPECT_FALSE(processor.dropping());
    EXPECT_EQ(processor.videoByteLimit(), 251658u);
    EXPECT_EQ(processor.totalDroppedFrames(), 2);
    EXPECT_EQ(processor.totalEncodedFrames(), 10);
    EXPECT_NEAR(processor.droppedFramesRatio(), 2.0f / 12.0f, 1e-6);
}

TEST_F(DropProcessorTest, IntervalAllowanceFollowsUsageAndBandwidth)
{
    struct Case {
        double freePercent;
        double bw;
        std::uint64_t limit;
    };
    const std::vector<Case> cases = {
        {50, 1000000, 125000},  // half used: one second of the measured rate
        {100, 0, 629145},       // nothing used, no sample: half of 9.6 Mi bit/s
        {15, 2000000, 0},       // 85 % used: nothing
        {20, 100000, 0},        // 80 % used on a slow link: the formula is negative, clamped
    };
    for (const auto& c : cases) {
        status->freePercent = c.freePercent;
        status->data = BCBwData::bwDataWithBytesQueued(0, 0, c.bw, false);
        processor.reset();
        processor.startNextInterval();
        EXPECT_NEAR(static_cast<double>(processor.videoByteLimit()), static_cast<double>(c.limit), 1.0)
            << c.freePercent << " " << c.bw;
    }
    // With no allowance the first inter frame already starts dropping once 20 % are used.
    status->freePercent = 10;
    processor.startNextInterval();
    EXPECT_FALSE(processor.processFrame(videoFrame(0x20, 10)));
    // Under 20 % used nothing is dropped, whatever the allowance.
    processor.startNextInterval();
    EXPECT_EQ(processor.videoByteLimit(), 0u);
    status->freePercent = 90;
    EXPECT_TRUE(processor.processFrame(videoFrame(0x20, 10)));
}

} // namespace
