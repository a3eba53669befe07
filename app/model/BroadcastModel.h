#pragma once
// The application's one owner of the broadcast machinery: the broadcaster, the display source, the
// picture-in-picture composer and the bandwidth history. It turns the application model's
// requests (start or stop a broadcast, start a recording, stop and save it, set the title) into
// the broadcast and record tasks on a queue that runs one task at a time, keeps the model state
// (0 idle, 1 recording, 2 broadcasting), chooses the picture (a display, a camera, or the display
// with the camera inset) and the output resolution, and passes the broadcaster's and the display
// source's events on to its own listeners (IBroadcastModelListener).
//
// Only the model writes modelState. How it moves:
//   any --setup, resetBroadcaster--> 0;  0 --start record--> 1;  0 --start broadcast--> 2;
//   1 or 2 --its start task fails--> 0;  2 --stopBroadcast--> 0 (at once);
//   1 --stop and save--> 1, and 0 when that task ends, whatever its outcome;
//   (a task's end changes nothing once a later stop or reset was queued: it is not what runs now)
//   any --record hijacked--> 0;  any --disconnect heard while no task runs--> 0.
// A start in state 0 reuses an unfinished start task only when no stop or reset came after it, so
// Start, Stop, Start never shows "broadcasting" while the queued stop ends the broadcast.
//
// Observable (key-value, main thread): "modelState", "streamHealthValue", "currentAudioInputLevel",
// "muted", "ingestStalled", "resolutions", "currentResolution", "pipModeEnabled", "isCameraSourceActive",
// "isScreensSourceActive", "mainVideoSource", "currentCameraSource", "cameraInputs",
// "screenInputs", "cameraIdx", "bcTitleRetryCount", "broadcaster", "pipComposer",
// "screenShotSampleBufferSource", "currentScreenSource", "channel".
//
// Threads: the main thread. The tasks run on the model's queue and change state on the main
// queue; the broadcaster's and the display source's notices arrive on the main thread.

#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCBroadcaster.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFDesktopCaptureManager.h"
#include "HVFramework/HVFoundation/IListenable.h"
#include "HVFramework/HVNetworking/HVRestClient.h"
#include "HVFramework/Lumeq/OnSignalHelper.h"
#include "HVFramework/Ordano/ODOperationTaskQueue.h"
#include "app/model/BroadcastTasks.h"
#include "app/model/MeasurementManager.h"
#include "app/model/PiPComposer.h"
#include "app/model/ScreenShotSampleBufferSource.h"
#include "app/model/User.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class HVAnalytics;
class BroadcastModel;

// An output resolution the user may pick: its size and its label.
class BroadcastResolution : public platform::Object {
    PLATFORM_OBJECT(BroadcastResolution, platform::Object)
public:
    static std::shared_ptr<BroadcastResolution> create(double width, double height, std::string description);
    double width() const { return width_; }
    double height() const { return height_; }
    std::string description() const override { return description_; }

private:
    BroadcastResolution() = default;
    double width_ = 0;
    double height_ = 0;
    std::string description_;
};
using BroadcastResolutionRef = std::shared_ptr<BroadcastResolution>;

