/*
 * Drives one camera and, in mode 2, one microphone, and hands their pictures and sound to
 * listeners. setupWithCaptureSettings builds the session synchronously on the control queue:
 * buildSession picks the back or front camera, the picture size and the microphone, then
 * startSessionRunning subscribes a camera stream and starts a record stream. Camera pictures go
 * through handleCameraDelivery to the video queue and sound chunks go to the audio queue; on both
 * queues they reach listeners only while capturing_ is set. Start, stop and recording calls post
 * to the control queue. Camera-setting calls wait on the control queue and do nothing when already
 * on it. Inputs, settings, size and gravity are read and replaced under mutex_.
 */
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFDeviceCaptureManager.h"

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFFrameProcessors.h"
#include "HVFramework/HVFoundation/HVLogger.h"
#include "HVFramework/Lumeq/LQListenable.h"
#include "platform/capture/camera_control.h"
#include "platform/coreaudio/audio_server.h"
#include "platform/foundation/weak_callback.h"

#include <cstdlib>

namespace {

// The interval between pictures asked of the camera, handed to subscribeCameraStream as
// nanoseconds.
constexpr std::int64_t kCameraIntervalNs = 33333336;

// Every diagnostic in this file goes through here, logged under the manager's class at the given
// level.
void deviceLog(std::int64_t level, const std::string& message)
{
    HVLog(kMFLogModule, MFDeviceCaptureManager::staticClass(), level, message);
}

// A plain cast with no range check: callers pass values of platform::CameraSetting, or whatever
// pointOfInterest is given.
platform::CameraSetting settingOf(int setting) { return static_cast<platform::CameraSetting>(setting); }

} // namespace

// The queues exist only after setUp, and every session or camera call posts to them, so a manager
// must come from here.
std::shared_ptr<MFDeviceCaptureManager> MFDeviceCaptureManager::create()
{
    auto manager = platform::makeObject<MFDeviceCaptureManager>();
    manager->setUp();
    return manager;
}

void MFDeviceCaptureManager::setUp()
{
    // All three queues are serial. Sound chunks reach listeners on the audio queue and pictures on
    // the video queue; session and camera-setting changes run in order on the control queue.
    audioQueue_ = platform::DispatchQueue::createSerial("com.tessarine.device.audio.capture");
    videoQueue_ = platform::DispatchQueue::createSerial("com.tessarine.device.video.capture");
    controlQueue_ = platform::DispatchQueue::createSerial("com.tessarine.device.capture.control");
    // Torch mode 0 is stored through the base class and touches no camera: no session exists yet.
    MFCaptureManager::setTorchMode(0);
}

MFDeviceCaptureManager::~MFDeviceCaptureManager()
{
    // The streams call back through weak references; stopping them here waits for their last call.
    if (cameraStream_)
        cameraStream_->stop();
    if (recordStream_)
        recordStream_->stop();
}

// The pointer is copied under mutex_, so a reader on any thread sees either the old settings or
// the new ones whole.
std::shared_ptr<MFCaptureSettings> MFDeviceCaptureManager::captureSettings() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return settings_;
}

platform::CaptureDeviceRef MFDeviceCaptureManager::videoInput() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return videoInput_;
}

platform::CaptureDeviceRef MFDeviceCaptureManager::audioInput() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return audioInput_;
}

std::string MFDeviceCaptureManager::previewLayerGravity() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return previewGravity_;
}

// ---- session -------------------------------------------------------------------------------

bool MFDeviceCaptureManager::setupWithCaptureSettings(std::shared_ptr<MFCaptureSettings> settings, std::int32_t mode)
{
    // Refused while recording, and on the control queue, where the sync below would wait on
    // itself.
    if (capturing_ || onControlQueue())
        return false;
    // The same mode answers yes without a rebuild - once a build succeeded: after a failed one the
    // caller must not be told the session is there.
    if (mode == captureMode_ && lastBuildSucceeded_)
        return true;
    {
        // Stored before the build because buildSession reads them back through captureSettings().
        std::lock_guard<std::mutex> guard(mutex_);
        settings_ = std::move(settings);
    }
    captureMode_ = mode;
    bool result = false;
    controlQueue_->sync([&] { result = buildSession(); });
    // For example, mode 2 with no microphone fails and leaves this false, so a second call with
    // mode 2 rebuilds instead of answering true.
    lastBuildSucceeded_ = result;
    return result;
}

