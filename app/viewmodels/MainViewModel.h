#pragma once
// The main screen's view model: what a press of Start/Stop does in each mode and state, the start,
// title, record-saved and broadcast-ended screens, the confirmation and error dialogs, the menu
// commands, the source buttons, the selector popovers, picture-in-picture with its logo, and which
// overlay bar lies over the preview. The application model makes it at the first sign-in,
// presents it and sends it start(); the main screen listens to it and binds to its key paths
// ("viewModel.appModel.applicationMode", "viewModel.broadcastModel.modelState", ...).
//
//   auto main = MainViewModel::create(appModel, broadcastModel);   // initWithAppModel:broadcastModel:
//   main->addListener(mainScreen);       // presentations: child view models, with main as sender
//   main->startStopButtonCommand()->execute(Value(button));
//
// Every presentation goes to this object's listeners (requestDataPresentation with this object as
// sender, or the command's sender for the popovers); a child asks its own listeners to go away.
//
// Key-value observable: "appModel", "broadcastModel", "viewName", "betaOwner", "startViewModel",
// "titleViewModel", "recordSavedDialogViewModel", "broadcastEndedViewModel",
// "videoEnoderErrorViewModel", "recordRejectErrorViewModel", the four task properties, every
// command property, "screenSelectorViewModel", "cameraSelectorViewModel", the three overlay view
// models, "currentOverlayViewModel", "currentOverlaySegment", "forceOverlay",
// "cameraButtonActive", "screenButtonActive", plus the base's "title", "isPresented".
//
// Threads: the main thread, for every call and every reaction. Only the source switches run on a
// background queue, and they are posted back: see cameraButtonCommand.
//
// It is written in one file per concern, as the private part below is grouped: MainViewModel.cpp
// (making, properties, what the others share), MainViewModelStartStop.cpp, MainViewModelErrors.cpp,
// MainViewModelSleep.cpp, MainViewModelScreens.cpp, MainViewModelMenu.cpp,
// MainViewModelSources.cpp, MainViewModelOverlays.cpp, MainViewModelLogo.cpp.

#include "HVFramework/Lumeq/OnSignalHelper.h"
#include "HVFramework/Ordano/ICommand.h"
#include "HVFramework/Ordano/ODCommands.h"
#include "app/model/AppModel.h"
#include "app/model/BroadcastModel.h"
#include "app/model/BroadcastTasks.h"
#include "app/ui/ViewModel.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class AppModel;
class StartViewModel;
class TitleViewModel;
class RecordSavedDialogViewModel;
class ScreenSelectorViewModel;
class CameraSelectorViewModel;
class PreviewOverlayViewModel;
class PIPOverlayViewModel;
class InfoOverlayViewModel;
namespace platform {
class Activity;
}
class QFileDialog;
class QImage;
class QWidget;


class MainViewModel : public ViewModel, public IViewModelAnalytics, public AppMainViewModel {
    PLATFORM_OBJECT(MainViewModel, ViewModel)
public:
    static constexpr double kHudSeconds = 3.0;
    static constexpr double kReadyHudSeconds = 5.0;
    static constexpr double kRetryStartTimeout = 10.0;
    // Past the image reader's allocation limit a logo is read scaled to fit this square.
    static constexpr int kLargestLogoSide = 4096;

    static void declareClass(platform::ClassDeclaration<MainViewModel>& d);
    // initWithAppModel:broadcastModel:
    static std::shared_ptr<MainViewModel> create(const std::shared_ptr<AppModel>& appModel, BroadcastModelRef broadcastModel);
    ~MainViewModel() override;

    // The application model owns this object: held weakly here.
    std::shared_ptr<AppModel> appModel() const { return appModel_.lock(); }
    const BroadcastModelRef& broadcastModel() const { return broadcastModel_; }

    platform::Value viewName() const override;
    void setViewName(platform::Value viewName) override;
    const platform::Value& betaOwner() const { return betaOwner_; }
    void setBetaOwner(platform::Value betaOwner);

