// The main screen over the real main view model, application and broadcast models (no service
// behind them), in a collapsible window on a private Xvfb: what its bindings show, its tables
// (mode, reconnect, collapse, enabled controls), what it presents and how, its popovers, and its
// preview taking the broadcaster's pictures when it is made again while pictures flow.

// Before any Qt header: Qt defines "signals" as a keyword, a parameter name there.
#include "HVFramework/Lumeq/LQMultiSignal.h"

#include "HVFramework/HVAnalytics/HVAnalytics.h"
#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCBroadcaster.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/HVDisplayLayer.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFDesktopCaptureManager.h"
#include "HVFramework/HVBroadcaster/Classes/Preview/HVWidgetPreviewHost.h"
#include "HVFramework/HVFoundation/HVObjectUtilities.h"
#include "HVFramework/Ordano/ODOperationTaskManager.h"
#include "app/model/AppModel.h"
#include "app/model/User.h"
#include "app/screens/CameraSelectorViewController.h"
#include "app/screens/MainViewController.h"
#include "app/screens/ResultScreens.h"
#include "app/screens/ScreenSelectorViewController.h"
#include "app/screens/StartScreens.h"
#include "app/ui/AppTexts.h"
#include "app/ui/DialogViewController.h"
#include "app/ui/NSColorHex.h"
#include "app/viewmodels/AppViewModels.h"
#include "app/viewmodels/OverlayViewModels.h"
#include "app/viewmodels/RecordSavedDialogViewModel.h"
#include "app/viewmodels/SelectorViewModels.h"
#include "app/viewmodels/StartViewModel.h"
#include "app/viewmodels/TitleViewModel.h"
#include "platform/appkit/named_images.h"
#include "platform/appkit/scene_registry.h"
#include "platform/capture/capture_device.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/clock.h"
#include "tests/HVFramework/HVBroadcaster/Broadcast/peers/broadcaster_test_support.h"
#include "tests/RTMPC/support/rtmpc_test_support.h"
#include "tests/app/model/sign_in_test_support.h"
#include "tests/support/analytics_recorder.h"
#include "tests/support/fake_service.h"
#include "tests/support/pump.h"
#include "tests/support/x11_painter.h"
#include "tests/support/xvfb.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QMouseEvent>
#include <QRegularExpression>
#include <QResizeEvent>
#include <QTest>
#include <QToolTip>

#include <map>

using platform::Value;
using testing_support::analyticsRecorder;
using testing_support::pumpUntil;
using namespace std::chrono_literals;

namespace {

QRgb pixel(QWidget& view, int x, int y) { return view.grab().toImage().pixel(x, y); }

// A left click in the middle of the control, press and release, as the pointer makes it.
void click(QWidget* control)
{
    const QPointF at(control->width() / 2.0, control->height() / 2.0);
    const QPointF global = control->mapToGlobal(at);
    QMouseEvent press(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(control, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(control, &release);
}

// The tip the pointer resting on the control shows (enabled or not); empty when it shows none.
std::string tipShownOver(QWidget* control)
{
    const QPoint inside(4, 4);
    QHelpEvent help(QEvent::ToolTip, inside, control->mapToGlobal(inside));
    QApplication::sendEvent(control, &help);
    const bool shown = pumpUntil([] { return QToolTip::isVisible(); }, 2s);
    const std::string tip = shown ? QToolTip::text().toStdString() : std::string();
    QToolTip::hideText();
    pumpUntil([] { return !QToolTip::isVisible(); }, 2s);
    return tip;
}

ChannelRef channel(const std::string& id, const std::string& tinyUrl)
{
    auto entry = platform::Dictionary::make();
    entry->set(Value("title"), Value("Channel " + id));
    entry->set(Value("tiny_url"), Value(tinyUrl));
    return Channel::create(entry, Value(id));
}

// The reports' "item/action" parts: the category is the main view model's viewName, which the
// overlay bar shown with the screen sets.
std::vector<std::string> items(const std::vector<std::string>& events)
{
    std::vector<std::string> found;
    for (const auto& event : events)
        found.push_back(event.substr(event.find('/') + 1));
    return found;
}

Value sizeGlobal()
{
    auto globals = HVAnalytics::sharedInstance()->globalVariables();
    return globals ? globals->get(Value("size")) : Value();
}

// A child screen of no kind of ours: an empty view.
class PlainChild : public platform::ViewController {
    PLATFORM_OBJECT(PlainChild, platform::ViewController)
public:
    static std::shared_ptr<PlainChild> create() { return platform::makeObject<PlainChild>(); }

protected:
    PlainChild() = default;
};

class MainScreenTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The microphone is the private sound server's tone: no capture error, no error dialog.
        ASSERT_TRUE(broadcaster_test::pulse().ok());
        const char* source = std::getenv("TESSARINE_SOURCE_DIR");
        if (source)
            platform::Bundle::setMainBundlePath(std::string(source) + "/app/Tessarine");
        registerMainScreenScene();
        registerStartScenes();
        registerResultScenes();
        registerSelectorScenes();
    }

    void SetUp() override
    {
        // One server for the whole test, rows of a table included: a server stopped under a
        // client that still talks to it ends the client with SIGPIPE.
        if (xvfb.name().empty()) {
            ASSERT_TRUE(xvfb.start());
        }
        analyticsRecorder().clear();
    }

    void TearDown() override
    {
        if (screen && screen->popover() && screen->popover()->isShown())
            screen->popover()->close();
        delete window.data();
        screen.reset();
        main.reset();
        std::weak_ptr<ScreenShotSampleBufferSource> capture;
        if (model && model->broadcastModel()) {
            capture = model->broadcastModel()->screenShotSampleBufferSource();
            auto tasks = model->broadcastModel()->taskQueue();
            tasks->cancelAllTasks();
            pumpUntil([&] { return tasks->tasks().empty(); }, 10s);
        }
        model.reset();
        // The model's end stops its screen capture on the capture's queue, after any picture
        // already under way there; the display server is stopped only once it has (a server
        // stopped under a request ends the program with SIGPIPE). The source itself may be kept.
        EXPECT_TRUE(pumpUntil(
            [&] {
                auto source = capture.lock();
                return !source || !source->isRunning();
            },
            10s))
            << "the screen capture outlived its model";
        pumpUntil([] { return false; }, 50ms); // the screens released on later main-queue turns
        platform::setSyntheticCameraCount(-1);
    }

    void makeModel()
    {
        AppModelEnvironment environment;
        environment.openURL = [this](const std::string& url) { opened.push_back(url); };
        environment.terminate = [] {};
        environment.hasAudioInput = [] { return true; };
        environment.versionString = "1.4.2 (118)";
        environment.configuration.apiHost = "127.0.0.1:9";
        environment.configuration.eventLogHost = "127.0.0.1:9";
        environment.configuration.webHost = "web.example.test";
        environment.configuration.supportHost = "help.example.test";
        environment.makeViewModels = makeAppViewModels;
        model = AppModel::create(environment);
        model->setBroadcastModel(BroadcastModel::create(nullptr, HVAnalytics::sharedInstance()));
        main = model->mainViewModel();
        ASSERT_TRUE(main);
    }

    std::shared_ptr<MainViewController> makeScreen(QPointer<CollapsibleWindow>& host)
    {
        auto made = std::dynamic_pointer_cast<MainViewController>(platform::instantiateScene("Main", "MainViewController"));
        EXPECT_TRUE(made);
        if (!made)
            return nullptr;
        made->setViewModel(main);
        host = new CollapsibleWindow;
        host->setContentView(made->view());
        host->resize(MainViewController::kWidth, 251);
        host->show();
        EXPECT_TRUE(pumpUntil([&] { return made->mainWindow() != nullptr; }, 5s)) << "the screen appears in the window";
        return made;
    }

    void showScreen()
    {
        if (!model)
            makeModel();
        screen = makeScreen(window);
        ASSERT_TRUE(screen);
    }

    // What the main thread still has to do for the screen: posted widget updates.
    static void settle() { pumpUntil([] { return false; }, 30ms); }

    testing_support::XvfbDisplay xvfb;
    std::shared_ptr<AppModel> model;
    std::shared_ptr<MainViewModel> main;
    std::shared_ptr<MainViewController> screen;
    QPointer<CollapsibleWindow> window;
    std::vector<std::string> opened;
};

} // namespace

