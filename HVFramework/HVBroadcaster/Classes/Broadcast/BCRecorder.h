#pragma once
// The base of the broadcaster: it holds the link to the process-wide capture manager and to the
// audio session, starts and stops the capture session, routes every captured sample under one lock
// either to recording (encoding, the subclass's business) or to presentation, keeps the running
// duration of the current record and hands the next captured picture to a one-shot still-image
// block (record thumbnails, deferred camera switches).
//
// Threads: samples arrive on the capture manager's composer and audio queues and are routed under
// the recorder lock; control operations come from the main thread. The lock is not re-entrant:
// nothing called under it may take it again (encoder stop completions run later on the main queue,
// and encoder output never takes it). Duration updates and thumbnail notices move to the main queue.

#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCRecordData.h"
#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCResolution.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/AudioSessionManager.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFCaptureManager.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFDesktopCaptureManager.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFSampleBufferSource.h"
#include "HVFramework/HVFoundation/IListenable.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class BCRecorder;

// Every method is optional.
class BCRecorderListener {
public:
    virtual ~BCRecorderListener() = default;
    // The thumbnail of the record (no image: pictures are not converted), on the main queue.
    virtual void recorderDidGenerateThumbnail(BCRecorder& recorder, const platform::PixelBufferRef& image,
                                              const BCRecordDataRef& record)
    {
        (void)recorder, (void)image, (void)record;
    }
};

class BCRecorder : public IListenable, public IMFCaptureMangerListener, public AudioSessionManagerListener {
    PLATFORM_OBJECT(BCRecorder, IListenable)
public:
    using Completion = std::function<void()>;
    using StillImageBlock = std::function<void(const platform::PixelBufferRef& image)>;
    static constexpr const char* kLogModule = "HVFramework/HVBroadcaster";

    ~BCRecorder() override;

    // The capture mode this recorder sets the capture manager up in; the base raises
    // InternalInconsistencyException "You must override captureMode in a subclass of <class>".
    virtual std::int32_t captureMode() const;

    // The recorder lock. Not re-entrant; isLockHeldByThisThread() lets a step that may be reached
    // from inside a locked control operation skip taking it again.
    void lock();
    void unlock();
    bool isLockHeldByThisThread() const { return owner_.load() == std::this_thread::get_id(); }

    // Capture session (main thread): each under the lock.
    void startSession();
    void stopSession();
    void suspend();
    void resume();

    // Torch off, the completion, YES.
    virtual bool stopSession(Completion completion);
    virtual bool stopRecord(Completion completion);
    // Asks for a thumbnail of the next captured picture; the current record data.
    virtual BCRecordDataRef startRecord();
    void captureThumbnail();

    // Called by the routing for captured samples (under the lock). The base raises like
    // captureMode().
    virtual void recordVideoSample(const platform::PixelBufferRef& pixelBuffer, platform::MediaTime timestamp);
    virtual void recordAudioSample(const platform::AudioSampleBufferRef& sampleBuffer);
    virtual void presentVideoSample(const platform::PixelBufferRef& pixelBuffer) { (void)pixelBuffer; }
    // Picture times the capture gave no picture for while recording (under the lock).
    virtual void recordMissedPictureTimes(std::uint64_t count) { (void)count; }
    // recordData's duration from the millisecond clock, on the main queue; then
    // recordDurationUpdated() there when the whole seconds moved.
    void updateDuration();
    // The record's whole seconds moved (main thread). The broadcaster announces its
    // "recordDuration" here: read only at the session manager's samples, some two seconds apart,
    // a recording's clock skipped seconds (00:00 for one and a half seconds, then 00:02).
    virtual void recordDurationUpdated() {}

    // Capture manager listener: the sample routing.
    void captureManagerDidOutputSampleBuffer(MFCaptureManager& manager, const platform::SampleBufferRef& sample) override;
    void captureManagerDidOutputAudioSampleBuffer(MFCaptureManager& manager,
                                                  const platform::AudioSampleBufferRef& sample) override;
    void captureManagerDidOutputPixelBuffer(MFCaptureManager& manager, const platform::PixelBufferRef& pixelBuffer,
                                            platform::MediaTime timestamp) override;
    void captureManagerDidMissPictureTimes(MFCaptureManager& manager, std::uint64_t count) override;
    void captureManagerDidReceiveError(MFCaptureManager& manager, const platform::ErrorRef& error) override;
    // Audio session listener.
    void endAudioInterruption() override;