    // ---- the screens it presents ----
    // Made on first read.
    const std::shared_ptr<StartViewModel>& startViewModel();
    const std::shared_ptr<TitleViewModel>& titleViewModel() const { return titleViewModel_; }
    void setTitleViewModel(std::shared_ptr<TitleViewModel> model);
    const std::shared_ptr<RecordSavedDialogViewModel>& recordSavedDialogViewModel() const { return recordSavedDialogViewModel_; }
    void setRecordSavedDialogViewModel(std::shared_ptr<RecordSavedDialogViewModel> model);
    // Made on first read, once.
    const std::shared_ptr<SingleButtonDialogViewModel>& broadcastEndedViewModel();
    const std::shared_ptr<DoubleButtonDialogViewModel>& videoEnoderErrorViewModel();
    const std::shared_ptr<SingleButtonDialogViewModel>& recordRejectErrorViewModel();

    // ---- the tasks of the last press (or sleep); never cleared ----
    const std::shared_ptr<ODFacadeTask>& startBroadcastTask() const { return startBroadcastTask_; }
    const StopBroadcastTaskRef& stopBroadcastTask() const { return stopBroadcastTask_; }
    const std::shared_ptr<ODFacadeTask>& startRecordTask() const { return startRecordTask_; }
    const StopAndSaveRecordTaskRef& stopAndSaveRecordTask() const { return stopAndSaveRecordTask_; }

    // ---- commands ----
    // Start/Stop is disabled only while a streaming key is on its way (or no channel is chosen):
    // once the service did not answer or refused the key, a press asks for it again and starts
    // when it comes (AppModel::startRecord).
    const std::shared_ptr<ODBlockCommand>& startStopButtonCommand() const { return startStopButtonCommand_; }
    // Asks for the channel's streaming key again (the main screen's Try again beside the words
    // that say why Start cannot start); disabled while a key is on its way.
    const std::shared_ptr<ODBlockCommand>& streamingKeyTryAgainCommand() const { return streamingKeyTryAgainCommand_; }
    const std::shared_ptr<ODBlockCommand>& quitButtonCommand() const { return quitButtonCommand_; }
    const std::shared_ptr<ODBlockCommand>& quitMenuItemCommand() const { return quitMenuItemCommand_; }
    const std::shared_ptr<ODBlockCommand>& supportCenterMenuItemCommand() const { return supportCenterMenuItemCommand_; }
    const std::shared_ptr<ODBlockCommand>& preferencesMenuItemCommand() const { return preferencesMenuItemCommand_; }
    // Made on first read.
    const std::shared_ptr<ODBlockCommand>& broadcastMenuItemCommand();
    const std::shared_ptr<ODBlockCommand>& recordMenuItemCommand();
    const std::shared_ptr<ODBlockCommand>& editButtonCommand();

    // ---- sources, overlays and picture-in-picture ----
    const std::shared_ptr<ODBlockCommand>& pipButtonCommand() const { return pipButtonCommand_; }
    const std::shared_ptr<ODBlockCommand>& cameraButtonCommand() const { return cameraButtonCommand_; }
    const std::shared_ptr<ODBlockCommand>& screenButtonCommand() const { return screenButtonCommand_; }
    const std::shared_ptr<ODBlockCommand>& previewSegmentCommand() const { return previewSegmentCommand_; }
    const std::shared_ptr<ODBlockCommand>& infoSegmentCommand() const { return infoSegmentCommand_; }
    const std::shared_ptr<ScreenSelectorViewModel>& screenSelectorViewModel() const { return screenSelectorViewModel_; }
    const std::shared_ptr<CameraSelectorViewModel>& cameraSelectorViewModel() const { return cameraSelectorViewModel_; }
    const std::shared_ptr<PreviewOverlayViewModel>& previewOverlayViewModel() const { return previewOverlayViewModel_; }
    const std::shared_ptr<PIPOverlayViewModel>& pipOverlayViewModel() const { return pipOverlayViewModel_; }
    const std::shared_ptr<InfoOverlayViewModel>& infoOverlayViewModel() const { return infoOverlayViewModel_; }
    const ViewModelRef& currentOverlayViewModel() const { return currentOverlayViewModel_; }
    // Presents the new one at once while this object is presented.
    void setCurrentOverlayViewModel(ViewModelRef model);
    // 0 the preview (or picture-in-picture) bar, 1 the info bar.
    std::int64_t currentOverlaySegment() const { return currentOverlaySegment_; }
    void setCurrentOverlaySegment(std::int64_t segment);
    // YES while a selector popover is open: the main screen keeps the overlay bar up.
    bool forceOverlay() const { return forceOverlay_; }
    void setForceOverlay(bool force);
    bool cameraButtonActive() const { return cameraButtonActive_; }
    void setCameraButtonActive(bool active);
    bool screenButtonActive() const { return screenButtonActive_; }
    void setScreenButtonActive(bool active);
    // The file dialog of the running (or last) logo choice.
    QFileDialog* temporaryPanel() const;