// A null camera, or one the platform says cannot stream, is refused.
bool MFDeviceCaptureManager::canAddInput(const platform::CaptureDeviceRef& camera) const
{
    return camera && platform::cameraCanStream(*camera);
}

// Gives nullptr when no camera stream is held; otherwise whatever that stream's
// syntheticForTesting gives.
platform::SyntheticCameraStream* MFDeviceCaptureManager::cameraStreamForTesting()
{
    return cameraStream_ ? cameraStream_->syntheticForTesting() : nullptr;
}

bool MFDeviceCaptureManager::buildSession()
{
    // This also clears capturing_ and running_ and removes the audio-session listener. When
    // startOnControlQueue builds, running_ is cleared here, which is why that caller sets it again
    // afterwards.
    stopOnControlQueue();
    auto settings = captureSettings();
    if (!settings)
        return false;
    // The session is rebuilt from its parts below; a running one stops first.
    stopSessionRunning();
    {
        std::lock_guard<std::mutex> guard(mutex_);
        videoInput_.reset();
        audioInput_.reset();
    }
    // Both outputs start cleared; the mode decides below which of them are set.
    hasVideoOutput_ = hasAudioOutput_ = false;

    // Any nonzero index picks the front camera below.
    cameraIndex_ = settings->defaultCamera;
    // Cameras are cached across rebuilds: index 0 as the back camera, and index 1 as the front
    // camera only when there is more than one physical camera.
    if (!backCamera_)
        backCamera_ = MFCaptureCapabilities::cameraAtIndex(0);
    if (!backCamera_)
        return false;
    if (!frontCamera_ && hasMultipleCameras())
        frontCamera_ = MFCaptureCapabilities::cameraAtIndex(1);

    const std::int32_t mode = captureMode_;
    platform::CaptureDeviceRef microphone;
    if (mode == 2) {
        // Mode 2 promises sound: without a microphone the build fails rather than run mute.
        const auto microphones = MFCaptureCapabilities::audioDevices();
        if (microphones.empty())
            return false;
        microphone = microphones.front();
        hasAudioOutput_ = true;
    }
    // Mode 1 gives pictures without sound and mode 2 gives both. Any other mode gives neither, yet
    // the camera must still be addable for the build to succeed.
    hasVideoOutput_ = mode == 1 || mode == 2;

    // With a single camera frontCamera_ stays null, so a nonzero defaultCamera fails the build at
    // canAddInput.
    const auto camera = cameraIndex_ != 0 ? frontCamera_ : backCamera_;
    if (!canAddInput(camera))
        return false;
    // 640x480 is used when no quality's preset matches. All of qualities 0 to 3 are checked, so
    // when several match, the last one wins.
    int width = 640, height = 480;
    for (std::int64_t quality = 0; quality <= 3; ++quality) {
        if (MFCaptureCapabilities::presetForQuality(quality) == settings->preset) {
            const MFSize size = MFCaptureCapabilities::frameSizeForQuality(quality);
            width = int(size.width);
            height = int(size.height);
        }
    }
    {
        std::lock_guard<std::mutex> guard(mutex_);
        videoInput_ = camera;
        audioInput_ = microphone;
        frameWidth_ = width;
        frameHeight_ = height;
        // The gravity is set only when it is still empty and a preview is needed; a gravity
        // already set survives rebuilds.
        if (previewGravity_.empty() && previewNeeded_)
            previewGravity_ = kMFLayerVideoGravityResize;
    }
    // A camera that cannot stream fails the build: a session without its picture is of no use.
    if (!startSessionRunning())
        return false;
    // Marks the build done, so startOnControlQueue does not build again.
    sessionExists_ = true;
    return true;
}

