// The movie writer's default rate, which sound samples it takes, and the software encoder's stop
// without a recording file.

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFH264Encoder.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFMovWriter.h"
#include "tests/support/peers.h"
#include "tests/support/pump.h"

#include <gtest/gtest.h>

// Each expected rate is a whole multiple of 1024 (1724416 is 1684 × 1024); at 3840x2160, 700 ×
// 3840 × 2160 is 5,806,080,000, past 2^31, the bound of a signed 32-bit int.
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
    // Created with a rate of 300000 at 64x48 and never started, so it stays idle.
    auto writer = MFMovWriter::create(300000, 64, 48);
    auto picture = platform::PixelBuffer::create(platform::PixelFormat::BGRA, 64, 48);
    EXPECT_FALSE(writer->writePixelBuffer(picture, platform::MediaTime::make(1, 30)));
    EXPECT_EQ(writer->getPixelBufferWithTime(platform::MediaTime::make(1, 30)), nullptr);
    // Stopping while idle is checked to leave the state at kIdle.
    writer->stopRecording();
    EXPECT_EQ(writer->state(), MFMovWriter::kIdle);
}

TEST(MFH264Encoder, StopWithoutARecordingFileRunsTheBlockLaterOnTheMainQueue)
{
    auto encoder = MFH264Encoder::create();
    bool done = false;
    // The block runs only once the main queue is pumped, so done is still false right after stop
    // returns.
    encoder->stop([&] { done = true; });
    EXPECT_FALSE(done) << "never inside stop()";
    EXPECT_TRUE(testing_support::pumpUntil([&] { return done; }));
    // After that stop, encoding a picture still answers true and there is no configuration frame.
    EXPECT_TRUE(encoder->encodePixelBuffer(platform::PixelBuffer::create(platform::PixelFormat::BGRA, 64, 48),
                                           platform::MediaTime::make(0, 30)));
    EXPECT_EQ(encoder->configFrame(), nullptr);
}

TEST(MFMovWriter, SoundStartsTheSessionLikeAPictureAndOnlyLinearPcmOfOneFormatIsWritten)
{
    // Holds the directory the movie is written to for as long as the test runs.
    testing_support::TempDir dir;
    auto writer = MFMovWriter::create(300000, 64, 48);
    auto mono = platform::AudioStreamDescription::pcm16(44100, 1);
    auto sound = [](const platform::AudioStreamDescription& d, std::int64_t at) {
        // 441 frames at 44100 Hz is 10 ms; 16-bit mono makes 441 × 2 × 1 = 882 bytes, and at is in
        // milliseconds (timescale 1000).
        std::size_t bytes = 441 * std::size_t(d.bitsPerChannel / 8) * std::size_t(d.channels);
        return platform::AudioSampleBuffer::createPCM(d, std::vector<std::uint8_t>(bytes, 1),
                                                      platform::MediaTime::make(at, 1000));
    };
    EXPECT_FALSE(writer->writeSampleBuffer(sound(mono, 2000))) << "idle";
    writer->startRecordingToOutputFileURL((dir.path() / "sound.mov").string());
    // Starting is asynchronous: the main queue is pumped until the writer reaches kReady.
    ASSERT_TRUE(testing_support::pumpUntil([&] { return writer->state() == MFMovWriter::kReady; }));
    // The first sound after kReady begins the session at its own time, 2000/1000 = 2 s, and is
    // itself not written.
    EXPECT_FALSE(writer->writeSampleBuffer(sound(mono, 2000))) << "only starts the session";
    ASSERT_TRUE(testing_support::pumpUntil([&] { return writer->recording(); }));
    EXPECT_EQ(writer->startTime(), platform::MediaTime::make(2000, 1000)) << "at the sound's time";
    EXPECT_FALSE(writer->audioFrameWritten());

    struct Case {
        const char* name;
        platform::AudioSampleBufferRef sample;
        bool written;
    };
    // One 8-byte packet, described at offset 0.
    auto aac = platform::AudioSampleBuffer::createAAC(platform::AudioStreamDescription::aac(44100, 1),
                                                      std::vector<std::uint8_t>(8, 0),
                                                      {{0, 8, platform::MediaTime::make(2000, 1000)}});
    // The 48 kHz float stereo sample differs from the 16-bit mono already written, so it is
    // refused, while the mono sample at 2010 ms is taken.
    const Case cases[] = {
        {"AAC packets: the input takes sound to encode", aac, false},
        {"no sample", nullptr, false},
        {"16-bit mono", sound(mono, 2000), true},
        {"another format within the file", sound(platform::AudioStreamDescription::pcmFloat(48000, 2), 2010), false},
        {"16-bit mono again", sound(mono, 2010), true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(writer->writeSampleBuffer(c.sample), c.written) << c.name;
    EXPECT_TRUE(writer->audioFrameWritten());
    // Two written samples of 441 frames at 44100 Hz make 0.02 s; the refused samples add nothing.
    EXPECT_NEAR(writer->audioSampleTime().seconds(), 0.02, 1e-9) << "only what was written counts";
    EXPECT_EQ(writer->lastFrameTimestamp(), platform::MediaTime::make(2010, 1000));

    // A sample without a picture is no picture; pictures after stopping are refused.
    EXPECT_FALSE(writer->writeSampleBuffer(platform::SampleBuffer::createWithImage(nullptr, platform::MediaTime::make(2020, 1000))));
    // After the stop both sound and pictures are refused, and the writer returns to idle
    // asynchronously.
    writer->stopRecording();
    EXPECT_FALSE(writer->writeSampleBuffer(sound(mono, 2020)));
    EXPECT_FALSE(writer->writeSampleBuffer(platform::SampleBuffer::createWithImage(
        platform::PixelBuffer::create(platform::PixelFormat::BGRA, 64, 48), platform::MediaTime::make(2020, 1000))));
    ASSERT_TRUE(testing_support::pumpUntil([&] { return writer->state() == MFMovWriter::kIdle; }));
}