    // ---- what the application model and the screens call ----
    // Presents the start screen.
    void start() override;
    void showQuitConfirmation() override;
    void showLogoutConfirmation() override;
    // The broadcast-ended screen (a hijacked recording ends there too).
    void presentBroadcastEnded() override;
    // How often the broadcast-ended screen was presented (the model's tests follow a hijack by it).
    std::uint64_t broadcastEndedPresentations() const { return broadcastEndedPresentations_; }
    std::shared_ptr<DoubleButtonDialogViewModel> timeoutDialogForBroadcastModelState(std::int64_t state);
    // A start (state 1 record, 2 broadcast) whose connection failed: the broadcast server could not
    // be reached, or the network is gone. OK leaves the idle main screen; Try again starts again.
    std::shared_ptr<DoubleButtonDialogViewModel> startFailedDialogForBroadcastModelState(std::int64_t state);
    std::shared_ptr<RecordSavedDialogViewModel> recordSavedDialogViewModelForRecordTask(const StopAndSaveRecordTaskRef& task);
    // 0 (from the start screen), 1 broadcast, 2 record.
    std::shared_ptr<TitleViewModel> titleViewModelForType(std::int64_t type);
    ITaskRef createButtonTaskForBroadcastState();
    ITaskRef createButtonTaskForRecordState();
    // The workspace's will-sleep notice: a recording is stopped and saved, a broadcast stopped.
    // The system waits for that (up to its own limit): a sleep lock is held while either runs.
    void workspaceWillSleepNotification();
    // Whether the sleep lock is held now.
    bool isDelayingSleep() const { return sleepDelay_ != nullptr; }

    // ViewModel.
    void willPresentBy(const platform::Value& presenter) override;

    // ---- test seams ----
    // The window the logo dialog is modal on (the application's active main window by default).
    void setLogoDialogParent(QWidget* parent);
    // Called on the main thread once a chosen logo file was read (true) or could not be (false).
    void setLogoLoadedHandler(std::function<void(bool loaded)> handler) { logoLoadedHandler_ = std::move(handler); }

    // A logo file decoded as shown: EXIF orientation applied, too large pictures read scaled to fit
    // kLargestLogoSide; fullWidth x fullHeight is the turned picture's full size. A null picture when
    // unreadable.
    struct DecodedLogo {
        std::shared_ptr<QImage> picture;
        int fullWidth = 0;
        int fullHeight = 0;
    };
    static DecodedLogo decodeLogo(const std::string& path);
    // A page from the service's data: only http and https open.
    static bool isWebPage(const std::string& url);

private:
    MainViewModel() = default;

    // Making (MainViewModel.cpp): the commands reach into the overlay view models that
    // setupModels makes.
    void setupModels();
    void setupCommands();

    // What every file uses (MainViewModel.cpp).
    void report(const platform::Value& category, const std::string& item, const std::string& action = "click",
                platform::DictionaryRef variables = nullptr) const;
    void present(const platform::Value& data);
    void presentFrom(const platform::Value& data, const platform::Value& sender);
    void showHud(const std::string& key, double seconds = kHudSeconds) const;
    void openPage(const std::string& url) const;
    // A reaction that ends with this object.
    void react(LQSignalRef signal, std::function<void(const platform::Value&)> block);
    // Runs the block once, the first time the key path reads YES.
    void whenTrue(platform::Object& object, const std::string& keypath, std::function<void()> block);

