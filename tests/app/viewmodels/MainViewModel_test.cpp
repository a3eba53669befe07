// The main view model over the real application and broadcast models: its display source on a
// private Xvfb, the private PulseAudio daemon's tone, the fake service's REST API (HTTPS) and RTMP
// side (127.0.0.189), a private D-Bus daemon with a logind stand-in for sleep. A stand-in for the
// screens shows what the view models ask for and counts the presentation as a screen does.

#include "HVFramework/HVAnalytics/HVAnalytics.h"
#include "HVFramework/HVAnalytics/HVAnalyticsService.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFH264Encoder.h"
#include "HVFramework/HVFoundation/HVObjectUtilities.h"
#include "HVFramework/Lumeq/LQListenable.h"
#include "HVFramework/Ordano/ODOperationTaskManager.h"
#include "app/model/AppModel.h"
#include "app/ui/AppTexts.h"
#include "app/ui/OverlayManager.h"
#include "app/viewmodels/AppViewModels.h"
#include "app/viewmodels/MainMenuModel.h"
#include "app/viewmodels/MainViewModel.h"
#include "app/viewmodels/OverlayViewModels.h"
#include "app/viewmodels/RecordSavedDialogViewModel.h"
#include "app/viewmodels/SelectorViewModels.h"
#include "app/viewmodels/StartViewModel.h"
#include "app/viewmodels/TitleViewModel.h"
#include "platform/appkit/screen.h"
#include "platform/appkit/workspace.h"
#include "platform/capture/capture_device.h"
#include "platform/dispatch/dispatch_queue.h"
#include "tests/HVFramework/HVBroadcaster/Broadcast/peers/broadcaster_test_support.h"
#include "tests/RTMPC/support/rtmpc_test_support.h"
#include "tests/app/model/sign_in_test_support.h"
#include "tests/support/dbus_daemon.h"
#include "tests/support/fake_service.h"
#include "tests/support/pump.h"
#include "tests/support/xvfb.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QFileDialog>
#include <QImage>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <fstream>

using platform::Value;
using testing_support::pumpUntil;
using namespace std::chrono_literals;

namespace {

constexpr const char* kMainRtmpAddress = "127.0.0.189";

struct Report {
    std::string category, item, action;
    platform::DictionaryRef variables;
};

class RecordingAnalytics : public HVAnalyticsService {
public:
    void reportCategory(const Value& category, const Value& item, const Value& action, const platform::DictionaryRef& variables) override
    {
        reports.push_back({category.string(), item.string(), action.string(), variables});
    }
    std::vector<Report> reports;
};

RecordingAnalytics& analytics()
{
    static const auto service = [] {
        auto made = std::make_shared<RecordingAnalytics>();
        HVAnalytics::sharedInstance()->registerService(made);
        return made;
    }();
    return *service;
}

std::vector<Report> reportsOf(const std::string& item)
{
    std::vector<Report> found;
    for (const auto& r : analytics().reports)
        if (r.item == item)
            found.push_back(r);
    return found;
}

std::string variable(const Report& report, const char* key)
{
    if (!report.variables)
        return {};
    const Value v = report.variables->get(Value(key));
    return v.isString() ? v.string() : v.isNumber() ? std::to_string(v.integerValue()) : std::string();
}

// Stands in for the main window and the main screen: shows what it is asked to, counting the
// presentation on the view model as a screen does, listens to it, and takes a view model away
// (running the block) when it asks.
class Screens : public platform::Object, public IAppModelListener {
    PLATFORM_OBJECT(Screens, platform::Object)
public:
    struct Shown {
        ViewModelRef model;
        Value sender;
    };
    void viewModelRequestDataPresentation(ViewModel&, const Value& data, const Value& sender) override
    {
        auto child = data.objectAs<ViewModel>();
        shown.push_back({child, sender});
        if (!child)
            return;
        // A view model gone may leave its address to a new one: only live ones count as heard.
        std::erase_if(heard_, [](const std::weak_ptr<ViewModel>& w) { return w.expired(); });
        if (std::none_of(heard_.begin(), heard_.end(), [&](const std::weak_ptr<ViewModel>& w) { return w.lock() == child; })) {
            heard_.push_back(child);
            LQ::addListener(*child, sharedFromThis());
        }
        if (!child->isPresented())
            child->willPresentBy(Value(sharedFromThis()));
    }
    void viewModelRequestDismiss(ViewModel& model, const std::function<void()>& block) override
    {
        dismissed.push_back(model.sharedFromThis<ViewModel>());
        if (model.isPresented())
            model.willDismissBy(Value(sharedFromThis()));
        if (block)
            block();
    }
    template <class T>
    std::vector<std::shared_ptr<T>> shownOf() const
    {
        std::vector<std::shared_ptr<T>> found;
        for (const auto& s : shown)
            if (auto t = std::dynamic_pointer_cast<T>(s.model))
                found.push_back(t);
        return found;
    }
    std::size_t timesShown(const ViewModelRef& model) const
    {
        return std::count_if(shown.begin(), shown.end(), [&](const Shown& s) { return s.model == model; });
    }
    std::size_t timesDismissed(const ViewModelRef& model) const
    {
        return std::count(dismissed.begin(), dismissed.end(), model);
    }
    ViewModelRef last() const { return shown.empty() ? nullptr : shown.back().model; }

    std::vector<Shown> shown;
    std::vector<ViewModelRef> dismissed;

private:
    std::vector<std::weak_ptr<ViewModel>> heard_;
};

// One row of the source buttons' first press.
struct FirstPress {
    const char* name;
    int cameras;
    bool camera; // the camera button, else the screen button
    bool clearFirst;
    bool opensSelector;
    bool switches;
};

class MainViewModelTest : public testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(broadcaster_test::pulse().ok()); }

    void SetUp() override
    {
        ASSERT_TRUE(xvfb.start());
        analytics().reports.clear();
    }
    void TearDown() override
    {
        endModel();
        auto queue = ODOperationTaskManager::sharedManager()->defaultQueue();
        queue->cancelAllTasks();
        pumpUntil([&] { return queue->tasks().empty(); }, 10s);
        platform::setSyntheticCameraCount(-1);
    }

    // The model goes once its tasks have ended: a task left pending holds itself until then.
    void endModel()
    {
        if (model && model->broadcastModel()) {
            auto tasks = model->broadcastModel()->taskQueue();
            tasks->cancelAllTasks();
            pumpUntil([&] { return tasks->tasks().empty(); }, 10s);
        }
        main.reset();
        model.reset();
    }

    AppModelEnvironment environment()
    {
        AppModelEnvironment made;
        made.openURL = [this](const std::string& url) { opened.push_back(url); };
        made.terminate = [this] { ++terminated; };
        made.hasAudioInput = [] { return true; };
        made.versionString = "1.4.2 (118)";
        // Nothing leaves the machine: the service's hosts are a closed loopback port.
        made.configuration.apiHost = "127.0.0.1:9";
        made.configuration.eventLogHost = "127.0.0.1:9";
        made.configuration.webHost = "web.example.test";
        made.configuration.supportHost = "help.example.test";
        made.makeViewModels = makeAppViewModels;
        return made;
    }

    // Signed in to nothing: the models of the program, presented as after a sign-in, with no
    // service behind them (what needs no start).
    void makeLocalModel()
    {
        model = AppModel::create(environment());
        LQ::addListener(*model, screens);
        model->setBroadcastModel(BroadcastModel::create(nullptr, HVAnalytics::sharedInstance()));
        main = model->mainViewModel();
        ASSERT_TRUE(main);
        model->presentViewModel(main);
        main->start();
    }

    // The fake with its REST API on 127.0.0.1 and its RTMP side on the channel's ingest.
    void startFake(const std::string& rtmp, const std::string& extraAnswers = "")
    {
        fake = std::make_unique<testing_support::FakeService>(sign_in_test::fakeWithOneChannel(kMainRtmpAddress, rtmp, extraAnswers));
        ASSERT_TRUE(fake->start()) << std::ifstream(fake->outputPath()).rdbuf();
    }

    // Signed in by stored token, the broadcast model and the view models made, the channel's key
    // fetched, the start screen up.
    void signIn()
    {
        AppModelEnvironment made = sign_in_test::signedInToFake(environment(), *fake, loginManager, keychainFolder);
        model = AppModel::create(made);
        LQ::addListener(*model, screens);
        model->start();
        ASSERT_TRUE(pumpUntil([&] { return model->broadcastModel() && model->currentChannel() &&
                                           !model->currentChannel()->streamingKey().isNil(); }, 20s))
            << fake->logText();
        ASSERT_TRUE(pumpUntil([&] { return model->broadcastModel()->channel() == model->currentChannel(); }, 5s));
        main = model->mainViewModel();
        ASSERT_TRUE(main);
    }

    bool finished(const ITaskRef& task, std::chrono::milliseconds timeout = 30s)
    {
        return task && pumpUntil([&] { return task->isFinished(); }, timeout);
    }

    std::int64_t state() const { return std::int64_t(model->broadcastModel()->modelState()); }
    void pressSourceButtons(const std::vector<FirstPress>& rows, std::size_t displays);

    ITaskRef press(std::uint64_t mode)
    {
        model->setApplicationMode(mode);
        return main->startStopButtonCommand()->execute(Value());
    }

    rtmpc_test::InstanceScope instance;
    testing_support::XvfbDisplay xvfb;
    testing_support::TempDir keychainFolder;
    std::unique_ptr<testing_support::FakeService> fake;
    std::shared_ptr<AppModel> model;
    std::shared_ptr<MainViewModel> main;
    std::shared_ptr<sign_in_test::ScriptedLoginManager> loginManager = std::make_shared<sign_in_test::ScriptedLoginManager>();
    std::shared_ptr<Screens> screens = platform::makeObject<Screens>();
    std::vector<std::string> opened;
    int terminated = 0;
};

