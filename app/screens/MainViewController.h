#pragma once
// The main screen: what fills the main window while the user is signed in. The capture preview
// with its tab control and overlay bar, the title bar (ready, live, recording, connecting), the
// channel title with its edit button, the viewer count or recording time, the stream health, the
// share link, the microphone level, the source buttons, Start/Stop, quit, collapse and the hidden
// bandwidth graph; the reconnect overlay; the selector popovers; the child screens its view model
// asks for (start, title, record-saved, broadcast-ended, dialogs) and the three overlay bars.
//
//     auto screen = std::dynamic_pointer_cast<MainViewController>(
//         platform::instantiateScene("Main", "MainViewController"));
//     screen->setViewModel(mainViewModel);   // before the view loads: the bindings read it then
//     windowController->setContentViewController(screen);
//
// Threads: the main thread; every widget update runs there. Presentation requests from another
// thread wait for the main thread. The broadcaster's and the capture's values change on their own
// threads; their reactions post to the main thread, and a newer value replaces one still waiting,
// so a burst costs one update and an old value never lands after a new one.
//
// The share link follows the channel's short link only while broadcasting is the mode: the
// record mode replaces that binding with a constant empty text, so a channel change while
// recording shows nothing. Links open only as http or https.
//
// Presentation: child screens are found by their scene names in the storyboard "Main"
// ("StartViewController", "TitleViewController", "RecordSavedViewController",
// "BroadcastEndedViewController", "DialogViewController"), the selectors by
// "cameraSelectorViewController" and "screenSelectorViewController"; a collapsed window is
// expanded first. One selector popover at a time: while one is shown any selector action only
// closes it.
//
// Key-value observable: "viewModel", "childViewControllers", "hasCamera".
//
// The class is written in one file per concern: MainViewController.cpp (the scene, the view's
// life), MainViewControllerWidgets.cpp (building the view), MainViewControllerLayout.cpp (the
// frames, their animation and the collapsed window), MainViewControllerBindings.cpp (what the
// view model's values show), MainViewControllerActions.cpp (the buttons and the selector popovers)
// and MainViewControllerPresentation.cpp (child screens and the overlay bars).

#include "app/screens/StatusViews.h"
#include "app/ui/AudioIndicatorView.h"
#include "app/ui/BaseViewController.h"
#include "app/ui/CollapsibleWindow.h"
#include "app/ui/ColoredView.h"
#include "app/ui/IconButton.h"
#include "app/ui/LatestOnMain.h"
#include "app/ui/MeasurementsView.h"
#include "app/ui/OverlayViews.h"
#include "app/ui/Popover.h"
#include "app/ui/PreviewViews.h"
#include "app/ui/RoundedColoredButton.h"
#include "app/ui/SegmentedControl.h"
#include "app/viewmodels/MainViewModel.h"

#include "HVFramework/Lumeq/LQSignal.h"
#include "HVFramework/Lumeq/OnSignalHelper.h"

#include <QLabel>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Registers the scene "MainViewController" of the storyboard "Main".
void registerMainScreenScene();

class MainViewController : public BaseViewController, public CollapsibleWindowDelegate {
    PLATFORM_OBJECT(MainViewController, BaseViewController)
public:
    static constexpr int kWidth = 300;
    static constexpr double kTopBarHeight = 34.0;
    static constexpr double kExpandedPreviewHeight = 169.0;
    static constexpr double kCollapsedPreviewY = -135.0;
    static constexpr double kBottomBarHeight = 48.0;
    static constexpr double kConnectingOverlayHeight = 217.0;
    // Top bar 34, preview 169, bottom bar 48: the window's size while this screen fills it.
    static constexpr int kHeight = 251;
    // Where the overlay bars and the info overlay lie: the preview below its tab control.
    static constexpr int kOverlayContainerHeight = 131;
    static constexpr int kBarHeight = 40;
    static constexpr double kViewerAreaWidth = 134.0;
    static constexpr double kStartStopWidth = 117.0;
    static constexpr double kStartStopRunningWidth = 30.0;
    static constexpr double kModeAnimation = 0.2;
    static constexpr const char* kFeedbackAddress = "feedback@tessarine.example";
    static constexpr const char* kFeedbackSubject = "subject=Panoptra+feedback";

    static std::shared_ptr<MainViewController> create() { return platform::makeObject<MainViewController>(); }
    static void declareClass(platform::ClassDeclaration<MainViewController>& d);
    ~MainViewController() override;

    // The view model when it is a MainViewModel, else null.
    std::shared_ptr<MainViewModel> model() const;
    CollapsibleWindow* mainWindow() const { return collapsibleWindow(); }
    bool hasCamera() const { return hasCamera_; }
    const std::shared_ptr<Popover>& popover() const { return popover_; }