// Starts the camera stream when there is a video output and the record stream when there is an
// audio output. Only a camera that cannot stream returns false; without a sound server the session
// runs mute.
bool MFDeviceCaptureManager::startSessionRunning()
{
    // Already running: nothing restarts, and the torch is not applied again.
    if (sessionRunning_)
        return true;
    auto camera = videoInput();
    if (hasVideoOutput_ && camera) {
        int width, height;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            width = frameWidth_;
            height = frameHeight_;
        }
        // Shared with the camera's other readers; it comes at the size it was first opened with.
        auto stream = platform::subscribeCameraStream(
            camera, width, height, std::chrono::nanoseconds(kCameraIntervalNs),
            platform::whileAlive(weakFromThis<MFDeviceCaptureManager>(),
                                 [](MFDeviceCaptureManager& self, const platform::CameraStream::Delivery& delivery) {
                                     self.handleCameraDelivery(delivery);
                                 }));
        // On failure the new stream is dropped with this scope and cameraStream_ is left as it
        // was.
        if (!stream->start()) {
            const auto error = stream->startError();
            deviceLog(2, "camera " + camera->localizedName() + " cannot stream" +
                           (error ? ": " + error->localizedDescription() : std::string()));
            return false;
        }
        {
            // The driver may offer only a size near the one asked for: its pictures are the session's.
            std::lock_guard<std::mutex> guard(mutex_);
            frameWidth_ = stream->width();
            frameHeight_ = stream->height();
        }
        cameraStream_ = std::move(stream);
    }
    auto microphone = audioInput();
    if (hasAudioOutput_ && microphone) {
        // Without a shared sound server no record stream starts and no error is raised, yet
        // sessionRunning_ still becomes true.
        if (auto server = platform::AudioServer::shared()) {
            const auto info = platform::recordSourceOf(*microphone);
            auto weak = weakFromThis<MFDeviceCaptureManager>();
            auto audioQueue = audioQueue_;
            recordStream_ = platform::AudioRecordStream::start(
                server, info,
                [weak, audioQueue](const platform::AudioRecordStream::Chunk& chunk) {
                    // Each chunk hops to the audio queue, and capturing_ is checked there, so
                    // chunks before startRecording or after stopRecording never reach listeners.
                    audioQueue->async(platform::whileAlive(weak, [buffer = chunk.buffer](MFDeviceCaptureManager& self) {
                        if (!self.capturing_)
                            return;
                        LQ::notifyListeners<IMFCaptureMangerListener>(self, [&](IMFCaptureMangerListener& l) {
                            l.captureManagerDidOutputAudioSampleBuffer(self, buffer);
                        });
                    }));
                },
                [] { deviceLog(2, "microphone went away"); });
        }
    }
    sessionRunning_ = true;
    // Each time the session starts running the stored torch mode is applied again.
    applyTorchMode(torchMode());
    return true;
}

// With neither stream held, this only clears sessionRunning_.
void MFDeviceCaptureManager::stopSessionRunning()
{
    if (cameraStream_) {
        cameraStream_->stop();
        cameraStream_.reset();
    }
    if (recordStream_) {
        recordStream_->stop();
        recordStream_.reset();
    }
    sessionRunning_ = false;
}

void MFDeviceCaptureManager::handleCameraDelivery(const platform::CameraStream::Delivery& delivery)
{
    // An ended stream is only logged; cameraStream_ is kept until the session stops.
    if (delivery.ended) {
        deviceLog(2, "camera stopped delivering: " + delivery.dropped);
        return;
    }
    auto picture = delivery.picture;
    if (!picture) {
        // Counts deliveries that came without a picture; pictures dropped for lateness below are
        // not counted.
        ++droppedPictures_;
        deviceLog(2, "dropped a camera picture: " + delivery.dropped);
        return;
    }
    // Late pictures are discarded: one waits on the video queue at most.
    if (!capturing_ || videoPending_.exchange(true))
        return;
    // The host time in nanoseconds over a timescale of 1e9; for example, 2500000000 becomes 2.5 s.
    auto sample = platform::SampleBuffer::createWithImage(picture, platform::MediaTime::make(delivery.hostTimeNs, 1000000000));
    videoQueue_->async(
        platform::whileAlive(weakFromThis<MFDeviceCaptureManager>(), [sample](MFDeviceCaptureManager& self) {
            // The flag is cleared before the capturing_ check, so a stop between queueing and
            // running cannot leave it set forever.
            self.videoPending_ = false;
            if (!self.capturing_)
                return;
            LQ::notifyListeners<IMFCaptureMangerListener>(
                self, [&](IMFCaptureMangerListener& l) { l.captureManagerDidOutputSampleBuffer(self, sample); });
        }));
}