// ---- layout and bindings ---------------------------------------------------------------------------

// The application mode colours Start/Stop (drawn, read back from the pill clear of its title and
// edge), sets the title bar's ready state, the viewer area's caption and the share link's source.
TEST_F(MainScreenTest, TheModeColoursStartStopAndSetsTheTitleBar)
{
    showScreen();
    // With a streaming key Start/Stop is enabled, and drawn at full colour.
    auto keyed = channel("1", "https://sh.example.test/a");
    keyed->setStreamingKey(Value("key"));
    model->setCurrentChannel(keyed);
    struct Row {
        std::uint64_t mode;
        const char* colour;
        const char* hover;
        std::uint64_t titleBarState;
        const char* viewerText;
        const char* startStopTitle; // the command has only an icon: the idle title is the mode's
    };
    const Row rows[] = {
        {1, "f28a2e", "ef7a24", TitleBarView::ReadyToRecord, "mainView.recordTime", "mainView.recordButton"},
        {2, "ff604c", "ff513e", TitleBarView::ReadyToBroadcast, "mainView.viewers", "mainView.broadcastButton"},
        {1, "f28a2e", "ef7a24", TitleBarView::ReadyToRecord, "mainView.recordTime", "mainView.recordButton"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.mode);
        model->setApplicationMode(row.mode);
        settle();
        RoundedColoredButton* button = screen->broadcastRecordButton();
        ASSERT_EQ(button->width(), int(MainViewController::kStartStopWidth)) << "idle: the title shows, full width";
        const QColor expected = colorWithHexColorString(row.colour);
        EXPECT_EQ(QColor(pixel(*button, 12, button->height() / 2)).name(), expected.name()) << "drawn in the mode's colour";
        ASSERT_TRUE(button->hoverBackgroundColor());
        EXPECT_EQ(button->hoverBackgroundColor()->name(), colorWithHexColorString(row.hover).name());
        EXPECT_EQ(screen->titleBarView()->state(), row.titleBarState);
        EXPECT_EQ(screen->viewerCountView()->viewerCountText(), localizedText(row.viewerText));
        EXPECT_EQ(button->text().toStdString(), localizedText(row.startStopTitle));
    }
    // A mode the screen does not know changes nothing.
    model->setApplicationMode(0);
    settle();
    EXPECT_EQ(screen->titleBarView()->state(), std::uint64_t(TitleBarView::ReadyToRecord));
}

// Every text of the screen is the program's own: none shows a bare key (a key without its English
// text), and the controls that carry a text show one: the tabs, Start/Stop, the reconnect
// overlay, the info overlay's links.
TEST_F(MainScreenTest, NoTextShowsAKeyAndTheCaptionedControlsShowTheirs)
{
    showScreen();
    auto keyed = channel("1", "https://sh.example.test/a");
    keyed->setStreamingKey(Value("key"));
    model->setCurrentChannel(keyed);
    model->broadcastModel()->setChannel(keyed);
    model->setApplicationMode(2);
    model->setReachable(false);
    main->infoSegmentCommand()->execute(Value());
    ASSERT_TRUE(pumpUntil([&] { return screen->connectingOverlay()->parentWidget() == screen->view(); }, 5s));
    settle();

    const QRegularExpression key(QStringLiteral("^[a-z][A-Za-z]*(\\.[A-Za-z]+)+$"));
    std::vector<QWidget*> roots = {screen->view(), screen->previewOverlay(), screen->pipOverlay(), screen->infoOverlay()};
    for (QWidget* root : roots) {
        std::vector<QWidget*> widgets = {root};
        for (QWidget* child : root->findChildren<QWidget*>())
            widgets.push_back(child);
        for (QWidget* widget : widgets) {
            QStringList texts;
            if (auto* label = qobject_cast<QLabel*>(widget))
                texts << label->text();
            if (auto* button = qobject_cast<QAbstractButton*>(widget))
                texts << button->text();
            for (const QString& text : texts)
                EXPECT_FALSE(key.match(text).hasMatch()) << widget->objectName().toStdString() << " shows " << text.toStdString();
        }
    }
    SegmentedControl* tabs = screen->previewSegmentedControl();
    const struct {
        const char* name;
        QString shown;
    } captioned[] = {
        {"preview tab", tabs->label(0)},
        {"info tab", tabs->label(1)},
        {"Start/Stop", screen->broadcastRecordButton()->text()},
        {"reconnect title", screen->connectingOverlay()->mainLabel()->text()},
        {"reconnect text", screen->connectingOverlay()->subLabel()->text()},
        {"edit link", screen->titleView()->editButton()->text()},
        {"feedback link", screen->feedbackButton()->text()},
        {"share link caption", screen->shareLinkView()->findChild<QLabel*>(QStringLiteral("labelField"))->text()},
    };
    for (const auto& control : captioned) {
        EXPECT_FALSE(control.shown.trimmed().isEmpty()) << control.name;
        EXPECT_FALSE(key.match(control.shown).hasMatch()) << control.name << " shows " << control.shown.toStdString();
    }
}

