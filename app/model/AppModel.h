#pragma once
// The application's root model: the start sequence (hardware check, privacy check, sign-in and
// connect), reachability of the service, the analytics set-up with the central log client, the
// current channel and the dialogs of the start. Made once by the application delegate's model
// factory and started by it.
//
//   auto model = AppModel::create(environment);   // analytics, reachability
//   model->addListener(mainWindowController);      // the dialogs and screens it presents
//   model->start();
//
// Dialogs go through AppModel's own listeners (the main window controller) with AppModel as the
// sender: no main screen is on show while the start runs, so nobody else could show them. A
// sign-in error is the offline dialog when it, or an error along its underlying-error chain, is
// URL -1005 or -1009 while the service is unreachable; otherwise the generic dialog, and the error
// is reported while the service is reachable. Try again runs a new connect with a new task.
//
// Until the broadcast model exists, connect ends (finishing its task) once currentChannel is set.
//
// Key-value observable: "currentChannel", "reachable", "connected", "applicationMode", "error",
// "broadcastModel", "microphoneMissing".
//
// Threads: the main thread.

#include "HVFramework/HVAnalytics/HVCentralLogService.h"
#include "HVFramework/HVFoundation/HVKeychain.h"
#include "HVFramework/HVFoundation/HVServiceConfiguration.h"
#include "HVFramework/HVNetworking/HVRestClient.h"
#include "HVFramework/Ordano/ODAsyncOperationTask.h"
#include "Vexel/VXNetworkReachabilityManager.h"
#include "app/model/AppDelegate.h"
#include "app/model/BroadcastModel.h"
#include "app/model/HVXCentralLogClient.h"
#include "app/model/UserManager.h"
#include "app/ui/ViewModel.h"
#include "platform/dispatch/dispatch_timer.h"
#include "platform/foundation/clock.h"

#include <QPointer>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class AppModel;

// The "kApplicationErrorKey" of an "error" that says a broadcast or recording did not start because
// its connection failed (the broadcast server could not be reached, or the network is gone); its
// "action" names the road ("broadcast" or "record"). The main screen shows it. Codes 1 to 3 are the record start time-out and the encoder and capture
// failures.
inline constexpr std::uint64_t kStartFailedErrorCode = 4;

// What the main window controller hears besides presentation requests.
class IAppModelListener : public IViewModelListener {
public:
    virtual void appModelDidAvailableCaptureDeviceInputsChanged(AppModel& model) { (void)model; }
    virtual void appModelDidAvailableScreensChanged(AppModel& model) { (void)model; }
};

class MainViewModel;
class PreferencesViewModel;
class MainMenuModel;

// What the application model asks of its main view model: the view models are a layer above the
// model (app/viewmodels' MainViewModel implements this), so the model drives the one it presents
// through this interface.
class AppMainViewModel {
public:
    virtual ~AppMainViewModel() = default;
    // Presents the start screen.
    virtual void start() = 0;
    virtual void showQuitConfirmation() = 0;
    virtual void showLogoutConfirmation() = 0;
    // The broadcast-ended screen.
    virtual void presentBroadcastEnded() = 0;
};

// The view models the model makes at the first sign-in (AppModelEnvironment::makeViewModels):
// each as its own type for those above that use it, and as the model uses it.
struct AppViewModels {
    std::shared_ptr<MainViewModel> main;
    std::shared_ptr<MainMenuModel> mainMenu;
    std::shared_ptr<PreferencesViewModel> preferences;
    // The same main view model, presented and driven by the model.
    ViewModelRef mainPresented;
    std::shared_ptr<AppMainViewModel> mainDriven;
    // The same preferences view model, presented by showPreferences.
    ViewModelRef preferencesPresented;
};

// What the application delegate hands the model.
struct AppModelEnvironment {
    std::shared_ptr<UserManager> userManager;
    std::shared_ptr<HVRestClient> restClient;
    HVServiceConfiguration configuration;
    // The central log client's store; the default keychain when none is given.
    std::shared_ptr<HVKeychain> keychain;
    std::string versionString;
    // The hardware check; by default: at least one audio capture device (monitors left out).
    std::function<bool()> hasAudioInput;
    // Opens a page or a file URL in the user's browser or file manager.
    std::function<void(const std::string& url)> openURL;
    // Ends the application.
    std::function<void()> terminate;
    // Watches the service's reachability and reports each status through the block it is given.
    // By default a VXNetworkReachabilityManager for the REST host (tests give their own: loopback
    // is always reachable).
    std::function<void(std::function<void(VXNetworkReachabilityStatus)> report)> monitorReachability;
    // Makes the broadcast model at the first sign-in (the application's: BroadcastModel::create with
    // the REST client and the shared analytics hub). Without one, connect ends once the channel is
    // set and nothing can be broadcast.
    std::function<BroadcastModelRef(const std::shared_ptr<HVRestClient>&)> makeBroadcastModel;
    // Makes the view models right after the broadcast model (the application's:
    // app/viewmodels/AppViewModels.h). Without one there are none: nothing is presented after the
    // sign-in, and quit and logout ask nothing.
    std::function<AppViewModels(const std::shared_ptr<AppModel>&, const BroadcastModelRef&)> makeViewModels;
    double batchPeriod = HVXCentralLogClient::kBatchPeriod;
};