    // Fields.
    bool sessionStarted() const { return sessionStarted_.load(); }
    bool recording() const { return recording_.load(); }
    void setRecording(bool recording) { recording_.store(recording); }
    std::int32_t outputRotation() const { return outputRotation_; }
    void setOutputRotation(std::int32_t rotation);
    virtual std::int32_t connectionState() const { return connectionState_.load(); }
    const std::shared_ptr<MFCaptureSettings>& captureSettings() const { return captureSettings_; }
    void setCaptureSettings(std::shared_ptr<MFCaptureSettings> settings) { captureSettings_ = std::move(settings); }
    BCResolution resolution() const;
    void setResolution(BCResolution resolution);
    std::int32_t frameWidth() const { return resolution().width; }
    std::int32_t frameHeight() const { return resolution().height; }
    double bitrate() const { return bitrate_.load(); }
    void setBitrate(double bitrate) { bitrate_.store(bitrate); }
    std::int64_t cameraIdx() const;
    BCRecordDataRef recordData() const;
    void setRecordData(BCRecordDataRef record);
    std::shared_ptr<MFDesktopCaptureManager> captureManager() const { return captureManager_.lock(); }
    bool torchOn() const;
    void setTorchOn(bool on);
    bool useCustomSampleBufferSource() const { return useCustomSampleBufferSource_; }
    void setUseCustomSampleBufferSource(bool use);
    void setSampleBufferSource(const std::shared_ptr<MFSampleBufferSource>& source);
    bool hasStillImageBlock() const;

    // Camera settings kept for callers.
    bool torchAvailable = false, imageStabilizerOn = false, autoBrightness = false;
    float zoomFactor = 1, brightness = 0, saturation = 0, contrast = 0;

protected:
    BCRecorder();
    // Under the lock.
    void start();
    void stop();
    void resetSession();
    void captureImageFromPixelBuffer(const platform::PixelBufferRef& pixelBuffer);
    void setStillImageCaptureBlock(StillImageBlock block);
    // The video steps shared by camera and composed pictures (under the lock).
    void routeVideo(const platform::PixelBufferRef& pixelBuffer, platform::MediaTime timestamp);
    void setConnectionStateValue(std::int32_t state) { connectionState_.store(state); }
    std::weak_ptr<BCRecorder> weakRecorder() { return std::static_pointer_cast<BCRecorder>(shared_from_this()); }

    // Holds the recorder lock for a scope.
    class Guard {
    public:
        explicit Guard(BCRecorder& recorder) : recorder_(recorder) { recorder_.lock(); }
        ~Guard() { recorder_.unlock(); }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        BCRecorder& recorder_;
    };

    // Holds the recorder lock for a scope unless this thread already holds it: a control operation
    // reached from a listener of another one (events fan out synchronously on the main thread)
    // must not wait for itself.
    class ControlGuard {
    public:
        explicit ControlGuard(BCRecorder& recorder) : recorder_(recorder), owns_(!recorder.isLockHeldByThisThread())
        {
            if (owns_)
                recorder_.lock();
        }
        ~ControlGuard()
        {
            if (owns_)
                recorder_.unlock();
        }
        ControlGuard(const ControlGuard&) = delete;
        ControlGuard& operator=(const ControlGuard&) = delete;

    private:
        BCRecorder& recorder_;
        bool owns_;
    };

private:
    std::mutex lock_;
    std::atomic<std::thread::id> owner_{};
    std::weak_ptr<MFDesktopCaptureManager> captureManager_;
    std::shared_ptr<MFCaptureSettings> captureSettings_;
    std::atomic<bool> sessionStarted_{false};
    std::atomic<bool> recording_{false};
    std::atomic<std::int32_t> connectionState_{0};
    std::int32_t outputRotation_ = 0;
    std::atomic<double> bitrate_{0};
    mutable std::mutex fieldsMutex_; // resolution, record data, still-image block
    BCResolution resolution_;
    BCRecordDataRef recordData_;
    StillImageBlock stillImageCaptureBlock_;
    bool useCustomSampleBufferSource_ = false;
};
using BCRecorderRef = std::shared_ptr<BCRecorder>;