void MFDeviceCaptureManager::startOnControlQueue()
{
    if (running_)
        return;
    running_ = true;
    deviceLog(5, "startSession");
    // A first start builds the session; a failed build leaves running_ false and adds no listener.
    if (!sessionExists_ && !buildSession()) {
        running_ = false;
        return;
    }
    // A start that had to build keeps `running`, so that a later stopSession stops what it started.
    running_ = true;
    // The listener is held only while running; stopOnControlQueue removes it.
    LQ::addListener(*AudioSessionManager::instance(), sharedFromThis<MFDeviceCaptureManager>());
    // Its result is ignored: right after a build the session already runs and this returns true at
    // once.
    startSessionRunning();
}

// Only clears the flag; the streams keep running, and their output is dropped by the capturing_
// checks.
void MFDeviceCaptureManager::stopRecordingOnControlQueue()
{
    if (capturing_) {
        deviceLog(5, "stopRecording");
        capturing_ = false;
    }
}

void MFDeviceCaptureManager::stopOnControlQueue()
{
    stopRecordingOnControlQueue();
    // Recording stops even when the session is not running.
    if (!running_)
        return;
    running_ = false;
    LQ::removeListener(*AudioSessionManager::instance(), *this);
    stopSessionRunning();
}

void MFDeviceCaptureManager::startSession(Completion completion)
{
    // The completion runs after the attempt whether it succeeded or not, and also when the manager
    // is already gone.
    controlQueue_->async([weak = weakFromThis<MFDeviceCaptureManager>(), completion] {
        if (auto self = weak.lock())
            self->startOnControlQueue();
        if (completion)
            completion();
    });
}

void MFDeviceCaptureManager::stopSession(Completion completion)
{
    controlQueue_->async([weak = weakFromThis<MFDeviceCaptureManager>(), completion] {
        if (auto self = weak.lock())
            self->stopOnControlQueue();
        if (completion)
            completion();
    });
}

void MFDeviceCaptureManager::startRecording(Completion completion)
{
    // The sample rate is read on the caller's thread before the hop. capturing_ is set even when
    // no session runs, but output comes only while streams run.
    currentSampleRate_ = AudioSessionManager::instance()->currentSampleRate();
    controlQueue_->async([weak = weakFromThis<MFDeviceCaptureManager>(), completion] {
        if (auto self = weak.lock())
            self->capturing_ = true;
        if (completion)
            completion();
    });
}

void MFDeviceCaptureManager::stopRecording(Completion completion)
{
    controlQueue_->async([weak = weakFromThis<MFDeviceCaptureManager>(), completion] {
        if (auto self = weak.lock())
            self->stopRecordingOnControlQueue();
        if (completion)
            completion();
    });
}

// ---- cameras and their settings ------------------------------------------------------------

bool MFDeviceCaptureManager::hasMultipleCameras() { return MFCaptureCapabilities::physicalCameraCount() > 1; }

bool MFDeviceCaptureManager::toggleCamera()
{
    // Refused on the control queue, where the sync would wait on itself.
    if (onControlQueue())
        return false;
    bool result = false;
    controlQueue_->sync([&] {
        if (!hasMultipleCameras())
            return;
        // With 2 cameras the index goes 0, 1, 0; with 3 it goes 0, 1, 2, and index 2 also picks
        // frontCamera_.
        cameraIndex_ = (cameraIndex_ + 1) % MFCaptureCapabilities::physicalCameraCount();
        if (!frontCamera_)
            frontCamera_ = MFCaptureCapabilities::cameraAtIndex(1);
        if (!backCamera_)
            backCamera_ = MFCaptureCapabilities::cameraAtIndex(0);
        const auto next = cameraIndex_ != 0 ? frontCamera_ : backCamera_;
        if (!next)
            return;
        // Kept so the previous camera can be restored if the new one cannot stream.
        const auto previous = videoInput();
        bool added = canAddInput(next);
        if (added) {
            // When stopped, only videoInput_ changes; the streams start at the next
            // startSessionRunning.
            const bool wasRunning = sessionRunning_;
            // Both the camera and the microphone streams stop and restart around the switch.
            stopSessionRunning();
            {
                std::lock_guard<std::mutex> guard(mutex_);
                videoInput_ = next;
            }
            if (wasRunning && !startSessionRunning()) {
                // The new camera cannot stream: the previous one goes on.
                added = false;
                std::lock_guard<std::mutex> guard(mutex_);
                videoInput_ = previous;
            }
            // Reached only when the new camera failed to start: the previous camera is restarted.
            if (!added && wasRunning)
                startSessionRunning();
        }
        if (!added)
            deviceLog(1, "failed to add input");
        applyTorchMode(torchMode());
        // True whenever a camera exists at the new index, even when the previous camera stayed;
        // false only with one camera or none at that index.
        result = true;
    });
    return result;
}