    // ---- outlets ----
    IconButton* cameraButton() const { return cameraButton_; }
    IconButton* screenButton() const { return screenButton_; }
    IconButton* collapseButton() const { return collapseButton_; }
    IconButton* dropdownMenuButton() const { return dropdownMenuButton_; }
    IconButton* quitButton() const { return quitButton_; }
    IconButton* pipButton() const { return pipButton_; }
    SegmentedControl* previewSegmentedControl() const { return previewSegmentedControl_; }
    QLabel* betaOwnerField() const { return betaOwnerField_; }
    QWidget* overlayContainerView() const { return overlayContainerView_; }
    ColoredView* bottomBarSeparatorView() const { return bottomBarSeparatorView_; }
    ColoredView* bottomBar() const { return bottomBar_; }
    AudioIndicatorView* audioIndicatorView() const { return audioIndicatorView_; }
    PreviewView* previewView() const { return previewView_; }
    TopBarView* topBar() const { return topBar_; }
    TitleBarView* titleBarView() const { return titleBarView_; }
    RoundedColoredButton* broadcastRecordButton() const { return broadcastRecordButton_; }
    RoundedColoredButton* sourceSelectorButton() const { return sourceSelectorButton_; }
    ViewerCountView* viewerCountView() const { return viewerCountView_; }
    StreamHealthView* streamHealthView() const { return streamHealthView_; }
    TitleView* titleView() const { return titleView_; }
    ShareLinkView* shareLinkView() const { return shareLinkView_; }
    MeasurementsView* measurementsView() const { return measurementsView_; }
    TextButton* feedbackButton() const { return feedbackButton_; }
    ConnectingOverlayView* connectingOverlay() const { return connectingOverlay_; }
    StreamingKeyOverlayView* streamingKeyOverlay() const { return streamingKeyOverlay_; }
    PreviewOverlay* previewOverlay() const { return previewOverlay_; }
    PIPOverlay* pipOverlay() const { return pipOverlay_; }
    ColoredView* infoOverlay() const { return infoOverlay_; }

    // ---- the named constraints (what the layout is heading for; frames may still animate) ----
    double previewHeightConstraint() const { return previewHeight_; }
    double previewYConstraint() const { return previewY_; }
    double bottomBarHeightConstraint() const { return bottomBarHeight_; }
    double viewerCountWidthConstraint() const { return viewerCountWidth_; }
    double broadcastRecordButtonWidthConstraint() const { return startStopWidth_; }
    // The room the source pill leaves at its right for Start/Stop: Start/Stop's width, or while
    // the pointer rests where Start/Stop was before it narrowed, the width it had then.
    double sourceSelectorRoomConstraint() const { return sourceRoom_; }
    // The alpha a view is heading for (1 for a view never faded).
    static double alphaOf(const QWidget* view);

    // ---- BaseViewController ----
    void viewDidLoad() override;
    void viewDidAppear() override;
    void viewWillDisappear() override;
    void viewModelRequestDataPresentation(ViewModel& viewModel, const platform::Value& data, const platform::Value& sender) override;

    // CollapsibleWindowDelegate.
    void collapsibleWindowDidChangedSizeState(CollapsibleWindow& window, std::uint64_t sizeState) override;

    // ---- actions (the sender may be null) ----
    void collapseButtonClicked(QWidget* sender);
    void dropdownMenuButtonClicked(QWidget* sender);
    void audioButtonClicked(QWidget* sender);
    void popupAction(QWidget* sender);
    void cameraSelectorViewClicked(QWidget* sender);
    void screenSelectorViewClicked(QWidget* sender);
    void showPopover(const std::shared_ptr<Popover>& popover, QWidget* view);
    void shareLinkButtonClicked(QWidget* sender);
    void feedbackButtonClicked(QWidget* sender);
    void editTitleButtonClicked(QWidget* sender);

    // Expands a collapsed window (reported as the collapse action's "Expand button").
    void expandWindowIfNeeded();
    // Expands first, then shows the child over the whole screen.
    void presentModalViewController(const std::shared_ptr<platform::ViewController>& child);
    // Expands first, then makes the controller a child and its view a subview of this screen's
    // view, where the child's own frame puts it (no cover over the whole screen). Nothing of ours
    // calls it.
    void presentViewController(const std::shared_ptr<platform::ViewController>& child);

    // The feedback link: the address with the fixed subject.
    static std::string feedbackLink();

protected:
    MainViewController() = default;
    QWidget* loadView() override;
    void willDealloc() override;

private:
    class ViewEvents;

    // ---- building the view (loadView's steps) ----
    QWidget* makeScreenView();
    void buildPreview(QWidget* view);
    void buildTopBar(QWidget* view);
    void buildBottomBar(QWidget* view);
    void buildConnectingOverlay(const QPalette& palette);
    void buildStreamingKeyOverlay(QWidget* view);
    void buildOverlayBars();
    void buildInfoOverlay();
    void watchViewEvents(QWidget* view);