    // Start/Stop (MainViewModelStartStop.cpp).
    void setupStartStopCommand();
    // Stops and saves the recording, the record-saved screen up at once.
    StopAndSaveRecordTaskRef stopAndSaveRecord(AppModel& app);
    std::shared_ptr<ODFacadeTask> startRecordWithRejectDialog();
    // The record-saved screen's link: the record's short link, read again when the save ends.
    std::shared_ptr<ODBlockCommand> recordLinkCommand(const std::shared_ptr<RecordSavedDialogViewModel>& dialog,
                                                      const StopAndSaveRecordTaskRef& task);

    // Errors (MainViewModelErrors.cpp).
    void setupAppErrorHandler();
    // The dialog of the application model's error (its "kApplicationErrorKey" code), if it has one.
    void presentApplicationError(const platform::Value& error);
    // Takes the dialog away and starts the road of that state (1 record, 2 broadcast) again, as the
    // Start button would, while nothing else runs.
    std::shared_ptr<ODBlockCommand> tryStartingAgainCommand(const ViewModelRef& dialog, std::int64_t state);

    // Sleep (MainViewModelSleep.cpp): holds the system's sleep while a recording or broadcast
    // runs, and after a sleep notice until the stop it started has ended.
    void setupSleepObserver();
    void updateSleepDelay();
    void holdSleepUntilFinished(const ODOperationTaskRef& task);

    // The start and title screens (MainViewModelScreens.cpp).
    // Takes the dialog away and shows the start screen again.
    std::shared_ptr<ODBlockCommand> backToStartCommand(const char* titleKey, const ViewModelRef& dialog);
    std::shared_ptr<TitleViewModel> makeTitleEditor();
    // The title screen's Done before a broadcast or recording: the channel, title and road are
    // taken, and the HUD tells what is ready.
    void titleChosen(TitleViewModel& shown, std::int64_t type);
    // Reads the record's link every kLinkWatchPeriod until it comes (into the link's title), for
    // as long as the link command and the record live.
    static void watchForLink(const std::weak_ptr<ODBlockCommand>& link, const std::weak_ptr<StopAndSaveRecordTask>& task);
    static constexpr std::chrono::seconds kLinkWatchPeriod{1};
    // The start screen's choice of road (`type`: TitleViewModel::kBroadcast or kRecord), by its
    // buttons or by the menu's items while it is up: the start screen goes, the mode is set and
    // the road's title screen comes, whose Back returns to the start screen.
    void leaveStartFor(std::int64_t type);

    // The menu and quitting (MainViewModelMenu.cpp).
    void setupMenuCommands();
    void setupMenuItemEnabling(const std::shared_ptr<ODBlockCommand>& command, std::int64_t titleType);
    void presentMainMenu(const platform::Value& sender);
    // The menu button's command (start and title screens) and the title screens' quit.
    std::shared_ptr<ODBlockCommand> menuCommand();
    std::shared_ptr<ODBlockCommand> titleQuitCommand();
    // The close button's (main and start screens): the quit question, reported as the close button.
    std::shared_ptr<ODBlockCommand> closeButtonCommand();
    std::shared_ptr<ODBlockCommand> makeMenuItemCommand(const char* titleKey, const char* name, std::int64_t type);

    // The sources and their selectors (MainViewModelSources.cpp).
    void setupSourceCommands();
    void setupSourceReactions();
    void setupSelectorReactions();
    void cameraButtonPressed(const platform::Value& sender);
    void screenButtonPressed(const platform::Value& sender);
    std::shared_ptr<ODBlockCommand> makeSelectSourceCommand(bool screens);
    void selectSourceChanged();

    // The overlay bar and picture-in-picture (MainViewModelOverlays.cpp).
    void setupOverlayCommands();
    void setupOverlayReactions();