// The application's mode, chosen on the start screen. The numbers are what "applicationMode" reads.
enum class ApplicationMode : std::uint64_t { None = 0, Record = 1, Broadcast = 2 };

class AppModel : public ViewModel, public AppDelegateModel, public IBroadcastModelListener {
    PLATFORM_OBJECT(AppModel, ViewModel)
public:
    static constexpr const char* kSupportPath = "/hc/en-us/sections/204312188";
    static constexpr const char* kEventLogPath = "/eventtracking.mac.xbq/";

    static void declareClass(platform::ClassDeclaration<AppModel>& d);
    static std::shared_ptr<AppModel> create(AppModelEnvironment environment);

    // The longest an ending (a confirmed quit, a termination signal's quit, an idle quit) lasts,
    // from its start to the program's end, whatever it waits for in turn: a stop or a stop and
    // save, the central log's flush, the usage kit's drain. The waits are cut kEndingLastShare
    // before it (logged; the ending goes on without them, the central log's records kept for the
    // next start), which leaves that share for the exit.
    static constexpr double kEndingDeadline = 15.0;
    static constexpr double kEndingLastShare = 1.0;
    // At the cut, the central log's records are stored with a wait of at most this long (the
    // keychain write may not end: a store another program holds locked, a disk that does not
    // sync); the exit goes on after it.
    static constexpr std::chrono::milliseconds kCutStoreBound{500};

    // AppDelegateModel.
    void start() override;
    // A stop an ending has cut leaves nothing that a question could still stop or save.
    bool isBroadcastingOrRecording() override
    {
        return broadcastModel_ && broadcastModel_->state() != BroadcastModelState::Idle && !endingCut_;
    }
    void requestQuit() override;
    void quit(std::function<void()> done) override;
    void closeMainWindowAndFlush(std::function<void()> done) override;
    std::string whatTheEndingWaitsFor() const override;

    // An ending (a quit of any road) has begun: from then on no window opens (the model refuses
    // every new one, platform/appkit/window_gate.h, for as long as it lives) and no sign-in
    // starts (a log-out's continuation, Try again).
    bool ending() const { return ending_; }
    // The ending's waits were cut at its deadline.
    bool endingCut() const override { return endingCut_; }
    // Counts the ending's deadline on the given scheduler (tests: a ManualClock) instead of the
    // process's. Before the ending begins.
    void setEndingScheduler(std::shared_ptr<platform::Scheduler> scheduler) { endingScheduler_ = std::move(scheduler); }

    bool checkHWRequrements() const;
    // There is no camera or microphone authorisation on Linux to ask for (docs/platform.md): the
    // check passes.
    bool checkPrivacyPermissions() const { return true; }
    std::shared_ptr<ODFacadeTask> connect();
    void quit();
    // Opens a page in the user's browser (the environment's opener).
    void openURL(const std::string& url) const;

    void presentViewModel(const ViewModelRef& viewModel);
    void presentOfflineErrorDialog();
    void presentGenericErrorDialog();
    void presentErrorDialogWithDialogName(const std::string& name, const std::string& titleKey,
                                          const std::string& descriptionKey);
    std::string versionString() const { return environment_.versionString; }
    const HVServiceConfiguration& serviceConfiguration() const { return environment_.configuration; }
    platform::Value betaOwner() const { return {}; }

    const ChannelRef& currentChannel() const { return currentChannel_; }
    void setCurrentChannel(ChannelRef channel);
    bool reachable() const { return reachable_; }
    void setReachable(bool reachable);
    // What the user is told when a broadcast's connection fails: the service reachable (or not
    // yet known) means the network is up and only the broadcast server failed.
    bool serviceSeemsReachable() const { return reachable_ || !reachabilityReported_; }
    bool connected() const { return connected_; }
    void setConnected(bool connected);
    // The mode as observers read it (a number), and by name.
    std::uint64_t applicationMode() const { return applicationMode_; }
    ApplicationMode mode() const { return ApplicationMode(applicationMode_); }
    void setApplicationMode(std::uint64_t mode);
    void setApplicationMode(ApplicationMode mode) { setApplicationMode(std::uint64_t(mode)); }
    const platform::ErrorRef& error() const { return error_; }
    void setError(platform::ErrorRef error);