// The share link is the channel's while broadcasting is the mode; recording shows none, and a
// channel changed meanwhile does not bring one back.
TEST_F(MainScreenTest, TheShareLinkFollowsTheChannelOnlyInBroadcastMode)
{
    showScreen();
    auto broadcast = model->broadcastModel();
    struct Step {
        const char* name;
        std::function<void()> act;
        const char* link;
    };
    const std::vector<Step> steps = {
        {"broadcast mode", [&] { model->setApplicationMode(2); broadcast->setChannel(channel("1", "https://sh.example.test/a")); }, "https://sh.example.test/a"},
        {"another channel", [&] { broadcast->setChannel(channel("2", "https://sh.example.test/b")); }, "https://sh.example.test/b"},
        {"record mode", [&] { model->setApplicationMode(1); }, ""},
        {"a channel change while recording is the mode", [&] { broadcast->setChannel(channel("3", "https://sh.example.test/c")); }, ""},
        {"back to broadcasting", [&] { model->setApplicationMode(2); }, "https://sh.example.test/c"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.act();
        settle();
        EXPECT_EQ(screen->shareLinkView()->shareLink(), step.link);
    }

    // The share button opens the channel's link, and only a web page.
    analyticsRecorder().clear();
    screen->shareLinkButtonClicked(nullptr);
    // The link on the screen is wired to it.
    screen->shareLinkView()->valueField()->click();
    broadcast->setChannel(channel("4", "file:///etc/passwd"));
    screen->shareLinkButtonClicked(nullptr);
    EXPECT_EQ(opened, (std::vector<std::string>{"https://sh.example.test/c", "https://sh.example.test/c"}));
    EXPECT_EQ(items(analyticsRecorder().take(main->viewName().string())),
              (std::vector<std::string>{"Share button/click", "Share button/click", "Share button/click"}));
}

// Unreachable while idle with no child screen: the reconnect overlay over the preview and the
// title bar connecting; a child screen or the service back takes it away. Every value that finds
// the overlay due loads its view again (a "load" each), also one that leaves it where it was (a
// moment's reachability the screen never saw); none is sent while it is not due.
TEST_F(MainScreenTest, TheReconnectOverlayWhileIdleWithoutChildScreens)
{
    showScreen();
    settle();
    analyticsRecorder().clear();
    std::shared_ptr<DialogViewModel> dialog;
    struct Step {
        const char* name;
        std::function<void()> act;
        bool due;
    };
    const std::vector<Step> steps = {
        {"unreachable", [&] { model->setReachable(false); }, true},
        // The screen hears only the newest of values that come faster than it runs: it sees
        // unreachable again, and the overlay is loaded again.
        {"the service back and gone again at once", [&] {
             model->setReachable(true);
             model->setReachable(false);
         }, true},
        {"a dialog shown", [&] {
             dialog = SingleButtonDialogViewModel::create(Value("t"), Value("d"), 0);
             main->requestDataPresentation(Value(dialog), Value());
         }, false},
        {"the dialog gone", [&] { dialog->requestDismissWithCompletionBlock(nullptr); }, true},
        {"reachable", [&] { model->setReachable(true); }, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.act();
        ASSERT_TRUE(pumpUntil([&] { return (screen->connectingOverlay()->parentWidget() == screen->view()) == step.due; }, 5s));
        settle();
        EXPECT_EQ(screen->titleBarView()->connecting(), step.due);
        const std::size_t loads = analyticsRecorder().take("Reconnect").size();
        if (step.due) {
            EXPECT_GE(loads, 1u) << "the value that finds it due loads it";
            EXPECT_EQ(screen->connectingOverlay()->geometry(), QRect(0, 34, MainViewController::kWidth, 217));
        } else {
            EXPECT_EQ(loads, 0u);
        }
    }
}

// The collapse layout by size state, and what the collapse action reports.
TEST_F(MainScreenTest, TheCollapseLayoutBySizeState)
{
    showScreen();
    struct Row {
        const char* name;
        std::function<void()> act;
        std::uint64_t state;
        double bottomBar, previewHeight, previewY;
        const char* image;
        double separator, labels;
        const char* size;
        const char* report;
        int windowHeight; // the window as high as what shows
    };
    const std::vector<Row> rows = {
        {"collapse", [&] { screen->collapseButtonClicked(nullptr); }, 1, 48, 169, -135, "icon-maximize", 1, 0, "collapsed", "Collapse button", 82},
        {"pointer out", [&] { window->setSizeState(2); }, 2, 0, 169, -135, "icon-maximize", 1, 0, "collapsed", nullptr, 34},
        {"pointer back", [&] { window->setSizeState(1); }, 1, 48, 169, -135, "icon-maximize", 1, 0, "collapsed", nullptr, 82},
        {"expand", [&] { screen->collapseButtonClicked(nullptr); }, 0, 48, 169, 34, "icon-minimize", 0, 1, "expanded", "Expand button", 251},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        analyticsRecorder().clear();
        row.act();
        ASSERT_EQ(window->sizeState(), row.state);
        EXPECT_EQ(screen->bottomBarHeightConstraint(), row.bottomBar);
        EXPECT_EQ(screen->previewHeightConstraint(), row.previewHeight);
        EXPECT_EQ(screen->previewYConstraint(), row.previewY);
        // The frames follow the constraints over the mode animation.
        EXPECT_TRUE(pumpUntil([&] { return window->height() == row.windowHeight; }, 5s)) << window->height();
        EXPECT_EQ(window->width(), MainViewController::kWidth);
        EXPECT_EQ(screen->collapseButton()->image(), platform::imageNamed(row.image));
        EXPECT_EQ(MainViewController::alphaOf(screen->bottomBarSeparatorView()), row.separator);
        EXPECT_EQ(screen->bottomBarSeparatorView()->isHidden(), row.separator == 0);
        EXPECT_EQ(MainViewController::alphaOf(screen->connectingOverlay()->mainLabel()), row.labels);
        EXPECT_EQ(MainViewController::alphaOf(screen->connectingOverlay()->subLabel()), row.labels);
        EXPECT_EQ(sizeGlobal(), Value(row.size));
        const auto reports = items(analyticsRecorder().take(main->viewName().string()));
        if (row.report) {
            EXPECT_EQ(reports, (std::vector<std::string>{std::string(row.report) + "/click"}));
        } else {
            EXPECT_TRUE(reports.empty());
        }
    }
}

// Start/Stop narrows to its icon over the mode animation (0.2 s, eased out) as a broadcast starts
// and widens again as it stops; the collapse moves the window's height over the same time. Half-way
// each is strictly between its two ends, after the animation at its end; nothing has moved before
// time passes. The start waits behind a task that never ends: the model's state alone changes.
TEST_F(MainScreenTest, StartStopAndTheCollapseAnimateOverTheModeAnimation)
{
    showScreen();
    settle();
    platform::ManualClockScope time;
    auto broadcast = model->broadcastModel();
    auto blocker = ODFacadeTask::taskWithIdentifier(Value("blocker"), Value());
    broadcast->taskQueue()->addTask(blocker);
    auto startStopWidth = [&] { return screen->broadcastRecordButton()->width(); };
    auto windowHeight = [&] { return window->height(); };
    struct Step {
        const char* what;
        std::function<void()> act;
        std::function<int()> sample;
        int from, to;
    };
    const std::vector<Step> steps = {
        {"a broadcast starts", [&] { broadcast->startBroadcastWithTimeout(0.0); }, startStopWidth, 117, 30},
        {"it stops", [&] { broadcast->stopBroadcast(); }, startStopWidth, 30, 117},
        {"collapse", [&] { screen->collapseButtonClicked(nullptr); }, windowHeight, 251, 82},
        {"expand", [&] { screen->collapseButtonClicked(nullptr); }, windowHeight, 82, 251},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        settle(); // the reaction reaches the screen
        EXPECT_EQ(step.sample(), step.from);
        time.advance(100ms);
        settle();
        const int half = step.sample();
        EXPECT_GT(half, std::min(step.from, step.to));
        EXPECT_LT(half, std::max(step.from, step.to));
        time.advance(150ms);
        settle();
        EXPECT_EQ(step.sample(), step.to);
    }
}

// Which source controls are usable, by the number of cameras and picture-in-picture.
TEST_F(MainScreenTest, SourceControlsAreEnabledByCamerasAndPictureInPicture)
{
    struct Row {
        int cameras;
        bool pip;
        bool cameraButton, screenButton, pipCommand, pipCamera;
        const char* cameraTip; // why the camera button can or cannot be clicked
        const char* pipTip;    // and the picture-in-picture button
    };
    const Row rows[] = {
        {0, false, false, true, false, false, "mainView.cameraButton.noCamera", "mainView.pipButton.noCamera"},
        {1, false, true, true, true, false, "mainView.cameraButton.camera", "mainView.pipButton.turnOn"},
        {2, false, true, true, true, true, "mainView.cameraButton.camera", "mainView.pipButton.turnOn"},
        {2, true, false, false, true, true, "mainView.cameraButton.pictureInPicture", "mainView.pipButton.turnOff"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.cameras << " cameras, picture-in-picture " << row.pip);
        platform::setSyntheticCameraCount(row.cameras);
        makeModel();
        showScreen();
        ASSERT_TRUE(pumpUntil([&] { return model->broadcastModel()->cameraInputs().size() == std::size_t(row.cameras); }, 10s));
        if (row.pip) {
            main->pipButtonCommand()->execute(Value());
            ASSERT_TRUE(pumpUntil([&] { return model->broadcastModel()->pipModeEnabled(); }, 10s));
        }
        settle();
        EXPECT_EQ(screen->cameraButton()->isEnabled(), row.cameraButton);
        EXPECT_EQ(screen->screenButton()->isEnabled(), row.screenButton);
        EXPECT_EQ(!main->pipButtonCommand()->disabled(), row.pipCommand);
        EXPECT_EQ(screen->pipButton()->state(), row.pip ? 1 : 0);
        EXPECT_EQ(screen->pipOverlay()->selectCameraButton->isEnabled(), row.pipCamera) << "two cameras or more";
        EXPECT_FALSE(screen->pipOverlay()->selectScreenButton->isEnabled()) << "one display";
        // The pointer resting on the camera or picture-in-picture button shows the tip, enabled or
        // not.
        EXPECT_EQ(tipShownOver(screen->cameraButton()), localizedText(row.cameraTip));
        EXPECT_EQ(tipShownOver(screen->pipButton()), localizedText(row.pipTip));
        TearDown();
        SetUp();
    }
}

// Every control of the bottom bar says what a click on it does, in the program's own words,
// when the pointer rests on it: the source buttons, picture-in-picture, the source pill (the
// selector of the shown source), the microphone and Start/Stop, whose tip follows the mode (its
// stop, while running, is in the live test below). A control added to the bar without a tip
// fails here.
TEST_F(MainScreenTest, EveryBottomBarControlShowsATip)
{
    platform::setSyntheticCameraCount(1);
    makeModel();
    showScreen();
    ASSERT_TRUE(pumpUntil([&] { return model->broadcastModel()->cameraInputs().size() == 1u; }, 10s));
    struct Row {
        const char* name;
        std::uint64_t mode;
        bool muted;
        bool screenShown; // the screen, not the camera, is the source
        std::map<std::string, const char*> tips; // by object name
    };
    const Row rows[] = {
        {"recording, the camera", 1, false, false,
         {{"cameraButton", "mainView.cameraButton.camera"}, {"screenButton", "mainView.screenButton.screen"},
          {"pipButton", "mainView.pipButton.turnOn"}, {"sourceSelectorButton", "mainView.sourceSelectorButton.camera"},
          {"audioIndicatorView", "mainView.microphoneButton.mute"},
          {"broadcastRecordButton", "mainView.startStopButton.startRecording"}}},
        {"broadcasting, the screen, muted", 2, true, true,
         {{"sourceSelectorButton", "mainView.sourceSelectorButton.screen"},
          {"audioIndicatorView", "mainView.microphoneButton.unmute"},
          {"broadcastRecordButton", "mainView.startStopButton.startBroadcast"}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        model->setApplicationMode(row.mode);
        if (screen->audioIndicatorView()->muted() != row.muted)
            screen->audioButtonClicked(nullptr);
        IconButton* source = row.screenShown ? screen->screenButton() : screen->cameraButton();
        if (source->state() != 1)
            click(source);
        ASSERT_TRUE(pumpUntil([&] { return source->state() == 1; }, 10s));
        settle();
        for (const auto& [name, key] : row.tips) {
            SCOPED_TRACE(name);
            auto* control = screen->bottomBar()->findChild<QWidget*>(QString::fromStdString(name));
            ASSERT_TRUE(control);
            EXPECT_NE(localizedText(key), key) << "a text of the table";
            EXPECT_EQ(tipShownOver(control), localizedText(key));
        }
    }
    // Every button of the bar, the microphone with them, is one of the table's.
    std::vector<QWidget*> controls{screen->audioIndicatorView()};
    for (auto* button : screen->bottomBar()->findChildren<QAbstractButton*>())
        controls.push_back(button);
    for (QWidget* control : controls) {
        SCOPED_TRACE(control->objectName().toStdString());
        EXPECT_TRUE(rows[0].tips.count(control->objectName().toStdString()));
        EXPECT_FALSE(tipShownOver(control).empty());
    }
}

// The logo button names the chosen file and can clear it; cleared, it asks for an image.
TEST_F(MainScreenTest, TheLogoButtonNamesTheChosenFile)
{
    showScreen();
    RoundedColoredButton* button = screen->pipOverlay()->selectLogoButton;
    struct Row {
        Value logo;
        const char* title;
        bool clearable;
    };
    const Row rows[] = {
        {Value("/home/caster/Pictures/logo.png"), "logo.png", true},
        {Value(), "Choose image", false},
        {Value("badge.gif"), "badge.gif", true},
        {Value(""), "Choose image", false},
    };
    for (const Row& row : rows) {
        main->pipOverlayViewModel()->setSelectedLogo(row.logo);
        settle();
        EXPECT_EQ(button->text(), QString::fromLatin1(row.title));
        EXPECT_EQ(button->isClearable(), row.clearable);
    }
}

// The broadcaster shows the display capture's pictures in the screen's preview; a main screen
// made again while pictures flow takes them, the old one going meanwhile. The display shows what
// the test paints on it (the screens' own windows are offscreen, out of the picture).
TEST_F(MainScreenTest, AScreenMadeAgainWhilePicturesFlowShowsThem)
{
    testing_support::X11Painter painter;
    painter.window(0, 0, 3840, 1080, 0xff0000);
    showScreen();
    auto broadcaster = model->broadcastModel()->broadcaster();
    auto previewWidget = [&]() -> QWidget* {
        auto host = std::dynamic_pointer_cast<HVWidgetPreviewHost>(broadcaster->previewLayer());
        return host ? host->widget() : nullptr;
    };
    ASSERT_EQ(previewWidget(), screen->previewView());
    auto showsColour = [](QWidget* preview, bool red) {
        const QRgb p = pixel(*preview, preview->width() / 2, preview->height() / 2);
        return red ? qRed(p) > 200 && qGreen(p) < 80 && qBlue(p) < 80 : qGreen(p) > 200 && qRed(p) < 80 && qBlue(p) < 80;
    };
    QWidget* first = screen->previewView();
    ASSERT_TRUE(pumpUntil([&] { return showsColour(first, true); }, 10s)) << "the capture's pictures in the preview";

    QPointer<CollapsibleWindow> secondWindow;
    auto second = makeScreen(secondWindow);
    ASSERT_TRUE(second);
    // The first screen goes while pictures still arrive.
    delete window.data();
    screen.reset();
    settle();
    EXPECT_EQ(previewWidget(), second->previewView());

    painter.window(0, 0, 3840, 1080, 0x00ff00);
    EXPECT_TRUE(pumpUntil([&] { return showsColour(second->previewView(), false); }, 10s));
    screen = second;
    window = secondWindow;
}

// ---- actions, popovers and presentation ------------------------------------------------------------

// What each presented view model becomes: a child screen over the whole screen, a selector
// popover, or the one overlay bar in the container under its name.
TEST_F(MainScreenTest, PresentedViewModelsBecomeScreensPopoversOrBars)
{
    showScreen();
    auto tagged = SingleButtonDialogViewModel::create(Value("Ended"), Value(), 0);
    HV::addTag(*tagged, "kBroadcastEndedTag");
    auto taggedPlain = platform::makeObject<DialogViewModel>();
    taggedPlain->initWithTitle(Value("Ended"), Value(), 0);
    HV::addTag(*taggedPlain, "kBroadcastEndedTag");
    auto plain = SingleButtonDialogViewModel::create(Value("Quit?"), Value(), 3);
    auto saved = RecordSavedDialogViewModel::create(Value("Saved"), Value(), 1, nullptr);

    struct ScreenRow {
        const char* name;
        ViewModelRef presented;
        std::function<bool(const platform::ObjectRef&)> isExpected;
        ViewModelRef given;
    };
    const std::vector<ScreenRow> screens = {
        {"start", main->startViewModel(), [](auto c) { return bool(std::dynamic_pointer_cast<StartViewController>(c)); }, main->startViewModel()},
        {"title", main->titleViewModelForType(1), [](auto c) { return bool(std::dynamic_pointer_cast<TitleViewController>(c)); }, nullptr},
        {"record saved", saved, [](auto c) { return bool(std::dynamic_pointer_cast<RecordSavedViewController>(c)); }, saved},
        {"broadcast ended", tagged, [](auto c) { return bool(std::dynamic_pointer_cast<BroadcastEndedViewController>(c)); }, tagged},
        {"broadcast ended, not one button", taggedPlain, [](auto c) { return bool(std::dynamic_pointer_cast<BroadcastEndedViewController>(c)); }, nullptr},
        {"dialog", plain, [](auto c) { return bool(std::dynamic_pointer_cast<DialogViewController>(c)); }, plain},
    };
    for (const ScreenRow& row : screens) {
        SCOPED_TRACE(row.name);
        main->requestDataPresentation(Value(row.presented), Value());
        ASSERT_EQ(screen->childViewControllers().size(), 1u);
        auto child = std::dynamic_pointer_cast<BaseViewController>(screen->childViewControllers().front());
        ASSERT_TRUE(child);
        EXPECT_TRUE(row.isExpected(child));
        if (row.given || std::string(row.name) != "title") {
            EXPECT_EQ(child->viewModel(), row.given);
        }
        EXPECT_EQ(child->view()->parentWidget(), screen->view());
        EXPECT_EQ(child->view()->geometry(), screen->view()->rect()) << "over the whole screen";
        // Over the bars too, after the screen lays itself out again: the top-left corner, where
        // the title bar lies, is the child's.
        QResizeEvent relayout(screen->view()->size(), screen->view()->size());
        QApplication::sendEvent(screen->view(), &relayout);
        QWidget* atCorner = screen->view()->childAt(4, 4);
        EXPECT_TRUE(atCorner == child->view() || child->view()->isAncestorOf(atCorner))
            << (atCorner ? atCorner->objectName().toStdString() : std::string("nothing"));
        child->removeViewFromSuperview();
        child->removeFromParentViewController();
    }

    // The overlay bars: one at a time in the container, the info bar sized to it; each shown
    // under its name, which becomes the category of later clicks.
    struct BarRow {
        ViewModelRef presented;
        QWidget* bar;
        const char* name;
        bool fills;
    };
    const std::vector<BarRow> bars = {
        {main->infoOverlayViewModel(), screen->infoOverlay(), "Info", true},
        {main->pipOverlayViewModel(), screen->pipOverlay(), "PIP", false},
        {main->previewOverlayViewModel(), screen->previewOverlay(), "Preview", false},
        {main->infoOverlayViewModel(), screen->infoOverlay(), "Info", true},
    };
    for (const BarRow& row : bars) {
        SCOPED_TRACE(row.name);
        analyticsRecorder().clear();
        main->requestDataPresentation(Value(row.presented), Value());
        const auto children = screen->overlayContainerView()->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
        ASSERT_EQ(children.size(), 1);
        EXPECT_EQ(children.front(), row.bar);
        if (row.fills) {
            EXPECT_EQ(row.bar->geometry(), screen->overlayContainerView()->rect());
        }
        EXPECT_EQ(main->viewName(), Value(row.name));
        EXPECT_EQ(analyticsRecorder().take(), (std::vector<std::string>{std::string(row.name) + "/View/load"}));
    }
    screen->dropdownMenuButtonClicked(nullptr);
    EXPECT_EQ(analyticsRecorder().take(), (std::vector<std::string>{"Info/Menu button/click"}));
    // The menu button on the screen is wired to it (a click used to do nothing).
    auto* menuButton = screen->view()->findChild<QAbstractButton*>(QStringLiteral("dropdownMenuButton"));
    ASSERT_TRUE(menuButton);
    menuButton->click();
    EXPECT_EQ(analyticsRecorder().take(), (std::vector<std::string>{"Info/Menu button/click"}));

    // Anything else: nothing.
    main->requestDataPresentation(Value(ViewModel::create()), Value());
    EXPECT_TRUE(screen->childViewControllers().empty());
}

// A collapsed window opens before a child screen shows, and that is reported as the expand.
TEST_F(MainScreenTest, ACollapsedWindowExpandsBeforeAChildScreen)
{
    showScreen();
    screen->collapseButtonClicked(nullptr);
    ASSERT_EQ(window->sizeState(), 1u);
    analyticsRecorder().clear();
    main->requestDataPresentation(Value(SingleButtonDialogViewModel::create(Value("t"), Value(), 0)), Value());
    EXPECT_EQ(window->sizeState(), 0u);
    EXPECT_EQ(screen->previewYConstraint(), MainViewController::kTopBarHeight);
    const auto reports = analyticsRecorder().take();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front().substr(reports.front().find('/')), "/Expand button/click");
}

// The menu button stands at one place on every screen of the main window that has one: the start
// and title screens' where the main screen's is.
TEST_F(MainScreenTest, TheMenuButtonStandsWhereItDoesOnTheStartAndTitleScreens)
{
    showScreen();
    const QRect onTheMainScreen = screen->dropdownMenuButton()->geometry();
    EXPECT_EQ(screen->dropdownMenuButton()->parentWidget()->mapTo(screen->view(), onTheMainScreen.topLeft()),
              onTheMainScreen.topLeft()) << "the top bar lies at the screen's corner";
    for (const char* scene : {"StartViewController", "TitleViewController"}) {
        SCOPED_TRACE(scene);
        auto other = std::dynamic_pointer_cast<platform::ViewController>(platform::instantiateScene("Main", scene));
        ASSERT_TRUE(other);
        QWidget* view = other->view();
        if (view->layout())
            view->layout()->activate();
        auto* menu = view->findChild<QWidget*>(QStringLiteral("menuButton"));
        ASSERT_TRUE(menu);
        EXPECT_EQ(QRect(menu->mapTo(view, QPoint(0, 0)), menu->size()), onTheMainScreen);
    }
}

// A controller presented as a child (not modally) expands a collapsed window first, becomes a
// child of the screen and its view a subview at the child's own frame, over the screen's views.
TEST_F(MainScreenTest, APresentedChildExpandsFirstAndKeepsItsFrame)
{
    showScreen();
    screen->collapseButtonClicked(nullptr);
    ASSERT_EQ(window->sizeState(), 1u);
    analyticsRecorder().clear();
    auto child = PlainChild::create();
    child->view()->setGeometry(20, 40, 120, 60);
    screen->presentViewController(child);
    EXPECT_EQ(window->sizeState(), 0u);
    EXPECT_EQ(items(analyticsRecorder().take(main->viewName().string())), (std::vector<std::string>{"Expand button/click"}));
    ASSERT_EQ(screen->childViewControllers().size(), 1u);
    EXPECT_EQ(screen->childViewControllers().front(), child);
    EXPECT_EQ(child->parentViewController(), screen);
    EXPECT_EQ(child->view()->parentWidget(), screen->view());
    EXPECT_EQ(child->view()->geometry(), QRect(20, 40, 120, 60));
    EXPECT_TRUE(child->view()->isVisible());
    EXPECT_EQ(screen->view()->childAt(60, 60), child->view());
    child->removeViewFromSuperview();
    child->removeFromParentViewController();
}

// One selector popover at a time: a second click closes it, either selector's action while one
// is shown only closes that one, the next opens the one it names.
TEST_F(MainScreenTest, SelectorPopoversToggleAndCloseEachOther)
{
    platform::setSyntheticCameraCount(1);
    showScreen();
    QWidget* anchor = screen->sourceSelectorButton();
    auto shownContent = [&]() -> platform::ObjectRef {
        auto popover = screen->popover();
        return popover && popover->isShown() ? popover->contentViewController() : nullptr;
    };
    struct Step {
        const char* name;
        bool camera;
        bool opens;
    };
    const Step steps[] = {
        {"camera", true, true}, {"camera again", true, false}, {"screen", false, true},
        {"camera while the screen selector is open", true, false}, {"camera", true, true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        auto before = screen->popover();
        if (step.camera)
            screen->cameraSelectorViewClicked(anchor);
        else
            screen->screenSelectorViewClicked(anchor);
        if (step.opens) {
            ASSERT_TRUE(pumpUntil([&] { return shownContent() != nullptr; }, 5s));
            if (step.camera) {
                EXPECT_TRUE(std::dynamic_pointer_cast<CameraSelectorViewController>(shownContent()));
            } else {
                EXPECT_TRUE(std::dynamic_pointer_cast<ScreenSelectorViewController>(shownContent()));
            }
            EXPECT_NE(screen->popover(), before) << "a new popover at each opening";
        } else {
            EXPECT_FALSE(screen->popover()->isShown());
            EXPECT_EQ(screen->popover(), before);
        }
    }

    // The source drop-down opens the selector of the active source.
    screen->popover()->close();
    analyticsRecorder().clear();
    screen->cameraButton()->setState(0);
    screen->screenButton()->setState(1);
    screen->popupAction(anchor);
    ASSERT_TRUE(pumpUntil([&] { return shownContent() != nullptr; }, 5s));
    EXPECT_TRUE(std::dynamic_pointer_cast<ScreenSelectorViewController>(shownContent()));
    EXPECT_EQ(analyticsRecorder().take(main->viewName().string()),
              (std::vector<std::string>{main->viewName().string() + "/Screen dropdown/click"}));
}

// The microphone button: the broadcaster's mute after the toggle is what is told and reported.
TEST_F(MainScreenTest, TheMicrophoneButtonTogglesMute)
{
    showScreen();
    auto broadcaster = model->broadcastModel()->broadcaster();
    for (const bool muted : {true, false}) {
        analyticsRecorder().clear();
        screen->audioButtonClicked(nullptr);
        EXPECT_EQ(broadcaster->muted(), muted);
        const auto reports = analyticsRecorder().takeReports();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].event.substr(reports[0].event.find('/')), "/Mute button/click");
        ASSERT_TRUE(reports[0].variables);
        EXPECT_EQ(reports[0].variables->get(Value("mute")).integerValue(), muted ? 1 : 0);
        settle();
        EXPECT_EQ(screen->audioIndicatorView()->muted(), muted);
    }
}

// Feedback goes to our address with the fixed subject; the edit button runs the edit command.
TEST_F(MainScreenTest, FeedbackOpensOurMailLink)
{
    showScreen();
    screen->feedbackButtonClicked(nullptr);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], "mailto:feedback@tessarine.example?subject=Panoptra+feedback");
    // The link on the screen is wired to it.
    ASSERT_TRUE(screen->feedbackButton());
    screen->feedbackButton()->click();
    EXPECT_EQ(opened, std::vector<std::string>(2, "mailto:feedback@tessarine.example?subject=Panoptra+feedback"));
}

