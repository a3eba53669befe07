#pragma once
// The preferences window and its screen: the output resolutions, the microphone, its input volume
// with the live level, the account's e-mail with logout, the version and the legal pages.
//
// PreferencesWindowController (scene "PreferencesWindowController" of "Main") listens to the
// application model: a presented PreferencesViewModel becomes a new PreferencesViewController
// (scene "PreferencesViewController") in the window, which is then shown beside the main window
// with the top edges level (centred over it where the screen has no room on either side; never over
// it while it presents a question or result: then below or above it, on another screen, or, where
// no screen has room, not at all, the main window coming to the front instead). Over a window that
// brings a question or result into sight (bringIntoSight, app/ui/UtilityWindow.h), the window
// closes as its close button closes it. It also listens to the presented view model, so the close and
// logout commands, which ask that model to be dismissed, close the window; a window that had the
// keyboard gives it back to the main window (without a window manager nobody else would, and
// Escape would reach nothing until a click). A window manager's close request (a title bar's
// close, Alt+F4) clicks the close button.
//
//     PreferencesWindowController::registerScenes();                 // at start-up
//     LQ::addListener(*appModel, preferencesWindowController);
//     appModel->showPreferences();
//
// The volume slider: a left press sets the value under the pointer at once (no paging); the user's
// moves (presses, drags, keys) write the volume, each value once; a release reports "Volume slider".
// While the slider is held the view model's volume does not move it; otherwise it follows with a
// short animation, which writes nothing.
//
// Threads: the main thread; presentation and dismissal asked from another thread wait for it.

#include "app/model/AppModel.h"
#include "app/ui/BaseViewController.h"
#include "app/viewmodels/PreferencesViewModel.h"
#include "platform/appkit/view_controller.h"

#include <QPointer>
#include <QRect>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

class PlainProgressView;
class PopUpButton;
class QAbstractButton;
class QLabel;
class SegmentedControl;
class SliderCell;

class PreferencesViewController : public BaseViewController {
    PLATFORM_OBJECT(PreferencesViewController, BaseViewController)
public:
    static constexpr int kWidth = 400;
    static constexpr int kHeight = 452;
    // The slider's steps over the volume's 0 to 1.
    static constexpr int kVolumeSteps = 1000;
    static constexpr double kFollowAnimation = 0.1;

    static std::shared_ptr<PreferencesViewController> create() { return platform::makeObject<PreferencesViewController>(); }

    // The view model when it is a PreferencesViewModel.
    std::shared_ptr<PreferencesViewModel> model() const;
    bool shouldDisableUpdateSlider() const { return shouldDisableUpdateSlider_; }
    // How many volume writes the slider has made (each a distinct value of one gesture).
    std::uint64_t volumeWrites() const { return volumeWrites_; }

    void viewDidLoad() override;
    void viewDidAppear() override;

    // The outlets (object names as below).
    QLabel* preferencesLabel = nullptr;
    QLabel* videoResolutionLabel = nullptr;
    SegmentedControl* videoResolutionSegmentedControl = nullptr;
    QLabel* audioInputLabel = nullptr;
    PopUpButton* audioInputPopUpButton = nullptr;
    QLabel* volumeLabel = nullptr;
    SliderCell* volumeSlider = nullptr;
    PlainProgressView* audioLevelIndicator = nullptr;
    QLabel* accountLabel = nullptr;
    QLabel* emailLabel = nullptr;
    QAbstractButton* logoutButton = nullptr;
    QLabel* aboutLabel = nullptr;
    QLabel* versionLabel = nullptr;
    QAbstractButton* termsOfServiceButton = nullptr;
    QAbstractButton* privacyPolicyButton = nullptr;
    QAbstractButton* thirdPartyLicensesButton = nullptr;
    QAbstractButton* closeButton = nullptr;

    // The actions.
    void audioInputChanged(int index);
    void resolutionSegementControlClicked();

protected:
    QWidget* loadView() override;

private:
    PreferencesViewController() = default;
    void modelChanged();
    void refresh();
    void refillAudioInputs();
    void selectCurrentAudioInput();
    void followVolume(double volume);
    void writeVolume(int position);
    void sliderPressed();
    void sliderReleased();

    bool shouldDisableUpdateSlider_ = false;
    int lastWrittenPosition_ = -1;
    int followTarget_ = -1;
    std::uint64_t volumeWrites_ = 0;
    std::vector<std::shared_ptr<platform::KeyValueObservation>> modelObservations_;
    std::shared_ptr<platform::KeyValueObservation> viewModelObservation_;
};

class PreferencesWindowController : public platform::WindowController, public IAppModelListener {
    PLATFORM_OBJECT(PreferencesWindowController, platform::WindowController)
public:
    static constexpr const char* kStoryboard = "Main";
    static std::shared_ptr<PreferencesWindowController> create() { return platform::makeObject<PreferencesWindowController>(); }
    // Registers "PreferencesWindowController" and "PreferencesViewController" in "Main".
    static void registerScenes();

    // The main window the preferences stay over and are placed on. Without one given, the last
    // top-level window named or of class "MainWindow"; without any, the screen's centre.
    void setMainWindow(QWidget* window);
    QWidget* mainWindow() const;

    void viewModelRequestDataPresentation(ViewModel& viewModel, const platform::Value& data,
                                          const platform::Value& sender) override;
    void viewModelRequestDismiss(ViewModel& viewModel, const std::function<void()>& completionBlock) override;
    void windowDidLoad() override;
    // The room between the main window and the preferences beside it.
    static constexpr int kGapBeside = 10;
    // Shows the window and places it (placement), over the main window's frame as the screen shows
    // it. While the main window presents something to answer (presentsSomethingToAnswer,
    // app/ui/UtilityWindow.h: a question or a result brought into sight) the window is placed clear
    // of it (placementClearOf); where no screen has room for that it is not shown, and the main
    // window comes to the front with the keyboard instead, its question in sight.
    void show();
    // Where show() puts a window of that size by a main window frame (global, y-down), top edges
    // level and kept on the screen area: on the frame's right where the area has room, else on its
    // left, else centred on it (moved inside the area where it would cross an edge). A null frame
    // centres it on the screen area; a null area puts it on the right.
    static QRect placement(const QSize& size, const QRect& mainFrame, const QRect& screenArea);
    // Where show() puts it while the main window presents something to answer: never over that
    // frame. Beside it as placement() puts it; else below it, else above it (kGapBeside apart,
    // centred on it and kept in the area); else in the middle of another of the screen areas
    // (`areas`: the main window's screen's first, then the others) that holds it whole. Nothing
    // where none of them has room.
    static std::optional<QRect> placementClearOf(const QSize& size, const QRect& mainFrame, const std::vector<QRect>& areas);

protected:
    QWidget* loadWindow() override;

private:
    PreferencesWindowController() = default;
    // A window manager's close request: a click on the screen's close button.
    void closeAsTheCloseButtonDoes();
    // Closes the window; when it had the keyboard, the main window takes it back.
    void closeAndGiveTheKeysBack();
    QPointer<QWidget> mainWindow_;
    std::weak_ptr<PreferencesViewModel> listenedModel_;
};
