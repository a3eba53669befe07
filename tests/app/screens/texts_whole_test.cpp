// Every text the broadcaster's dialogs, overlays and screens show, read whole where the program
// shows it: in the main window at its real size (300 x 251 points), over the main screen, and in
// the sign-in window, on a private Xvfb through xcb. The states come from the real application and
// main view models and the real window controllers. In each state every shown label's text, laid
// out as the label lays it out in the label's own font, lies inside the label (one line within its
// width; a label that wraps holds all its lines within its height), inside every widget around it
// and inside the window, and runs into no button; every button's title fits its button. Then every
// key of the strings table is either seen in one of the states or named below with the place that
// shows it, so a text added later is checked here or told where it goes. Last, the pixels of the
// two broadcast-server dialogs: their titles' ink stays clear of both edges of the title label.

#include "HVFramework/HVAnalytics/HVAnalytics.h"
#include "HVFramework/Lumeq/LQListenable.h"
#include "HVFramework/Ordano/ODAsyncOperationTask.h"
#include "HVFramework/Ordano/ODCommands.h"
#include "HVFramework/Ordano/ODOperationTaskManager.h"
#include "app/model/AppModel.h"
#include "app/model/BroadcastTasks.h"
#include "app/screens/MainViewController.h"
#include "app/screens/MainWindowController.h"
#include "app/screens/ResultScreens.h"
#include "app/screens/SignInWindowController.h"
#include "app/screens/StartScreens.h"
#include "app/ui/AppTexts.h"
#include "app/ui/DialogViewController.h"
#include "app/ui/RoundedColoredButton.h"
#include "app/viewmodels/AppViewModels.h"
#include "app/viewmodels/MainViewModel.h"
#include "app/viewmodels/RecordSavedDialogViewModel.h"
#include "app/viewmodels/StartViewModel.h"
#include "app/viewmodels/TitleViewModel.h"
#include "app/uidriver/ui_driver.h"
#include "platform/appkit/scene_registry.h"
#include "platform/foundation/bundle.h"
#include "tests/support/pump.h"
#include "tests/support/test_sources.h"
#include "tests/support/xvfb.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QRegularExpression>
#include <QScreen>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using platform::Value;
using testing_support::pumpUntil;
using namespace std::chrono_literals;