const char* kAutoRecord = R"({"record": {"auto": true, "file_name": "rec-1.flv", "video_id": "vid 1/2"}})";
// The recorder answers the video's id, the video its short link.
const char* kShortLinkAnswers = R"("recorder": {"video": {"id": "vid 1/2"}}, "video": {"video": {"tinyurl": "https://sh.example.test/xyz"}}, )";

} // namespace

// ---- Start/Stop by mode and state, confirmations and menu items --------------------------------

// Every mode in every state: what one press starts (or not), what it reports, what it shows; the
// quit and logout confirmations say what a quit would stop; the two menu items are off while
// anything runs.
TEST_F(MainViewModelTest, StartStopByModeAndState)
{
    startFake(kAutoRecord, kShortLinkAnswers);
    signIn();
    ASSERT_EQ(screens->timesShown(main), 1u);
    ASSERT_EQ(screens->timesShown(main->startViewModel()), 1u) << "start() shows the start screen";

    auto confirmationsSay = [&](const char* quitText, const char* logoutText) {
        main->showQuitConfirmation();
        auto quit = std::dynamic_pointer_cast<DoubleButtonDialogViewModel>(screens->last());
        ASSERT_TRUE(quit);
        EXPECT_EQ(quit->viewName(), Value("ConfirmQuit"));
        EXPECT_EQ(quit->title(), Value(localizedText("quitConfirmation.title")));
        EXPECT_EQ(quit->descriptionString(), Value(*quitText ? localizedText(quitText) : ""));
        EXPECT_EQ(quit->type(), 3u);
        quit->leftButtonCommand()->execute(Value());
        EXPECT_FALSE(quit->isPresented()) << "Resume takes the dialog away";
        main->showLogoutConfirmation();
        auto logout = std::dynamic_pointer_cast<DoubleButtonDialogViewModel>(screens->last());
        ASSERT_TRUE(logout);
        EXPECT_EQ(logout->viewName(), Value("ConfirmLogout"));
        EXPECT_EQ(logout->descriptionString(), Value(*logoutText ? localizedText(logoutText) : ""));
        logout->leftButtonCommand()->execute(Value());
        EXPECT_FALSE(logout->isPresented());
    };
    auto menuItemsDisabled = [&](bool broadcast, bool record) {
        EXPECT_EQ(main->broadcastMenuItemCommand()->disabled(), broadcast);
        EXPECT_EQ(main->recordMenuItemCommand()->disabled(), record);
    };
    // A press that must start nothing: no task, no report, the state as it was.
    auto pressesNothing = [&](std::uint64_t mode) {
        SCOPED_TRACE("mode " + std::to_string(mode) + " in state " + std::to_string(state()));
        const auto before = analytics().reports.size();
        const auto stateBefore = state();
        EXPECT_FALSE(press(mode));
        EXPECT_EQ(analytics().reports.size(), before);
        EXPECT_EQ(state(), stateBefore);
    };

    // A streaming key is needed: nil and empty disable Start.
    const Value key = model->currentChannel()->streamingKey();
    EXPECT_FALSE(main->startStopButtonCommand()->disabled());
    for (const Value& noKey : {Value(), Value("")}) {
        model->currentChannel()->setStreamingKey(noKey);
        EXPECT_TRUE(main->startStopButtonCommand()->disabled()) << noKey.description();
    }
    // Without a key, how its fetch went decides: while one is on its way there is nothing to
    // press; once the service did not answer or refused it, Start asks again (and so does Try
    // again), so the user is never left with a button that cannot do anything.
    using KeyState = Channel::StreamingKeyState;
    const struct {
        KeyState state;
        bool startDisabled, tryAgainDisabled;
    } keyRows[] = {{KeyState::NotFetched, true, true},
                   {KeyState::Fetching, true, true},
                   {KeyState::Fetched, true, true},
                   {KeyState::Unreachable, false, false},
                   {KeyState::Refused, false, false}};
    for (const auto& row : keyRows) {
        model->currentChannel()->setStreamingKeyState(row.state);
        EXPECT_EQ(main->startStopButtonCommand()->disabled(), row.startDisabled) << int(row.state);
        EXPECT_EQ(main->streamingKeyTryAgainCommand()->disabled(), row.tryAgainDisabled) << int(row.state);
    }
    model->currentChannel()->setStreamingKey(key);
    model->currentChannel()->setStreamingKeyState(KeyState::Unreachable);
    EXPECT_FALSE(main->startStopButtonCommand()->disabled());
    EXPECT_TRUE(main->streamingKeyTryAgainCommand()->disabled()) << "a key is there: nothing to try again";
    model->currentChannel()->setStreamingKeyState(KeyState::Fetched);
    EXPECT_FALSE(main->startStopButtonCommand()->disabled());

    // State 0.
    confirmationsSay("", "");
    menuItemsDisabled(false, false);
    pressesNothing(0);

    // Mode 1 in state 0: a recording starts.
    auto recordStart = press(1);
    ASSERT_TRUE(recordStart);
    EXPECT_EQ(recordStart, ITaskRef(main->startRecordTask()));
    ASSERT_EQ(reportsOf("Start button").size(), 1u);
    EXPECT_EQ(reportsOf("Start button").back().category, "PreviewView");
    ASSERT_TRUE(finished(recordStart)) << fake->logText();
    ASSERT_FALSE(recordStart->isFailed());
    ASSERT_EQ(state(), 1);

    // State 1.
    confirmationsSay("quitConfirmation.recordingStop", "logoutConfirmation.recordingStop");
    menuItemsDisabled(true, true);
    pressesNothing(0);
    pressesNothing(2);
    auto session = std::dynamic_pointer_cast<BCBroadcastSession>(model->broadcastModel()->startRecordTask()->recordData());
    ASSERT_TRUE(session);
    ASSERT_TRUE(pumpUntil([&] { return !session->tinyURL.empty(); }, 10s)) << "the short link is known while recording";
    broadcaster_test::pretendRecordedFor(*session, 6.f);
    auto save = press(1);
    ASSERT_TRUE(save);
    EXPECT_EQ(save, ITaskRef(main->stopAndSaveRecordTask()));
    EXPECT_EQ(reportsOf("Stop button").size(), 1u);
    auto saved = main->recordSavedDialogViewModel();
    ASSERT_TRUE(saved);
    EXPECT_EQ(screens->last(), ViewModelRef(saved)) << "the record-saved screen shows at once, pending";
    EXPECT_FALSE(saved->recordSaved());
    ASSERT_TRUE(finished(save, 30s)) << fake->logText();
    EXPECT_FALSE(save->isFailed());
    EXPECT_TRUE(saved->recordSaved());
    EXPECT_FALSE(saved->recordNotSaved());
    EXPECT_TRUE(saved->isPresented());
    ASSERT_TRUE(pumpUntil([&] { return state() == 0; }, 10s));

    // The saved video's pages: its edit page with the id as one segment, its short link.
    EXPECT_EQ(saved->shareLinkCommand()->title(), Value("https://sh.example.test/xyz"));
    saved->shareLinkCommand()->execute(Value());
    saved->leftButtonCommand()->execute(Value());
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[0], "https://sh.example.test/xyz");
    EXPECT_EQ(opened[1], "https://web.example.test/dashboard/videos/vid%201%2F2/edit");
    saved->rightButtonCommand()->execute(Value());
    EXPECT_FALSE(saved->isPresented());
    EXPECT_TRUE(main->startViewModel()->isPresented()) << "Done returns to the start screen";

    // Mode 2 in state 0: a broadcast starts.
    auto broadcastStart = press(2);
    ASSERT_TRUE(broadcastStart);
    EXPECT_EQ(broadcastStart, ITaskRef(main->startBroadcastTask()));
    EXPECT_EQ(reportsOf("Start button").size(), 2u);
    ASSERT_TRUE(finished(broadcastStart)) << fake->logText();
    ASSERT_FALSE(broadcastStart->isFailed());
    ASSERT_EQ(state(), 2);

    // State 2.
    confirmationsSay("quitConfirmation.broadcastStop", "logoutConfirmation.broadcastStop");
    menuItemsDisabled(true, true);
    pressesNothing(0);
    pressesNothing(1);
    auto ended = main->broadcastEndedViewModel();
    auto stopPress = press(2);
    ASSERT_TRUE(stopPress);
    EXPECT_NE(stopPress, ITaskRef(main->stopBroadcastTask())) << "the press ends with the screen, not the stop";
    EXPECT_EQ(reportsOf("Stop button").size(), 2u);
    auto stop = main->stopBroadcastTask();
    ASSERT_TRUE(stop);
    EXPECT_FALSE(stop->isFinished());
    EXPECT_EQ(screens->timesShown(ended), 0u) << "not before the stop has ended";
    ASSERT_TRUE(finished(stop));
    EXPECT_EQ(screens->timesShown(ended), 1u);
    EXPECT_TRUE(HV::hasTag(*ended, "kBroadcastEndedTag"));
    EXPECT_EQ(ended->viewName(), Value("StreamCompleted"));
    ASSERT_TRUE(finished(stopPress, 10s)) << "the press ends once the screen is up";
    EXPECT_FALSE(stopPress->isFailed());
    ended->buttonCommand()->execute(Value());
    EXPECT_FALSE(ended->isPresented());
    EXPECT_TRUE(main->startViewModel()->isPresented());
    EXPECT_EQ(state(), 0);
    menuItemsDisabled(false, false);
}