// The controls the layout wires to the screen's actions, clicked as a user clicks them: each does
// what its action does (collapse and expand, the menu, the source's selector, the share link,
// feedback). Unwired, they would be drawn and do nothing.
TEST_F(MainScreenTest, ClickingTheWiredControlsRunsTheirActions)
{
    showScreen();
    auto linked = channel("1", "https://sh.example.test/a");
    model->broadcastModel()->setChannel(linked);
    model->setApplicationMode(2);
    main->infoSegmentCommand()->execute(Value());
    settle();
    analyticsRecorder().clear();
    const std::string category = "Info";
    const struct {
        const char* name;
        std::function<QWidget*()> control;
        std::function<bool()> done;
        const char* report;
    } clicks[] = {
        {"collapse", [&] { return static_cast<QWidget*>(screen->collapseButton()); }, [&] { return window->sizeState() == 1; }, "Collapse button"},
        {"expand", [&] { return static_cast<QWidget*>(screen->collapseButton()); }, [&] { return window->sizeState() == 0; }, "Expand button"},
        {"menu", [&] { return static_cast<QWidget*>(screen->dropdownMenuButton()); }, [] { return true; }, "Menu button"},
        {"source", [&] { return static_cast<QWidget*>(screen->sourceSelectorButton()); },
         [&] { return screen->popover() && screen->popover()->isShown(); }, nullptr},
        {"share link", [&] { return static_cast<QWidget*>(screen->shareLinkView()->valueField()); },
         [&] { return opened == std::vector<std::string>{"https://sh.example.test/a"}; }, "Share button"},
        {"feedback", [&] { return static_cast<QWidget*>(screen->feedbackButton()); }, [&] { return opened.size() == 2; }, nullptr},
    };
    for (const auto& step : clicks) {
        SCOPED_TRACE(step.name);
        if (screen->popover() && screen->popover()->isShown())
            screen->popover()->close();
        QWidget* control = step.control();
        ASSERT_TRUE(control->isVisibleTo(window)) << "within reach";
        click(control);
        EXPECT_TRUE(pumpUntil([&] { return step.done(); }, 5s));
        const auto reports = items(analyticsRecorder().take(category));
        if (step.report) {
            EXPECT_EQ(reports, (std::vector<std::string>{std::string(step.report) + "/click"}));
        } else if (std::string(step.name) == "source") {
            EXPECT_EQ(reports.size(), 1u) << "the active source's dropdown";
        }
    }
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[1], MainViewController::feedbackLink());
}