// The file's names in a namespace of their own: the test files of a folder are compiled in
// batches, whose files share one unnamed namespace.
namespace {
namespace texts_whole {

// Before the test main's QApplication, for this file's runs only (the program is shared): a
// private X server, and the whole program on it through xcb.
std::unique_ptr<testing_support::XvfbDisplay> startDisplay()
{
    auto display = std::make_unique<testing_support::XvfbDisplay>();
    if (testing_support::runsCasesOf("texts_whole_test.cpp") && display->start({"-screen", "0", "1280x800x24", "-noreset"}))
        setenv("QT_QPA_PLATFORM", "xcb", 1);
    return display;
}
const std::unique_ptr<testing_support::XvfbDisplay> display = startDisplay();

std::string sourceDir()
{
    const char* dir = std::getenv("TESSARINE_SOURCE_DIR");
    return dir ? dir : "";
}

// The keys of the broadcaster's strings table, in its order.
std::vector<std::string> stringsTableKeys()
{
    std::ifstream in(sourceDir() + "/app/Tessarine/Resources/en.lproj/Localizable.strings");
    const std::regex entry(R"re(^\s*"([^"]+)"\s*=\s*".*";\s*$)re");
    std::vector<std::string> keys;
    std::string line;
    std::smatch match;
    while (std::getline(in, line))
        if (std::regex_match(line, match, entry))
            keys.push_back(match[1]);
    return keys;
}

// Keys the states below do not show on a label or a button, and what shows them instead.
const std::map<std::string, const char*> kShownElsewhere = {
    {"mainWindow.title", "the window's name for the window manager"},
    {"statusItem.toolTip", "the status item"},
    {"statusItem.preferences", "the status item's menu"},
    {"preferences.preferences", "the preferences window"},
    {"preferences.videoResolution", "the preferences window"},
    {"preferences.audioInput", "the preferences window"},
    {"preferences.volume", "the preferences window"},
    {"preferences.microphoneUnavailable", "the preferences window"},
    {"preferences.acount", "the preferences window"},
    {"preferences.logoutButton", "the preferences window"},
    {"preferences.about", "the preferences window"},
    {"preferences.termsOfService", "the preferences window"},
    {"preferences.privacyPolicy", "the preferences window"},
    {"preferences.thirdPartyLicenses", "the preferences window"},
    {"resolution.low", "the preferences window's resolution list"},
    {"resolution.sd", "the preferences window's resolution list"},
    {"resolution.hd", "the preferences window's resolution list"},
    {"webLogin.quitButton", "the sign-in page's quit icon (its tool tip)"},
    {"webLogin.offline.title", "the sign-in page's load failure (WebLoginViewController_test, AcceptanceSignInPage)"},
    {"webLogin.offline.description", "the sign-in page's load failure (WebLoginViewController_test, AcceptanceSignInPage)"},
    {"webLogin.notLoaded.title", "the sign-in page's load failure (WebLoginViewController_test)"},
    {"webLogin.notLoaded.description", "the sign-in page's load failure (WebLoginViewController_test)"},
    {"webLogin.tryAgainButton", "the sign-in page's load failure (WebLoginViewController_test, AcceptanceSignInPage)"},
    {"titleView.channelPopUp", "the title screen's channel list"},
    {"titleView.titleField.placeholder.broadcast", "the title field's placeholder"},
    {"titleView.titleField.placeholder.record", "the title field's placeholder"},
    {"overlay.switchedToScreen", "the on-screen notices (overlay window)"},
    {"overlay.microphoneMuted", "the on-screen notices (overlay window)"},
    {"overlay.microphoneUnmuted", "the on-screen notices (overlay window)"},
    {"overlay.broadcastStarted", "the on-screen notices (overlay window)"},
    {"overlay.broadcastStopped", "the on-screen notices (overlay window)"},
    {"overlay.recordStarted", "the on-screen notices (overlay window)"},
    {"overlay.recordStopped", "the on-screen notices (overlay window)"},
    {"overlay.readyToBroadcast", "the on-screen notices (overlay window)"},
    {"overlay.readyToRecord", "the on-screen notices (overlay window)"},
    {"overlay.switchedToCamera", "the on-screen notices (overlay window)"},
    {"titleBar.readyToBroadcast", "the title bar, which draws its text"},
    {"titleBar.readyToRecord", "the title bar, which draws its text"},
    {"titleBar.recording", "the title bar, which draws its text"},
    {"titleBar.connecting", "the title bar, which draws its text"},
    {"titleBar.viewerCountSingular", "the title bar, which draws its text"},
    {"titleBar.viewerCountPlural", "the title bar, which draws its text"},
    {"streamHealthOk", "the stream health view, which draws its text"},
    {"streamHealthSlow", "the stream health view, which draws its text"},
    {"streamHealtView", "the stream health view, which draws its text"},
    {"shareLink", "the share link view, which draws its text"},
    {"mainView.recordTime", "the viewer count view, which draws its text"},
    {"mainView.viewers", "the viewer count view, which draws its text"},
    {"mainView.screenNumber", "the screen selector's items and the source pill"},
    {"screenSelector.chooseScreenToShare", "the screen selector (popover)"},
    {"screenSelector.screensTab", "the screen selector (popover)"},
    {"screenSelector.windowsTab", "the screen selector (popover)"},
    {"windowSelector.title", "the screen selector's windows tab (popover)"},
    {"windowSelector.description", "the screen selector's windows tab (popover)"},
    {"windowSelector.notifyMeButton", "the screen selector's windows tab (popover)"},
    {"windowSelector.thankYou", "the screen selector's windows tab (popover)"},
    {"cameraSelector.chooseCamera", "the camera selector (popover)"},
    {"mainView.cameraButton.camera", "a tool tip of the picture-in-picture bar"},
    {"mainView.cameraButton.noCamera", "a tool tip of the picture-in-picture bar"},
    {"mainView.cameraButton.pictureInPicture", "a tool tip of the picture-in-picture bar"},
    {"mainView.screenButton.screen", "a tool tip of the picture-in-picture bar"},
    {"mainView.screenButton.pictureInPicture", "a tool tip of the picture-in-picture bar"},
    {"mainView.pipButton.turnOn", "a tool tip of the bottom bar"},
    {"mainView.pipButton.turnOff", "a tool tip of the bottom bar"},
    {"mainView.pipButton.noCamera", "a tool tip of the bottom bar"},
    {"mainView.sourceSelectorButton.camera", "a tool tip of the bottom bar"},
    {"mainView.sourceSelectorButton.screen", "a tool tip of the bottom bar"},
    {"mainView.microphoneButton.mute", "a tool tip of the bottom bar"},
    {"mainView.microphoneButton.unmute", "a tool tip of the bottom bar"},
    {"mainView.startStopButton.startRecording", "a tool tip of the bottom bar"},
    {"mainView.startStopButton.stopRecording", "a tool tip of the bottom bar"},
    {"mainView.startStopButton.startBroadcast", "a tool tip of the bottom bar"},
    {"mainView.startStopButton.stopBroadcast", "a tool tip of the bottom bar"},
    {"mainView.previewTab", "the main screen's preview and info tabs (a segmented control draws them)"},
    {"mainView.infoTab", "the main screen's preview and info tabs (a segmented control draws them)"},
    {"mainView.previewInfoSegmentedControl.preview", "the main screen's preview and info tabs (a segmented control draws them)"},
    {"mainView.previewInfoSegmentedControl.info", "the main screen's preview and info tabs (a segmented control draws them)"},
    {"mainView.menu.startABroadcast", "the main menu"},
    {"mainView.menu.recordAVideo", "the main menu"},
    {"mainView.menu.preferences", "the main menu"},
    {"mainView.menu.supportCenter", "the main menu"},
    {"mainView.menu.quitBroadcaster", "the main menu"},
};

QRect inWindow(QWidget* widget, QWidget* window) { return QRect(widget->mapTo(window, QPoint(0, 0)), widget->size()); }

// What of the widget can be seen in the window: its rectangle cut by those of every widget around
// it, the window's included.
QRect visibleArea(QWidget* widget, QWidget* window)
{
    QRect area = inWindow(widget, window);
    for (QWidget* around = widget->parentWidget(); around; around = around->parentWidget()) {
        area &= inWindow(around, window);
        if (around == window)
            break;
    }
    return area;
}

QString describe(const QRect& r) { return QStringLiteral("(%1,%2 %3x%4)").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()); }

// The label's name and those of the widgets around it up to the window, for the messages.
std::string pathOf(QWidget* widget, QWidget* window)
{
    std::string path;
    for (QWidget* at = widget; at && at != window; at = at->parentWidget())
        if (!at->objectName().isEmpty())
            path = at->objectName().toStdString() + (path.empty() ? "" : "/" + path);
    return path.empty() ? widget->metaObject()->className() : path;
}

// The texts the state showed, and what is wrong with them.
struct Looked {
    std::set<QString> seen;
    std::vector<std::string> faults;
};

// Looks at every shown label and button of the window.
void lookAt(QWidget* window, Looked& looked)
{
    for (QAbstractButton* button : window->findChildren<QAbstractButton*>()) {
        if (!button->isVisibleTo(window))
            continue;
        if (button->text().isEmpty())
            continue;
        looked.seen.insert(button->text());
        const std::string where = pathOf(button, window) + " \"" + button->text().toStdString() + "\"";
        if (visibleArea(button, window) != inWindow(button, window))
            looked.faults.push_back(where + ": the button " + describe(inWindow(button, window)).toStdString() +
                                    " is cut by what holds it, seen " + describe(visibleArea(button, window)).toStdString());
        if (auto* pill = dynamic_cast<RoundedColoredButton*>(button)) {
            const QRectF title = pill->titleRect();
            // A pill with a chevron or clear mark narrower than its title (the main screen's
            // source pill at rest beside "Go live") shortens it with an ellipsis, or shows none.
            const QString shown = pill->shownTitle();
            const bool whole = shown == pill->text();
            if (!whole && !(shown.isEmpty() || shown.endsWith(QChar(0x2026))))
                looked.faults.push_back(where + ": the title is drawn as \"" + shown.toStdString() + "\", neither whole nor shortened");
            if (whole && (title.width() + 0.5 < pill->titleSize().width() || title.left() < -0.5 ||
                          title.right() > pill->width() + 0.5))
                looked.faults.push_back(where + ": the title is " + std::to_string(pill->titleSize().width()) +
                                        " wide, the pill " + std::to_string(pill->width()));
        } else if (QFontMetrics(button->font()).horizontalAdvance(button->text()) > button->width()) {
            looked.faults.push_back(where + ": the title is wider than the button");
        }
    }

    for (QLabel* label : window->findChildren<QLabel*>()) {
        if (!label->isVisibleTo(window) || label->text().isEmpty())
            continue;
        const ui_driver::LabelText laid = ui_driver::labelText(*label);
        const QString& plain = laid.plain;
        const QRect& text = laid.rect;
        looked.seen.insert(plain);
        const std::string where = pathOf(label, window) + " \"" + plain.toStdString() + "\"";
        const QRect shown = text.translated(label->mapTo(window, QPoint(0, 0)));
        const QRect area = visibleArea(label, window);
        if (!area.contains(shown))
            looked.faults.push_back(where + ": the text " + describe(shown).toStdString() + (label->wordWrap() ? " (wrapped)" : " (one line)") +
                                    " does not fit the label " + describe(inWindow(label, window)).toStdString() + ", seen " +
                                    describe(area).toStdString());
        for (QAbstractButton* button : label->parentWidget()->findChildren<QAbstractButton*>())
            if (button->isVisibleTo(window) && visibleArea(button, window).intersects(shown))
                looked.faults.push_back(where + ": the text " + describe(shown).toStdString() + " runs into the button " +
                                        pathOf(button, window) + " " + describe(visibleArea(button, window)).toStdString());
    }
}

AppModelEnvironment environment(bool microphone)
{
    AppModelEnvironment made;
    made.openURL = [](const std::string&) {};
    made.terminate = [] {};
    made.hasAudioInput = [microphone] { return microphone; };
    // Reachability is what the states set.
    made.monitorReachability = [](std::function<void(VXNetworkReachabilityStatus)>) {};
    made.configuration.apiHost = "127.0.0.1:9";
    made.configuration.eventLogHost = "127.0.0.1:9";
    made.makeViewModels = makeAppViewModels;
    return made;
}

ICommandRef command(const std::string& key)
{
    return ODBlockCommand::commandWithTitle(Value(localizedText(key)), [](const Value&) -> ITaskRef { return nullptr; });
}

// A question as the main view model asks it, for the states of a broadcast or recording that runs.
std::shared_ptr<DoubleButtonDialogViewModel> confirmation(const std::string& texts, const std::string& stopping)
{
    auto dialog = DoubleButtonDialogViewModel::create(Value(localizedText(texts + ".title")), Value(localizedText(stopping)), 3);
    dialog->setLeftButtonCommand(command(texts + ".resumeButton"));
    dialog->setLeftButtonType(1);
    dialog->setRightButtonCommand(command(texts + ".quitButton"));
    return dialog;
}

// A record-saved screen's model over a save that ended as given: 0 not yet, 1 saved, 2 failed
// for no reason the screen knows, 3 too short to keep, 4 not confirmed in time.
std::shared_ptr<RecordSavedDialogViewModel> recordSaved(int ending)
{
    auto task = ODFacadeTask::taskWithIdentifier(Value("stopAndSaveRecordTask"), Value());
    ODOperationTaskManager::sharedManager()->defaultQueue()->addTask(task);
    if (ending == 1)
        task->setFinished();
    else if (ending == 2)
        task->setFailedWithError(platform::Error::make("record", 3, "too short"));
    else if (ending == 3)
        task->setFailedWithError(platform::Error::make(StopAndSaveRecordTask::kErrorDomain, StopAndSaveRecordTask::TooShort, "too short"));
    else if (ending == 4)
        task->setFailedWithError(platform::Error::make(StopAndSaveRecordTask::kErrorDomain, StopAndSaveRecordTask::NotSaved, "not saved"));
    pumpUntil([&] { return ending == 0 || task->isFinished(); }, 5s);
    auto model = RecordSavedDialogViewModel::create(Value(), Value(), 1, task);
    model->setLeftButtonCommand(command("recordSaved.editVideoButton"));
    model->setRightButtonCommand(command("recordSaved.okButton"));
    model->setShareLinkCommand(ODBlockCommand::commandWithTitle(Value("https://sh.example.test/4c92"),
                                                                [](const Value&) -> ITaskRef { return nullptr; }));
    return model;
}

// The application model with the program's main window controller listening to it, the window
// shown at the size it takes from the init screen.
class Stage {
public:
    explicit Stage(bool microphone = true)
    {
        app = AppModel::create(environment(microphone));
        controller = std::dynamic_pointer_cast<MainWindowController>(platform::instantiateScene("Main", "MainWindowController"));
        if (!controller)
            return;
        LQ::addListener(*app, controller);
        pumpUntil([&] { return controller->window()->isVisible(); }, 5s);
        settle();
    }
    ~Stage()
    {
        if (app && app->broadcastModel()) {
            auto tasks = app->broadcastModel()->taskQueue();
            tasks->cancelAllTasks();
            pumpUntil([&] { return tasks->tasks().empty(); }, 10s);
        }
        if (controller)
            LQ::removeListener(*app, *controller);
        controller.reset();
        main.reset();
        app.reset();
        settle();
    }

    QWidget* window() { return controller ? controller->window() : nullptr; }

    // The main screen in the window, as the model presents it after the sign-in.
    bool showMainScreen()
    {
        app->setBroadcastModel(BroadcastModel::create(nullptr, HVAnalytics::sharedInstance()));
        main = app->mainViewModel();
        if (!main)
            return false;
        app->presentViewModel(main);
        if (!pumpUntil([&] { return screen() != nullptr; }, 5s))
            return false;
        settle();
        return true;
    }
    // The main screen with nothing over it, reachable, in the mode given (what this machine's
    // capture makes of its devices, a dialog when a source fails, is no state of the table).
    void clearMainScreen(std::uint64_t mode)
    {
        for (const auto& child : std::vector(screen()->childViewControllers())) {
            child->removeViewFromSuperview();
            child->removeFromParentViewController();
        }
        app->setReachable(true);
        app->setApplicationMode(mode);
        settle();
    }
    std::shared_ptr<MainViewController> screen()
    {
        return std::dynamic_pointer_cast<MainViewController>(controller->contentViewController());
    }
    // What the main view model asks its screen to show, as it asks.
    void overMainScreen(const std::shared_ptr<platform::Object>& presented) { main->requestDataPresentation(Value(presented), Value()); }

    static void settle() { pumpUntil([] { return false; }, 150ms); }

    std::shared_ptr<AppModel> app;
    std::shared_ptr<MainWindowController> controller;
    std::shared_ptr<MainViewModel> main;
};

// What the application model shows in the main window before the main screen comes (each on a
// stage of its own).
struct WindowState {
    const char* name;
    bool microphone;
    std::function<void(Stage&)> show;
};

const WindowState kWindowStates[] = {
    {"the init screen", true, [](Stage&) {}},
    {"the hardware requirements", false, [](Stage& s) { s.app->start(); }},
    {"offline at the start", true, [](Stage& s) { s.app->presentOfflineErrorDialog(); }},
    {"the sign-in failed", true, [](Stage& s) { s.app->presentGenericErrorDialog(); }},
    {"broadcast server lost while broadcasting, no main screen", true,
     [](Stage& s) { s.app->presentNettworkErrorDialog(BroadcastModelState::Broadcasting); }},
    {"broadcast server lost while recording, no main screen", true,
     [](Stage& s) { s.app->presentNettworkErrorDialog(BroadcastModelState::Recording); }},
};

// The main screen in a mode (1 record, 2 broadcast), and what is shown over it (one stage for all).
struct ScreenState {
    const char* name;
    std::uint64_t mode;
    std::function<void(Stage&)> show;
};

// The main view model's and the application model's dialogs, and the screens they present.
const ScreenState kScreenStates[] = {
    {"ready to broadcast", 2, [](Stage&) {}},
    {"ready to record", 1, [](Stage&) {}},
    {"reconnecting", 2, [](Stage& s) { s.app->setReachable(false); }},
    {"the start screen", 0, [](Stage& s) { s.overMainScreen(s.main->startViewModel()); }},
    {"the title screen, broadcast", 2, [](Stage& s) { s.overMainScreen(s.main->titleViewModelForType(TitleViewModel::kBroadcast)); }},
    {"the title screen, record", 1, [](Stage& s) { s.overMainScreen(s.main->titleViewModelForType(TitleViewModel::kRecord)); }},
    {"the broadcast ended", 2, [](Stage& s) { s.overMainScreen(s.main->broadcastEndedViewModel()); }},
    {"the record being saved", 1, [](Stage& s) { s.overMainScreen(recordSaved(0)); }},
    {"the record saved", 1, [](Stage& s) { s.overMainScreen(recordSaved(1)); }},
    {"the record not saved", 1, [](Stage& s) { s.overMainScreen(recordSaved(2)); }},
    {"the record too short to keep", 1, [](Stage& s) { s.overMainScreen(recordSaved(3)); }},
    {"the record's save not confirmed", 1, [](Stage& s) { s.overMainScreen(recordSaved(4)); }},
    {"quit?", 2, [](Stage& s) { s.main->showQuitConfirmation(); }},
    {"quit? while broadcasting", 2,
     [](Stage& s) { s.overMainScreen(confirmation("quitConfirmation", "quitConfirmation.broadcastStop")); }},
    {"quit? while recording", 1,
     [](Stage& s) { s.overMainScreen(confirmation("quitConfirmation", "quitConfirmation.recordingStop")); }},
    {"log out?", 2, [](Stage& s) { s.main->showLogoutConfirmation(); }},
    {"log out? while broadcasting", 2,
     [](Stage& s) { s.overMainScreen(confirmation("logoutConfirmation", "logoutConfirmation.broadcastStop")); }},
    {"log out? while recording", 1,
     [](Stage& s) { s.overMainScreen(confirmation("logoutConfirmation", "logoutConfirmation.recordingStop")); }},
    {"the broadcast timed out", 2, [](Stage& s) { s.overMainScreen(s.main->timeoutDialogForBroadcastModelState(2)); }},
    {"the recording timed out", 1, [](Stage& s) { s.overMainScreen(s.main->timeoutDialogForBroadcastModelState(1)); }},
    {"broadcast server not reached, broadcast", 2,
     [](Stage& s) { s.overMainScreen(s.main->startFailedDialogForBroadcastModelState(2)); }},
    {"broadcast server not reached, record", 1,
     [](Stage& s) { s.overMainScreen(s.main->startFailedDialogForBroadcastModelState(1)); }},
    {"offline, the broadcast did not start", 2,
     [](Stage& s) {
         s.app->setReachable(false);
         s.overMainScreen(s.main->startFailedDialogForBroadcastModelState(2));
     }},
    {"offline, the recording did not start", 1,
     [](Stage& s) {
         s.app->setReachable(false);
         s.overMainScreen(s.main->startFailedDialogForBroadcastModelState(1));
     }},
    {"broadcast server lost while broadcasting", 2,
     [](Stage& s) { s.app->presentNettworkErrorDialog(BroadcastModelState::Broadcasting); }},
    {"broadcast server lost while recording", 1,
     [](Stage& s) { s.app->presentNettworkErrorDialog(BroadcastModelState::Recording); }},
    {"offline while broadcasting", 2,
     [](Stage& s) {
         s.app->setReachable(false);
         s.app->presentNettworkErrorDialog(BroadcastModelState::Broadcasting);
     }},
    {"offline while recording", 1,
     [](Stage& s) {
         s.app->setReachable(false);
         s.app->presentNettworkErrorDialog(BroadcastModelState::Recording);
     }},
    {"the video encoder failed", 2, [](Stage& s) { s.overMainScreen(s.main->videoEnoderErrorViewModel()); }},
    {"the recording was refused", 1, [](Stage& s) { s.overMainScreen(s.main->recordRejectErrorViewModel()); }},
    // Last: the info bar stays up under what follows.
    {"the info bar", 2, [](Stage& s) { s.main->infoSegmentCommand()->execute(Value()); }},
};

class TextsWhole : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        platform::Bundle::setMainBundlePath(sourceDir() + "/app/Tessarine");
        registerMainWindowScenes();
        registerMainScreenScene();
        registerStartScenes();
        registerResultScenes();
    }