    // The logo (MainViewModelLogo.cpp).
    void setupLogoCommands();
    void chooseLogo();
    void logoChosen(const std::string& path);
    // On the main thread, once the chosen file was decoded (or could not be).
    void logoDecoded(const std::string& path, const DecodedLogo& decoded);

    std::weak_ptr<AppModel> appModel_;
    BroadcastModelRef broadcastModel_;
    mutable std::mutex viewNameLock_;
    platform::Value viewName_;
    platform::Value betaOwner_;

    std::shared_ptr<StartViewModel> startViewModel_;
    std::shared_ptr<TitleViewModel> titleViewModel_;
    std::shared_ptr<RecordSavedDialogViewModel> recordSavedDialogViewModel_;
    std::shared_ptr<SingleButtonDialogViewModel> broadcastEndedViewModel_;
    std::shared_ptr<DoubleButtonDialogViewModel> videoEnoderErrorViewModel_;
    std::shared_ptr<SingleButtonDialogViewModel> recordRejectErrorViewModel_;

    std::shared_ptr<ODFacadeTask> startBroadcastTask_;
    StopBroadcastTaskRef stopBroadcastTask_;
    std::shared_ptr<ODFacadeTask> startRecordTask_;
    StopAndSaveRecordTaskRef stopAndSaveRecordTask_;

    std::shared_ptr<ODBlockCommand> startStopButtonCommand_;
    std::shared_ptr<ODBlockCommand> streamingKeyTryAgainCommand_;
    // The "Ready to ..." notice of a channel chosen before its key came: shown when it comes.
    std::string readyNoticeDue_;
    std::shared_ptr<ODBlockCommand> quitButtonCommand_;
    std::shared_ptr<ODBlockCommand> quitMenuItemCommand_;
    // The quit question while it is up: the quit key, the menu and the close button ask it once.
    std::weak_ptr<DoubleButtonDialogViewModel> quitConfirmation_;
    std::shared_ptr<ODBlockCommand> supportCenterMenuItemCommand_;
    std::shared_ptr<ODBlockCommand> preferencesMenuItemCommand_;
    std::shared_ptr<ODBlockCommand> broadcastMenuItemCommand_;
    std::shared_ptr<ODBlockCommand> recordMenuItemCommand_;
    std::shared_ptr<ODBlockCommand> editButtonCommand_;

    std::shared_ptr<ODBlockCommand> pipButtonCommand_;
    std::shared_ptr<ODBlockCommand> cameraButtonCommand_;
    std::shared_ptr<ODBlockCommand> screenButtonCommand_;
    std::shared_ptr<ODBlockCommand> previewSegmentCommand_;
    std::shared_ptr<ODBlockCommand> infoSegmentCommand_;
    std::shared_ptr<ScreenSelectorViewModel> screenSelectorViewModel_;
    std::shared_ptr<CameraSelectorViewModel> cameraSelectorViewModel_;
    std::shared_ptr<PreviewOverlayViewModel> previewOverlayViewModel_;
    std::shared_ptr<PIPOverlayViewModel> pipOverlayViewModel_;
    std::shared_ptr<InfoOverlayViewModel> infoOverlayViewModel_;
    ViewModelRef currentOverlayViewModel_;
    std::int64_t currentOverlaySegment_ = 0;
    bool forceOverlay_ = false;
    bool cameraButtonActive_ = false;
    bool screenButtonActive_ = false;
    QFileDialog* temporaryPanel_ = nullptr;
    // A window that goes is forgotten (its destroyed signal).
    QWidget* logoDialogParent_ = nullptr;
    bool logoDialogParentGiven_ = false;

    std::function<void(bool)> logoLoadedHandler_;
    std::vector<OnSignalHelperRef> reactions_;
    std::shared_ptr<platform::Activity> sleepDelay_;
    std::uint64_t broadcastEndedPresentations_ = 0;
    bool sleepStopRunning_ = false;
};

using MainViewModelRef = std::shared_ptr<MainViewModel>;
