// Synthetic cameras: offered only when asked for, after the real ones; their test pattern moves.

#include "platform/capture/capture_device.h"

#include <gtest/gtest.h>

#include <cstdlib>

using platform::CaptureMediaType;

TEST(CaptureDevices, SyntheticCamerasOnlyWhenAskedFor)
{
    ::unsetenv("TESSARINE_SYNTHETIC_CAMERAS");
    platform::setSyntheticCameraCount(-1);
    auto countSynthetic = [] {
        int n = 0;
        for (const auto& d : platform::captureDevices(CaptureMediaType::Video))
            n += d->kind() == platform::CaptureDevice::Kind::SyntheticCamera;
        return n;
    };
    EXPECT_EQ(countSynthetic(), 0);
    struct Case {
        const char* env;
        int count;
    };
    for (auto c : {Case{"2", 2}, Case{"0", 0}, Case{"-3", 0}, Case{"2x", 0}, Case{"99", 16}}) {
        ::setenv("TESSARINE_SYNTHETIC_CAMERAS", c.env, 1);
        EXPECT_EQ(countSynthetic(), c.count) << c.env;
    }
    platform::setSyntheticCameraCount(3); // the setting wins over the environment
    auto cameras = platform::captureDevices(CaptureMediaType::Video);
    ASSERT_GE(cameras.size(), 3u);
    const auto& last = cameras.back();
    EXPECT_EQ(last->uniqueID(), "synthetic:2");
    EXPECT_TRUE(last->hasMediaType(CaptureMediaType::Video));
    EXPECT_FALSE(last->hasMediaType(CaptureMediaType::Audio));
    EXPECT_FALSE(last->controls().focus || last->controls().torch);
    EXPECT_TRUE(platform::captureDevices(CaptureMediaType::Muxed).empty());
    platform::setSyntheticCameraCount(-1);
    ::unsetenv("TESSARINE_SYNTHETIC_CAMERAS");
}

TEST(CaptureDevices, TestPatternMovesAndDiffersPerCamera)
{
    auto a = platform::PixelBuffer::create(platform::PixelFormat::BGRA, 64, 8);
    auto b = platform::PixelBuffer::create(platform::PixelFormat::BGRA, 64, 8);
    auto pixel = [](platform::PixelBuffer& p, int x) {
        return reinterpret_cast<const std::uint32_t*>(p.baseAddress(0))[x];
    };
    platform::drawTestPattern(*a, 0, 0);
    platform::drawTestPattern(*b, 0, 10);
    EXPECT_EQ(pixel(*a, 0), 0xff808080u);  // the moving bar at x = picture number
    EXPECT_EQ(pixel(*b, 10), 0xff808080u);
    EXPECT_NE(pixel(*b, 0), 0xff808080u);
    platform::drawTestPattern(*b, 1, 0);
    EXPECT_NE(pixel(*a, 20), pixel(*b, 20)); // another camera, other bars
}
