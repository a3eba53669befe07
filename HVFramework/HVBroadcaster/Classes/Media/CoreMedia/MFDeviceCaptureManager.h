#pragma once
// The capture manager for the machine's own cameras and microphone: one session of a camera
// (back = camera 0, front = camera 1 of the capabilities), the first microphone in mode 2, and the
// camera's focus, exposure, white-balance and torch settings (platform/capture/camera_control.h).
// Listeners get every camera picture (captureManagerDidOutputSampleBuffer, video queue) and the
// microphone's PCM (captureManagerDidOutputAudioSampleBuffer, audio queue) while capturing.
//
// A camera picture that arrives short, damaged or at another size than the session's is dropped
// with a log line. A camera that cannot be opened for streaming cannot be added to the session: a
// build with one fails, a toggle to one keeps the old camera.
//
// Threads: session and device steps run on the control queue; the synchronous operations wait for
// it and answer no (or -1) when called on it. Device errors reach listeners on the main queue.
//
// Ownership: made by create(); owns the camera stream and the record stream while they run.

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/AudioSessionManager.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFCaptureManager.h"
#include "platform/capture/shared_camera_stream.h"
#include "platform/dispatch/dispatch_queue.h"

#include <atomic>
#include <mutex>

namespace platform {
class AudioRecordStream;
class SyntheticCameraStream;
class CameraStream;
} // namespace platform

inline constexpr const char* kMFLayerVideoGravityResize = "AVLayerVideoGravityResize";

class MFDeviceCaptureManager : public MFCaptureManager, public AudioSessionManagerListener {
    PLATFORM_OBJECT(MFDeviceCaptureManager, MFCaptureManager)
public:
    static std::shared_ptr<MFDeviceCaptureManager> create();
    ~MFDeviceCaptureManager() override;

    bool setupWithCaptureSettings(std::shared_ptr<MFCaptureSettings> settings, std::int32_t mode) override;
    void startSession(Completion completion) override;
    void stopSession(Completion completion) override;
    void startRecording(Completion completion) override;
    void stopRecording(Completion completion) override;
    bool toggleCamera() override;
    // (0, 0) top left, (1, 1) bottom right. Carried out only where the camera takes a point of
    // interest (see isFocusPointOfInterestSupported); otherwise nothing changes and nothing is reported.
    void focusAtPoint(double x, double y);
    void exposureAtPoint(double x, double y);
    bool isFocusPointOfInterestSupported();
    bool isExposurePointOfInterestSupported();
    void setTorchMode(std::int64_t mode) override;
    void setFramerate(float rate);
    void setFocusMode(int mode);
    void setExposureMode(int mode);
    void setWhiteBalanceMode(int mode);
    // The current camera's modes; -1 without a camera or such a control.
    int focusMode();
    int exposureMode();
    int whiteBalanceMode();
    bool hasExposure() override;
    bool hasWhiteBalance() override;
    bool hasFocus() override;
    bool hasTorch() override;
    bool isTorchSupported() override;
    bool hasMultipleCameras() override;

    float framerate() override { return framerate_; }
    bool recording() const override { return capturing_; }
    bool running() const override { return running_; }
    bool capturing() const override { return capturing_; }
    std::int32_t captureMode() const override { return captureMode_; }
    std::int64_t cameraIndex() const override { return cameraIndex_; }
    std::shared_ptr<MFCaptureSettings> captureSettings() const override;
    double currentSampleRate() const { return currentSampleRate_; }

    bool previewNeeded() const { return previewNeeded_; }
    void setPreviewNeeded(bool needed) { previewNeeded_ = needed; }
    // The preview's contents gravity once a preview was made (empty before).
    std::string previewLayerGravity() const;
    platform::CaptureDeviceRef videoInput() const;
    platform::CaptureDeviceRef audioInput() const;
    // The capture session runs (pictures flow), apart from the `running` flag of startSession.
    bool sessionRunning() const { return sessionRunning_; }
    // Pictures dropped because they came short or at another size.
    std::uint64_t droppedPictures() const { return droppedPictures_; }
    // Tests: the camera stream of the running session, for hand-driven pictures and faults.
    platform::SyntheticCameraStream* cameraStreamForTesting();
    std::shared_ptr<platform::DispatchQueue> controlQueue() const { return controlQueue_; }

private:
    MFDeviceCaptureManager() = default;
    void setUp();
    // All on the control queue.
    bool buildSession();
    void startOnControlQueue();
    void stopOnControlQueue();
    void stopRecordingOnControlQueue();
    bool startSessionRunning();
    void stopSessionRunning();
    bool canAddInput(const platform::CaptureDeviceRef& camera) const;
    bool applyTorchMode(std::int64_t mode);
    void setCameraMode(int setting, int mode);
    void reportDeviceError(const platform::ErrorRef& error);
    void handleCameraDelivery(const platform::CameraStream::Delivery& delivery);
    void pointOfInterest(int setting, int mode, double x, double y);
    bool onControlQueue() const { return controlQueue_->isCurrent(); }

    std::shared_ptr<platform::DispatchQueue> audioQueue_, videoQueue_, controlQueue_;
    std::atomic<bool> previewNeeded_{false}, running_{false}, capturing_{false}, sessionRunning_{false};
    std::atomic<std::int32_t> captureMode_{0};
    std::atomic<float> framerate_{25.0f};
    std::atomic<std::int64_t> cameraIndex_{0};
    std::atomic<double> currentSampleRate_{0.0};
    std::atomic<bool> videoPending_{false};
    std::atomic<bool> lastBuildSucceeded_{false};
    std::atomic<std::uint64_t> droppedPictures_{0};

    // Under mutex_: read from any thread, written on the control queue.
    mutable std::mutex mutex_;
    std::shared_ptr<MFCaptureSettings> settings_;
    platform::CaptureDeviceRef videoInput_, audioInput_;
    std::string previewGravity_;
    int frameWidth_ = 0, frameHeight_ = 0;

    // Owned by the control queue.
    bool sessionExists_ = false, hasVideoOutput_ = false, hasAudioOutput_ = false;
    platform::CaptureDeviceRef frontCamera_, backCamera_;
    std::unique_ptr<platform::CameraStream> cameraStream_;
    std::unique_ptr<platform::AudioRecordStream> recordStream_;
};
