// Opening camera streams: what cannot stream says why (a missing node, a node that is no camera),
// and a synthetic camera streams pictures of the size asked for.

#include "platform/capture/camera_stream.h"
#include "platform/capture/shared_camera_stream.h"
#include "tests/support/pump.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

// /dev/null opens but answers no V4L2 request, so it is refused with ENOTSUP, while a path that
// does not exist is refused with ENOENT; both must also fail cameraCanStream, the check done
// without a handler.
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
    // Each node is tried twice: first by cameraCanStream, then by a real open that must return no
    // stream and fill the error with the "CameraStream" domain and the case's errno.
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
    // Only the presence of an error is checked for the microphone, not its domain or code.
    platform::ErrorRef error;
    EXPECT_FALSE(platform::openCameraStream(*microphone, 640, 480, std::chrono::milliseconds(33),
                                            [](const platform::CameraStream::Delivery&) {}, &error));
    EXPECT_TRUE(error);
}

// The synthetic count is set back to 0 right after listing, yet the device object already taken
// still opens, so the test leaves no synthetic cameras listed for later tests.
TEST(CameraStream, ASyntheticCameraStreamsWholePicturesAndReportsDamagedOnes)
{
    platform::setSyntheticCameraCount(1);
    const auto cameras = platform::captureDevices(platform::CaptureMediaType::Video);
    platform::setSyntheticCameraCount(0);
    // Synthetic cameras are listed after the real ones, so back() is the synthetic camera even on
    // a machine with a camera.
    ASSERT_FALSE(cameras.empty());
    std::mutex mutex;
    std::vector<platform::CameraStream::Delivery> deliveries;
    // A null error pointer is accepted when the caller does not want the reason.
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
    // A 32x24 BGRA picture is 32 * 24 * 4 = 3072 bytes; a fault of 10 makes the buffer 3062 bytes,
    // which must be dropped with that count in the reason rather than delivered.
    stream->syntheticForTesting()->setFaultForTesting(10);
    stream->syntheticForTesting()->deliverOne();
    // The fault's first argument is reset to 0 so only the size change, 32x24 to 16x12, is
    // reported for this picture.
    stream->syntheticForTesting()->setFaultForTesting(0, 16, 12);
    stream->syntheticForTesting()->deliverOne();
    // Handlers may run on another thread, so the deliveries are read under the same mutex they
    // were written under.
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

// ---- one reader per camera, shared by subscriptions ------------------------------------------

namespace {

// Collects what a handler receives; the handler captures this, so a Collected must outlive every
// stream it was handed to.
struct Collected {
    std::mutex mutex;
    std::vector<platform::CameraStream::Delivery> deliveries;
    platform::CameraStream::Handler handler()
    {
        return [this](const platform::CameraStream::Delivery& d) {
            std::lock_guard<std::mutex> g(mutex);
            deliveries.push_back(d);
        };
    }
    std::size_t count()
    {
        std::lock_guard<std::mutex> g(mutex);
        return deliveries.size();
    }
};

// Synthetic cameras that refuse a second reader, as V4L2 nodes do, for one test.
struct SingleReaderCameras {
    // Sets the synthetic camera count and single-reader refusal, then lists the cameras once, so
    // the list is taken with both settings already in force.
    explicit SingleReaderCameras(int count)
    {
        platform::setSyntheticCameraCount(count);
        platform::setSyntheticCamerasRefuseSecondReader(true);
        cameras = platform::captureDevices(platform::CaptureMediaType::Video);
    }
    // Undoes both settings so later tests see no synthetic cameras and no refusal.
    ~SingleReaderCameras()
    {
        platform::setSyntheticCamerasRefuseSecondReader(false);
        platform::setSyntheticCameraCount(0);
    }
    std::vector<platform::CaptureDeviceRef> cameras;
};

// No tick of its own within a test: pictures come from deliverOne().
constexpr auto kHandDriven = std::chrono::hours(1);

} // namespace

// A second direct open of the same camera must fail with EBUSY, as a V4L2 node held by another
// reader does.
TEST(SharedCameraStream, ASecondDirectReaderIsRefusedWhenAskedFor)
{
    SingleReaderCameras setup(2);
    ASSERT_EQ(setup.cameras.size(), 2u);
    auto first = platform::openCameraStream(*setup.cameras[0], 32, 24, kHandDriven,
                                            [](const platform::CameraStream::Delivery&) {}, nullptr);
    ASSERT_TRUE(first);
    platform::ErrorRef error;
    EXPECT_FALSE(platform::openCameraStream(*setup.cameras[0], 32, 24, kHandDriven,
                                            [](const platform::CameraStream::Delivery&) {}, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), EBUSY);
    // Another camera is free, and the first is free again once its reader has gone.
    EXPECT_TRUE(platform::openCameraStream(*setup.cameras[1], 32, 24, kHandDriven,
                                           [](const platform::CameraStream::Delivery&) {}, nullptr));
    // Destroying the first stream frees the camera for the next direct open.
    first.reset();
    EXPECT_TRUE(platform::openCameraStream(*setup.cameras[0], 32, 24, kHandDriven,
                                           [](const platform::CameraStream::Delivery&) {}, nullptr));
    // The streams opened inside the two EXPECT_TRUE checks are temporaries destroyed at the end of
    // each statement, so none is open here.
    EXPECT_EQ(platform::syntheticCameraStreamsOpen(), 0);
}

// Subscriptions share one device reader per camera: the reader opens at the first start, at the
// size of that subscription, and closes when the last subscriber leaves.
TEST(SharedCameraStream, SubscribersShareOneReaderOpenedAtTheFirstSize)
{
    SingleReaderCameras setup(1);
    ASSERT_EQ(setup.cameras.size(), 1u);
    Collected a, b;
    auto first = platform::subscribeCameraStream(setup.cameras[0], 32, 24, kHandDriven, a.handler());
    // This subscriber asks for 64x48 but joins a reader already opened at 32x24, so it reports
    // 32x24.
    auto second = platform::subscribeCameraStream(setup.cameras[0], 64, 48, kHandDriven, b.handler());
    EXPECT_EQ(platform::syntheticCameraStreamsOpen(), 0) << "nothing opens before a start";
    ASSERT_TRUE(first->start()) << (first->startError() ? first->startError()->localizedDescription() : "");
    ASSERT_TRUE(second->start()) << (second->startError() ? second->startError()->localizedDescription() : "");
    EXPECT_EQ(platform::syntheticCameraStreamsOpen(), 1);
    EXPECT_EQ(platform::sharedCameraStreamsOpen(), 1);
    EXPECT_EQ(second->width(), 32);
    EXPECT_EQ(second->height(), 24);

    // Every picture and every dropped one reaches both.
    auto* device = first->syntheticForTesting();
    ASSERT_TRUE(device);
    // Both subscriptions expose the same synthetic device, proof that one reader serves them.
    EXPECT_EQ(device, second->syntheticForTesting());
    device->deliverOne();
    device->setFaultForTesting(10);
    device->deliverOne();
    device->setFaultForTesting(0);
    for (auto* c : {&a, &b}) {
        ASSERT_EQ(c->count(), 2u);
        ASSERT_TRUE(c->deliveries[0].picture);
        EXPECT_EQ(c->deliveries[0].picture->width(), 32);
        EXPECT_FALSE(c->deliveries[1].picture);
        EXPECT_FALSE(c->deliveries[1].dropped.empty());
    }
    // Comparing the picture pointers shows both handlers got the same object.
    EXPECT_EQ(a.deliveries[0].picture, b.deliveries[0].picture) << "one picture, not a copy each";

    // The first leaves: the device stays open for the second, and nothing more reaches the first.
    first->stop();
    EXPECT_EQ(platform::syntheticCameraStreamsOpen(), 1);
    second->syntheticForTesting()->deliverOne();
    EXPECT_EQ(a.count(), 2u);
    EXPECT_EQ(b.count(), 3u);
    // A stopped subscription no longer has a reader, so it reports the size it asked for.
    EXPECT_EQ(first->width(), 32) << "a stopped subscription tells the size it asked for";

    // The last leaves: the device closes, and opens again for the next start at the new size.
    second.reset();
    EXPECT_EQ(platform::syntheticCameraStreamsOpen(), 0);
    EXPECT_EQ(platform::sharedCameraStreamsOpen(), 0);
    auto third = platform::subscribeCameraStream(setup.cameras[0], 16, 12, kHandDriven, b.handler());
    ASSERT_TRUE(third->start());
    EXPECT_EQ(third->width(), 16);
    // Restarting the stopped first subscription joins the reader the third one opened at 16x12, so
    // it now reports 16x12 instead of its own 32x24.
    ASSERT_TRUE(first->start());
    EXPECT_EQ(first->width(), 16);
    EXPECT_EQ(platform::syntheticCameraStreamsOpen(), 1);
    first.reset();
    third.reset();
    EXPECT_EQ(platform::syntheticCameraStreamsOpen(), 0);
}

// subscribeCameraStream returns a subscription even for a null camera; the failure only shows at
// start(), with ENOENT for a missing node and EINVAL for a microphone or no camera.
TEST(SharedCameraStream, ACameraThatCannotOpenSaysWhyAtStart)
{
    struct Case {
        const char* what;
        platform::CaptureDeviceRef camera;
        int code;
    };
    const Case cases[] = {
        {"no such node", platform::CaptureDevice::make(platform::CaptureDevice::Kind::V4L2Camera, "/dev/video-none-here", "x"), ENOENT},
        {"a microphone", platform::CaptureDevice::make(platform::CaptureDevice::Kind::Microphone, "mic", "Mic"), EINVAL},
        {"no camera at all", nullptr, EINVAL},
    };
    for (const auto& c : cases) {
        // A null handler is accepted here because start() fails before anything could be
        // delivered.
        auto stream = platform::subscribeCameraStream(c.camera, 32, 24, kHandDriven, nullptr);
        EXPECT_FALSE(stream->start()) << c.what;
        EXPECT_FALSE(stream->isStarted()) << c.what;
        ASSERT_TRUE(stream->startError()) << c.what;
        EXPECT_EQ(stream->startError()->code(), c.code) << c.what;
    }
    EXPECT_EQ(platform::sharedCameraStreamsOpen(), 0);
}

// Single-reader cameras make any double open visible: had two threads opened the device at once,
// one start would fail with EBUSY and be counted.
TEST(SharedCameraStream, SubscribersOnOtherThreadsComeAndGoWhilePicturesFlow)
{
    SingleReaderCameras setup(1);
    ASSERT_EQ(setup.cameras.size(), 1u);
    // A fast camera, and threads that each join and leave it many times: every start succeeds (the
    // device is never opened twice), and all is closed at the end.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            // c is declared before the stream, so the stream, whose handler captures c, is
            // destroyed first.
            Collected c;
            auto stream = platform::subscribeCameraStream(setup.cameras[0], 32, 24, std::chrono::milliseconds(1),
                                                          c.handler());
            for (int i = 0; i < 50; ++i) {
                if (!stream->start())
                    ++failures;
                stream->stop();
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(platform::syntheticCameraStreamsOpen(), 0);
    EXPECT_EQ(platform::sharedCameraStreamsOpen(), 0);
}
