// Opening camera streams: what cannot stream says why (a missing node, a node that is no camera),
// and a synthetic camera streams pictures of the size asked for.

#include "platform/capture/camera_stream.h"
#include "tests/support/pump.h"

#include <gtest/gtest.h>

#include <cerrno>

TEST(CameraStream, NodesThatCannotStreamAreRefusedWithTheReason)
{
    struct Case {
        const char* what;
        const char* path;
        int code;
    };
    // /dev/null opens but answers no V4L2 request: it offers no format.
    const Case cases[] = {
        {"no such node", "/dev/video-none-here", ENOENT},
        {"not a camera", "/dev/null", ENOTSUP},
    };
    for (const auto& c : cases) {
        const auto device = platform::CaptureDevice::make(platform::CaptureDevice::Kind::V4L2Camera, c.path, c.what);
        EXPECT_FALSE(platform::cameraCanStream(*device)) << c.what;
        platform::ErrorRef error;
        auto stream = platform::openCameraStream(*device, 640, 480, std::chrono::milliseconds(33),
                                                 [](const platform::CameraStream::Delivery&) {}, &error);
        EXPECT_FALSE(stream) << c.what;
        ASSERT_TRUE(error) << c.what;
        EXPECT_EQ(error->domain(), "CameraStream") << c.what;
        EXPECT_EQ(error->code(), c.code) << c.what;
    }
    // A microphone is no camera at all.
    const auto microphone = platform::CaptureDevice::make(platform::CaptureDevice::Kind::Microphone, "mic", "Mic");
    platform::ErrorRef error;
    EXPECT_FALSE(platform::openCameraStream(*microphone, 640, 480, std::chrono::milliseconds(33),
                                            [](const platform::CameraStream::Delivery&) {}, &error));
    EXPECT_TRUE(error);
}

TEST(CameraStream, ASyntheticCameraStreamsWholePicturesAndReportsDamagedOnes)
{
    platform::setSyntheticCameraCount(1);
    const auto cameras = platform::captureDevices(platform::CaptureMediaType::Video);
    platform::setSyntheticCameraCount(0);
    ASSERT_FALSE(cameras.empty());
    std::mutex mutex;
    std::vector<platform::CameraStream::Delivery> deliveries;
    auto stream = platform::openCameraStream(*cameras.back(), 32, 24, std::chrono::milliseconds(5),
                                             [&](const platform::CameraStream::Delivery& d) {
                                                 std::lock_guard<std::mutex> g(mutex);
                                                 deliveries.push_back(d);
                                             },
                                             nullptr);
    ASSERT_TRUE(stream);
    EXPECT_TRUE(platform::cameraCanStream(*cameras.back()));
    EXPECT_EQ(stream->width(), 32);
    EXPECT_EQ(stream->height(), 24);
    ASSERT_TRUE(stream->syntheticForTesting());
    // Driven by hand: one whole picture, one short, one of another size.
    stream->syntheticForTesting()->deliverOne();
    stream->syntheticForTesting()->setFaultForTesting(10);
    stream->syntheticForTesting()->deliverOne();
    stream->syntheticForTesting()->setFaultForTesting(0, 16, 12);
    stream->syntheticForTesting()->deliverOne();
    std::lock_guard<std::mutex> g(mutex);
    ASSERT_EQ(deliveries.size(), 3u);
    ASSERT_TRUE(deliveries[0].picture);
    EXPECT_EQ(deliveries[0].picture->width(), 32);
    EXPECT_TRUE(deliveries[0].picture->isOpaque());
    EXPECT_GT(deliveries[0].hostTimeNs, 0);
    EXPECT_FALSE(deliveries[1].picture);
    EXPECT_EQ(deliveries[1].dropped, "short buffer: 3062 of 3072 bytes");
    EXPECT_FALSE(deliveries[2].picture);
    EXPECT_EQ(deliveries[2].dropped, "size changed from 32x24 to 16x12");
}