    const std::shared_ptr<UserManager>& userManager() const { return environment_.userManager; }
    const std::shared_ptr<HVRestClient>& restClient() const { return environment_.restClient; }
    const std::shared_ptr<HVXCentralLogClient>& centralLogClient() const { return centralLogClient_; }
    const std::shared_ptr<HVCentralLogService>& centralLogService() const { return centralLogService_; }
    const std::shared_ptr<VXNetworkReachabilityManager>& reachabilityManager() const { return reachabilityManager_; }
    // The connect task of the latest connect.
    const std::shared_ptr<ODFacadeTask>& connectTask() const { return connectTask_; }

    // The analytics globals of the set-up: "os_version" from a kernel release ("6.1.0-13-amd64"
    // gives "6.1.0").
    static std::string osVersionFromRelease(const std::string& release);

    // The main window (weak). The broadcast's display source leaves it out of its pictures: given
    // when the broadcast model is set, at once when it exists already, and again whenever Qt
    // makes the window's native window anew (its number changes).
    QWidget* appWindow() const { return appWindow_.data(); }
    void setAppWindow(QWidget* window);

    // ---- broadcasts and recordings (AppModelBroadcast.cpp) ----
    // The broadcast model and the main view model exist from the first sign-in on.
    const BroadcastModelRef& broadcastModel() const { return broadcastModel_; }
    void setBroadcastModel(BroadcastModelRef model);
    const std::shared_ptr<MainViewModel>& mainViewModel() const { return viewModels_.main; }
    // The main drop-down menu's model, made right after the main view model.
    const std::shared_ptr<MainMenuModel>& mainMenuModel() const { return viewModels_.mainMenu; }
    // Made with the broadcast model; showPreferences presents it to the listeners.
    const std::shared_ptr<PreferencesViewModel>& preferencesViewModel() const { return viewModels_.preferences; }
    void showPreferences() override;
    std::shared_ptr<ScreenShotSampleBufferSource> screenShotSampleBufferSource() const override
    {
        return broadcastModel_ ? broadcastModel_->screenShotSampleBufferSource() : nullptr;
    }
    bool firstCameraChange() const { return firstCameraChange_; }
    void setFirstCameraChange(bool first) { firstCameraChange_ = first; }
    bool recordLimitExceeded() const { return recordLimitExceeded_; }
    // No microphone is listed (the sound server is gone, or the last one was unplugged): what is
    // broadcast or recorded is silence until one is back, which is when a microphone's sound
    // arrives (the broadcaster's "silenceStandsIn" ends), not when one is listed again. Key-value
    // observable "microphoneMissing", from the broadcaster's device-list changes and its silence.
    bool microphoneMissing() const { return microphoneMissing_; }
    // Seconds left before the next try; lowered by one every second while above 0 (key-value
    // observable "retryCountdown"), 0 again at every connect.
    std::int64_t retryCountdown() const { return retryCountdown_; }
    void setRetryCountdown(std::int64_t seconds);
    // The title given to broadcasts and recordings (the view model's title).
    std::string streamTitle() const;

    // Asks the service for the current channel's streaming key; the fetch under way when one
    // runs for it. Until a key comes, while the service does not answer (the channel's
    // streamingKeyState Unreachable), it is asked again by itself every kStreamingKeyRetrySeconds
    // and as soon as the service is reachable again, so the channel need not be chosen anew. A
    // refusal waits for the user (Start, Try again). Null without a channel.
    std::shared_ptr<ODFacadeTask> refreshStreamingKey();
    static constexpr double kStreamingKeyRetrySeconds = 5.0;
    // The error of a start that found no streaming key: 1 the service could not be reached, 2 it
    // refused the key.
    static constexpr const char* kStreamingKeyErrorDomain = "HVStreamingKeyError";

