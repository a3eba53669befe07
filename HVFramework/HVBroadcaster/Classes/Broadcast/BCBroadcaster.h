#pragma once
// The object the application drives to go live. It owns the encode-and-send pipeline
//
//   audio: MFAACEncoder  -> [time origin, mute]  --+
//                                                   +-> frame sorter -> bandwidth meter -> time buffer
//   video: H.264 encoder -> [video timestamper]  --+    (lag 1000 ms) -> BCRtmpSender (client slot 1)
//
// connects to the service through a record manager (made on every connect, owning the RTMP
// session manager), starts and stops live broadcasts and server-side records, regulates quality
// every 2 s from the send buffer's fill and the measured bandwidth, shows the capture's pictures
// in a preview host the UI gives it, and relays the record manager's and the capture manager's
// events to BCBroadcasterListener listeners.
//
// One time origin for both tracks: the host time of the first picture handed to the video
// encoder. Video timestamps count from it (the encoder starts at 0 there); audio timestamps are
// host time minus that origin, plus the encoder's delay.
//
// Threads: control operations, record-manager events, listener notices, the regulation ticker and
// the time buffer's ticker (so the sender) run on the main thread; disconnect() may be called from
// any thread. Captured samples arrive on the capture manager's queues and are encoded there under
// the recorder lock (BCRecorder). Encoder stop completions run later on the main queue.
//
// One file per concern: BCBroadcaster.cpp (making the pipeline, observable properties, notices),
// BCBroadcasterConnection.cpp (connect, disconnect, the session manager's state),
// BCBroadcasterSessions.cpp (broadcast and record control, the record manager's events, the
// session's counters and poll), BCBroadcasterFrameSending.cpp (encoders, time origin, key
// pictures, frame sending), BCBroadcasterRegulation.cpp (streaming configuration, the send
// buffer, quality regulation), BCBroadcasterInputs.cpp (cameras, microphones, the composer, mute
// and level, capture events), BCBroadcasterPreview.cpp (the preview host).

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
#include <chrono>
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

// What became of the picture times of a broadcast or record since its frame sending started (from
// its first picture on). The capture gave a picture for each time or missed it; each picture taken
// is sent, dropped for one of the reasons counted here, or still on its way through the encoder,
// the merge and the time buffer; once frame sending has ended (the encoder drained, the merge and
// the time buffer emptied) none is on its way: due() == sent + dropped(). dropped() is what a
// viewer misses.
struct BCPictureCounts {
    std::uint64_t taken = 0;            // handed over by the capture side while recording
    std::uint64_t missedByCapture = 0;  // times of the capture's tick that gave no picture, after the first taken
    std::uint64_t sent = 0;             // queued in the RTMP library
    std::uint64_t skippedForRate = 0;   // left out for a configuration's lower frame rate
    std::uint64_t refusedByEncoder = 0; // no encoder, or it refused the picture (stopped)
    std::uint64_t droppedByEncoder = 0; // taken by the encoder, never came out of it
    std::uint64_t droppedInMerge = 0;   // the frame sorter's: came too late, a lone track's bound, a reset
    std::uint64_t droppedBySender = 0;  // no published stream, refused by the library, or no key picture yet
    std::uint64_t longestMissedRun = 0; // the most consecutive times the capture missed
    std::uint64_t due() const { return taken + missedByCapture; }
    std::uint64_t dropped() const
    {
        return missedByCapture + skippedForRate + refusedByEncoder + droppedByEncoder + droppedInMerge + droppedBySender;
    }
    std::uint64_t onTheWay() const { return due() > sent + dropped() ? due() - sent - dropped() : 0; }
};