    void SetUp() override
    {
        ASSERT_FALSE(display->name().empty()) << "no X server";
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    }
};

// The main window's size whatever it shows: the init screen's and the main screen's.
const QSize kMainWindowSize(300, 251);

TEST_F(TextsWhole, EveryTextOfEveryDialogOverlayAndScreenIsReadableWholeInItsWindow)
{
    Looked looked;
    const auto look = [&](const char* name, QWidget* window) {
        // The window keeps its size: a dialog's texts never stretch it or push its buttons out.
        EXPECT_EQ(describe(window->rect()).toStdString(), describe(QRect(QPoint(0, 0), kMainWindowSize)).toStdString()) << name;
        Looked here;
        lookAt(window, here);
        for (const auto& fault : here.faults)
            ADD_FAILURE() << name << ": " << fault;
        looked.seen.insert(here.seen.begin(), here.seen.end());
    };
    for (const WindowState& state : kWindowStates) {
        Stage stage(state.microphone);
        ASSERT_TRUE(stage.window());
        state.show(stage);
        Stage::settle();
        look(state.name, stage.window());
    }
    {
        Stage stage;
        ASSERT_TRUE(stage.window());
        ASSERT_TRUE(stage.showMainScreen());
        for (const ScreenState& state : kScreenStates) {
            stage.clearMainScreen(state.mode);
            state.show(stage);
            Stage::settle();
            look(state.name, stage.window());
        }
    }

    // The sign-in window's question (480 wide), asked over the sign-in page.
    {
        auto signIn = SignInWindowController::create();
        auto question = DoubleButtonDialogViewModel::create(Value(localizedText("quitConfirmation.title")), Value(""), 3);
        question->setLeftButtonCommand(command("quitConfirmation.resumeButton"));
        question->setRightButtonCommand(command("quitConfirmation.quitButton"));
        signIn->viewModelRequestDataPresentation(*question, Value(question), Value());
        Stage::settle();
        EXPECT_EQ(signIn->window()->width(), SignInWindowController::kWidth);
        Looked here;
        lookAt(signIn->window(), here);
        for (const auto& fault : here.faults)
            ADD_FAILURE() << "the sign-in window's quit question: " << fault;
        looked.seen.insert(here.seen.begin(), here.seen.end());
        signIn.reset();
        Stage::settle();
    }

    // Every key is either shown above or named with what shows it.
    const auto keys = stringsTableKeys();
    ASSERT_GT(keys.size(), 50u) << "the strings table was not read";
    std::set<std::string> known(keys.begin(), keys.end());
    for (const auto& key : keys) {
        const QString text = localizedQString(key);
        // A format's arguments stand for anything.
        QString pattern = QRegularExpression::escape(text);
        pattern.replace(QRegularExpression(QStringLiteral(R"(%(\\\.)?[0-9]*l?[@dfs])")), QStringLiteral(".*"));
        const QRegularExpression shape(QRegularExpression::anchoredPattern(pattern));
        bool seen = looked.seen.count(text) > 0;
        for (auto it = looked.seen.begin(); !seen && it != looked.seen.end(); ++it)
            seen = shape.match(*it).hasMatch();
        if (!seen && !kShownElsewhere.count(key))
            ADD_FAILURE() << "\"" << key << "\" (\"" << text.toStdString()
                          << "\") is shown by no state of this table: add the state that shows it, or name what shows it";
    }
    for (const auto& [key, where] : kShownElsewhere)
        EXPECT_TRUE(known.count(key)) << "\"" << key << "\" (" << where << ") is no longer in the strings table";
}

// The window as the X server shows it.
QImage onScreen(QWidget* window)
{
    QScreen* screen = window->screen();
    return screen ? screen->grabWindow(window->winId()).toImage().convertToFormat(QImage::Format_RGB32) : QImage();
}

// Whether the pixel stands out from the dialog's background (the title is white on it).
bool ink(QRgb pixel, QRgb background)
{
    return std::abs(qRed(pixel) - qRed(background)) + std::abs(qGreen(pixel) - qGreen(background)) +
               std::abs(qBlue(pixel) - qBlue(background)) >
           60;
}

// The two dialogs that tell the user the broadcast server failed, in the main window as the user
// sees them: the title's ink is inside its label, with clean background at both of its edges, and
// it takes two lines.
TEST_F(TextsWhole, TheBroadcastServerDialogTitlesAreDrawnWholeInTheMainWindow)
{
    struct Case {
        const char* name;
        const char* titleKey;
        std::function<void(Stage&)> show;
    };
    const Case cases[] = {
        {"not reached", "broadcastServerError.notReached.title",
         [](Stage& s) { s.overMainScreen(s.main->startFailedDialogForBroadcastModelState(2)); }},
        {"connection lost", "broadcastServerError.connectionLost.title",
         [](Stage& s) { s.app->presentNettworkErrorDialog(BroadcastModelState::Broadcasting); }},
    };
    Stage stage;
    ASSERT_TRUE(stage.window());
    ASSERT_TRUE(stage.showMainScreen());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stage.clearMainScreen(2);
        c.show(stage);
        QLabel* title = nullptr;
        ASSERT_TRUE(pumpUntil(
            [&] {
                for (QLabel* label : stage.window()->findChildren<QLabel*>(QStringLiteral("titleLabel")))
                    if (label->isVisible() && label->text() == localizedQString(c.titleKey))
                        title = label;
                return title != nullptr;
            },
            5s));
        Stage::settle();
        QWidget* window = stage.window();
        ASSERT_EQ(window->size(), kMainWindowSize);
        QImage picture;
        ASSERT_TRUE(pumpUntil(
            [&] {
                picture = onScreen(window);
                return picture.size() == kMainWindowSize;
            },
            5s));
        const QRect label = inWindow(title, window);
        ASSERT_TRUE(QRect(QPoint(0, 0), kMainWindowSize).contains(label)) << describe(label).toStdString();
        const QRgb background = picture.pixel(label.left(), label.top());
        int first = -1, last = -1;
        std::set<int> rows;
        for (int x = label.left(); x <= label.right(); ++x)
            for (int y = label.top(); y <= label.bottom(); ++y)
                if (ink(picture.pixel(x, y), background)) {
                    if (first < 0)
                        first = x;
                    last = x;
                    rows.insert(y);
                }
        ASSERT_GE(first, 0) << "no title drawn";
        // Two columns of background at each edge: nothing of the title is cut off there.
        EXPECT_GE(first, label.left() + 2) << "the title's ink touches the label's left edge";
        EXPECT_LE(last, label.right() - 2) << "the title's ink touches the label's right edge";
        // Longer than the window is wide, the title takes two lines: the ink's rows fall into
        // two bands with background between them.
        int bands = 0;
        int previous = -2;
        for (int y : rows) {
            if (y != previous + 1)
                ++bands;
            previous = y;
        }
        EXPECT_EQ(bands, 2) << "rows of ink " << *rows.begin() << ".." << *rows.rbegin();
        // The buttons are in the window, under the description.
        auto* description = title->parentWidget()->findChild<QLabel*>(QStringLiteral("descriptionLabel"));
        ASSERT_TRUE(description);
        for (QAbstractButton* button : title->parentWidget()->findChildren<QAbstractButton*>()) {
            EXPECT_TRUE(QRect(QPoint(0, 0), kMainWindowSize).contains(inWindow(button, window))) << describe(inWindow(button, window)).toStdString();
            EXPECT_GE(inWindow(button, window).top(), inWindow(description, window).bottom());
        }
    }
}

} // namespace texts_whole
} // namespace