// ---- title screens and menu items while idle ----------------------------------------------------

// A title screen of a kind turns off the menu item of that kind while it is up, not the other's;
// Back from a title screen opened from the start screen returns there, from the menu only closes;
// Done stores the channel and the title and sets the mode. A menu item chosen while the start
// screen is up is that screen's choice: the start screen goes, and Back brings it again (laid over
// it, the title screen's Done left the start screen up over a main screen ready to start).
TEST_F(MainViewModelTest, TitleScreensAndMenuItems)
{
    makeLocalModel();
    struct Row {
        const char* name;
        bool overStart; // opened while the start screen is up
        std::function<void()> open;
        std::int64_t type;
        bool broadcastItemOff, recordItemOff;
        bool backReturnsToStart;
        std::uint64_t modeAfterDone;
    };
    auto start = main->startViewModel();
    const std::vector<Row> rows = {
        {"broadcast menu item", false, [&] { main->broadcastMenuItemCommand()->execute(Value()); }, 1, true, false, false, 2},
        {"record menu item", false, [&] { main->recordMenuItemCommand()->execute(Value()); }, 2, false, true, false, 1},
        {"broadcast menu item over the start screen", true, [&] { main->broadcastMenuItemCommand()->execute(Value()); }, 1, true, false, true, 2},
        {"record menu item over the start screen", true, [&] { main->recordMenuItemCommand()->execute(Value()); }, 2, false, true, true, 1},
        {"start screen's broadcast", true, [&] { start->broadcastStartCommand()->execute(Value()); }, 1, true, false, true, 2},
        {"start screen's recording", true, [&] { start->recordStartCommand()->execute(Value()); }, 2, false, true, true, 1},
    };
    for (const bool done : {false, true}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (done ? ", done" : ", back"));
            model->setApplicationMode(0);
            if (row.overStart && !start->isPresented())
                main->start();
            else if (!row.overStart && start->isPresented())
                start->requestDismissWithCompletionBlock([] {});
            ASSERT_EQ(start->isPresented(), row.overStart);
            screens->shown.clear();
            row.open();
            auto title = main->titleViewModel();
            ASSERT_TRUE(title);
            EXPECT_EQ(screens->last(), ViewModelRef(title));
            EXPECT_FALSE(start->isPresented()) << "the start screen under the title screen";
            EXPECT_EQ(title->type(), row.type);
            EXPECT_TRUE(title->isChannelSelectionEnable());
            EXPECT_EQ(title->viewName(), Value("StreamSettings"));
            EXPECT_EQ(main->broadcastMenuItemCommand()->disabled(), row.broadcastItemOff);
            EXPECT_EQ(main->recordMenuItemCommand()->disabled(), row.recordItemOff);
            if (done) {
                title->setStreamTitle(Value("Morning show"));
                title->doneCommand()->execute(Value());
                EXPECT_EQ(model->applicationMode(), row.modeAfterDone);
                EXPECT_FALSE(start->isPresented()) << "the start screen over a main screen ready to start";
                EXPECT_EQ(model->title(), Value("Morning show"));
                EXPECT_EQ(reportsOf("Save button").back().category, "StreamSettings");
            } else {
                const auto startShown = screens->timesShown(start);
                title->backCommand()->execute(Value());
                EXPECT_EQ(screens->timesShown(start), startShown + (row.backReturnsToStart ? 1 : 0));
                EXPECT_EQ(reportsOf("Cancel button").back().category, "StreamSettings");
            }
            EXPECT_FALSE(title->isPresented());
            EXPECT_FALSE(main->broadcastMenuItemCommand()->disabled());
            EXPECT_FALSE(main->recordMenuItemCommand()->disabled());
        }
    }

    // The editor, opened while something runs: no channel choice, its own analytics category, the
    // title the application model has.
    model->setApplicationMode(2);
    main->editButtonCommand()->execute(Value());
    auto editor = main->titleViewModel();
    ASSERT_TRUE(editor);
    EXPECT_EQ(screens->last(), ViewModelRef(editor));
    EXPECT_FALSE(editor->isChannelSelectionEnable());
    EXPECT_EQ(editor->viewName(), Value("StreamSettingsEdit"));
    EXPECT_EQ(editor->type(), 1);
    EXPECT_EQ(editor->streamTitle(), Value("Morning show"));
    editor->backCommand()->execute(Value());
    EXPECT_EQ(reportsOf("Cancel button").back().category, "StreamSettingsEdit");

    // The menu items reach the menu model in their order.
    auto menu = model->mainMenuModel();
    ASSERT_TRUE(menu);
    EXPECT_EQ(menu->mainViewModel(), main);
    start->menuCommand()->execute(Value("menu button"));
    ASSERT_EQ(screens->last(), ViewModelRef(menu));
    EXPECT_EQ(screens->shown.back().sender, Value("menu button")) << "the menu pops up at the control";
    EXPECT_EQ(reportsOf("Menu button").back().category, "PreviewView");

    // The support page and preferences items.
    main->supportCenterMenuItemCommand()->execute(Value());
    ASSERT_FALSE(opened.empty());
    EXPECT_EQ(opened.back(), "https://help.example.test/hc/en-us/sections/204312188");
    EXPECT_EQ(variable(reportsOf("Menu item").back(), "name"), "support center menuitem");
}

