// The main screen over the real main view model and models (no service behind them): ready to
// broadcast, ready to record, reconnecting, collapsed (pointer inside and outside), with the
// preview, picture-in-picture and info bars up, and with what it presents over itself: the start
// and title screens, the broadcast-ended screen and the dialogs of the main view model. Then the
// main window itself through its controller: the init screen and the application model's
// full-window dialogs. The preview shows what DISPLAY shows.

#include "tools/app-screenshots/app_screenshots.h"

#include "HVFramework/HVAnalytics/HVAnalytics.h"
#include "HVFramework/Lumeq/LQListenable.h"
#include "app/model/AppModel.h"
#include "app/model/User.h"
#include "app/screens/MainViewController.h"
#include "app/screens/MainWindowController.h"
#include "app/screens/ResultScreens.h"
#include "app/screens/StartScreens.h"
#include "app/ui/CollapsibleWindow.h"
#include "app/viewmodels/AppViewModels.h"
#include "app/viewmodels/MainViewModel.h"
#include "app/viewmodels/OverlayViewModels.h"
#include "app/viewmodels/StartViewModel.h"
#include "app/viewmodels/TitleViewModel.h"
#include "platform/appkit/scene_registry.h"
#include "platform/foundation/bundle.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPointer>

#include <functional>

using platform::Value;

namespace {

// Lets posted updates and pictures arrive for a moment.
void settle(int milliseconds = 300)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < milliseconds)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
}

AppModelEnvironment offlineEnvironment()
{
    AppModelEnvironment environment;
    environment.openURL = [](const std::string&) {};
    environment.terminate = [] {};
    environment.hasAudioInput = [] { return true; };
    environment.configuration.apiHost = "127.0.0.1:9";
    environment.configuration.eventLogHost = "127.0.0.1:9";
    environment.makeViewModels = makeAppViewModels;
    return environment;
}

struct Scene {
    std::shared_ptr<AppModel> app;
    std::shared_ptr<MainViewModel> main;
    std::shared_ptr<MainViewController> screen;
    QPointer<CollapsibleWindow> window;

    Scene()
    {
        app = AppModel::create(offlineEnvironment());
        app->setBroadcastModel(BroadcastModel::create(nullptr, HVAnalytics::sharedInstance()));
        main = app->mainViewModel();
        auto entry = platform::Dictionary::make();
        entry->set(platform::Value("title"), platform::Value("Desk"));
        entry->set(platform::Value("tiny_url"), platform::Value("https://sh.example.test/desk"));
        auto channel = Channel::create(entry, platform::Value("1"));
        channel->setStreamingKey(platform::Value("key"));
        app->setCurrentChannel(channel);
        app->broadcastModel()->setChannel(channel);
        app->setTitle(platform::Value("Friday desk tour"));

        screen = std::dynamic_pointer_cast<MainViewController>(platform::instantiateScene("Main", "MainViewController"));
        screen->setViewModel(main);
        window = new CollapsibleWindow;
        window->setContentView(screen->view());
        window->resize(MainViewController::kWidth, 251);
        window->show();
        settle();
        // A capture or encoder error of this machine shows its dialog over the screen: the
        // states are the screen's own.
        for (const auto& child : std::vector(screen->childViewControllers())) {
            child->removeViewFromSuperview();
            child->removeFromParentViewController();
        }
    }
    ~Scene()
    {
        delete window.data();
        screen.reset();
        settle(50);
    }
    void hover() { screen->previewView()->setHovered(true); }
    // What the main view model asks the screen to show, as it asks.
    void present(const std::shared_ptr<platform::Object>& presented) { main->requestDataPresentation(Value(presented), Value()); }
};


} // namespace

