#pragma once
// The program's capture manager: a video source (the screen source, or a camera) whose pictures
// become output pictures of one size, either scaled here or composed by a picture-in-picture
// composer ticking 30 times a second; the microphone's sound as AAC at 44.1 kHz stereo with its
// level, one format for the session's life whatever microphone is used (the hand-over between the
// microphones' streams and the conversion: MFSoundHandOver.h); device lists and hot-plug of
// microphones and cameras.
//
// Threads: session changes run on the control queue (setupWithCaptureSettings, selectAudioSource
// wait for it and refuse to run on it or on the sound server's thread); pictures are processed and
// handed on on the composer queue, sound on the audio queue; device notices and the level ticker
// reach listeners on the main queue. Flags and the level are atomic; the input lists, the current
// sources and the composer are replaced whole under one small lock.
//
// Ownership: made by create(); holds the screen source, the composer (weakly), the record stream.

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFCaptureManager.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFSampleBufferSource.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFSoundHandOver.h"
#include "platform/dispatch/dispatch_queue.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

namespace platform {
class AudioServer;
class AudioRecordStream;
class AacConverter;
class PeriodicTimer;
class CameraStream;
class CameraMonitor;
struct CameraListChange;
} // namespace platform
class HVDisplayLayer;

// The source of a camera's pictures as the composer sees it: the camera's connection, whose
// device is the camera.
class MFCaptureConnection : public platform::Object {
    PLATFORM_OBJECT(MFCaptureConnection, platform::Object)
public:
    const platform::CaptureDeviceRef& device() const { return device_; }
    static std::shared_ptr<MFCaptureConnection> create(platform::CaptureDeviceRef device);

private:
    MFCaptureConnection() = default;
    platform::CaptureDeviceRef device_;
};

inline constexpr const char* kMFDesktopCaptureManagerErrorDomain = "MFDestopCaptureManager";
inline constexpr std::int64_t kMFComposerPeriodNs = 33333336;

