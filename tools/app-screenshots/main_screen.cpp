// The main screen over the real main view model and models (no service behind them): ready to
// broadcast, ready to record, reconnecting, collapsed, and with the picture-in-picture and info
// bars up. The preview shows what DISPLAY shows.

#include "tools/app-screenshots/app_screenshots.h"

#include "HVFramework/HVAnalytics/HVAnalytics.h"
#include "app/model/AppModel.h"
#include "app/model/User.h"
#include "app/screens/MainViewController.h"
#include "app/ui/CollapsibleWindow.h"
#include "app/viewmodels/MainViewModel.h"
#include "platform/appkit/scene_registry.h"
#include "platform/foundation/bundle.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPointer>

#include <functional>

namespace {

// Lets posted updates and pictures arrive for a moment.
void settle(int milliseconds = 300)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < milliseconds)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
}

struct Scene {
    std::shared_ptr<AppModel> app;
    std::shared_ptr<MainViewModel> main;
    std::shared_ptr<MainViewController> screen;
    QPointer<CollapsibleWindow> window;

    Scene()
    {
        AppModelEnvironment environment;
        environment.openURL = [](const std::string&) {};
        environment.terminate = [] {};
        environment.hasAudioInput = [] { return true; };
        environment.configuration.apiHost = "127.0.0.1:9";
        environment.configuration.eventLogHost = "127.0.0.1:9";
        app = AppModel::create(environment);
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
};

} // namespace

APP_SCREENSHOTS(mainScreen)
{
    // The application's own texts.
    platform::Bundle::setMainBundlePath(std::string(APP_SOURCE_DIR) + "/app/Tessarine");
    registerMainScreenScene();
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
        {"mainScreen-collapsed", [](Scene& s) { s.app->setApplicationMode(2); s.screen->collapseButtonClicked(nullptr); }},
    };
    for (const State& state : states) {
        Scene scene;
        state.set(scene);
        settle();
        app_screenshots::shoot(*scene.window, state.name);
    }
}