void MFDeviceCaptureManager::reportDeviceError(const platform::ErrorRef& error)
{
    // Errors reach listeners on the main queue and are dropped when the manager is gone.
    platform::DispatchQueue::main()->async(
        platform::whileAlive(weakFromThis<MFDeviceCaptureManager>(), [error](MFDeviceCaptureManager& self) {
            LQ::notifyListeners<IMFCaptureMangerListener>(
                self, [&](IMFCaptureMangerListener& l) { l.captureManagerDidReceiveError(self, error); });
        }));
}

bool MFDeviceCaptureManager::applyTorchMode(std::int64_t mode)
{
    // The camera is touched only while the session runs, when it supports the mode and is not
    // already in it. Otherwise the mode is only stored, to be applied at the next start.
    if (sessionRunning_) {
        auto camera = videoInput();
        if (camera && platform::cameraSupportsMode(*camera, platform::CameraSetting::Torch, int(mode)) &&
            platform::cameraMode(*camera, platform::CameraSetting::Torch) != mode) {
            platform::ErrorRef error;
            // On failure the stored mode keeps its old value and the error goes to listeners.
            if (!platform::setCameraMode(*camera, platform::CameraSetting::Torch, int(mode), &error)) {
                reportDeviceError(error);
                return false;
            }
        }
    }
    MFCaptureManager::setTorchMode(mode);
    return true;
}

void MFDeviceCaptureManager::setTorchMode(std::int64_t mode)
{
    // Ignored on the control queue, where the sync would wait on itself.
    if (onControlQueue())
        return;
    controlQueue_->sync([&] { applyTorchMode(mode); });
}

void MFDeviceCaptureManager::setCameraMode(int setting, int mode)
{
    const auto kind = settingOf(setting);
    // The single-shot automatics of exposure and white balance run continuously here.
    if ((kind == platform::CameraSetting::Exposure || kind == platform::CameraSetting::WhiteBalance) && mode == 1)
        mode = 2;
    if (onControlQueue())
        return;
    controlQueue_->sync([&] {
        auto camera = videoInput();
        // An unsupported mode, or the mode already set, does nothing and reports no error.
        if (!camera || !platform::cameraSupportsMode(*camera, kind, mode) || platform::cameraMode(*camera, kind) == mode)
            return;
        platform::ErrorRef error;
        if (!platform::setCameraMode(*camera, kind, mode, &error))
            reportDeviceError(error);
    });
}

void MFDeviceCaptureManager::setFocusMode(int mode) { setCameraMode(int(platform::CameraSetting::Focus), mode); }
void MFDeviceCaptureManager::setExposureMode(int mode) { setCameraMode(int(platform::CameraSetting::Exposure), mode); }
void MFDeviceCaptureManager::setWhiteBalanceMode(int mode)
{
    setCameraMode(int(platform::CameraSetting::WhiteBalance), mode);
}

