// A camera frame becomes a picture only when whole and of the expected size; the control mapping of
// the synthetic cameras (odd ones have controls, even ones none).

#include "platform/capture/camera_control.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <vector>

TEST(CameraFrame, OnlyWholePicturesOfTheExpectedSizePass)
{
    // 4x3 BGRA with 4 bytes of padding per row; the last row needs no padding.
    std::vector<std::uint8_t> bytes(20 * 3);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = std::uint8_t(i);
    struct Case {
        const char* what;
        int width, height;
        std::size_t stride, used;
        bool passes;
        const char* why;
    };
    const Case cases[] = {
        {"whole, padded rows", 4, 3, 20, 60, true, ""},
        {"last row unpadded", 4, 3, 20, 56, true, ""},
        {"one byte short", 4, 3, 20, 55, false, "short buffer: 55 of 56 bytes"},
        {"empty", 4, 3, 20, 0, false, "short buffer: 0 of 56 bytes"},
        {"other size", 2, 3, 20, 60, false, "size changed from 4x3 to 2x3"},
        {"rows narrower than the width", 4, 3, 8, 60, false, "rows shorter than the width"},
    };
    for (const auto& c : cases) {
        platform::CameraFrame frame;
        frame.bytes = bytes.data();
        frame.width = c.width;
        frame.height = c.height;
        frame.bytesPerRow = c.stride;
        frame.bytesUsed = c.used;
        std::string why;
        auto picture = platform::pictureFromCameraFrame(frame, 4, 3, &why);
        EXPECT_EQ(picture != nullptr, c.passes) << c.what;
        EXPECT_EQ(why, c.why) << c.what;
        if (picture) {
            // Row 2, pixel 1, first byte: 2 * 20 + 4.
            EXPECT_EQ(picture->baseAddress(0)[2 * picture->bytesPerRow(0) + 4], 44) << c.what;
        }
    }
}

TEST(CameraControl, SyntheticCamerasWithAndWithoutControls)
{
    platform::setSyntheticCameraCount(2);
    const auto cameras = platform::captureDevices(platform::CaptureMediaType::Video);
    platform::setSyntheticCameraCount(0);
    ASSERT_GE(cameras.size(), 2u);
    const auto& plain = *cameras[cameras.size() - 2];
    const auto& full = *cameras.back();
    platform::ErrorRef error;
    EXPECT_FALSE(platform::cameraSupportsMode(plain, platform::CameraSetting::Focus, 0));
    EXPECT_EQ(platform::cameraMode(plain, platform::CameraSetting::Torch), -1);
    EXPECT_FALSE(platform::setCameraMode(plain, platform::CameraSetting::Torch, 1, &error));
    ASSERT_TRUE(error);

    // Modes the mapping has no value for are refused: auto torch, single-shot exposure.
    EXPECT_FALSE(platform::cameraSupportsMode(full, platform::CameraSetting::Torch, 2));
    EXPECT_FALSE(platform::cameraSupportsMode(full, platform::CameraSetting::Exposure, 1));
    EXPECT_TRUE(platform::setCameraMode(full, platform::CameraSetting::Torch, 1, nullptr));
    EXPECT_EQ(platform::cameraMode(full, platform::CameraSetting::Torch), 1);

    // Points of interest: focus and exposure only, inside the picture, and not while locked.
    EXPECT_FALSE(platform::cameraHasPointOfInterest(plain, platform::CameraSetting::Focus));
    EXPECT_FALSE(platform::setCameraPointOfInterest(plain, platform::CameraSetting::Focus, 0.5, 0.5, &error));
    EXPECT_TRUE(platform::cameraHasPointOfInterest(full, platform::CameraSetting::Focus));
    EXPECT_TRUE(platform::cameraHasPointOfInterest(full, platform::CameraSetting::Exposure));
    EXPECT_FALSE(platform::cameraHasPointOfInterest(full, platform::CameraSetting::WhiteBalance));
    EXPECT_TRUE(platform::setCameraPointOfInterest(full, platform::CameraSetting::Focus, 0.0, 1.0, nullptr));
    EXPECT_FALSE(platform::setCameraPointOfInterest(full, platform::CameraSetting::Focus, -0.1, 0.5, nullptr));
    EXPECT_FALSE(platform::setCameraPointOfInterest(full, platform::CameraSetting::Focus, 0.5, std::nan(""), nullptr));
    platform::setCameraConfigurationBusyForTesting(true);
    error.reset();
    EXPECT_FALSE(platform::setCameraPointOfInterest(full, platform::CameraSetting::Focus, 0.5, 0.5, &error));
    platform::setCameraConfigurationBusyForTesting(false);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), EBUSY);
    EXPECT_EQ(platform::cameraPointOfInterest(full, platform::CameraSetting::Focus), (std::pair<double, double>{0.0, 1.0}));

    // A V4L2 camera takes no point: no control of ours carries one.
    const auto v4l2 = platform::CaptureDevice::make(platform::CaptureDevice::Kind::V4L2Camera, "/dev/video-none", "Cam",
                                                    {true, true, true, true});
    EXPECT_FALSE(platform::cameraHasPointOfInterest(*v4l2, platform::CameraSetting::Focus));
    EXPECT_FALSE(platform::cameraHasPointOfInterest(*v4l2, platform::CameraSetting::Exposure));
}
