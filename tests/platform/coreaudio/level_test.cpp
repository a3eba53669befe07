// The microphone level: per-channel RMS in dBFS with a -120 floor.

#include "platform/coreaudio/audio_server.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

TEST(AudioLevel, PerChannelRmsInDbfsWithAFloor)
{
    // Two channels: a sine of amplitude 0.5 on the left, silence on the right.
    const std::size_t frames = 4410;
    std::vector<float> samples(frames * 2);
    for (std::size_t f = 0; f < frames; ++f) {
        samples[2 * f] = float(0.5 * std::sin(2 * M_PI * 1000.0 * double(f) / 44100.0));
        samples[2 * f + 1] = 0.0f;
    }
    auto levels = platform::rmsLevelsDb(samples.data(), frames, 2);
    ASSERT_EQ(levels.size(), 2u);
    EXPECT_NEAR(levels[0], -9.03, 0.02);
    EXPECT_EQ(levels[1], -120.0);

    // Full-scale square wave: 0 dBFS; an empty buffer reads the floor; a NaN sample is ignored.
    std::vector<float> square = {1.0f, -1.0f, 1.0f, -1.0f};
    EXPECT_NEAR(platform::rmsLevelsDb(square.data(), 4, 1)[0], 0.0, 1e-9);
    EXPECT_EQ(platform::rmsLevelsDb(square.data(), 0, 1)[0], -120.0);
    std::vector<float> withNan = {std::numeric_limits<float>::quiet_NaN(), 0.0f};
    const double nanLevel = platform::rmsLevelsDb(withNan.data(), 2, 1)[0];
    EXPECT_EQ(nanLevel, -120.0);
}