// Every method is optional; all are called on the main thread.
class IBroadcastModelListener {
public:
    virtual ~IBroadcastModelListener() = default;
    using Record = BCBroadcastSessionRef;
    virtual void broadcasterModelRecordHijacked(BroadcastModel&, const Record&) {}
    virtual void broadcasterModelRecordSplit(BroadcastModel&, const Record&) {}
    virtual void broadcasterModelRecordLimitExceededForRecord(BroadcastModel&, const Record&) {}
    virtual void broadcasterDidAvailableCaptureDeviceInputsChanged() {}
    virtual void broadcasterModelRecordInterrupted(BroadcastModel&, const Record&) {}
    virtual void broadcasterModelVideoCapturerFailedWithError(BroadcastModel&, const platform::ErrorRef&) {}
    virtual void broadcasterModelAudioCapturerFailedWithError(BroadcastModel&, const platform::ErrorRef&) {}
    virtual void broadcasterModelVideoEncoderFailedWithError(BroadcastModel&, const platform::ErrorRef&) {}
    // Declared for listeners; the model never sends it.
    virtual void broadcasterModelAudioEncoderFailedWithError(BroadcastModel&, const platform::ErrorRef&) {}
    virtual void broadcasterModelDidReceiveRecordTimerWarning(BroadcastModel&, std::int64_t, const Record&) {}
    virtual void broadcasterModelDidChangeAvailableScreens(BroadcastModel&, const std::vector<platform::ScreenRef>&) {}
    virtual void broadcasterModelVideoDeviceWasConnected(BroadcastModel&, const platform::CaptureDeviceRef&) {}
    virtual void broadcasterModelVideoDeviceWasDisconnected(BroadcastModel&, const platform::CaptureDeviceRef&) {}
    virtual void broadcasterModelScreenWasConnected(BroadcastModel&, const platform::ScreenRef&) {}
    virtual void broadcasterModelScreenWasDisconnected(BroadcastModel&, const platform::ScreenRef&, std::size_t) {}
    virtual void broadcasterDisconnected() {}
    virtual void broadcasterModelAudioIndexChanged(BroadcastModel&, std::int64_t) {}
    // Declared for listeners; the model never sends it.
    virtual void broadcasterModelRecordReady(BroadcastModel&, const Record&) {}
};

// The model state. The numbers are what "modelState" reads, and what observers, the log and
// the application's events were given from the start.
enum class BroadcastModelState : std::uint64_t { Idle = 0, Recording = 1, Broadcasting = 2 };

class BroadcastModel : public IListenable, public BCBroadcasterListener, public IScreenShotSampleBufferListener {
    PLATFORM_OBJECT(BroadcastModel, IListenable)
public:
    static constexpr double kTitleRetryInterval = 3.0;
    static constexpr std::uint64_t kTitleRetries = 5;

    // The model with its display source; analytics may be null (the shared hub is used then).
    static std::shared_ptr<BroadcastModel> create(std::shared_ptr<HVRestClient> restClient,
                                                  std::shared_ptr<HVAnalytics> analytics);
    static void declareClass(platform::ClassDeclaration<BroadcastModel>& d);
    ~BroadcastModel() override;

    // ---- the machinery ----
    const BCBroadcasterRef& broadcaster();
    const std::shared_ptr<ScreenShotSampleBufferSource>& screenShotSampleBufferSource() const { return screenSource_; }
    const std::shared_ptr<PiPComposer>& pipComposer() const { return pipComposer_; }
    const std::shared_ptr<MeasurementManager>& measureManager() const { return measureManager_; }
    const std::shared_ptr<ODOperationTaskQueue>& taskQueue() const { return taskQueue_; }
    const std::shared_ptr<ODOperationTaskQueue>& operationQueue() const { return operationQueue_; }
    void setOperationQueue(std::shared_ptr<ODOperationTaskQueue> queue) { operationQueue_ = std::move(queue); }
    const std::shared_ptr<HVRestClient>& restClient() const { return restClient_; }

    // ---- what the application model binds ----
    const std::shared_ptr<User>& user() const { return user_; }
    void setUser(std::shared_ptr<User> user);
    const ChannelRef& channel() const { return channel_; }
    void setChannel(ChannelRef channel);

    // ---- state ----
    // The state as observers and the log read it (a number), and by name.
    std::uint64_t modelState() const { return std::uint64_t(modelState_); }
    BroadcastModelState state() const { return modelState_; }
    std::uint64_t streamHealthValue() const { return streamHealthValue_; }
    double currentAudioInputLevel() const { return currentAudioInputLevel_; }
    // "ingestStalled": the ingest server takes nothing of the broadcast (the broadcaster's word).
    bool ingestStalled() const { return ingestStalled_; }
    bool muted() const;
    void setMuted(bool muted);
    std::int64_t retryCountdown() const { return 0; }
    std::uint64_t bcTitleRetryCount() const { return bcTitleRetryCount_; }
    const StartBroadcastTaskRef& startBroadcastTask() const { return startBroadcastTask_; }
    const StopBroadcastTaskRef& stopBroadcastTask() const { return stopBroadcastTask_; }
    const StartRecordTaskRef& startRecordTask() const { return startRecordTask_; }
    const StopAndSaveRecordTaskRef& stopAndSaveRecordTask() const { return stopAndSaveRecordTask_; }
    const std::shared_ptr<ODFacadeTask>& setBroadcastTitleTask() const { return setBroadcastTitleTask_; }

