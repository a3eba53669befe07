#pragma once
// The object the application drives to go live. It owns the encode-and-send pipeline
//
//   audio: MFAACEncoder  -> [time origin, mute]  --+
//                                                   +-> frame sorter -> bandwidth meter -> time buffer
//   video: H.264 encoder -> [video timestamper]  --+    (lag 1000 ms) -> BCRtmpSender (client slot 1)
//
// connects to the service through a record manager (made on every connect, owning the RTMP
// session manager), starts and stops live broadcasts and server-side records, regulates quality
// every 2 s from the send buffer's fill and the measured bandwidth, and relays the record
// manager's and the capture manager's events to BCBroadcasterListener listeners.
//
// One time origin for both tracks: the host time of the first picture handed to the video
// encoder. Video timestamps count from it (the encoder starts at 0 there); audio timestamps are
// host time minus that origin, plus the encoder's delay.
//
// Threads: control operations, record-manager events, listener notices, the regulation ticker and
// the time buffer's ticker (so the sender) run on the main thread; disconnect() may be called from
// any thread. Captured samples arrive on the capture manager's queues and are encoded there under
// the recorder lock (BCRecorder). Encoder stop completions run later on the main queue.

#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCAdaptationSettings.h"
#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCAudioTimeline.h"
#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCEncodedFrameDropProcessor.h"
#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCFramerateAdjuster.h"
#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCRecordManager.h"
#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCRecorder.h"
#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCRtmpSender.h"
#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCSendBufferStatus.h"
#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCStreamingConfig.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/IMFH264Encoder.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFAACEncoder.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFBandwidthMeter.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFFrameProcessors.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFFrameSorter.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFTimeBuffer.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFTimestamperFrameProcessor.h"
#include "platform/foundation/clock.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class HVPreviewHost;
class BCBroadcaster;
using BCBroadcasterRef = std::shared_ptr<BCBroadcaster>;

// Every method is optional; all are called on the main thread.
class BCBroadcasterListener : public BCRecorderListener {
public:
    using Session = BCBroadcastSessionRef;
    virtual void broadcasterBroadcastStarted(BCBroadcaster&, const Session&) {}
    virtual void broadcasterBroadcastStopped(BCBroadcaster&, const Session&) {}
    virtual void broadcasterRecordStarted(BCBroadcaster&, const Session&) {}
    virtual void broadcasterRecordStopped(BCBroadcaster&, const Session&) {}
    virtual void broadcasterRecordReady(BCBroadcaster&, const Session&) {}
    virtual void broadcasterRecordSaved(BCBroadcaster&, const Session&) {}
    virtual void broadcasterRecordDropped(BCBroadcaster&, const Session&) {}
    virtual void broadcasterRecordAutosaved(BCBroadcaster&, const Session&) {}
    virtual void broadcasterRecordAutodropped(BCBroadcaster&, const Session&) {}
    virtual void broadcasterRecordHijacked(BCBroadcaster&, const Session&) {}
    virtual void broadcasterRecordNotStarted(BCBroadcaster&, const Session&) {}
    virtual void broadcasterRecordDroppedByShortDuration(BCBroadcaster&, const Session&) {}
    virtual void broadcasterFailedToDropRecord(BCBroadcaster&, const Session&) {}
    virtual void broadcasterRecordSplit(BCBroadcaster&, const Session&) {}
    virtual void broadcasterRecordInterrupted(BCBroadcaster&, const Session&) {}
    virtual void broadcasterDidVideoCapturerFailWithError(BCBroadcaster&, const platform::ErrorRef&) {}
    virtual void broadcasterDidAudioCapturerFailWithError(BCBroadcaster&, const platform::ErrorRef&) {}
    virtual void broadcasterDidVideoEncoderFailWithError(BCBroadcaster&, const platform::ErrorRef&) {}
    virtual void broadcasterDidAudioEncoderFailWithError(BCBroadcaster&, const platform::ErrorRef&) {}
    virtual void broadcasterDidAvailableCaptureDeviceInputsChanged(BCBroadcaster&) {}
    virtual void broadcasterAudioDeviceWasConnected(BCBroadcaster&, const platform::CaptureDeviceRef&) {}
    virtual void broadcasterAudioDeviceWasDisconnected(BCBroadcaster&, const platform::CaptureDeviceRef&) {}
    virtual void broadcasterVideoDeviceWasConnected(BCBroadcaster&, const platform::CaptureDeviceRef&) {}
    virtual void broadcasterVideoDeviceWasDisconnected(BCBroadcaster&, const platform::CaptureDeviceRef&) {}
    virtual void broadcasterCameraIndexChanged(BCBroadcaster&, std::int64_t) {}
    virtual void broadcasterAudioIndexChanged(BCBroadcaster&, std::int64_t) {}
    virtual void broadcasterDidReceiveRecordTimerWarning(BCBroadcaster&, std::int64_t, const Session&) {}
    virtual void broadcasterRecordLimitExceededForRecord(BCBroadcaster&, const Session&) {}
    virtual void broadcasterConnected(BCBroadcaster&) {}
    virtual void broadcasterDisconnected(BCBroadcaster&) {}
};