// ---- dialogs -------------------------------------------------------------------------------------

// The application model's error code decides the dialog: 1 the time-out dialog for the road that
// was started (its mode), 2 and 3 the video-encoder dialog, anything else (or none) nothing.
TEST_F(MainViewModelTest, ApplicationErrorsPickTheirDialog)
{
    makeLocalModel();
    struct Row {
        std::optional<std::int64_t> code;
        std::uint64_t mode;
        const char* expectTitle; // "" no dialog; "encoder" the encoder dialog
    };
    for (const Row& row : {Row{1, 1, "timeoutError.recordNotStarted"}, Row{1, 2, "timeoutError.broadcastNotStarted"},
                           Row{2, 2, "encoder"}, Row{3, 1, "encoder"}, Row{5, 2, ""}, Row{0, 2, ""},
                           Row{std::nullopt, 2, ""}}) {
        SCOPED_TRACE(row.code ? std::to_string(*row.code) : std::string("no code"));
        model->setApplicationMode(row.mode);
        const auto shownBefore = screens->shown.size();
        auto info = platform::Dictionary::make();
        if (row.code)
            info->set(Value("kApplicationErrorKey"), Value(*row.code));
        model->setError(nullptr);
        model->setError(platform::Error::make("kApplicationErrorKey", row.code.value_or(0), info));
        if (std::string(row.expectTitle).empty()) {
            EXPECT_EQ(screens->shown.size(), shownBefore);
            continue;
        }
        ASSERT_EQ(screens->shown.size(), shownBefore + 1);
        EXPECT_EQ(screens->shown.back().sender, Value(main));
        auto dialog = std::dynamic_pointer_cast<DoubleButtonDialogViewModel>(screens->last());
        ASSERT_TRUE(dialog);
        EXPECT_EQ(dialog->type(), 2u);
        if (std::string(row.expectTitle) == "encoder") {
            EXPECT_EQ(dialog, main->videoEnoderErrorViewModel());
            EXPECT_EQ(dialog->viewName(), Value("VideoEncoderErrorView"));
            dialog->leftButtonCommand()->execute(Value());
            EXPECT_EQ(reportsOf("Ok button").back().category, "VideoEncoderErrorView");
        } else {
            EXPECT_EQ(dialog->title(), Value(localizedText(row.expectTitle)));
            EXPECT_EQ(dialog->descriptionString(), Value(localizedText("timeoutError.description")));
            const auto startShown = screens->timesShown(main->startViewModel());
            dialog->leftButtonCommand()->execute(Value());
            EXPECT_EQ(screens->timesShown(main->startViewModel()), startShown + 1) << "OK returns to the start screen";
        }
        EXPECT_FALSE(dialog->isPresented());
    }
    // A start whose connection failed: the road it names, and what failed: the broadcast server
    // while the service is reachable, else the network. OK leaves the idle main screen.
    ASSERT_TRUE(pumpUntil([&] { return model->reachable(); })) << "the first report for the loopback service";
    struct StartFailure {
        const char* action;
        bool reachable;
        const char* texts;
        const char* description;
    };
    for (const StartFailure& row : {StartFailure{"broadcast", true, "broadcastServerError.notReached", "description.broadcast"},
                                    StartFailure{"record", true, "broadcastServerError.notReached", "description.record"},
                                    StartFailure{"broadcast", false, "networkError.notStarted", "description.broadcast"}}) {
        SCOPED_TRACE(std::string(row.action) + (row.reachable ? ", service reachable" : ", service unreachable"));
        model->setReachable(row.reachable);
        auto info = platform::Dictionary::make();
        info->set(Value("kApplicationErrorKey"), Value(kStartFailedErrorCode));
        info->set(Value("action"), Value(row.action));
        const auto shownBefore = screens->shown.size();
        model->setError(nullptr);
        model->setError(platform::Error::make("kApplicationErrorKey", std::int64_t(kStartFailedErrorCode), info));
        ASSERT_EQ(screens->shown.size(), shownBefore + 1);
        auto dialog = std::dynamic_pointer_cast<DoubleButtonDialogViewModel>(screens->last());
        ASSERT_TRUE(dialog);
        const std::string texts = row.texts;
        EXPECT_EQ(dialog->title(), Value(localizedText(texts + ".title")));
        EXPECT_EQ(dialog->descriptionString(), Value(localizedText(texts + "." + row.description)));
        EXPECT_EQ(dialog->rightButtonCommand()->title(), Value(localizedText("timeoutError.tryAgainButton")));
        const auto startShown = screens->timesShown(main->startViewModel());
        dialog->leftButtonCommand()->execute(Value());
        EXPECT_EQ(screens->timesShown(main->startViewModel()), startShown) << "OK stays on the main screen";
        EXPECT_FALSE(dialog->isPresented());
    }
    model->setReachable(true);

    // A time-out dialog for no road has no title, and its retry starts nothing.
    auto idle = main->timeoutDialogForBroadcastModelState(0);
    EXPECT_TRUE(idle->title().isNil());
    idle->rightButtonCommand()->execute(Value());
    EXPECT_FALSE(main->startRecordTask());
    EXPECT_FALSE(main->startBroadcastTask());

    // Quit confirmed while idle ends the program. Asked again while the question is up (the
    // quit key, the menu, the close button), it stays one question.
    main->quitButtonCommand()->execute(Value());
    auto quit = std::dynamic_pointer_cast<DoubleButtonDialogViewModel>(screens->last());
    ASSERT_TRUE(quit);
    const auto shownBefore = screens->shown.size();
    main->quitMenuItemCommand()->execute(Value());
    main->showQuitConfirmation();
    EXPECT_EQ(screens->shown.size(), shownBefore);
    EXPECT_EQ(screens->last(), quit);
    quit->rightButtonCommand()->execute(Value());
    EXPECT_EQ(terminated, 1);
    EXPECT_EQ(reportsOf("Confirmation button").back().category, "ConfirmQuit");
    EXPECT_EQ(reportsOf("Close button").back().category, "PreviewView");
}

// A record start the service never answers: the time-out dialog titled for a recording; Try again
// starts a new recording; a second time-out shows the dialog again; the third start records.
TEST_F(MainViewModelTest, ATimedOutRecordingIsTriedAgainFromItsDialog)
{
    // The first two connections get no answer to the record start; the third records.
    startFake(R"({"record": {"auto": true, "file_name": "rec-1.flv"},
                  "connections": [{"record": {"auto": false}}, {"record": {"auto": false}}]})");
    signIn();
    auto first = press(1);
    ASSERT_TRUE(first);
    std::vector<std::shared_ptr<DoubleButtonDialogViewModel>> dialogs;
    auto timeoutDialogs = [&] {
        std::vector<std::shared_ptr<DoubleButtonDialogViewModel>> found;
        for (const auto& d : screens->shownOf<DoubleButtonDialogViewModel>())
            if (d->title() == Value(localizedText("timeoutError.recordNotStarted")))
                found.push_back(d);
        return found;
    };
    ASSERT_TRUE(pumpUntil([&] { return timeoutDialogs().size() == 1; }, 30s)) << fake->logText();
    EXPECT_TRUE(first->isFailed());
    EXPECT_EQ(state(), 0);
    timeoutDialogs().back()->rightButtonCommand()->execute(Value());
    auto second = main->startRecordTask();
    ASSERT_TRUE(second);
    EXPECT_NE(ITaskRef(second), first) << "Try again starts a new recording";
    ASSERT_TRUE(pumpUntil([&] { return timeoutDialogs().size() == 2; }, 30s)) << "the second time-out shows again";
    EXPECT_TRUE(second->isFailed());
    timeoutDialogs().back()->rightButtonCommand()->execute(Value());
    auto third = main->startRecordTask();
    ASSERT_TRUE(third);
    ASSERT_TRUE(finished(third)) << fake->logText();
    EXPECT_FALSE(third->isFailed());
    EXPECT_EQ(state(), 1);
    EXPECT_TRUE(reportsOf("Start button").size() == 1u) << "a retry is no press of Start";
    ASSERT_TRUE(finished(model->stopAndSaveRecord()));
}