    // Tells the listeners of every display, then of every camera (once, after registering).
    void populateInputSources();

    // ---- broadcast and record: the task queued or reused, or null when refused ----
    StartBroadcastTaskRef startBroadcast() { return startBroadcastWithTimeout(0.0); }
    StartBroadcastTaskRef startBroadcastWithTimeout(double seconds);
    StopBroadcastTaskRef stopBroadcast();
    StartRecordTaskRef startRecord() { return startRecordWithTimeout(0.0); }
    StartRecordTaskRef startRecordWithTimeout(double seconds);
    StopAndSaveRecordTaskRef stopAndSaveRecordWithRecordTitle(const std::string& title, const std::string& description);
    std::shared_ptr<ODFacadeTask> setBroadcastTitle(const std::string& title);

    // ---- sources, picture-in-picture and resolutions ----
    void resetBroadcaster();
    void setupComposer();
    const std::vector<BroadcastResolutionRef>& resolutions() const { return resolutions_; }
    BroadcastResolutionRef currentResolution() const { return currentResolution_.lock(); }
    void setCurrentResolution(const BroadcastResolutionRef& resolution);
    bool pipModeEnabled() const { return pipModeEnabled_; }
    bool isCameraSourceActive() const { return isCameraSourceActive_; }
    bool isScreensSourceActive() const { return isScreensSourceActive_; }
    platform::ObjectRef mainVideoSource() const { return mainVideoSource_; }
    const std::shared_ptr<MFCaptureConnection>& currentCameraSource() const { return currentCameraSource_; }
    const std::shared_ptr<MFCaptureConnection>& lastCameraSource() const { return lastCameraSource_; }
    const std::shared_ptr<ScreenShotSampleBufferSource>& currentScreenSource() const { return currentScreenSource_; }
    // One camera input (connection) per camera device the broadcaster offers, in its order.
    const std::vector<std::shared_ptr<MFCaptureConnection>>& cameraInputs() const { return cameraInputs_; }
    const std::vector<platform::ScreenRef>& screenInputs() const { return screenInputs_; }
    std::uint64_t cameraIdx() const { return cameraIdx_; }
    std::uint64_t lastCameraIdx() const { return lastCameraIdx_; }
    void selectCamera(const std::shared_ptr<MFCaptureConnection>& camera);
    void selectCamera() { selectCamera(currentCameraSource_); }
    void selectScreen(const platform::ScreenRef& screen);
    void selectScreen();
    void enablePiP(bool on);
    void updatePiPComposer();

    // ---- the broadcaster's events ----
    void broadcasterRecordSplit(BCBroadcaster&, const Session&) override;
    void broadcasterRecordHijacked(BCBroadcaster&, const Session&) override;
    void broadcasterRecordInterrupted(BCBroadcaster&, const Session&) override;
    void broadcasterDidReceiveRecordTimerWarning(BCBroadcaster&, std::int64_t, const Session&) override;
    void broadcasterRecordLimitExceededForRecord(BCBroadcaster&, const Session&) override;
    void broadcasterDidVideoCapturerFailWithError(BCBroadcaster&, const platform::ErrorRef&) override;
    void broadcasterDidVideoEncoderFailWithError(BCBroadcaster&, const platform::ErrorRef&) override;
    void broadcasterDidAudioCapturerFailWithError(BCBroadcaster&, const platform::ErrorRef&) override;
    void broadcasterDidAvailableCaptureDeviceInputsChanged(BCBroadcaster&) override;
    void broadcasterVideoDeviceWasConnected(BCBroadcaster&, const platform::CaptureDeviceRef&) override;
    void broadcasterVideoDeviceWasDisconnected(BCBroadcaster&, const platform::CaptureDeviceRef&) override;
    void broadcasterCameraIndexChanged(BCBroadcaster&, std::int64_t) override;
    void broadcasterAudioIndexChanged(BCBroadcaster&, std::int64_t) override;
    void broadcasterDisconnected(BCBroadcaster&) override;