class MFDesktopCaptureManager : public MFCaptureManager,
                                public MFSampleBufferSourceDelegate {
    PLATFORM_OBJECT(MFDesktopCaptureManager, MFCaptureManager)
public:
    static std::shared_ptr<MFDesktopCaptureManager> create();
    ~MFDesktopCaptureManager() override;

    bool setupWithCaptureSettings(std::shared_ptr<MFCaptureSettings> settings, std::int32_t mode) override;
    void startSession(Completion completion) override;
    void stopSession(Completion completion) override;
    void startRecording(Completion completion) override;
    void stopRecording(Completion completion) override;
    bool recording() const override { return capturing_; }
    bool running() const override { return running_; }
    bool capturing() const override { return capturing_; }
    std::int32_t captureMode() const override { return captureMode_; }
    std::int64_t cameraIndex() const override { return cameraIndex_; }
    std::shared_ptr<MFCaptureSettings> captureSettings() const override;
    std::shared_ptr<IVideoFrameComposer> videoFrameComposer() const override;
    // A composer (re)starts the 30 Hz composition (the first at once); nullptr stops it.
    void setVideoFrameComposer(const std::shared_ptr<IVideoFrameComposer>& composer) override;

    // Video sources are cameras (an MFCaptureConnection over one of cameraInputs) or the screen
    // source. Selecting makes one the current source (synchronous on the control queue; false on
    // it): a camera answers false (also when its pictures could not be had and the previous camera
    // goes on), the screen source true. A camera runs while the session runs.
    bool selectVideoSource(const std::shared_ptr<platform::Object>& source);
    bool useCustomSampleBufferSource() const { return useCustomSampleBufferSource_; }
    // Sets the flag, then selects the screen source (true) or the camera input (false).
    void setUseCustomSampleBufferSource(bool use);
    // Sources delivering beside the current one (picture-in-picture), on the control queue.
    void addInput(const std::shared_ptr<platform::Object>& source);
    void removeInput(const std::shared_ptr<platform::Object>& source);
    // Any thread: a camera is active when a connection of the same device is; anything else by identity.
    bool isActiveVideoInput(const std::shared_ptr<platform::Object>& source) const;
    std::vector<std::shared_ptr<platform::Object>> activeVideoInputs() const;
    std::shared_ptr<platform::Object> currentVideoSource() const;
    std::shared_ptr<MFCaptureConnection> videoInput() const;

    void setSampleBufferSource(const std::shared_ptr<MFSampleBufferSource>& source);
    std::shared_ptr<MFSampleBufferSource> sampleBufferSource() const;

    // Microphones (the sound server's) and cameras, in the capabilities' order.
    std::vector<platform::CaptureDeviceRef> audioInputs() const;
    std::vector<platform::CaptureDeviceRef> cameraInputs() const;
    std::vector<platform::CaptureDeviceRef> videoInputs() const { return cameraInputs(); }
    bool hasCamera() const { return hasCamera_; }
    // Key-value observable as "currentAudioSource" (boxed as the microphone's unique id; a notice
    // on every selection, also of the same microphone) and "audioIndex" (its place in
    // audioInputs, -1 when it is not listed; also when the list is rebuilt around it). Notices
    // come on the thread of the change: the control queue, or the main queue for device changes.
    platform::CaptureDeviceRef currentAudioSource() const;
    std::int64_t audioIndex() const { return audioIndex_; }
    static void declareClass(platform::ClassDeclaration<MFDesktopCaptureManager>& d);
    // The user's choice of microphone (synchronous on the control queue). False on the control queue
    // or the sound server's thread, where waiting would wait on itself. While the session runs the
    // new microphone's stream starts beside the one playing, which plays on until the new one's
    // first sound (no hole, no overlap). The choice is kept by the microphone's unique id: unplugged,
    // another stands in for it (currentAudioSource), and listed again, it takes over the same way.
    bool selectAudioSource(const platform::CaptureDeviceRef& input);
    // The user's choice (its unique id; empty before any): the microphone used whenever it is listed.
    std::string chosenAudioSourceID() const;
    void refreshAudioDeviceIndex();
    void populateAudioInputs();
    void populateVideoInputs();

    double currentAudioInputLevel() const { return currentAudioInputLevel_; }
    platform::MediaTime outputTime() const;

    // Output size: chosen once (1280x720 with a hardware H.264 encoder, else 640x360) unless set.
    MFSize preferredOutputResolution();
    void setPreferredOutputResolution(MFSize size);
    // Output pictures in flight at most (pool bound); a tick that finds the pool at its bound skips
    // its picture and counts it, without an error.
    void setMaxBuffersInFlight(std::size_t bound) { maxInFlight_ = bound; }
    std::uint64_t skippedPictures() const { return skippedPictures_; }
    // Composer periods that gave no composition: the previous one still waited on the composer
    // queue, or the timer fell behind by more than one period.
    std::uint64_t skippedTicks() const { return skippedTicks_; }
    // Picture times of the tick that gave no picture, for whatever reason: skipped ticks, and
    // compositions without a picture (the pool at its bound, the composer drew nothing, the
    // allocation failed); told to listeners by the next composition
    // (captureManagerDidMissPictureTimes).
    std::uint64_t missedPictureTimes() const { return missedPictureTimes_; }
    // Source pictures dropped because the source's previous one still waited on the composer queue.
    std::uint64_t latePictures() const { return latePictures_; }
    // Tests: the number of the record stream whose sound plays, as the audio queue last decided
    // (streams are numbered from 1 in the order started in the manager's life; 0 before any).
    std::uint64_t playingSoundStreamForTesting() const;
    // Tests: makes output-buffer allocation fail (reported as an error).
    void setAllocationFailureHookForTesting(std::function<bool()> hook);
    // Tests: runs on the control queue each time a microphone stream has started, before the
    // switch goes on (a control queue that falls behind there, as on a loaded machine).
    void setRecordStreamStartedHookForTesting(std::function<void()> hook);
    // Tests: runs on the sound server's thread for each chunk of a microphone stream, with the
    // stream's number and the host time of the chunk's first frame (as the hand-over is given it),
    // for the streams started after it was set.
    void setRecordStreamChunkHookForTesting(std::function<void(std::uint64_t stream, std::int64_t firstFrameNs)> hook);

    std::shared_ptr<HVDisplayLayer> displayLayer() const { return displayLayer_; }
    std::shared_ptr<platform::DispatchQueue> composerQueue() const { return composerQueue_; }
    std::shared_ptr<platform::DispatchQueue> controlQueue() const { return controlQueue_; }

    void sampleBufferSourceDidOutputSampleBuffer(MFSampleBufferSource& source,
                                                 const platform::SampleBufferRef& sampleBuffer) override;
    void sampleBufferSourceDidFailedWithError(MFSampleBufferSource& source, const platform::ErrorRef& error) override;

    // Level of per-channel dBFS values (MFSoundHandOver::levelFromChannelPowers).
    static double levelFromChannelPowers(const std::vector<double>& powersDb);
    // How long to wait before looking for a lost sound server again, by attempt (0 first): doubling
    // from 250 ms, never over 2 s.
    static std::chrono::milliseconds audioServerRetryDelay(int attempt);
    // Whether silence stands in for the microphone now.
    bool fillingSilence() const;
    // The one format of the sound before AAC (MFSoundHandOver::soundFormat).
    static platform::AudioStreamDescription soundFormat();

private:
    MFDesktopCaptureManager() = default;
    void setUp();
    bool buildSession();                // control queue
    bool addMicrophone();               // control queue
    bool addVideoSource();              // control queue
    // Starts a stream of `device` beside those running (control queue); none of them is stopped
    // here: only a take-over (streamTookOver) tells which will never play again. False when it
    // cannot start.
    bool startRecordStream(const platform::CaptureDeviceRef& device);
    // The selection's switch (control queue): `input` becomes the current microphone (and, with
    // `choice`, the user's choice) and, while the session runs, its stream starts unless it is the
    // newest running already; the one playing goes on when it cannot. False without `input`.
    bool switchMicrophone(const platform::CaptureDeviceRef& input, bool choice);
    // The same, synchronous on the control queue from another thread.
    bool switchMicrophoneSync(const platform::CaptureDeviceRef& input, bool choice);
    // A device event found the chosen microphone listed (control queue): when it is not the one
    // streaming (a stand-in is, or silence stands in), it takes over as a choice does.
    void resumeChosenMicrophone(const platform::CaptureDeviceRef& device);
    // Stops the running streams `which` picks (all without it); the audio queue hears of each.
    void stopRecordStreams(const std::function<bool(std::uint64_t id)>& which = {});
    void recordStreamEnded(std::uint64_t id);   // control queue: its source went, or the server failed
    void streamTookOver(std::uint64_t id);      // control queue: the hand-over plays its sound now: older ones stop
    void stopOnControlQueue();
    void makeCurrent(const std::shared_ptr<platform::Object>& source);        // control queue
    void setCurrentAudioSource(const platform::CaptureDeviceRef& input, std::int64_t index); // with notices
    bool canAddInput(const std::shared_ptr<MFCaptureConnection>& camera) const;
    bool startCameraStream(const std::shared_ptr<MFCaptureConnection>& camera); // control queue; false when it cannot stream
    void stopCameraStream(const std::shared_ptr<MFCaptureConnection>& camera);  // control queue
    void handleError(const platform::ErrorRef& error);
    void processVideo(const platform::PixelBufferRef& picture, const std::shared_ptr<platform::Object>& source,
                      platform::MediaTime time, int resizeMode); // composer queue
    // Composer queue; `due`: the tick's due time; `missedBefore`: the tick times since the previous
    // composition of the tick that got none.
    void composeOnce(platform::MediaTime due, std::uint64_t missedBefore);
    platform::PixelBufferRef takeOutputBuffer();                 // composer queue
    void deliverPicture(const platform::PixelBufferRef& picture, platform::MediaTime time);
    void onAudioDeviceEvent(bool added); // main queue
    // The sound server: watched for hot-plug and loss (main queue; true while it is up), lost, and
    // looked for again after a back-off until it answers, then the microphone is resumed.
    bool watchAudioServer();
    void onAudioServerLost();
    void reconnectAudioServer(int attempt);
    void resumeMicrophone();
    // The microphone's sound is gone (server lost, last microphone unplugged, no stream could
    // start): every stream is stopped and silence stands in while the session runs (control queue).
    void microphoneGone();
    void startSilence();            // control queue: silence stands in until a stream's sound comes
    void startSilenceTimer();       // control queue, the session starts: the silence's 20 ms cadence
    void stopSilence();             // the session stops
    // Audio queue: the streams' chunks go through the hand-over (MFSoundHandOver.h), whose one
    // line of soundFormat() PCM goes into the one AAC converter and to the listeners.
    void resetSound();                                           // a session starts or stops
    void encodeSound(const platform::AudioSampleBufferRef& pcm); // soundFormat() PCM into AAC
    void onCameraListChange(const platform::CameraListChange& change);                                   // main queue
    void startLevelTicker();
    void stopLevelTicker();
    // Puts `timer` (or nothing) in the slot under timerMutex_ and stops the one it held.
    void replaceTimer(std::unique_ptr<platform::PeriodicTimer>& slot, std::unique_ptr<platform::PeriodicTimer> timer);
    bool onForbiddenThreadForSync() const;
    bool beginPending(const void* source); // false: the source's previous picture still waits
    void endPending(const void* source);

    std::shared_ptr<platform::DispatchQueue> audioQueue_, videoQueue_, controlQueue_, composerQueue_;
    std::shared_ptr<HVDisplayLayer> displayLayer_;

    std::atomic<bool> running_{false}, capturing_{false}, useCustomSampleBufferSource_{false}, hasCamera_{false};
    std::atomic<std::int32_t> captureMode_{0};
    std::atomic<std::int64_t> cameraIndex_{0}, audioIndex_{-1};
    std::atomic<double> currentAudioInputLevel_{0.0};
    std::atomic<bool> buildFailed_{false};
    std::atomic<bool> composePending_{false};
    std::atomic<std::size_t> maxInFlight_{4};
    std::shared_ptr<std::atomic<std::size_t>> inFlight_ = std::make_shared<std::atomic<std::size_t>>(0);
    std::atomic<std::uint64_t> skippedPictures_{0};

    // Under mutex_: replaced whole.
    mutable std::mutex mutex_;
    std::shared_ptr<MFCaptureSettings> settings_;
    std::vector<platform::CaptureDeviceRef> audioInputs_, cameraInputs_;
    platform::CaptureDeviceRef audioInput_, currentAudioSource_;
    std::string chosenAudioSourceID_; // the user's choice, kept while it is unplugged
    std::shared_ptr<MFSampleBufferSource> sampleBufferSource_;
    std::shared_ptr<platform::Object> currentVideoSource_;
    std::shared_ptr<MFCaptureConnection> videoInput_;
    std::vector<std::shared_ptr<platform::Object>> activeVideoInputs_;
    std::weak_ptr<IVideoFrameComposer> composer_;
    MFSize preferredOutputResolution_;
    std::function<bool()> allocationFailureHook_;
    std::function<void()> recordStreamStartedHook_;
    std::function<void(std::uint64_t, std::int64_t)> recordStreamChunkHook_;

    // Owned by the control queue.
    bool sessionExists_ = false;
    std::shared_ptr<platform::AudioServer> audioServer_; // main queue (set up and destruction aside)
    std::uint64_t audioServerHandler_ = 0;
    bool reconnecting_ = false; // main queue
    struct RecordStreamSlot {
        std::uint64_t id = 0;
        platform::CaptureDeviceRef device;
        std::unique_ptr<platform::AudioRecordStream> stream;
        std::shared_ptr<int> token; // its end handler holds it weakly: stopped, its end is old news
    };
    std::vector<RecordStreamSlot> recordStreams_; // running, oldest first: the one playing, the newest
    std::uint64_t streamCount_ = 0;               // streams started (tried), numbering their chunks
    std::vector<std::pair<std::shared_ptr<MFCaptureConnection>, std::unique_ptr<platform::CameraStream>>> cameraStreams_;
    std::unique_ptr<platform::CameraMonitor> cameraMonitor_;
    std::shared_ptr<platform::PixelBufferPool> outputPool_; // replaced on the control queue, read under mutex_
    // Owned by the audio queue.
    std::unique_ptr<platform::AacConverter> aac_;  // soundFormat() to AAC, for the session's life
    std::unique_ptr<MFSoundHandOver> handOver_;    // made by setUp; fillingSilence() from any thread

    std::mutex pendingMutex_;
    std::unordered_set<const void*> pendingSources_; // under pendingMutex_
    std::atomic<std::uint64_t> latePictures_{0};
    std::atomic<std::uint64_t> skippedTicks_{0};
    std::atomic<std::uint64_t> missedPictureTimes_{0};
    std::mutex previewMutex_;
    platform::PixelBufferRef previewPending_; // waiting for the main queue, under previewMutex_

    std::unique_ptr<platform::PeriodicTimer> composerTimer_; // under timerMutex_
    std::unique_ptr<platform::PeriodicTimer> levelTimer_;
    std::unique_ptr<platform::PeriodicTimer> silenceTimer_;
    std::mutex timerMutex_;
};