// The service refuses the recording: the reject dialog, whose button returns to the start screen.
TEST_F(MainViewModelTest, ARefusedRecordingShowsTheRejectDialog)
{
    startFake(R"({"on": [{"after": "record.start", "do": [{"action": "record_error"}]}]})");
    signIn();
    auto start = press(1);
    ASSERT_TRUE(finished(start)) << fake->logText();
    EXPECT_TRUE(start->isFailed());
    auto reject = main->recordRejectErrorViewModel();
    ASSERT_TRUE(pumpUntil([&] { return screens->timesShown(reject) == 1; }, 5s));
    EXPECT_EQ(reject->descriptionString(), Value(localizedText("recordError.description")));
    EXPECT_TRUE(reject->title().isNil());
    const auto startShown = screens->timesShown(main->startViewModel());
    reject->buttonCommand()->execute(Value());
    EXPECT_FALSE(reject->isPresented());
    EXPECT_EQ(screens->timesShown(main->startViewModel()), startShown + 1);
}

// An encoder that faults at its first picture, then encodes as the program's own: the broadcast
// meets the encoder dialog, and Try again broadcasts again and publishes.
class FaultingEncoder : public IMFH264Encoder {
    PLATFORM_OBJECT(FaultingEncoder, IMFH264Encoder)
public:
    void reset() override { inner->reset(); }
    void stop(std::function<void()> completion) override { inner->stop(std::move(completion)); }
    bool encodePixelBuffer(const platform::PixelBufferRef& buffer, platform::MediaTime time) override
    {
        if (!faulted.exchange(true)) {
            auto self = sharedFromThis<FaultingEncoder>();
            platform::DispatchQueue::main()->async([self] {
                self->notifyListeners<IMFH264EncoderListener>([&](IMFH264EncoderListener& l) {
                    l.videoEncoderDidFaultWithError(*self, platform::Error::make("VTCompressionSession", -12902));
                });
            });
            return false;
        }
        return inner->encodePixelBuffer(buffer, time);
    }
    void setOutputResolution(std::int32_t w, std::int32_t h, std::int64_t b) override { inner->setOutputResolution(w, h, b); }
    MFFrameDestinationRef output() const override { return inner->output(); }
    void setOutput(MFFrameDestinationRef output) override { inner->setOutput(std::move(output)); }
    MFFrameRef configFrame() const override { return inner->configFrame(); }
    std::int32_t outputWidth() const override { return inner->outputWidth(); }
    std::int32_t outputHeight() const override { return inner->outputHeight(); }
    std::int64_t bitrate() const override { return inner->bitrate(); }
    void setBitrate(std::int64_t bitrate) override { inner->setBitrate(bitrate); }
    void requestKeyFrame() override { inner->requestKeyFrame(); }
    platform::PixelBufferRef getPixelBufferWithTime(platform::MediaTime time) override { return inner->getPixelBufferWithTime(time); }

    IMFH264EncoderRef inner = MFH264Encoder::create();
    std::atomic<bool> faulted{false};
};

TEST_F(MainViewModelTest, AnEncoderFaultIsTriedAgainFromItsDialog)
{
    startFake("{}");
    signIn();
    auto encoder = platform::makeObject<FaultingEncoder>();
    model->broadcastModel()->broadcaster()->setEncoder(encoder);
    auto start = press(2);
    auto dialog = main->videoEnoderErrorViewModel();
    ASSERT_TRUE(pumpUntil([&] { return screens->timesShown(dialog) == 1; }, 30s)) << fake->logText();
    EXPECT_TRUE(encoder->faulted);
    EXPECT_EQ(state(), 2) << "the broadcast had started when its encoder failed";
    auto publishCommands = [&] {
        const auto commands = fake->events("command");
        return std::count_if(commands.begin(), commands.end(),
                             [](const testing_support::FakeEvent& e) { return e["name"].asString() == "publish"; });
    };
    const auto publishes = publishCommands();
    dialog->rightButtonCommand()->execute(Value());
    EXPECT_FALSE(dialog->isPresented());
    EXPECT_EQ(reportsOf("Try again button").back().category, "PreviewView");
    auto again = main->startBroadcastTask();
    ASSERT_TRUE(again);
    EXPECT_NE(ITaskRef(again), start);
    ASSERT_TRUE(finished(again)) << fake->logText();
    EXPECT_FALSE(again->isFailed());
    EXPECT_TRUE(pumpUntil([&] { return publishCommands() > publishes; }, 10s)) << "it publishes again";
    // Nothing takes it for a lost connection: the reset's own disconnect came before it.
    pumpUntil([] { return false; }, 2s);
    EXPECT_TRUE(screens->shownOf<DoubleButtonDialogViewModel>().size() == 1u) << "only the encoder dialog";
    EXPECT_EQ(state(), 2);
    ASSERT_TRUE(finished(model->stopBroadcast()));
}

// ---- the record-saved screen by outcome ---------------------------------------------------------

// A recording too short to keep (dropped by the program, not the service) and a save the service
// never confirms end the saving state as not saved, with no link, the screen left up, saying why;
// a saved one carries the short link. Edit video opens the saved video's page only: run on a
// recording that was not kept (as a script may, the screen showing no such button), it opens
// nothing.
TEST_F(MainViewModelTest, TheRecordSavedScreenTellsTheOutcome)
{
    struct Row {
        const char* name;
        std::string rtmp;
        float seconds;
        bool notSaved;
        const char* link;
        const char* why; // the not-saved text's key; none for a saved video
        const char* editPage;
    };
    const std::vector<Row> rows = {
        {"too short", kAutoRecord, 3.f, true, "", "recordSaved.notSaved.tooShort", nullptr},
        {"saved", kAutoRecord, 6.f, false, "https://sh.example.test/xyz", nullptr,
         "https://web.example.test/dashboard/videos/vid%201%2F2/edit"},
        {"save unanswered", R"({"on": [
             {"after": "record.start", "do": [{"action": "record_started", "file_name": "rec-1.flv"}]},
             {"after": "record.stop", "do": [{"action": "record_ready", "args": [{"fileName": "rec-1.flv"}]}]}]})",
         6.f, true, "https://sh.example.test/xyz", "recordSaved.notSaved.notConfirmed", nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        startFake(row.rtmp, kShortLinkAnswers);
        signIn();
        auto start = press(1);
        ASSERT_TRUE(finished(start)) << fake->logText();
        ASSERT_FALSE(start->isFailed());
        auto session = std::dynamic_pointer_cast<BCBroadcastSession>(model->broadcastModel()->startRecordTask()->recordData());
        ASSERT_TRUE(session);
        ASSERT_TRUE(pumpUntil([&] { return !session->tinyURL.empty(); }, 10s)) << "the short link is known while recording";
        broadcaster_test::pretendRecordedFor(*session, row.seconds);
        auto save = press(1);
        auto saved = main->recordSavedDialogViewModel();
        ASSERT_TRUE(saved);
        ASSERT_TRUE(finished(save, 30s)) << fake->logText();
        EXPECT_EQ(save->isFailed(), row.notSaved);
        EXPECT_TRUE(saved->recordSaved()) << "the saving state ends whatever the outcome";
        EXPECT_EQ(saved->recordNotSaved(), row.notSaved);
        EXPECT_TRUE(saved->isPresented()) << "too short and unconfirmed stay up to say so";
        const Value link = saved->shareLinkCommand()->title();
        EXPECT_EQ(link.isString() ? link.string() : std::string(), row.link);
        EXPECT_EQ(saved->notSavedTitle(), row.why ? Value(localizedText(row.why)) : Value());
        opened.clear();
        saved->leftButtonCommand()->execute(Value());
        EXPECT_EQ(opened, row.editPage ? std::vector<std::string>{row.editPage} : std::vector<std::string>{});
        endModel();
        fake.reset();
        screens->shown.clear();
    }
}