APP_SCREENSHOTS(mainScreen)
{
    // The application's own texts.
    platform::Bundle::setMainBundlePath(std::string(APP_SOURCE_DIR) + "/app/Tessarine");
    registerMainScreenScene();
    registerStartScenes();
    registerResultScenes();
    struct State {
        const char* name;
        std::function<void(Scene&)> set;
    };
    const State states[] = {
        {"mainScreen-readyToBroadcast", [](Scene& s) { s.app->setApplicationMode(2); }},
        {"mainScreen-readyToRecord", [](Scene& s) { s.app->setApplicationMode(1); }},
        {"mainScreen-reconnecting", [](Scene& s) { s.app->setApplicationMode(2); s.app->setReachable(false); }},
        {"mainScreen-previewBar", [](Scene& s) { s.app->setApplicationMode(2); s.hover(); }},
        {"mainScreen-infoBar", [](Scene& s) {
             s.app->setApplicationMode(2);
             s.main->infoSegmentCommand()->execute(platform::Value());
             s.hover();
         }},
        {"mainScreen-pipBar", [](Scene& s) {
             s.app->setApplicationMode(2);
             s.present(s.main->pipOverlayViewModel());
             s.hover();
         }},
        {"mainScreen-collapsed", [](Scene& s) { s.app->setApplicationMode(2); s.screen->collapseButtonClicked(nullptr); }},
        {"mainScreen-collapsed-pointerOutside", [](Scene& s) {
             s.app->setApplicationMode(2);
             s.screen->collapseButtonClicked(nullptr);
             s.window->setSizeState(2);
         }},
        {"mainScreen-start", [](Scene& s) { s.present(s.main->startViewModel()); }},
        {"mainScreen-title-broadcast", [](Scene& s) { s.present(s.main->titleViewModelForType(TitleViewModel::kBroadcast)); }},
        {"mainScreen-title-record", [](Scene& s) { s.present(s.main->titleViewModelForType(TitleViewModel::kRecord)); }},
        {"mainScreen-broadcastEnded", [](Scene& s) { s.present(s.main->broadcastEndedViewModel()); }},
        {"mainScreen-quitConfirmation", [](Scene& s) { s.main->showQuitConfirmation(); }},
        {"mainScreen-logoutConfirmation", [](Scene& s) { s.main->showLogoutConfirmation(); }},
        {"mainScreen-broadcastNotStarted", [](Scene& s) { s.present(s.main->timeoutDialogForBroadcastModelState(2)); }},
        {"mainScreen-recordNotStarted", [](Scene& s) { s.present(s.main->timeoutDialogForBroadcastModelState(1)); }},
        {"mainScreen-broadcastServerNotReached", [](Scene& s) { s.present(s.main->startFailedDialogForBroadcastModelState(2)); }},
        {"mainScreen-broadcastServerLost", [](Scene& s) { s.app->presentNettworkErrorDialog(BroadcastModelState::Broadcasting); }},
        {"mainScreen-videoEncoderError", [](Scene& s) { s.present(s.main->videoEnoderErrorViewModel()); }},
        {"mainScreen-recordRejected", [](Scene& s) { s.present(s.main->recordRejectErrorViewModel()); }},
    };
    for (const State& state : states) {
        Scene scene;
        state.set(scene);
        settle();
        app_screenshots::shoot(*scene.window, state.name);
    }
}

// The main window through its controller, as the program shows it before the main screen: the init
// screen, and the application model's dialogs over the whole window.
APP_SCREENSHOTS(mainWindow)
{
    platform::Bundle::setMainBundlePath(std::string(APP_SOURCE_DIR) + "/app/Tessarine");
    registerMainWindowScenes();
    registerStartScenes();
    struct State {
        const char* name;
        std::function<void(AppModel&)> present;
    };
    const State states[] = {
        {"mainWindow-init", [](AppModel&) {}},
        {"mainWindow-offline", [](AppModel& app) { app.presentOfflineErrorDialog(); }},
        {"mainWindow-genericError", [](AppModel& app) { app.presentGenericErrorDialog(); }},
        {"mainWindow-connectionLostWhileBroadcasting", [](AppModel& app) { app.presentNettworkErrorDialog(BroadcastModelState::Broadcasting); }},
        {"mainWindow-connectionLostWhileRecording", [](AppModel& app) { app.presentNettworkErrorDialog(BroadcastModelState::Recording); }},
    };
    for (const State& state : states) {
        auto app = AppModel::create(offlineEnvironment());
        auto controller = std::dynamic_pointer_cast<MainWindowController>(platform::instantiateScene("Main", "MainWindowController"));
        if (!controller)
            return;
        LQ::addListener(*app, controller);
        state.present(*app);
        settle();
        app_screenshots::shoot(*controller->window(), state.name);
        LQ::removeListener(*app, *controller);
        controller.reset();
        settle(50);
    }
}