    // Facades over the broadcast model's tasks; each ends (finished or failed). A start while the
    // channel has no streaming key asks for one first, and fails (nothing told but the channel's
    // streamingKeyState, which the main screen shows) when none comes.
    std::shared_ptr<ODFacadeTask> startBroadcast();
    StopBroadcastTaskRef stopBroadcast();
    std::shared_ptr<ODFacadeTask> startRecord();
    StopAndSaveRecordTaskRef stopAndSaveRecord();
    std::shared_ptr<ODFacadeTask> setBroadcastTitle(const std::string& title);
    // Base 62, most significant digit first; "" below 1.
    static std::string convertDecToTinyUrlID(std::int64_t value);
    // "http://<host>/:<short id>" for an all-digit video id from 1 to 2^63-1; "" otherwise.
    static std::string localShortLink(const std::string& host, const std::string& videoId);

    void handleBroadcastStartedTransition();
    void handleBroadcastFinishedTransition();
    void handleRecordStartedTransition(const BCRecordDataRef& record);
    void handleRecordSavingTransition();
    void handleRecordFinishedTransition(const BCRecordDataRef& record);
    void broadcasterConnected();

    // Connection loss and quit.
    void reinitBroadcaster();
    void presentNettworkErrorDialog(BroadcastModelState stateAtLoss);
    void sendFrameQueueHaltError();
    // The queue counts the halt report reads (tests give their own).
    void setFrameQueueCounts(std::function<std::pair<std::int64_t, std::int64_t>()> counts);
    void requestLogout();
    void logout();

    // IBroadcastModelListener.
    void broadcasterModelRecordHijacked(BroadcastModel&, const Record&) override;
    void broadcasterModelRecordInterrupted(BroadcastModel&, const Record&) override;
    void broadcasterModelRecordLimitExceededForRecord(BroadcastModel&, const Record&) override;
    void broadcasterModelVideoCapturerFailedWithError(BroadcastModel&, const platform::ErrorRef&) override;
    void broadcasterModelVideoEncoderFailedWithError(BroadcastModel&, const platform::ErrorRef&) override;
    void broadcasterModelAudioCapturerFailedWithError(BroadcastModel&, const platform::ErrorRef&) override;
    void broadcasterDidAvailableCaptureDeviceInputsChanged() override;
    void broadcasterModelDidChangeAvailableScreens(BroadcastModel&, const std::vector<platform::ScreenRef>&) override;
    void broadcasterModelAudioIndexChanged(BroadcastModel&, std::int64_t) override;
    void broadcasterModelDidReceiveRecordTimerWarning(BroadcastModel&, std::int64_t, const Record&) override;
    void broadcasterModelVideoDeviceWasConnected(BroadcastModel&, const platform::CaptureDeviceRef&) override;
    void broadcasterModelVideoDeviceWasDisconnected(BroadcastModel&, const platform::CaptureDeviceRef&) override;
    void broadcasterModelScreenWasConnected(BroadcastModel&, const platform::ScreenRef&) override;
    void broadcasterModelScreenWasDisconnected(BroadcastModel&, const platform::ScreenRef&, std::size_t) override;
    void broadcasterDisconnected() override;

private:
    AppModel() = default;
    void setupAnalytics();
    void setupReachability();
    void startRetryCountdownTicker();
    void presentHardwareDialog();
    void channelChanged();

    AppModelEnvironment environment_;
    std::shared_ptr<HVXCentralLogClient> centralLogClient_;
    std::shared_ptr<HVCentralLogService> centralLogService_;
    std::shared_ptr<VXNetworkReachabilityManager> reachabilityManager_;
    std::shared_ptr<ODFacadeTask> connectTask_;
    ChannelRef currentChannel_;
    bool reachable_ = false;
    // No report yet: a start made before the monitor's first answer is not ended as a loss.
    bool reachabilityReported_ = false;
    bool connected_ = false;
    std::uint64_t applicationMode_ = 0;
    platform::ErrorRef error_;