// Whether a viewer would see what the account holds: any picture lost on the way (the encoder,
// the merge, the sender), or times the capture missed in a run of kMissedRunSeen or more (a
// picture standing a tenth of a second at 30 a second) or over kMissedSharePercent of the due
// ones. A picture time missed now and then (one in a recording at rest) is not: the picture before
// it stands a frame longer. One left out for a lower frame rate is by design.
inline constexpr std::uint64_t kMissedRunSeen = 3;
inline constexpr std::uint64_t kMissedSharePercent = 2;
bool BCPictureLossIsSeen(const BCPictureCounts& counts);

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
    bool isContinousRTMPSession() const { return continousRTMPSession_; }

    // Key-value observable, announced on the main thread: "audioIdx", "videoInputs" (the camera
    // devices' unique ids), "viewerCount" and "recordDuration" (read at each sample and each
    // start and stop, announced when they moved; the duration also whenever its whole seconds
    // move), "captureManager" (set once),
    // "bandwidthData" (each sample of the session manager, and a change at
    // each connect), "currentAudioInputLevel" (coalesced: one notice per main-loop turn at most),
    // "silenceStandsIn" (at its changes, as the capture's level ticks tell them), "muted" and
    // "previewLayer".
    static void declareClass(platform::ClassDeclaration<BCBroadcaster>& d);

    // ---- connection (main thread; disconnect from any thread) ----
    void connectWithRtmpUrl(const std::string& rtmpUrl, const std::string& streamingKey);
    void connectWithUserName(const std::string& userName, const std::string& channelId, const std::string& sessionId,
                             int streamNamePrefix = 0, const std::string& rtmpUrl = {});
    void connectWithRtmpManager(const RtmpManagerRef& manager);
    // Ends frame sending (the time buffer's last second goes to the sender), waits until what the
    // stream queued has reached the server or endOfStreamLimit has passed, then ends the
    // connection; the completion runs on the main thread after that.
    void disconnect(Completion completion);
    // 2 s by default: a second of pictures over a slow link, and a connection gone silent holds
    // up a stop only briefly (the application gives a stop 5 s).
    std::chrono::milliseconds endOfStreamLimit{2000};
    std::int32_t connectionState() const override { return BCRecorder::connectionState(); }
    const BCRecordManagerRef& recordManager() const { return recordManager_; }
    const std::string& userName() const { return userName_; }
    const std::string& channelId() const { return channelId_; }
    const std::string& sessionId() const { return sessionId_; }
    void setChannelId(const std::string& channelId) { channelId_ = channelId; }
    // The channel's short link, kept for callers.
    const std::string& tinyUrl() const { return tinyUrl_; }
    void setTinyUrl(const std::string& tinyUrl) { tinyUrl_ = tinyUrl; }

    // ---- broadcast and record control (main thread) ----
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
    // The current session as the record manager has it (0, empty or none without one).
    std::int64_t recordState() const;
    std::int64_t viewerCount() const;
    std::int64_t totalViewerCount() const;
    // The ingest server of the current connection takes nothing (RtmpManager::ingestStalled);
    // observable as "ingestStalled". Main thread.
    bool ingestStalled() const { return ingestStalled_; }
    // Why the current session manager's last connection failed, in words (RtmpManager::lastFailure;
    // "" without a failure since its last connection). Main thread.
    std::string connectionFailure() const;
    std::int64_t recordDuration() const;
    bool polling() const;
    std::string pollQuestion() const;
    std::vector<std::string> pollAnswers() const;
    std::vector<unsigned long> pollResults() const;

    // ---- inputs ----
    void setCamera(const std::shared_ptr<platform::Object>& source);
    std::shared_ptr<platform::Object> camera() const;
    void setCameraIdx(std::int64_t index, bool animated = false, Completion completion = nullptr);
    void setAudioIdx(std::int64_t index);
    // The capture manager's audioIndex; key-value observable as "audioIdx", following it. Every
    // change of the capture manager's current microphone also reaches listeners as
    // broadcasterAudioIndexChanged (on the main thread).
    std::int64_t audioIdx() const;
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
    bool muted() const { return muted_.load(); }
    void setMuted(bool muted);
    double currentAudioInputLevel() const { return currentAudioInputLevel_.load(); }
    // Whether silence stands in for the microphone in the running session (its stream ended,
    // the sound server gone, none listed) until a microphone's stream delivers its first sound;
    // told by the capture's level ticks (1/30 s).
    bool silenceStandsIn() const { return silenceStandsIn_.load(); }

    // ---- preview (main thread) ----
    // Where the capture's pictures are shown: a place the widget side made over a view
    // (HVWidgetPreviewHost::forWidget). Wherever both it and the capture manager's display layer
    // are set, the layer's pictures fill it, follow its size and keep their proportions, and
    // nothing else stays visible inside it; a second place takes the pictures from the first.
    // Held weakly; key-value observable as "previewLayer"; a view that goes reads as none.
    std::shared_ptr<HVPreviewHost> previewLayer() const;
    void setPreviewLayer(const std::shared_ptr<HVPreviewHost>& host);

    // ---- frame sending ----
    // Starts the encoders and the regulation for a broadcast or record (main thread).
    void startSendingFrames();
    bool isFrameSendingStarted() const { return frameSendingStarted_.load(); }
    // Samples (capture queues, under the recorder lock).
    void recordVideoSample(const platform::PixelBufferRef& pixelBuffer, platform::MediaTime timestamp) override;
    void recordAudioSample(const platform::AudioSampleBufferRef& sampleBuffer) override;
    void recordMissedPictureTimes(std::uint64_t count) override;
    IMFH264EncoderRef encoder() const;
    // An encoder of the caller's choosing (tests, benchmarks); otherwise one is made when frame
    // sending first starts.
    void setEncoder(const IMFH264EncoderRef& encoder);
    BCFramerateAdjuster framerateAdjuster() const;
    // The pictures of the current broadcast or record (the last one once it ended), any thread.
    // Also logged when frame sending ends ("pictures of the broadcast: ...").
    BCPictureCounts pictureCounts() const;
    std::int64_t queuedVideoFrames() const;
    std::int64_t queuedAudioFrames() const;
    // The pipeline's elements.
    const MFFrameDestinationRef& videoDestination() const { return videoDestination_; }
    const std::shared_ptr<MFTimestamperFrameProcessor>& audioTimestamper() const { return audioTimestamper_; }
    const std::shared_ptr<MFTimestamperFrameProcessor>& videoTimestamper() const { return videoTimestamper_; }
    const std::shared_ptr<MFFrameSorter>& frameSorter() const { return frameSorter_; }
    const std::shared_ptr<MFBandwidthMeter>& emissionMeter() const { return emissionMeter_; }
    const std::shared_ptr<MFTimeBuffer>& equalizer() const { return equalizer_; }
    const BCRtmpSenderRef& rtmpSender() const { return rtmpSender_; }
    const std::shared_ptr<BCEncodedFrameDropProcessor>& bandwidthFilter() const { return bandwidthFilter_; }
    const std::shared_ptr<MFAACEncoder>& audioEncoder() const { return audioEncoder_; }
    const std::shared_ptr<MFAACNullerFrameProcessor>& muteProcessor() const { return muteProcessor_; }

    // ---- streaming configuration and regulation (main thread) ----
    void setStreamingConfig(const BCStreamingConfigRef& config);
    void setStreamingConfig(const BCStreamingConfigRef& config, double bitrate);
    BCStreamingConfigRef streamingConfig() const;
    const BCAdaptationSettingsRef& adaptationSettings() const { return adaptationSettings_; }
    bool bwAdaptation() const { return bwAdaptation_; }
    void setBwAdaptation(bool on) { bwAdaptation_ = on; }
    bool bwAdaptationFixResolution() const { return bwAdaptationFixResolution_; }
    void setBwAdaptationFixResolution(bool on) { bwAdaptationFixResolution_ = on; }
    // The send buffer's size the free share is counted against, in bytes (kBufferLimit), and the
    // regulation's period in seconds (kQualityRegulationPeriod; read when the ticker starts).
    double bufferLimit() const { return bufferLimit_; }
    void setBufferLimit(double bytes) { bufferLimit_ = bytes; }
    double qualityRegulationPeriod() const { return qualityRegulationPeriod_; }
    void setQualityRegulationPeriod(double seconds) { qualityRegulationPeriod_ = seconds; }
    void startQualityRegulationTimer();
    void stopQualityRegulationTimer();
    bool qualityRegulationTimerRunning() const { return qualityRegulationTimer_ != 0; }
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

