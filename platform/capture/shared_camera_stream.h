#pragma once
// One reader per camera, any number of users. A V4L2 camera streams to one reader at a time, so
// every part of the program that wants a camera's pictures (the broadcast's capture managers, the
// camera selector's previews) subscribes here instead of opening the device itself: the device is
// opened when the first subscriber starts, at that subscriber's size and interval, each picture
// (and each dropped or ended notice) goes to every started subscriber, and the device is closed
// when the last one stops. A later subscriber takes the pictures at the size the device was opened
// with: width() and height() say which.
//
//     auto preview = platform::subscribeCameraStream(camera, 640, 360, interval, handler);
//     if (!preview->start()) log(preview->startError());
//     ...
//     preview->stop();   // the device closes here when nobody else reads it
//
// Threads: start() and stop() may be called from any thread, but not from a handler of the same
// camera. Handlers run on the camera's stream thread, one subscriber after the other; after stop()
// returns no call of that subscriber's handler starts. Destroying a subscription stops it.

#include "platform/capture/camera_stream.h"

#include <chrono>
#include <memory>

namespace platform {

class SharedCameraStream final : public CameraStream {
public:
    ~SharedCameraStream() override;
    // Joins the camera's stream, opening the device when nobody reads it yet. False (with
    // startError()) when the device cannot be opened or refuses to stream.
    bool start() override;
    void stop() override;
    // The device's picture size while started; the size asked for before.
    int width() const override;
    int height() const override;
    SyntheticCameraStream* syntheticForTesting() override;
    ErrorRef startError() const;
    bool isStarted() const;

    struct Private;
    explicit SharedCameraStream(std::shared_ptr<Private> p);

private:
    std::shared_ptr<Private> p_;
};

std::unique_ptr<SharedCameraStream> subscribeCameraStream(const CaptureDeviceRef& camera, int width, int height,
                                                          std::chrono::nanoseconds interval,
                                                          CameraStream::Handler handler);

// The number of cameras whose device is open for streaming through subscriptions now.
int sharedCameraStreamsOpen();

} // namespace platform
