// The movie writer's default rate and the software encoder's stop without a recording file.

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFH264Encoder.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFMovWriter.h"
#include "tests/support/pump.h"

#include <gtest/gtest.h>

TEST(MFMovWriter, DefaultRateFollowsTheSizeInIntegerSteps)
{
    struct Case {
        int width, height;
        std::int64_t rate;
    };
    for (const Case& c : {Case{192, 144, 300 * 1024}, Case{480, 352, 1000 * 1024}, Case{640, 480, 1724416},
                          Case{1280, 720, 4728 * 1024}, Case{3840, 2160, 41250 * 1024} /* 700 x w x h passes 2^31 */})
        EXPECT_EQ(MFMovWriter::defaultBitrate(c.width, c.height), c.rate) << c.width << "x" << c.height;
}

TEST(MFMovWriter, PicturesAreRefusedUntilRecordingAndStopOutsideRecordingChangesNothing)
{
    auto writer = MFMovWriter::create(300000, 64, 48);
    auto picture = platform::PixelBuffer::create(platform::PixelFormat::BGRA, 64, 48);
    EXPECT_FALSE(writer->writePixelBuffer(picture, platform::MediaTime::make(1, 30)));
    EXPECT_EQ(writer->getPixelBufferWithTime(platform::MediaTime::make(1, 30)), nullptr);
    writer->stopRecording();
    EXPECT_EQ(writer->state(), MFMovWriter::kIdle);
}

TEST(MFH264Encoder, StopWithoutARecordingFileRunsTheBlockLaterOnTheMainQueue)
{
    auto encoder = MFH264Encoder::create();
    bool done = false;
    encoder->stop([&] { done = true; });
    EXPECT_FALSE(done) << "never inside stop()";
    EXPECT_TRUE(testing_support::pumpUntil([&] { return done; }));
    EXPECT_TRUE(encoder->encodePixelBuffer(platform::PixelBuffer::create(platform::PixelFormat::BGRA, 64, 48),
                                           platform::MediaTime::make(0, 30)));
    EXPECT_EQ(encoder->configFrame(), nullptr);
}