// What one regulation step saw and did (for diagnostics and tests).
struct BCRegulationStep {
    double freeBufferPercent = 100;
    double bytesWaiting = 0;
    double bwMeasured = 0;
    std::int64_t bitrate = 0;         // the encoder's rate before the step
    std::optional<double> target;     // the rate chosen, when the step changed the configuration
    BCStreamingConfigRef config;      // the configuration applied, when it changed
};

// The pure decision of one step: the new bit rate, or nothing (keep the configuration).
// Comparisons on 32-bit floats as the regulation has always made them.
std::optional<double> BCQualityRegulationTarget(double freeBufferPercent, double bwMeasured, std::int64_t bitrate,
                                                const BCStreamingConfig& low, const BCStreamingConfig& high);

class BCBroadcaster : public BCRecorder, public IRecordManagerListener, public IRtmpManagerListener,
                      public IBCSendBufferStatus, public IMFH264EncoderListener, public IMFAudioEncoderListener {
    PLATFORM_OBJECT(BCBroadcaster, BCRecorder)
public:
    static constexpr double kBufferLimit = 10485760;
    static constexpr double kQualityRegulationPeriod = 2.0;
    static constexpr std::int64_t kDesiredLag = 1000;
    // Stream time between key pictures at most.
    static constexpr std::int64_t kMaxKeyIntervalMs = 3000;

    // Builds the pipeline; make it on the main thread (the time buffer ticks on its loop).
    static BCBroadcasterRef create(bool continousRTMPSession = false);
    ~BCBroadcaster() override;

    std::int32_t captureMode() const override { return 2; }

    // Connection (main thread).
    void connectWithRtmpUrl(const std::string& rtmpUrl, const std::string& streamingKey);
    void connectWithUserName(const std::string& userName, const std::string& channelId, const std::string& sessionId,
                             int streamNamePrefix = 0, const std::string& rtmpUrl = {});
    void connectWithRtmpManager(const RtmpManagerRef& manager);
    // Any thread.
    void disconnect(Completion completion);

    // Broadcast and record control (main thread).
    BCRecordDataRef startBroadcast();
    BCRecordDataRef startRecord() override;
    BCRecordDataRef startBroadcastAndRecord();
    void stopBroadcast();
    void saveRecord();
    void restartRecord();
    void dropRecord();
    void startPollWithQuestion(const std::string& question, const std::vector<std::string>& answers);
    void stopPoll();
    void updateGPSAltitude(double altitude, double latitude, double longitude);
    bool stopSession(Completion completion) override;
    bool stopRecord(Completion completion) override;
    using BCRecorder::stopSession;
    void suspend();
    void resume();

    // Inputs.
    void setCamera(const std::shared_ptr<platform::Object>& source);
    std::shared_ptr<platform::Object> camera() const;
    void setCameraIdx(std::int64_t index, bool animated = false, Completion completion = nullptr);
    void setAudioIdx(std::int64_t index);
    // The capture manager's audioIndex; key-value observable as "audioIdx", following it. Every
    // change of the capture manager's current microphone also reaches listeners as
    // broadcasterAudioIndexChanged (on the main thread).
    std::int64_t audioIdx() const;
    // Key-value observable, announced on the main thread: "audioIdx", "videoInputs" (the camera
    // devices' unique ids), "viewerCount" and "recordDuration" (read at each sample and each
    // start and stop, announced when they moved), "captureManager" (set once),
    // "bandwidthData" (each sample of the session manager, and a change at
    // each connect), "currentAudioInputLevel" (coalesced: one notice per main-loop turn at most)
    // and "muted".
    static void declareClass(platform::ClassDeclaration<BCBroadcaster>& d);
    void addVideoInput(const std::shared_ptr<platform::Object>& input);
    void removeVideoInput(const std::shared_ptr<platform::Object>& input);
    void setVideoFrameComposer(const std::shared_ptr<IVideoFrameComposer>& composer);
    std::shared_ptr<IVideoFrameComposer> videoFrameComposer() const;
    std::vector<platform::CaptureDeviceRef> videoInputs() const;
    std::vector<platform::CaptureDeviceRef> audioInputs() const;
    std::shared_ptr<platform::Object> currentVideoInput() const;
    platform::CaptureDeviceRef currentAudioInput() const;
    std::string currentVideoInputName() const;
    std::string currentAudioInputName() const;
    // Where the capture's pictures are shown (main thread): a place the widget side made over a
    // view (HVWidgetPreviewHost::forWidget). Wherever both it and the capture manager's display
    // layer are set, the layer's pictures fill it, follow its size and keep their proportions, and
    // nothing else stays visible inside it; a second place takes the pictures from the first.
    // Held weakly; key-value observable as "previewLayer"; a view that goes reads as none.
    std::shared_ptr<HVPreviewHost> previewLayer() const;
    void setPreviewLayer(const std::shared_ptr<HVPreviewHost>& host);
    // Starts the reaction above (once, at creation).
    void setupPreview();

    // Samples (capture queues, under the recorder lock).
    void recordVideoSample(const platform::PixelBufferRef& pixelBuffer, platform::MediaTime timestamp) override;
    void recordAudioSample(const platform::AudioSampleBufferRef& sampleBuffer) override;

    // Streaming configuration and regulation (main thread).
    void setStreamingConfig(const BCStreamingConfigRef& config);
    void setStreamingConfig(const BCStreamingConfigRef& config, double bitrate);
    void startQualityRegulationTimer();
    void stopQualityRegulationTimer();
    bool qualityRegulationTimerRunning() const { return qualityRegulationTimer_ != 0; }
    void qualityRegulationCallback();
    // Every step, after it ran (diagnostics and tests).
    void setRegulationObserver(std::function<void(const BCRegulationStep&)> observer);
    // Where the step reads the bytes waiting and the measured bandwidth. By default the record
    // manager's session manager: its live byte counters and its smoothed sample.
    struct SendBufferReading {
        double bytesQueued = 0;
        double bytesSent = 0;
        double bwMeasured = 0;
    };
    void setSendBufferProbe(std::function<std::optional<SendBufferReading>()> probe);
    double freeBufferPercent() const override;
    BCBwDataRef bandwidthData() const override;

    // The frame sending of a broadcast or record.
    void startSendingFrames();
    void setConnectionState(std::int32_t state);

    // Record-manager events.
    void recordManagerStartSendingFramesForRecord(BCRecordManager&, const BCBroadcastSessionRef&) override;
    void recordManagerStopSendingFramesForRecord(BCRecordManager&, const BCBroadcastSessionRef&,
                                                 const std::function<void()>& completion, bool forced) override;
    void recordManagerBroadcastStarted(BCRecordManager&, const BCBroadcastSessionRef&) override;
    void recordManagerBroadcastStopped(BCRecordManager&, const BCBroadcastSessionRef&) override;
    void recordManagerRecordStarted(BCRecordManager&, const BCBroadcastSessionRef&, const std::string&) override;
    void recordManagerRecordStopped(BCRecordManager&, const BCBroadcastSessionRef&) override;
    void recordManagerRecordReady(BCRecordManager&, const BCBroadcastSessionRef&) override;
    void recordManagerRecordSaved(BCRecordManager&, const BCBroadcastSessionRef&) override;
    void recordManagerRecordHijacked(BCRecordManager&, const BCBroadcastSessionRef&) override;
    void recordManagerRecordDropped(BCRecordManager&, const BCBroadcastSessionRef&) override;
    void recordManagerRecordAutosaved(BCRecordManager&, const BCBroadcastSessionRef&) override;
    void recordManagerRecordAutodropped(BCRecordManager&, const BCBroadcastSessionRef&) override;
    void recordManagerRecordNotStarted(BCRecordManager&, const BCBroadcastSessionRef&) override;
    void recordManagerRecordDroppedByShortDuration(BCRecordManager&, const BCBroadcastSessionRef&) override;
    void recordManagerFailedToDropRecord(BCRecordManager&, const BCBroadcastSessionRef&) override;
    void recordManagerRecordSplit(BCRecordManager&, const BCBroadcastSessionRef&) override;
    void recordManagerRecordInterrupted(BCRecordManager&, const BCBroadcastSessionRef&) override;
    void recordManagerDidReceiveRecordTimerWarning(BCRecordManager&, std::int64_t, const BCBroadcastSessionRef&) override;
    void recordManagerRecordLimitExceededForRecord(BCRecordManager&, const BCBroadcastSessionRef&) override;
    void recordManagerConnected(BCRecordManager&) override;
    void recordManagerDisconnected(BCRecordManager&) override;
    // The session manager's state, as the record manager stores it.
    void rtmpManagerStateChanged(RtmpManager&, int state) override;

    // Encoder and capture events.
    void videoEncoderDidFaultWithError(IMFH264Encoder&, const platform::ErrorRef& error) override;
    void audioEncoderDidFaultWithError(IMFAudioEncoder&, const platform::ErrorRef& error) override;
    void captureManagerDidFailWithError(MFCaptureManager&, const platform::ErrorRef& error) override;
    void captureManagerDidOutputMetaData(MFCaptureManager&, const platform::DictionaryRef& metaData) override;
    void captureManagerDidAvailableCaptureDeviceInputsChanged(MFCaptureManager&) override;
    void captureManagerAudioDeviceWasConnected(MFCaptureManager&, const platform::CaptureDeviceRef&) override;
    void captureManagerAudioDeviceWasDisconnected(MFCaptureManager&, const platform::CaptureDeviceRef&) override;
    void captureManagerVideoDeviceWasConnected(MFCaptureManager&, const platform::CaptureDeviceRef&) override;
    void captureManagerVideoDeviceWasDisconnected(MFCaptureManager&, const platform::CaptureDeviceRef&) override;

    // Fields.
    bool muted() const { return muted_.load(); }
    void setMuted(bool muted);
    bool bwAdaptation() const { return bwAdaptation_; }
    void setBwAdaptation(bool on) { bwAdaptation_ = on; }
    bool bwAdaptationFixResolution() const { return bwAdaptationFixResolution_; }
    void setBwAdaptationFixResolution(bool on) { bwAdaptationFixResolution_ = on; }
    bool isContinousRTMPSession() const { return continousRTMPSession_; }
    bool isFrameSendingStarted() const { return frameSendingStarted_.load(); }
    std::int32_t connectionState() const override { return BCRecorder::connectionState(); }
    const std::string& userName() const { return userName_; }
    const std::string& channelId() const { return channelId_; }
    const std::string& sessionId() const { return sessionId_; }
    void setChannelId(const std::string& channelId) { channelId_ = channelId; }
    std::int64_t recordState() const;
    double bufferLimit = kBufferLimit;
    double qualityRegulationPeriod = kQualityRegulationPeriod;
    const BCAdaptationSettingsRef& adaptationSettings() const { return adaptationSettings_; }
    BCStreamingConfigRef streamingConfig() const;
    std::int64_t viewerCount() const;
    std::int64_t totalViewerCount() const;
    std::int64_t recordDuration() const;
    bool polling() const;
    std::string pollQuestion() const;
    std::vector<std::string> pollAnswers() const;
    std::vector<unsigned long> pollResults() const;
    double currentAudioInputLevel() const { return currentAudioInputLevel_.load(); }
    const BCRecordManagerRef& recordManager() const { return recordManager_; }
    std::int64_t queuedVideoFrames() const;
    std::int64_t queuedAudioFrames() const;
    std::string tinyUrl;

    // The pipeline.
    const MFFrameDestinationRef& videoDestination() const { return videoDestination_; }
    const std::shared_ptr<MFTimestamperFrameProcessor>& audioTimestamper() const { return audioTimestamper_; }
    const std::shared_ptr<MFTimestamperFrameProcessor>& videoTimestamper() const { return videoTimestamper_; }
    const std::shared_ptr<MFFrameSorter>& frameSorter() const { return frameSorter_; }
    const std::shared_ptr<MFBandwidthMeter>& emissionMeter() const { return emissionMeter_; }
    const std::shared_ptr<MFTimeBuffer>& equalizer() const { return equalizer_; }
    const BCRtmpSenderRef& rtmpSender() const { return rtmpSender_; }
    const std::shared_ptr<BCEncodedFrameDropProcessor>& bandwidthFilter() const { return bandwidthFilter_; }
    IMFH264EncoderRef encoder() const;
    // An encoder of the caller's choosing (tests, benchmarks); otherwise one is made when frame
    // sending first starts.
    void setEncoder(const IMFH264EncoderRef& encoder);
    const std::shared_ptr<MFAACEncoder>& audioEncoder() const { return audioEncoder_; }
    const std::shared_ptr<MFAACNullerFrameProcessor>& muteProcessor() const { return muteProcessor_; }
    BCFramerateAdjuster framerateAdjuster() const;

private:
    BCBroadcaster() = default;
    void build();
    void resetTools();
    void stopEncoder(Completion completion);
    void observeRecordManager();
    void announceCountersIfChanged();
    void observeCaptureManager();
    void attachPreview();
    void activityChanged();
    // Stops the encoders, clears frame sending and the regulation, finishes the record manager's
    // session; then the completion (main thread).
    void endFrameSending(Completion completion);
    // A change notice of a derived property on the main thread; with a pending flag, at most one
    // notice waits at a time.
    void announceOnMain(const char* key, std::atomic<bool>* pending);
    void relay(const std::function<void(BCBroadcasterListener&)>& block);
    void markRecording(); // under the lock
    BCBroadcasterRef self() { return std::static_pointer_cast<BCBroadcaster>(shared_from_this()); }
    std::weak_ptr<BCBroadcaster> weakSelf() { return self(); }
    std::optional<SendBufferReading> sendBufferReading() const;

    std::atomic<bool> muted_{false};
    bool bwAdaptation_ = false;
    bool bwAdaptationFixResolution_ = false;
    bool continousRTMPSession_ = false;
    std::atomic<bool> frameSendingStarted_{false};
    std::string userName_, channelId_, sessionId_;
    BCAdaptationSettingsRef adaptationSettings_;
    mutable std::mutex configMutex_; // streaming config, frame-rate adjuster, encoder
    BCStreamingConfigRef streamingConfig_;
    BCFramerateAdjuster framerateAdjuster_;
    IMFH264EncoderRef encoder_;
    std::atomic<double> currentAudioInputLevel_{0};
    std::atomic<bool> levelNoticePending_{false};
    std::atomic<bool> bandwidthNoticePending_{false};
    std::atomic<bool> viewerCountNoticePending_{false};
    std::atomic<bool> recordDurationNoticePending_{false};
    std::atomic<std::int64_t> announcedViewerCount_{0};
    std::atomic<std::int64_t> announcedRecordDuration_{0};
    BCRecordManagerRef recordManager_;
    std::vector<std::shared_ptr<platform::KeyValueObservation>> recordManagerObservations_;
    std::vector<std::shared_ptr<platform::KeyValueObservation>> captureManagerObservations_;
    std::int64_t lastBroadcastState_ = 0;
    std::int64_t lastRecordState_ = 0;
    std::shared_ptr<platform::Object> camera_;
    std::weak_ptr<HVPreviewHost> previewLayer_;
    std::shared_ptr<platform::KeyValueObservation> previewObservation_;

    MFFrameDestinationRef videoDestination_;
    MFFrameDestinationRef audioDestination_;
    std::shared_ptr<MFTimestamperFrameProcessor> audioTimestamper_;
    std::shared_ptr<MFTimestamperFrameProcessor> videoTimestamper_;
    std::shared_ptr<BCAudioTimeline> audioTimeline_;
    std::shared_ptr<MFFrameSorter> frameSorter_;
    std::shared_ptr<MFBandwidthMeter> emissionMeter_;
    std::shared_ptr<MFTimeBuffer> equalizer_;
    BCRtmpSenderRef rtmpSender_;
    std::shared_ptr<BCEncodedFrameDropProcessor> bandwidthFilter_;
    std::shared_ptr<MFAACEncoder> audioEncoder_;
    std::shared_ptr<MFAACNullerFrameProcessor> muteProcessor_;

    // The time origin (recorder lock): the first picture handed to the encoder since resetTools,
    // and the first sound buffer handed to the audio encoder since it started.
    platform::MediaTime videoOrigin_ = platform::MediaTime::invalid();
    platform::MediaTime audioBase_ = platform::MediaTime::invalid();
    // The picture a key picture was last asked for at, and the last picture encoded.
    platform::MediaTime lastKeyRequest_ = platform::MediaTime::invalid();
    platform::MediaTime lastPicture_ = platform::MediaTime::invalid();
    std::int64_t longestInterval_ = 0; // ms, between encoded pictures since the last key request

    platform::Scheduler::TimerId qualityRegulationTimer_ = 0;
    std::shared_ptr<std::function<void()>> regulationTick_;
    std::function<void(const BCRegulationStep&)> regulationObserver_;
    std::function<std::optional<SendBufferReading>()> sendBufferProbe_;
};