    // ---- the display source's events ----
    void screenShotSampleBufferSourceScreenWasConnected(ScreenShotSampleBufferSource&, const platform::ScreenRef&) override;
    void screenShotSampleBufferSourceScreenWasDisconnected(ScreenShotSampleBufferSource&, const platform::ScreenRef&,
                                                           std::size_t) override;
    void screenShotSampleBufferSourceDidChangeAvailableScreens(ScreenShotSampleBufferSource&,
                                                               const std::vector<platform::ScreenRef>&) override;

    // The stream health of a bandwidth sample under a setting: 1 when the setting's ideal
    // bandwidth reaches the threshold of its width (307200 up to 1024 wide, else 1024000), else 2.
    static std::uint64_t streamHealthFor(const BCStreamingConfig& config);
    // A title error that is not worth retrying: a lost or absent connection, also when the REST
    // client wrapped it in its own domain.
    static bool isConnectionError(const platform::ErrorRef& error);

    std::string description() const override;

private:
    BroadcastModel() = default;
    void setup();
    void setScreenShotSampleBufferSource(std::shared_ptr<ScreenShotSampleBufferSource> source);
    void setModelState(BroadcastModelState state);
    void bandwidthSample();
    void refreshCameraInputs();
    void refreshScreenInputs();
    void attemptTitle(const std::shared_ptr<ODFacadeTask>& task, const std::string& title);
    // Sets state 0 when the task ends failed (start tasks) or ends at all (stop and save), unless
    // a stop or reset was queued after it. Called right after the task was counted as queued.
    void watchEnd(const ODOperationTaskRef& task, bool whateverTheOutcome);
    bool anyTaskExecuting() const;
    template <class L>
    void tell(L&& call);

    std::shared_ptr<HVRestClient> restClient_;
    std::weak_ptr<HVAnalytics> analytics_;
    BCBroadcasterRef broadcaster_;
    std::shared_ptr<ScreenShotSampleBufferSource> screenSource_;
    std::shared_ptr<PiPComposer> pipComposer_;
    std::shared_ptr<MeasurementManager> measureManager_;
    std::shared_ptr<ODOperationTaskQueue> taskQueue_;
    std::shared_ptr<ODOperationTaskQueue> operationQueue_;
    std::shared_ptr<User> user_;
    ChannelRef channel_;

    BroadcastModelState modelState_ = BroadcastModelState::Idle;
    std::uint64_t streamHealthValue_ = 0;
    double currentAudioInputLevel_ = 0;
    bool ingestStalled_ = false;
    std::uint64_t bcTitleRetryCount_ = 0;
    StartBroadcastTaskRef startBroadcastTask_;
    StopBroadcastTaskRef stopBroadcastTask_;
    StartRecordTaskRef startRecordTask_;
    StopAndSaveRecordTaskRef stopAndSaveRecordTask_;
    std::shared_ptr<ODFacadeTask> setBroadcastTitleTask_;
    // When the current start tasks and the latest stop were queued (a running count): a start is
    // reused only when no stop came after it.
    std::uint64_t queuedTasks_ = 0;
    std::uint64_t startBroadcastQueued_ = 0;
    std::uint64_t startRecordQueued_ = 0;
    std::uint64_t stopQueued_ = 0;

    std::vector<BroadcastResolutionRef> resolutions_;
    std::weak_ptr<BroadcastResolution> currentResolution_;
    bool pipModeEnabled_ = false;
    bool isCameraSourceActive_ = false;
    bool isScreensSourceActive_ = false;
    platform::ObjectRef mainVideoSource_;
    std::shared_ptr<MFCaptureConnection> currentCameraSource_;
    std::shared_ptr<MFCaptureConnection> lastCameraSource_;
    std::shared_ptr<ScreenShotSampleBufferSource> currentScreenSource_;
    std::vector<std::shared_ptr<MFCaptureConnection>> cameraInputs_;
    std::map<std::string, std::shared_ptr<MFCaptureConnection>> connections_; // by device id
    std::vector<platform::ScreenRef> screenInputs_;
    std::uint64_t cameraIdx_ = 0;
    std::uint64_t lastCameraIdx_ = 0;

    std::vector<std::shared_ptr<platform::KeyValueObservation>> broadcasterObservations_;
    std::vector<std::shared_ptr<OnSignalHelper>> reactions_;
};

using BroadcastModelRef = std::shared_ptr<BroadcastModel>;