// ---- Escape over the screens presented --------------------------------------------------------------

// Escape, typed into the active main window, answers the screen on top alone, on the main screen's
// own stack: the logout question over the broadcast-ended or the record-saved screen answers as its
// Cancel and leaves the result screen, which answers the next Escape as OK (back to the start
// screen, which has no Escape); a result screen alone answers OK; the question over the main
// screen answers Cancel. The question and both result screens are the main view model's own.
TEST_F(MainScreenTest, EscapeAnswersTheScreenOnTop)
{
    showScreen();
    // The screens presented over the main screen, the lowest first.
    const auto presented = [&] {
        std::vector<std::string> names;
        for (const auto& child : screen->childViewControllers()) {
            if (std::dynamic_pointer_cast<BroadcastEndedViewController>(child))
                names.push_back("ended");
            else if (std::dynamic_pointer_cast<RecordSavedViewController>(child))
                names.push_back("saved");
            else if (std::dynamic_pointer_cast<StartViewController>(child))
                names.push_back("start");
            else if (std::dynamic_pointer_cast<DialogViewController>(child))
                names.push_back("question");
            else
                names.push_back("other");
        }
        return names;
    };
    // The answers reported: the question's Cancel, the record-saved screen's OK ("Done").
    const auto answers = [] {
        std::vector<std::string> found;
        for (const auto& event : analyticsRecorder().take())
            if (event.find(" button/") != std::string::npos)
                found.push_back(event);
        return found;
    };
    struct Step {
        std::vector<std::string> screens; // after the Escape
        std::vector<std::string> answers;
    };
    struct Case {
        const char* what;
        const char* result; // presented first: "ended", "saved" or none
        bool question;      // then the logout question
        std::vector<Step> steps;
    };
    const std::string cancel = "ConfirmLogout/Cancel button/click";
    const std::string done = "StreamCompleted/Done button/click";
    const Case cases[] = {
        {"the question over the broadcast-ended screen", "ended", true, {{{"ended"}, {cancel}}, {{"start"}, {}}}},
        {"the question over the record-saved screen", "saved", true, {{{"saved"}, {cancel}}, {{"start"}, {done}}}},
        {"the broadcast-ended screen alone", "ended", false, {{{"start"}, {}}, {{"start"}, {}}}},
        {"the record-saved screen alone", "saved", false, {{{"start"}, {done}}, {{"start"}, {}}}},
        {"the question over the main screen", nullptr, true, {{{}, {cancel}}, {{}, {}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> before;
        if (c.result && std::string(c.result) == "ended") {
            main->presentBroadcastEnded();
            before.push_back("ended");
        } else if (c.result) {
            auto saved = main->recordSavedDialogViewModelForRecordTask(nullptr);
            saved->setRecordSaved(true);
            main->requestDataPresentation(Value(saved), Value());
            before.push_back("saved");
        }
        if (c.question) {
            main->showLogoutConfirmation();
            before.push_back("question");
        }
        ASSERT_EQ(presented(), before);
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window));
        analyticsRecorder().clear();
        for (const Step& step : c.steps) {
            QTest::keyClick(window, Qt::Key_Escape);
            EXPECT_EQ(presented(), step.screens);
            EXPECT_EQ(answers(), step.answers);
        }
        const auto left = screen->childViewControllers(); // a copy: each removal changes the list
        for (const auto& child : left) {
            child->removeViewFromSuperview();
            child->removeFromParentViewController();
        }
    }
}

// ---- the live roads: a recording and a broadcast through the fake service -------------------------

namespace {

constexpr const char* kRtmpAddress = "127.0.0.189";

// Signed in by stored token to the fake service (REST on 127.0.0.1, RTMP on the channel's
// ingest), the channel's key fetched.
class MainScreenLiveTest : public MainScreenTest {
protected:
    void signIn(const std::string& rtmp)
    {
        fake = std::make_unique<testing_support::FakeService>(sign_in_test::fakeWithOneChannel(kRtmpAddress, rtmp));
        ASSERT_TRUE(fake->start());
        AppModelEnvironment made;
        made.openURL = [](const std::string&) {};
        made.terminate = [] {};
        made.hasAudioInput = [] { return true; };
        made.configuration.webHost = "web.example.test";
        model = AppModel::create(sign_in_test::signedInToFake(made, *fake, loginManager, keychainFolder));
        model->start();
        ASSERT_TRUE(pumpUntil([&] { return model->broadcastModel() && model->currentChannel() &&
                                           !model->currentChannel()->streamingKey().isNil() &&
                                           model->broadcastModel()->channel() == model->currentChannel(); }, 20s))
            << fake->logText();
        main = model->mainViewModel();
        ASSERT_TRUE(main);
    }

    rtmpc_test::InstanceScope instance;
    testing_support::TempDir keychainFolder;
    std::unique_ptr<testing_support::FakeService> fake;
    std::shared_ptr<sign_in_test::ScriptedLoginManager> loginManager = std::make_shared<sign_in_test::ScriptedLoginManager>();
};

} // namespace

// Recording: the title bar turns to recording once the start has finished cleanly, the viewer
// area shows the running time (the broadcaster's duration, announced as it moves); broadcasting:
// live, the viewer count. A stop brings the ready state back and hides the area; the next start
// turns them on again.
TEST_F(MainScreenLiveTest, TheTitleBarAndViewerAreaFollowARecordingAndABroadcast)
{
    signIn(R"({"record": {"auto": true, "file_name": "rec-1.flv", "video_id": "v1"}})");
    showScreen();
    struct Road {
        const char* name;
        std::uint64_t mode;
        std::uint64_t running, ready;
        bool showsDuration;
        const char* stopTip;
    };
    const Road roads[] = {
        {"recording", 1, TitleBarView::Recording, TitleBarView::ReadyToRecord, true, "mainView.startStopButton.stopRecording"},
        {"broadcasting", 2, TitleBarView::Live, TitleBarView::ReadyToBroadcast, false, "mainView.startStopButton.stopBroadcast"},
        // A second broadcast on the same screen turns the title bar live again.
        {"broadcasting again", 2, TitleBarView::Live, TitleBarView::ReadyToBroadcast, false,
         "mainView.startStopButton.stopBroadcast"},
    };
    auto broadcast = model->broadcastModel();
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        model->setApplicationMode(road.mode);
        settle();
        EXPECT_EQ(screen->titleBarView()->state(), road.ready);
        EXPECT_EQ(screen->viewerCountWidthConstraint(), 0.0);

        auto start = main->startStopButtonCommand()->execute(Value());
        ASSERT_TRUE(start);
        ASSERT_TRUE(pumpUntil([&] { return start->isFinished(); }, 30s)) << fake->logText();
        ASSERT_FALSE(start->isFailed()) << fake->logText();
        ASSERT_TRUE(pumpUntil([&] { return screen->titleBarView()->state() == road.running; }, 10s));
        ASSERT_TRUE(pumpUntil([&] { return screen->viewerCountWidthConstraint() == MainViewController::kViewerAreaWidth; }, 10s));
        EXPECT_FALSE(screen->viewerCountView()->isHidden());
        EXPECT_FALSE(screen->streamHealthView()->isHidden());
        EXPECT_EQ(screen->viewerCountView()->showDuration(), road.showsDuration);
        EXPECT_EQ(screen->broadcastRecordButtonWidthConstraint(), MainViewController::kStartStopRunningWidth);
        // Running, Start/Stop shows only its stop icon; its tip says what it stops.
        EXPECT_EQ(tipShownOver(screen->broadcastRecordButton()), localizedText(road.stopTip));
        if (road.showsDuration) {
            ASSERT_TRUE(pumpUntil([&] { return screen->viewerCountView()->viewerCount() >= 1; }, 15s))
                << "the running time reaches the screen";
            EXPECT_GE(screen->titleBarView()->duration(), 1);
        }

        auto stop = main->startStopButtonCommand()->execute(Value());
        ASSERT_TRUE(stop);
        ASSERT_TRUE(pumpUntil([&] { return broadcast->modelState() == 0; }, 30s)) << fake->logText();
        ASSERT_TRUE(pumpUntil([&] { return screen->titleBarView()->state() == road.ready; }, 10s));
        ASSERT_TRUE(pumpUntil([&] { return screen->viewerCountWidthConstraint() == 0.0; }, 10s));
        EXPECT_TRUE(screen->viewerCountView()->isHidden());
        EXPECT_EQ(screen->broadcastRecordButtonWidthConstraint(), MainViewController::kStartStopWidth);
        // The result screen the stop shows goes away as its OK would.
        for (const auto& child : std::vector(screen->childViewControllers())) {
            child->removeViewFromSuperview();
            child->removeFromParentViewController();
        }
    }
}