// ---- sleep ---------------------------------------------------------------------------------------

namespace {

// logind as far as the program uses it: a delay lock answered with a pipe's write end (the read
// end tells when every copy has closed), the delay limit, and the sleep signal.
class FakeLogind : public QDBusVirtualObject {
public:
    ~FakeLogind() override
    {
        for (int fd : readEnds)
            ::close(fd);
    }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        if (message.member() == "Inhibit") {
            const auto args = message.arguments();
            whats.push_back(args.value(0).toString().toStdString());
            modes.push_back(args.value(3).toString().toStdString());
            int ends[2];
            if (::pipe2(ends, O_CLOEXEC) != 0)
                return false;
            readEnds.push_back(ends[0]);
            QDBusUnixFileDescriptor lock(ends[1]); // a copy of its own
            ::close(ends[1]);
            connection.send(message.createReply(QVariant::fromValue(lock)));
            return true;
        }
        if (message.member() == "Get") {
            connection.send(message.createReply(QVariant::fromValue(QDBusVariant(QVariant::fromValue(qulonglong(5000000))))));
            return true;
        }
        return false;
    }
    QString introspect(const QString&) const override { return {}; }

    // Whether every copy of the latest lock has closed.
    bool lastLockClosed() const
    {
        if (readEnds.empty())
            return true;
        pollfd p{readEnds.back(), POLLIN, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP);
    }

    std::vector<std::string> whats, modes;
    std::vector<int> readEnds;
};

} // namespace

// Idle: no lock, and a sleep does nothing. Recording: the lock is held; a sleep stops and saves,
// shows the record-saved screen, and the lock closes once the save has ended. Broadcasting: a sleep
// stops it, shows the broadcast-ended screen once stopped, and the lock closes.
TEST_F(MainViewModelTest, SleepStopsWhatRunsWhileTheSystemWaits)
{
    testing_support::DBusDaemon bus;
    ASSERT_TRUE(bus.start());
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
    FakeLogind logind;
    QDBusConnection owner = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "logind");
    ASSERT_TRUE(owner.registerService("org.freedesktop.login1"));
    ASSERT_TRUE(owner.registerVirtualObject("/org/freedesktop/login1", &logind));
    platform::Workspace::sharedWorkspace()->startSessionNotifications();
    auto sleep = [&] {
        QDBusMessage signal = QDBusMessage::createSignal("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep");
        signal << true;
        ASSERT_TRUE(owner.send(signal));
    };

    startFake(kAutoRecord, kShortLinkAnswers);
    signIn();
    // Idle.
    EXPECT_FALSE(main->isDelayingSleep());
    const auto shownIdle = screens->shown.size();
    sleep();
    pumpUntil([] { return false; }, 500ms);
    EXPECT_EQ(screens->shown.size(), shownIdle) << "nothing to stop";
    EXPECT_TRUE(logind.whats.empty()) << "no lock while idle";
    EXPECT_FALSE(main->stopAndSaveRecordTask());

    // Recording.
    auto start = press(1);
    ASSERT_TRUE(finished(start)) << fake->logText();
    ASSERT_TRUE(pumpUntil([&] { return logind.whats.size() == 1; }, 10s));
    EXPECT_EQ(logind.whats[0], "sleep");
    EXPECT_EQ(logind.modes[0], "delay");
    auto session = std::dynamic_pointer_cast<BCBroadcastSession>(model->broadcastModel()->startRecordTask()->recordData());
    ASSERT_TRUE(session);
    broadcaster_test::pretendRecordedFor(*session, 6.f);
    sleep();
    ASSERT_TRUE(pumpUntil([&] { return main->stopAndSaveRecordTask() != nullptr; }, 10s));
    auto save = main->stopAndSaveRecordTask();
    auto saved = main->recordSavedDialogViewModel();
    EXPECT_EQ(screens->last(), ViewModelRef(saved));
    EXPECT_FALSE(logind.lastLockClosed()) << "held while the save runs";
    ASSERT_TRUE(pumpUntil([&] { return logind.lastLockClosed(); }, 30s));
    EXPECT_TRUE(save->isFinished()) << "closed only once the save has ended";
    EXPECT_TRUE(saved->recordSaved());
    EXPECT_EQ(logind.whats.size(), 1u);

    // Broadcasting.
    auto broadcast = press(2);
    ASSERT_TRUE(finished(broadcast)) << fake->logText();
    ASSERT_TRUE(pumpUntil([&] { return logind.whats.size() == 2; }, 10s));
    pumpUntil([] { return false; }, 300ms);
    EXPECT_FALSE(logind.lastLockClosed());
    sleep();
    ASSERT_TRUE(pumpUntil([&] { return main->stopBroadcastTask() != nullptr; }, 10s));
    auto stop = main->stopBroadcastTask();
    ASSERT_TRUE(pumpUntil([&] { return logind.lastLockClosed(); }, 30s));
    EXPECT_TRUE(stop->isFinished());
    EXPECT_EQ(screens->timesShown(main->broadcastEndedViewModel()), 1u);
    EXPECT_EQ(state(), 0);
    EXPECT_FALSE(main->isDelayingSleep());

    endModel();
    owner.unregisterObject("/org/freedesktop/login1");
    QDBusConnection::disconnectFromBus("logind");
}

// ---- sources, overlays and picture-in-picture ----------------------------------------------------

// The first press of a source button by what there is to choose from: a selector opens where there
// is a choice to make (and for the camera also where there is no camera at all), otherwise the
// switch happens at once with its notice, and the next press asks no more.
void MainViewModelTest::pressSourceButtons(const std::vector<FirstPress>& rows, std::size_t displays)
{
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        platform::setSyntheticCameraCount(row.cameras);
        analytics().reports.clear();
        makeLocalModel();
        auto broadcast = model->broadcastModel();
        ASSERT_TRUE(pumpUntil([&] { return int(broadcast->cameraInputs().size()) == row.cameras &&
                                           broadcast->screenInputs().size() == displays; }, 10s));
        // The camera, when there is one, may be the picture after the set-up: start from the display.
        broadcast->selectScreen(platform::screens().front());
        ASSERT_TRUE(model->firstCameraChange());
        if (row.clearFirst)
            model->setFirstCameraChange(false);
        // Every change of the picture is announced on the main thread.
        std::vector<bool> onMainThread;
        auto watch = broadcast->addObserver("isCameraSourceActive", platform::KeyValueObservingOptions::New,
                                            [&](const std::string&, platform::Object&, const platform::KeyValueChange&) {
                                                onMainThread.push_back(platform::isMainThread());
                                            });
        auto selector = row.camera ? ViewModelRef(main->cameraSelectorViewModel()) : ViewModelRef(main->screenSelectorViewModel());
        const auto notices = OverlayManager::sharedInstance()->activeTimers();
        (row.camera ? main->cameraButtonCommand() : main->screenButtonCommand())->execute(Value("source button"));
        EXPECT_EQ(reportsOf(row.camera ? "Camera button" : "Screen button").size(), 1u);
        EXPECT_EQ(screens->timesShown(selector), row.opensSelector ? 1u : 0u);
        if (row.opensSelector) {
            EXPECT_EQ(screens->shown.back().sender, Value("source button")) << "the popover opens at the button";
            EXPECT_TRUE(model->firstCameraChange());
            EXPECT_TRUE(main->forceOverlay()) << "the bar stays up while a selector is open";
            selector->requestDismissWithCompletionBlock([] {});
            EXPECT_FALSE(main->forceOverlay());
        } else {
            EXPECT_FALSE(model->firstCameraChange()) << "the next press asks no more";
        }
        EXPECT_EQ(OverlayManager::sharedInstance()->activeTimers(), notices + (row.switches ? 1 : 0));
        if (row.switches && row.camera) {
            EXPECT_FALSE(broadcast->isCameraSourceActive()) << "the switch runs after the press has returned";
            ASSERT_TRUE(pumpUntil([&] { return broadcast->isCameraSourceActive(); }, 10s));
            EXPECT_TRUE(main->cameraButtonActive());
            EXPECT_FALSE(main->screenButtonActive());
        } else {
            pumpUntil([] { return false; }, 200ms);
            EXPECT_TRUE(broadcast->isScreensSourceActive());
        }
        EXPECT_TRUE(std::all_of(onMainThread.begin(), onMainThread.end(), [](bool b) { return b; }));
        watch.reset();
        endModel();
    }
}