    // ---- broadcasts and recordings ----
    std::shared_ptr<ODFacadeTask> makeStartFacade(const char* title);
    // Runs `start` once the current channel has a streaming key (at once when it has one), after
    // asking for one; fails the facade when none comes.
    void withStreamingKey(const std::shared_ptr<ODFacadeTask>& facade, std::function<void()> start);
    void retryStreamingKeyLater(const ChannelRef& channel, std::uint64_t fetch);
    void startBroadcastWith(const std::shared_ptr<ODFacadeTask>& facade);
    void startRecordWith(const std::shared_ptr<ODFacadeTask>& facade);
    void streamingKeyServiceReachable();
    std::shared_ptr<ODFacadeTask> streamingKeyTask_;
    ChannelRef streamingKeyChannel_;
    // Fetches of a key asked since launch: a retry planned for an older one is dropped.
    std::uint64_t streamingKeyFetches_ = 0;
    platform::DictionaryRef ingestTimeoutInfo() const;
    // A start that failed by itself (not cancelled, no stop or reset since `began`) is shown to the
    // user: "error" carries kStartFailedErrorCode and the road, "action" = "broadcast" or "record".
    void startFailed(std::uint64_t began, const platform::ErrorRef& error, const char* action);
    // After a disconnect during a start: refreshes the channel's key, then startAgain(), unless a
    // stop or reset came since `began`; fail() otherwise (with the refresh's error when it failed).
    void retryWithFreshKey(std::uint64_t began, std::function<void()> startAgain,
                           std::function<void(const platform::ErrorRef&)> fail);
    void setupNetworkStatusCheck();
    void networkStatusChanged();
    void captureFailed(const platform::ErrorRef& error, std::uint64_t code);
    void fetchRecorder(const BCRemoteRecordDataRef& record);
    void reportServerError(std::int64_t code, platform::DictionaryRef info);
    // Runs the block when the task is finished, whatever its outcome.
    void whenFinished(const ODOperationTaskRef& task, std::function<void()> block);
    // Stops the broadcast, or stops and saves the recording, then runs `then` whatever the
    // outcome (while idle: once the stop under way has ended, or at once); until the ending's cut
    // at most.
    void quitThen(std::function<void()> then);
    // The ending begins (once, on the main thread): ending_ set, new windows refused, its deadline
    // set and its cut scheduled.
    void beginEnding();
    // Something the ending waits for: `then(false)` when it ends, or `then(true)` at the ending's
    // cut, whichever comes first (`over` picks it).
    struct EndingWait {
        std::atomic<bool> over{false};
        std::string what; // for the cut's line
        std::int64_t since = 0; // the ending clock's host time at its start, for the cut's line
        std::function<void(bool cut)> then;
    };
    // The clock the ending's waits are measured on: the ending scheduler's when it is one.
    const platform::Clock& endingClock() const;
    // Registers a wait for the cut (main thread).
    std::shared_ptr<EndingWait> waitForTheEnding(std::string what, std::function<void(bool cut)> then);
    // kEndingLastShare before the ending's deadline (on the ending scheduler's thread, the main
    // thread's loop for the process's): every wait still open is logged and cut, and from then on
    // the ending waits for nothing (endingCut_); the central log's records are written.
    void cutTheEnding();
    // Runs `then(false)` once `stopping` has finished, whatever its outcome, on the thread that
    // finished it; at once when null. At the ending's cut, `then(true)` on the main thread instead.
    void afterTheStopForTheEnding(const ODOperationTaskRef& stopping, std::function<void(bool cut)> then);
    // The stop or the stop and save that has not finished yet; null when none runs.
    ODOperationTaskRef stopUnderWay() const;
    // Sends what the central log client holds; then `done` on the main thread, once the pack was
    // answered or put back, or at the ending's cut (the pack stays stored for the next start).
    void flushCentralLog(std::function<void()> done);
    bool ending_ = false;
    bool endingCut_ = false;
    bool flushing_ = false;
    std::vector<std::shared_ptr<EndingWait>> endingWaits_; // main thread
    std::shared_ptr<void> newWindowsRefused_;
    std::shared_ptr<platform::Scheduler> endingScheduler_;
    BroadcastModelRef broadcastModel_;
    QPointer<QWidget> appWindow_;
    QPointer<QObject> appWindowWatcher_;
    void giveScreenSourceTheAppWindow();
    AppViewModels viewModels_;
    std::vector<std::shared_ptr<platform::KeyValueObservation>> broadcastObservations_;
    std::vector<std::shared_ptr<OnSignalHelper>> broadcastReactions_;
    bool firstCameraChange_ = false;
    bool recordLimitExceeded_ = false;
    bool microphoneMissing_ = false;
    void updateMicrophoneMissing();
    std::int64_t retryCount_ = 0;
    std::int64_t retryTimer_ = 0;
    std::int64_t retryCountdown_ = 0;
    // The one-second ticker of retryCountdown; ends with the model.
    std::unique_ptr<platform::DispatchTimer> retryCountdownTicker_;
    // Stops and resets since launch: a start's retry and a loss's reaction act only when none came
    // in between.
    std::uint64_t stopsAndResets_ = 0;
    // While the reset's own disconnect sets connected = NO: that is no connection loss.
    bool ownDisconnect_ = false;
    std::int64_t lastFrameQueueHaltReportNs_ = -1;
    std::function<std::pair<std::int64_t, std::int64_t>()> frameQueueCounts_;
};
