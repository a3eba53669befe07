#pragma once
// The abstract base of the capture managers, their listener interface, and the shared instance
// (the desktop capture manager).
//
// Threads: instance() is safe from any thread. Listener messages arrive on the queue named at each.

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/Settings/MFCaptureSettings.h"
#include "platform/capture/capture_device.h"
#include "platform/coremedia/audio_sample_buffer.h"
#include "platform/coremedia/media_time.h"
#include "platform/coremedia/pixel_buffer.h"
#include "platform/coremedia/sample_buffer.h"
#include "platform/foundation/error.h"
#include "platform/foundation/object.h"
#include "platform/foundation/value.h"

#include <cstdint>
#include <functional>
#include <memory>

class MFCaptureManager;
class IVideoFrameComposer;

// Every message is optional.
class IMFCaptureMangerListener {
public:
    virtual ~IMFCaptureMangerListener() = default;
    // The microphone's sound on the audio queue: AAC packets (desktop manager), PCM (device manager).
    virtual void captureManagerDidOutputAudioSampleBuffer(MFCaptureManager&, const platform::AudioSampleBufferRef&) {}
    // Each camera picture of the device capture manager, on its video queue.
    virtual void captureManagerDidOutputSampleBuffer(MFCaptureManager&, const platform::SampleBufferRef&) {}
    // Each output picture, on the composer queue.
    virtual void captureManagerDidOutputPixelBuffer(MFCaptureManager&, const platform::PixelBufferRef&,
                                                    platform::MediaTime) {}
    // Picture times of the composer tick that gave no picture (ticks skipped behind a busy composer
    // queue or a timer that fell behind, the pool at its bound, a composition that drew nothing),
    // on the composer queue, told before the next picture or by a composition that gave none: a
    // viewer misses each one.
    virtual void captureManagerDidMissPictureTimes(MFCaptureManager&, std::uint64_t /*count*/) {}
    // The level ticker's {"kAudioInputLevel": level}, on the main queue.
    virtual void captureManagerDidOutputMetaData(MFCaptureManager&, const platform::DictionaryRef&) {}
    virtual void captureManagerDidReceiveError(MFCaptureManager&, const platform::ErrorRef&) {}
    virtual void captureManagerDidFailWithError(MFCaptureManager&, const platform::ErrorRef&) {}
    // Device hot-plug, on the main queue.
    virtual void captureManagerDidAvailableCaptureDeviceInputsChanged(MFCaptureManager&) {}
    virtual void captureManagerAudioDeviceWasConnected(MFCaptureManager&, const platform::CaptureDeviceRef&) {}
    virtual void captureManagerAudioDeviceWasDisconnected(MFCaptureManager&, const platform::CaptureDeviceRef&) {}
    virtual void captureManagerVideoDeviceWasConnected(MFCaptureManager&, const platform::CaptureDeviceRef&) {}
    virtual void captureManagerVideoDeviceWasDisconnected(MFCaptureManager&, const platform::CaptureDeviceRef&) {}
};

class MFCaptureManager : public platform::Object {
    PLATFORM_OBJECT(MFCaptureManager, platform::Object)
public:
    using Completion = std::function<void()>;

    // The shared capture manager (a desktop capture manager), made once.
    static std::shared_ptr<MFCaptureManager> instance();

    // Every operation a subclass does not provide raises InternalInconsistencyException
    // "You must override <operation> in a subclass of <class>".
    virtual bool setupWithCaptureSettings(std::shared_ptr<MFCaptureSettings> settings, std::int32_t mode);
    virtual void startSession(Completion completion);
    virtual void stopSession(Completion completion);
    virtual void startRecording(Completion completion);
    virtual void stopRecording(Completion completion);
    virtual bool toggleCamera();
    virtual bool hasMultipleCameras();
    virtual bool hasTorch();
    virtual bool isTorchSupported();
    virtual bool hasFocus();
    virtual bool hasExposure();
    virtual bool hasWhiteBalance();
    virtual float framerate();
    virtual bool recording() const;
    virtual bool running() const;
    virtual bool capturing() const;
    virtual std::int32_t captureMode() const;
    virtual std::int64_t cameraIndex() const;
    virtual std::shared_ptr<MFCaptureSettings> captureSettings() const;
    virtual std::shared_ptr<IVideoFrameComposer> videoFrameComposer() const;
    virtual void setVideoFrameComposer(const std::shared_ptr<IVideoFrameComposer>& composer);

    // The base's only stored state.
    bool torchAvailable() const { return torchAvailable_; }
    void setTorchAvailable(bool available) { torchAvailable_ = available; }
    std::int64_t torchMode() const { return torchMode_; }
    virtual void setTorchMode(std::int64_t mode) { torchMode_ = mode; }

protected:
    MFCaptureManager() = default;

private:
    bool torchAvailable_ = false;
    std::int64_t torchMode_ = 0;
};