TEST_F(MainViewModelTest, TheFirstPressOfASourceButtonWithOneDisplay)
{
    pressSourceButtons({{"screen button", 0, false, false, false, true},
                        {"camera button, no camera", 0, true, false, true, false},
                        {"camera button, no camera, asked before", 0, true, true, false, false},
                        {"camera button, one camera", 1, true, false, false, true},
                        {"camera button, two cameras", 2, true, false, true, false},
                        {"camera button, two cameras, asked before", 2, true, true, false, true}},
                       1);
}

TEST_F(MainViewModelTest, TheFirstPressOfASourceButtonWithTwoDisplays)
{
    ASSERT_TRUE(testing_support::XvfbDisplay::splitIntoTwoMonitors());
    pressSourceButtons({{"screen button", 0, false, false, true, false},
                        {"screen button, asked before", 0, false, true, false, true}},
                       2);
}

// Which bar lies over the preview: the preview bar, the picture-in-picture bar while that is on
// and the preview tab is chosen, the info bar on the info tab whatever the mode; each new one is
// shown, once. The preview bar's select-source command opens the active source's selector and is
// off below two inputs.
TEST_F(MainViewModelTest, TheOverlayBarFollowsTheTabAndPictureInPicture)
{
    platform::setSyntheticCameraCount(2);
    makeLocalModel();
    auto broadcast = model->broadcastModel();
    ASSERT_TRUE(pumpUntil([&] { return broadcast->cameraInputs().size() == 2; }, 10s));
    auto preview = ViewModelRef(main->previewOverlayViewModel());
    auto pip = ViewModelRef(main->pipOverlayViewModel());
    auto info = ViewModelRef(main->infoOverlayViewModel());
    EXPECT_EQ(main->currentOverlayViewModel(), preview);
    EXPECT_EQ(screens->timesShown(preview), 1u) << "shown with the main screen, once";

    struct Step {
        const char* name;
        std::function<void()> act;
        ViewModelRef expected;
    };
    const std::vector<Step> steps = {
        {"picture-in-picture on, preview tab", [&] { main->pipButtonCommand()->execute(Value()); }, pip},
        {"info tab", [&] { main->infoSegmentCommand()->execute(Value()); }, info},
        {"picture-in-picture off on the info tab", [&] { main->pipButtonCommand()->execute(Value()); }, info},
        {"picture-in-picture on on the info tab", [&] { main->pipButtonCommand()->execute(Value()); }, info},
        {"preview tab with picture-in-picture", [&] { main->previewSegmentCommand()->execute(Value()); }, pip},
        {"picture-in-picture off", [&] { main->pipButtonCommand()->execute(Value()); }, preview},
        {"a tab that does not exist", [&] { main->setCurrentOverlaySegment(7); }, preview},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        const auto shown = screens->timesShown(step.expected);
        const bool changes = main->currentOverlayViewModel() != step.expected;
        step.act();
        EXPECT_EQ(main->currentOverlayViewModel(), step.expected);
        EXPECT_EQ(screens->timesShown(step.expected), shown + (changes ? 1 : 0));
    }
    const auto pipReports = reportsOf("Pip button");
    ASSERT_EQ(pipReports.size(), 4u);
    EXPECT_EQ(variable(pipReports[0], "pip"), "1");
    EXPECT_EQ(variable(pipReports[1], "pip"), "0");
    EXPECT_EQ(reportsOf("Info tab").size(), 1u);
    EXPECT_EQ(reportsOf("Preview tab").size(), 1u);

    // The select-source command by active source and number of inputs.
    struct Source {
        const char* name;
        std::function<void()> choose;
        int cameras;
        ViewModelRef selector;
        bool disabled;
    };
    const std::vector<Source> sources = {
        {"two cameras", [&] { broadcast->selectCamera(broadcast->cameraInputs().front()); }, 2,
         ViewModelRef(main->cameraSelectorViewModel()), false},
        {"one display", [&] { broadcast->selectScreen(platform::screens().front()); }, 2,
         ViewModelRef(main->screenSelectorViewModel()), true},
        {"one camera", [&] { platform::setSyntheticCameraCount(1); }, 1, ViewModelRef(main->cameraSelectorViewModel()), true},
    };
    for (const auto& source : sources) {
        SCOPED_TRACE(source.name);
        source.choose();
        if (std::string(source.name) == "one camera")
            broadcast->selectCamera(nullptr);
        ASSERT_TRUE(pumpUntil([&] { return int(broadcast->cameraInputs().size()) == source.cameras; }, 10s));
        if (std::string(source.name) == "one camera") {
            broadcast->selectCamera(broadcast->cameraInputs().front());
            ASSERT_TRUE(broadcast->isCameraSourceActive());
        }
        auto command = main->previewOverlayViewModel()->selectSourceCommand();
        ASSERT_TRUE(command);
        EXPECT_EQ(command->disabled(), source.disabled);
        const auto shown = screens->timesShown(source.selector);
        command->execute(Value("select source"));
        EXPECT_EQ(screens->timesShown(source.selector), shown + 1);
        EXPECT_EQ(screens->shown.back().sender, Value("select source"));
        source.selector->requestDismissWithCompletionBlock([] {});
    }
}

// ---- the logo ------------------------------------------------------------------------------------