    // ---- the bindings to the view model (setup's steps, in the order they run: a reaction runs
    // at once with the value it finds, and a later one may set what an earlier one set) ----
    void setup();
    void wireActions();
    void bindPreviewHover();
    void bindAudioIndicator();
    void bindInfoOverlay();
    void bindBandwidthGraphAndPreview();
    void bindSourceButtons();
    void bindCommands();
    void bindSourceButtonStates();
    void bindPipOverlay();
    void bindPreviewTabs();
    void bindStartStopButton();
    void bindPreviewOverlay();
    void bindApplicationMode();
    void bindBetaOwner();
    void bindReconnectOverlay();
    // The title bar's "Not ready to ..." while the channel has no streaming key, and the words
    // over the preview once the service could not be reached or refused it.
    void bindStreamingKeyProblem();
    void updateStreamingKeyProblem();
    void bindCameraSourceTitle();
    void localize() {}

    // A reaction on the key path's values, run on the main thread (the newest value wins).
    void react(const std::string& keyPath, std::function<void(MainViewController&, const platform::Value&)> block);
    void react(LQSignalRef signal, std::function<void(MainViewController&, const platform::Value&)> block);
    LQSignalRef signal(const std::string& keyPath);

    void updateReconnectOverlay(const platform::Value& reachable);
    void showViewerArea(const platform::Value& state, const platform::Value& viewers, const platform::Value& duration);
    void showCameraSource(const std::string& name, bool setTitle);
    void showScreenSource();
    void showApplicationMode(const platform::Value& mode);
    void bindShareLink(LQSignalRef source);
    void titleBarAfterSuccess(const platform::Value& task, std::uint64_t state);
    void announceChildren();
    QString currentScreenName() const;

    // ---- actions and presentation ----
    void toggleSelector(bool camera, QWidget* sender);
    void present(const platform::Value& data, const platform::Value& sender);
    void showOverlay(QWidget* overlay, const char* name, bool fillContainer);
    void report(const char* item, const platform::DictionaryRef& variables = nullptr) const;

    // ---- layout ----
    void layOut();
    void animateLayout(double seconds);
    // The Start/Stop pill: its title while idle, its icon and a narrow width while running.
    void animateStartStopButton(bool idle);
    // The source pill takes the room Start/Stop gave up once the pointer has left it (at once
    // where it was elsewhere): it never slides under the pointer that has just pressed
    // Start/Stop, where a second press would open the selector.
    void holdSourcePillWhileThePointerRests(double roomBefore);
    void releaseSourcePill();

    // The window the screen was shown in (see collapsibleWindow()).
    QPointer<QWidget> window_;
    CollapsibleWindow* collapsibleWindow() const;
    bool hasCamera_ = false;
    std::shared_ptr<Popover> popover_;
    QPointer<ConnectingOverlayView> connectingOverlay_;
    QPointer<StreamingKeyOverlayView> streamingKeyOverlay_;
    QPointer<PreviewOverlay> previewOverlay_;
    QPointer<PIPOverlay> pipOverlay_;
    QPointer<ColoredView> infoOverlay_;

    QPointer<IconButton> cameraButton_, screenButton_, collapseButton_, dropdownMenuButton_, quitButton_, pipButton_;
    QPointer<SegmentedControl> previewSegmentedControl_;
    QPointer<QLabel> betaOwnerField_;
    QPointer<QWidget> overlayContainerView_;
    QPointer<ColoredView> bottomBarSeparatorView_, bottomBar_;
    QPointer<AudioIndicatorView> audioIndicatorView_;
    QPointer<PreviewView> previewView_;
    QPointer<TopBarView> topBar_;
    QPointer<TitleBarView> titleBarView_;
    QPointer<RoundedColoredButton> broadcastRecordButton_, sourceSelectorButton_;
    QPointer<ViewerCountView> viewerCountView_;
    QPointer<StreamHealthView> streamHealthView_;
    QPointer<TitleView> titleView_;
    QPointer<ShareLinkView> shareLinkView_;
    QPointer<MeasurementsView> measurementsView_;
    QPointer<TextButton> feedbackButton_;

    double previewHeight_ = kExpandedPreviewHeight;
    double previewY_ = kTopBarHeight;
    double bottomBarHeight_ = kBottomBarHeight;
    double viewerCountWidth_ = 0.0;
    double startStopWidth_ = kStartStopWidth;
    double sourceRoom_ = kStartStopWidth;
    // Watches the pointer while the source pill keeps its room (null otherwise).
    QPointer<QObject> sourcePillHold_;
    // What the frames show of the animated constraints: the constraints themselves once an
    // animation has ended (animateLayout).
    struct AnimatedLayout {
        double previewHeight = kExpandedPreviewHeight;
        double previewY = kTopBarHeight;
        double bottomBarHeight = kBottomBarHeight;
        double startStopWidth = kStartStopWidth;
        double sourceRoom = kStartStopWidth;
    };
    AnimatedLayout shown_;

    // The share link's one binding (the channel's link, or the record mode's empty text).
    OnSignalHelperRef shareLinkBinding_;
    std::vector<std::shared_ptr<void>> mainThreadRelays_;
};