private:
    static constexpr const char* kLogSource = "BCBroadcaster";

    BCBroadcaster() = default;
    void build();
    BCBroadcasterRef self() { return std::static_pointer_cast<BCBroadcaster>(shared_from_this()); }
    std::weak_ptr<BCBroadcaster> weakSelf() { return self(); }
    // Runs the block at once on the main thread, else posts it there.
    static void onMain(std::function<void()> block);
    // A change notice of a derived property on the main thread; with a pending flag, at most one
    // notice waits at a time.
    void announceOnMain(const char* key, std::atomic<bool>* pending);
    void relay(const std::function<void(BCBroadcasterListener&)>& block);

    // Connection and sessions.
    void observeRecordManager();
    void setConnectionState(std::int32_t state);
    void activityChanged();
    void announceCountersIfChanged();
    void recordDurationUpdated() override { announceCountersIfChanged(); }
    // Frame sending.
    void resetTools();
    void startCountingPictures(); // after resetTools, before the first picture of the broadcast
    void logPictureCounts() const;
    void stopEncoder(Completion completion);
    // The end of what is encoded (main thread, once the video encoder gave its last picture): the
    // audio encoder stops, then what the audio time line, the merge and the time buffer still hold
    // goes out.
    void sendWhatIsLeft();
    // Stops the encoders, clears frame sending and the regulation, finishes the record manager's
    // session; then the completion (main thread).
    void endFrameSending(Completion completion);
    void markRecording(); // under the lock
    // Regulation: one step.
    void qualityRegulationCallback();
    std::optional<SendBufferReading> sendBufferReading() const;
    // Inputs and preview.
    void observeCaptureManager();
    // Shows the capture manager's display layer in the preview host (once, at creation, and at
    // every change of "previewLayer").
    void setupPreview();
    void attachPreview();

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
    void rtmpManagerIngestStalledChanged(RtmpManager&, bool stalled) override;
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

    // Connection and sessions (main thread).
    bool continousRTMPSession_ = false;
    std::string userName_, channelId_, sessionId_;
    std::string tinyUrl_;
    BCRecordManagerRef recordManager_;
    std::vector<std::shared_ptr<platform::KeyValueObservation>> recordManagerObservations_;
    std::int64_t lastBroadcastState_ = 0;
    std::int64_t lastRecordState_ = 0;

    // Notices of derived properties.
    std::atomic<bool> levelNoticePending_{false};
    std::atomic<bool> bandwidthNoticePending_{false};
    bool ingestStalled_ = false;
    void setIngestStalled(bool stalled);
    std::atomic<bool> viewerCountNoticePending_{false};
    std::atomic<bool> recordDurationNoticePending_{false};
    std::atomic<std::int64_t> announcedViewerCount_{0};
    std::atomic<std::int64_t> announcedRecordDuration_{0};

    // Inputs and preview.
    std::atomic<bool> muted_{false};
    std::atomic<double> currentAudioInputLevel_{0};
    std::atomic<bool> silenceStandsIn_{false};
    std::vector<std::shared_ptr<platform::KeyValueObservation>> captureManagerObservations_;
    std::shared_ptr<platform::Object> camera_;
    std::weak_ptr<HVPreviewHost> previewLayer_;
    std::shared_ptr<platform::KeyValueObservation> previewObservation_;

    // The pipeline.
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

    // Frame sending.
    std::atomic<bool> frameSendingStarted_{false};
    mutable std::mutex configMutex_; // streaming config, frame-rate adjuster, encoder
    BCStreamingConfigRef streamingConfig_;
    BCFramerateAdjuster framerateAdjuster_;
    IMFH264EncoderRef encoder_;
    // The time origin (recorder lock): the first picture handed to the encoder since resetTools,
    // and the first sound buffer handed to the audio encoder since it started.
    platform::MediaTime videoOrigin_ = platform::MediaTime::invalid();
    platform::MediaTime audioBase_ = platform::MediaTime::invalid();
    // The picture a key picture was last asked for at, and the last picture encoded.
    platform::MediaTime lastKeyRequest_ = platform::MediaTime::invalid();
    platform::MediaTime lastPicture_ = platform::MediaTime::invalid();
    std::int64_t longestInterval_ = 0; // ms, between encoded pictures since the last key request
    // The pictures since frame sending started: counted here (recorder lock), or read from the
    // pipeline's life-long counters less their values at the start (bases under configMutex_).
    std::atomic<std::uint64_t> picturesTaken_{0};
    std::atomic<std::uint64_t> picturesMissed_{0};
    // Times missed since the last picture taken, and the longest such run of the broadcast.
    std::atomic<std::uint64_t> missedRun_{0};
    std::atomic<std::uint64_t> longestMissedRun_{0};
    std::atomic<std::uint64_t> picturesSkippedForRate_{0};
    std::atomic<std::uint64_t> picturesRefused_{0};
    struct PictureBases {
        IMFH264EncoderRef encoder;
        std::uint64_t encoderDropped = 0, sorterDropped = 0, sent = 0, senderDropped = 0;
    } pictureBases_;

    // Streaming configuration and regulation (main thread).
    BCAdaptationSettingsRef adaptationSettings_;
    bool bwAdaptation_ = false;
    bool bwAdaptationFixResolution_ = false;
    double bufferLimit_ = kBufferLimit;
    double qualityRegulationPeriod_ = kQualityRegulationPeriod;
    platform::Scheduler::TimerId qualityRegulationTimer_ = 0;
    std::shared_ptr<std::function<void()>> regulationTick_;
    std::function<void(const BCRegulationStep&)> regulationObserver_;
    std::function<std::optional<SendBufferReading>()> sendBufferProbe_;
};