void MFDeviceCaptureManager::pointOfInterest(int setting, int mode, double x, double y)
{
    // Coordinates are fractions of the picture, from 0 to 1; NaN fails this test too, because
    // every comparison with it is false.
    if (!(x >= 0.0 && x <= 1.0 && y >= 0.0 && y <= 1.0)) {
        deviceLog(3, "a point of interest outside the picture is ignored");
        return;
    }
    // Posted async, unlike setCameraMode, so it also works when called on the control queue.
    controlQueue_->async(platform::whileAlive(
        weakFromThis<MFDeviceCaptureManager>(), [setting, mode, x, y](MFDeviceCaptureManager& self) {
            auto camera = self.videoInput();
            const auto kind = settingOf(setting);
            // Without a point of interest (every V4L2 camera here) or the mode it goes with: nothing.
            if (!camera || !platform::cameraHasPointOfInterest(*camera, kind) ||
                !platform::cameraSupportsMode(*camera, kind, mode))
                return;
            platform::ErrorRef error;
            // The point is set before the mode; if setting the point fails, the mode is not tried
            // and that one error is reported.
            if (!platform::setCameraPointOfInterest(*camera, kind, x, y, &error) ||
                !platform::setCameraMode(*camera, kind, mode, &error))
                self.reportDeviceError(error);
        }));
}

void MFDeviceCaptureManager::focusAtPoint(double x, double y)
{
    pointOfInterest(int(platform::CameraSetting::Focus), 1, x, y);
}

void MFDeviceCaptureManager::exposureAtPoint(double x, double y)
{
    pointOfInterest(int(platform::CameraSetting::Exposure), 2, x, y);
}

// Answers for the current video input only; false without one.
bool MFDeviceCaptureManager::isFocusPointOfInterestSupported()
{
    auto camera = videoInput();
    return camera && platform::cameraHasPointOfInterest(*camera, platform::CameraSetting::Focus);
}

bool MFDeviceCaptureManager::isExposurePointOfInterestSupported()
{
    auto camera = videoInput();
    return camera && platform::cameraHasPointOfInterest(*camera, platform::CameraSetting::Exposure);
}

void MFDeviceCaptureManager::setFramerate(float rate)
{
    if (onControlQueue())
        return;
    // Stored on the control queue, so it is ordered with session changes; ignored when called on
    // that queue.
    controlQueue_->sync([&] {
        if (framerate_ != rate)
            framerate_ = rate;
    });
}

namespace {

int modeOf(const platform::CaptureDeviceRef& camera, platform::CameraSetting setting)
{
    // -1 stands for no current camera.
    return camera ? platform::cameraMode(*camera, setting) : -1;
}

bool supportsAny(const platform::CaptureDeviceRef& camera, platform::CameraSetting setting, std::initializer_list<int> modes)
{
    // False without a camera and for an empty list of modes; otherwise true as soon as one mode is
    // supported.
    if (!camera)
        return false;
    for (int mode : modes)
        if (platform::cameraSupportsMode(*camera, setting, mode))
            return true;
    return false;
}

} // namespace

int MFDeviceCaptureManager::focusMode() { return modeOf(videoInput(), platform::CameraSetting::Focus); }
int MFDeviceCaptureManager::exposureMode() { return modeOf(videoInput(), platform::CameraSetting::Exposure); }
int MFDeviceCaptureManager::whiteBalanceMode() { return modeOf(videoInput(), platform::CameraSetting::WhiteBalance); }
// Each capability asks about its own set of modes: exposure and focus 0 to 2, white balance 0 and
// 1, torch only 1.
bool MFDeviceCaptureManager::hasExposure() { return supportsAny(videoInput(), platform::CameraSetting::Exposure, {0, 1, 2}); }
bool MFDeviceCaptureManager::hasWhiteBalance()
{
    return supportsAny(videoInput(), platform::CameraSetting::WhiteBalance, {0, 1});
}
bool MFDeviceCaptureManager::hasFocus() { return supportsAny(videoInput(), platform::CameraSetting::Focus, {0, 1, 2}); }
bool MFDeviceCaptureManager::hasTorch() { return supportsAny(videoInput(), platform::CameraSetting::Torch, {1}); }

// Looks at every listed camera, not only the current one: true when any of them supports torch
// mode 1.
bool MFDeviceCaptureManager::isTorchSupported()
{
    for (const auto& camera : MFCaptureCapabilities::cameras())
        if (platform::cameraSupportsMode(*camera, platform::CameraSetting::Torch, 1))
            return true;
    return false;
}