namespace {

QByteArray encoded(const QImage& image, const char* format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

// A JPEG with an EXIF block right after its start marker whose one entry is the orientation.
QByteArray withExifOrientation(QByteArray jpeg, std::uint16_t orientation)
{
    const char tiff[] = {'M', 'M', 0, 42, 0, 0, 0, 8,           // big-endian, first IFD at 8
                         0, 1,                                  // one entry
                         0x01, 0x12, 0, 3, 0, 0, 0, 1,          // Orientation, SHORT, one value
                         char(orientation >> 8), char(orientation & 0xff), 0, 0,
                         0, 0, 0, 0};                           // no next IFD
    QByteArray app1("\xff\xe1", 2);
    const int length = 2 + 6 + int(sizeof(tiff));
    app1.append(char(length >> 8)).append(char(length & 0xff));
    app1.append("Exif\0\0", 6).append(tiff, sizeof(tiff));
    return jpeg.insert(2, app1);
}

std::uint32_t crc32(const QByteArray& bytes)
{
    std::uint32_t crc = 0xffffffffu;
    for (unsigned char byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// A PNG whose header claims another size, its checksum made good so only the size is wrong.
QByteArray withClaimedSize(QByteArray png, std::uint32_t width, std::uint32_t height)
{
    auto put32 = [&](int at, std::uint32_t value) {
        for (int i = 0; i < 4; ++i)
            png[at + i] = char((value >> (24 - 8 * i)) & 0xff);
    };
    // Signature (8), IHDR length (4), "IHDR" (4), then width and height; CRC over type and data.
    put32(16, width);
    put32(20, height);
    put32(29, crc32(png.mid(12, 17)));
    return png;
}

// The smallest GIF: one white pixel.
const QByteArray kOnePixelGif = QByteArray::fromHex(
    "47494638396101000100800000ffffff00000021f90401000000002c00000000010001000002024401003b");

} // namespace

// A chosen image becomes the composition's logo and the bar's chosen file, reported with its size
// as shown (EXIF turned, the full size even when read scaled); a file that cannot be read, or a
// cancelled choice, changes nothing.
TEST_F(MainViewModelTest, ALogoIsChosenInTheFileDialog)
{
    makeLocalModel();
    testing_support::TempDir folder;
    auto write = [&](const char* name, const QByteArray& bytes) {
        const auto path = (folder.path() / name).string();
        std::ofstream(path, std::ios::binary).write(bytes.constData(), bytes.size());
        return path;
    };
    QImage wide(64, 32, QImage::Format_RGB32);
    wide.fill(Qt::red);
    const QByteArray png = encoded(wide, "PNG");
    QImage huge(6000, 6000, QImage::Format_RGB32);
    huge.fill(Qt::blue);
    struct Row {
        const char* name;
        std::string path;
        const char* resolution; // "" for a file that changes nothing
    };
    const std::vector<Row> rows = {
        {"JPEG turned by its EXIF orientation", write("turned.JPG", withExifOrientation(encoded(wide, "JPEG"), 6)), "32 x 64"},
        {"PNG", write("wide.png", png), "64 x 32"},
        {"GIF", write("dot.gif", kOnePixelGif), "1 x 1"},
        {"PNG past the reader's limit", write("huge.png", encoded(huge, "PNG")), "6000 x 6000"},
        {"PNG cut in half", write("half.png", png.left(png.size() / 2)), ""},
        {"PNG claiming 100000 x 100000", write("claims.png", withClaimedSize(png, 100000, 100000)), ""},
    };
    bool loaded = false;
    int answers = 0;
    main->setLogoLoadedHandler([&](bool ok) {
        loaded = ok;
        ++answers;
    });
    auto composer = model->broadcastModel()->pipComposer();
    auto overlay = main->pipOverlayViewModel();
    auto choose = [&](const std::string& path) -> QFileDialog* {
        main->pipOverlayViewModel()->selectLogoCommand()->execute(Value());
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog)
            return nullptr;
        if (!path.empty())
            dialog->selectFile(QString::fromStdString(path));
        return dialog;
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Value logoBefore = overlay->selectedLogo();
        const auto imageBefore = composer->logoImage();
        const auto loads = reportsOf("Choose image").size();
        const int answered = answers;
        QFileDialog* dialog = choose(row.path);
        ASSERT_TRUE(dialog) << "the file dialog is the modal window";
        EXPECT_EQ(dialog, main->temporaryPanel());
        EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
        static_cast<QDialog*>(dialog)->accept(); // QFileDialog's own is protected
        ASSERT_TRUE(pumpUntil([&] { return answers == answered + 1; }, 60s));
        if (*row.resolution) {
            EXPECT_TRUE(loaded);
            ASSERT_EQ(reportsOf("Choose image").size(), loads + 1);
            const auto report = reportsOf("Choose image").back();
            EXPECT_EQ(report.action, "load");
            EXPECT_EQ(variable(report, "image_resolution"), row.resolution);
            EXPECT_EQ(overlay->selectedLogo(), fileURLWithPath(row.path));
            ASSERT_TRUE(composer->logoImage());
            EXPECT_NE(composer->logoImage(), imageBefore);
        } else {
            EXPECT_FALSE(loaded);
            EXPECT_EQ(reportsOf("Choose image").size(), loads);
            EXPECT_EQ(overlay->selectedLogo(), logoBefore);
            EXPECT_EQ(composer->logoImage(), imageBefore);
        }
    }
    EXPECT_EQ(reportsOf("Choose image button").size(), rows.size());

    // The turned JPEG is stored 64 wide and 32 high: shown 32 wide.
    auto turned = MainViewModel::decodeLogo(rows[0].path);
    ASSERT_TRUE(turned.picture);
    EXPECT_EQ(turned.picture->size(), QSize(32, 64));
    // The huge one is read scaled to fit, its full size kept for the report.
    auto scaled = MainViewModel::decodeLogo(rows[3].path);
    ASSERT_TRUE(scaled.picture);
    EXPECT_LE(scaled.picture->width(), MainViewModel::kLargestLogoSide);
    EXPECT_EQ(scaled.fullWidth, 6000);

    // Cancelled: nothing changes, nothing is read.
    const Value logoBefore = overlay->selectedLogo();
    const int answered = answers;
    QFileDialog* dialog = choose("");
    ASSERT_TRUE(dialog);
    dialog->reject();
    pumpUntil([] { return false; }, 300ms);
    EXPECT_EQ(answers, answered);
    EXPECT_EQ(overlay->selectedLogo(), logoBefore);

    // Cleared: no logo in the composition nor on the bar.
    overlay->clearLogoCommand()->execute(Value());
    EXPECT_FALSE(composer->logoImage());
    EXPECT_TRUE(overlay->selectedLogo().isNil());
    EXPECT_EQ(reportsOf("Delete image button").size(), 1u);
}

// Pages from the service's data open only as web pages.
TEST(MainViewModelPages, OnlyWebPagesOpen)
{
    struct Row {
        const char* url;
        bool opens;
    };
    for (const Row& row : {Row{"https://sh.example.test/xyz", true}, Row{"http://sh.example.test/:1000", true},
                           Row{"HTTPS://SH.EXAMPLE.TEST/a", true}, Row{"file:///etc/passwd", false},
                           Row{"javascript:alert(1)", false}, Row{"smb://host/share", false}, Row{"https://", false},
                           Row{"sh.example.test/xyz", false}, Row{"", false}})
        EXPECT_EQ(MainViewModel::isWebPage(row.url), row.opens) << row.url;
}

// Try again on the encoder dialog while the broadcast's start still waits for the service: the
// reset tears that start down, so the new press makes a start of its own, queued after the reset's
// disconnect, and it publishes on a new connection.
TEST_F(MainViewModelTest, TryAgainDuringAStartMakesAStartOfItsOwn)
{
    // The first connection never hears the answer to its publish.
    startFake(R"({"connections": [{"publish": {"reply": "none"}}]})");
    signIn();
    press(2);
    auto pending = model->broadcastModel()->startBroadcastTask();
    ASSERT_TRUE(pending);
    ASSERT_TRUE(pumpUntil([&] { return !fake->events("handshake").empty(); }, 10s));
    ASSERT_FALSE(pending->isFinished()) << "failed " << pending->isFailed() << " cancelled " << pending->isCancelled() << " error "
                                        << (pending->error() ? pending->error()->description() : std::string("none"))
                                        << "\n" << fake->logText();
    main->videoEnoderErrorViewModel()->rightButtonCommand()->execute(Value());
    auto again = model->broadcastModel()->startBroadcastTask();
    ASSERT_TRUE(again);
    EXPECT_NE(again, pending) << "not the start the reset tears down";
    ASSERT_TRUE(finished(main->startBroadcastTask())) << fake->logText();
    EXPECT_FALSE(main->startBroadcastTask()->isFailed());
    EXPECT_EQ(fake->events("handshake").size(), 2u);
    EXPECT_EQ(state(), 2);
    ASSERT_TRUE(finished(model->stopBroadcast()));
    // A script the fake cannot follow closes the connection instead (a start ended at once).
    EXPECT_TRUE(fake->events("fake_error").empty()) << fake->logText();
}
