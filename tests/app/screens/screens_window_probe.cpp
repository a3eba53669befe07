// The broadcaster's screens in a program of their own, on the X display it is started on, for the
// tests that look at the pictures the program takes of that display: the main window showing the
// main screen with its drop-down menu open, the preferences window with its audio-input list
// open, and the screen selector open in its popover, over an application model and its broadcast
// model (no service behind them). The program is set up as the broadcaster sets itself up: Qt's
// own dialogs, every window marked not shared as it is shown, the main window given to the
// application model before the broadcast model exists.
//
//   screens_window_probe <folder> [--main-window-only]
//
// --main-window-only: only the main window, with no window marked (no application-wide marking,
// the kit's own mark on the main window cleared): only the application model's excluded window
// keeps it out of the broadcast's pictures.
//
// Once every window has painted and the server has carried that out, it prints one line
// "window <name> <x> <y> <width> <height> <X window>" per window (on the root), then "ready". Then it carries
// out the commands appended as lines to <folder>/commands, answering each on standard output:
//   "dump <n>"      writes <folder>/frame-<n>.png, the broadcast display source's next picture,
//                   and <folder>/thumbnail-<n>-<i>.png, the latest picture of each thumbnail;
//                   answers "dumped <n> frames=<pictures so far> selector=<0|1> captured=<index>"
//                   (captured: the broadcast source's display in the display list)
//   "masking <0|1>" masking off or on in the broadcast's source and the selector's; "masking <v>"
//   "appwindow <0|1>" the application model's main window taken away or given again; "appwindow <v>"
//   "choose <i>"    closes the menu and the list, clicks thumbnail i; "chose <i> selector=<0|1> captured=<index>"

// Before any Qt header: Qt defines "signals" as a keyword, a parameter name there.
#include "HVFramework/Lumeq/LQMultiSignal.h"

#include "HVFramework/HVAnalytics/HVAnalytics.h"
#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCBroadcaster.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/HVDisplayLayer.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFDesktopCaptureManager.h"
#include "HVFramework/Lumeq/LQListenable.h"
#include "app/model/AppModel.h"
#include "app/model/ScreenShotSampleBufferSource.h"
#include "app/screens/MainViewController.h"
#include "app/screens/MainWindowController.h"
#include "app/screens/OverlayViewController.h"
#include "app/screens/PreferencesViewController.h"
#include "app/screens/ResultScreens.h"
#include "app/screens/ScreenSelectorViewController.h"
#include "app/screens/StartScreens.h"
#include "app/ui/PopUpButton.h"
#include "app/viewmodels/AppViewModels.h"
#include "app/viewmodels/MainViewModel.h"
#include "platform/appkit/scene_registry.h"
#include "platform/appkit/screen.h"
#include "platform/appkit/window_sharing.h"
#include "platform/foundation/bundle.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QFile>
#include <QImage>
#include <QTimer>
#include <QWindow>

#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>

namespace {

void say(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Stands between the broadcast's display source and its capture manager: keeps the latest
// picture and counts them, and hands every one on, so the broadcast runs as it would.
class FrameTap : public platform::Object, public MFSampleBufferSourceDelegate {
    PLATFORM_OBJECT(FrameTap, platform::Object)
public:
    std::weak_ptr<MFSampleBufferSourceDelegate> next;

    void sampleBufferSourceDidOutputSampleBuffer(MFSampleBufferSource& source,
                                                 const platform::SampleBufferRef& sample) override
    {
        {
            std::lock_guard guard(lock_);
            latest_ = sample ? sample->imageBuffer() : nullptr;
            ++count_;
        }
        if (auto to = next.lock())
            to->sampleBufferSourceDidOutputSampleBuffer(source, sample);
    }
    void sampleBufferSourceDidFailedWithError(MFSampleBufferSource& source, const platform::ErrorRef& error) override
    {
        if (auto to = next.lock())
            to->sampleBufferSourceDidFailedWithError(source, error);
    }
    std::pair<platform::PixelBufferRef, std::uint64_t> latest()
    {
        std::lock_guard guard(lock_);
        return {latest_, count_};
    }

private:
    std::mutex lock_;
    platform::PixelBufferRef latest_;
    std::uint64_t count_ = 0;
};

bool save(const platform::PixelBufferRef& picture, const std::string& path)
{
    if (!picture)
        return false;
    // BGRA rows: 0xAARRGGBB words, the fourth byte not read.
    QImage image(picture->baseAddress(0), int(picture->width()), int(picture->height()), int(picture->bytesPerRow(0)),
                 QImage::Format_RGB32);
    return image.copy().save(QString::fromStdString(path), "PNG");
}

// Records which top-level windows have painted.
class Paints : public QObject {
public:
    std::set<const QWidget*> painted;

protected:
    bool eventFilter(QObject* object, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && object->isWidgetType())
            painted.insert(static_cast<QWidget*>(object)->window());
        return false;
    }
};

// Runs then() once the server has carried out what this program sent so far: the backing
// store's flush comes in the pass of the paint, the queued call after it, and the round trip
// returns once the server has done what came before.
void afterServerDrew(QApplication& app, std::function<void()> then)
{
    QTimer::singleShot(0, &app, [&app, then = std::move(then)] {
        if (auto* x11 = app.nativeInterface<QNativeInterface::QX11Application>()) {
            xcb_connection_t* c = x11->connection();
            std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        }
        then();
    });
}

std::string rect(const QRect& r)
{
    return std::to_string(r.x()) + " " + std::to_string(r.y()) + " " + std::to_string(r.width()) + " " +
           std::to_string(r.height());
}

} // namespace

int main(int argc, char** argv)
{
    QApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: screens_window_probe <folder> [--main-window-only]\n");
        return 2;
    }
    const std::string folder = argv[1];
    const bool mainWindowOnly = argc > 2 && std::string(argv[2]) == "--main-window-only";
    if (!mainWindowOnly)
        platform::keepAllWindowsOutOfCapture();
    app.setQuitOnLastWindowClosed(false);
    if (const char* source = std::getenv("TESSARINE_SOURCE_DIR"))
        platform::Bundle::setMainBundlePath(std::string(source) + "/app/Tessarine");
    registerMainWindowScenes();
    registerMainScreenScene();
    registerStartScenes();
    registerResultScenes();
    registerSelectorScenes();
    registerOverlayScene();
    PreferencesWindowController::registerScenes();

    Paints paints;
    app.installEventFilter(&paints);

    // The main window opens first, with the init screen, as at launch.
    auto windowController = std::dynamic_pointer_cast<MainWindowController>(platform::instantiateScene("Main", "MainWindowController"));
    if (!windowController) {
        std::fprintf(stderr, "no main window scene\n");
        return 1;
    }
    windowController->showWindow();
    QWidget* mainWindow = windowController->window();

    AppModelEnvironment environment;
    environment.configuration.apiHost = "127.0.0.1:9";
    environment.configuration.eventLogHost = "127.0.0.1:9";
    environment.hasAudioInput = [] { return true; };
    environment.terminate = [] {};
    environment.openURL = [](const std::string&) {};
    environment.makeViewModels = makeAppViewModels;
    auto model = AppModel::create(environment);
    model->setAppWindow(mainWindow);
    LQ::addListener(*model, windowController);
    // As at the first sign-in: the broadcast model, then the main screen.
    model->setBroadcastModel(BroadcastModel::create(nullptr, HVAnalytics::sharedInstance()));
    auto broadcast = model->broadcastModel();
    auto source = broadcast->screenShotSampleBufferSource();
    auto captureManager = broadcast->broadcaster()->captureManager();
    auto tap = platform::makeObject<FrameTap>();
    tap->next = captureManager;
    source->setDelegate(tap, nullptr);
    model->presentViewModel(model->mainViewModel());
    mainWindow->move(300, 400);

    auto preferences = std::dynamic_pointer_cast<PreferencesWindowController>(
        platform::instantiateScene("Main", "PreferencesWindowController"));
    if (preferences) {
        preferences->setMainWindow(mainWindow);
        LQ::addListener(*model, preferences);
    }
    auto mainScreen = [&] { return std::dynamic_pointer_cast<MainViewController>(windowController->contentViewController()); };
    auto selector = [&]() -> std::shared_ptr<ScreenSelectorViewController> {
        auto screen = mainScreen();
        if (!screen || !screen->popover() || !screen->popover()->isShown())
            return nullptr;
        return std::dynamic_pointer_cast<ScreenSelectorViewController>(screen->popover()->contentViewController());
    };
    auto audioList = [&]() -> PopUpButton* {
        auto content = preferences ? std::dynamic_pointer_cast<PreferencesViewController>(preferences->contentViewController()) : nullptr;
        return content ? content->audioInputPopUpButton : nullptr;
    };
    auto capturedIndex = [&] {
        const auto list = platform::screens();
        const auto at = std::find(list.begin(), list.end(), source->currentScreen());
        return at == list.end() ? -1 : int(at - list.begin());
    };

    // The windows come one after the other, each once the one before has painted.
    std::vector<std::pair<std::string, std::function<QWidget*()>>> windows {
        {"main", [&]() -> QWidget* { return mainScreen() ? mainWindow : nullptr; }}};
    std::vector<std::function<void()>> opens;
    if (mainWindowOnly) {
        opens.push_back([&] { platform::setWindowSharingNone(mainWindow, false); });
    } else {
        windows.push_back({"preferences", [&]() -> QWidget* { return preferences ? preferences->window() : nullptr; }});
        windows.push_back({"selector", [&]() -> QWidget* {
                               auto screen = mainScreen();
                               return selector() ? screen->popover()->window() : nullptr;
                           }});
        windows.push_back({"list", [&]() -> QWidget* {
                               auto* list = audioList();
                               return list && list->view()->window()->isVisible() ? list->view()->window() : nullptr;
                           }});
        opens.push_back([&] { model->showPreferences(); });
        opens.push_back([&] {
            // Beside the main window rather than over it, so each window stands over the paint.
            if (QWidget* window = preferences ? preferences->window() : nullptr)
                window->move(mainWindow->geometry().right() + 40, mainWindow->y());
            if (auto screen = mainScreen())
                screen->screenSelectorViewClicked(screen->screenButton());
        });
        windows.push_back({"menu", [&]() -> QWidget* {
                               QMenu* menu = windowController->dropdownMenu();
                               return menu && menu->isVisible() ? menu : nullptr;
                           }});
        opens.push_back([&] {
            if (auto* list = audioList())
                list->showPopup();
        });
        opens.push_back([&] {
            if (auto screen = mainScreen())
                screen->dropdownMenuButtonClicked(screen->dropdownMenuButton());
        });
    }

    std::size_t step = 0;
    bool ready = false;
    std::map<int, std::uint64_t> dumps; // dump number -> pictures counted when asked
    std::size_t commandsRead = 0;
    QTimer ticker;
    ticker.setInterval(20);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        if (!ready) {
            if (step < windows.size()) {
                QWidget* window = windows[step].second();
                if (!window || !window->isVisible() || !paints.painted.count(window))
                    return;
                if (step < opens.size())
                    opens[step]();
                ++step;
                if (step < windows.size() || step < opens.size())
                    return;
                ready = true;
                afterServerDrew(app, [&] {
                    for (const auto& [name, window] : windows)
                        if (QWidget* w = window())
                            say("window " + name + " " + rect(w->geometry()) + " " +
                                std::to_string(w->windowHandle() ? w->windowHandle()->winId() : 0));
                    say("ready");
                });
            } else if (step < opens.size()) {
                opens[step++]();
            }
            return;
        }
        // Commands, one a line, as they are appended.
        std::ifstream in(folder + "/commands");
        std::string line;
        std::size_t index = 0;
        while (std::getline(in, line)) {
            if (in.eof())
                break; // a line still being written
            if (index++ < commandsRead)
                continue;
            ++commandsRead;
            std::istringstream words(line);
            std::string verb;
            int value = 0;
            words >> verb >> value;
            if (verb == "dump") {
                dumps[value] = tap->latest().second;
            } else if (verb == "masking") {
                source->setDisableMasking(value == 0);
                if (auto s = selector(); s && s->source())
                    s->source()->setDisableMasking(value == 0);
                say("masking " + std::to_string(value));
            } else if (verb == "appwindow") {
                model->setAppWindow(value ? mainWindow : nullptr);
                say("appwindow " + std::to_string(value));
            } else if (verb == "choose") {
                if (QMenu* menu = windowController->dropdownMenu())
                    menu->hide();
                if (auto* list = audioList())
                    list->hidePopup();
                if (auto s = selector())
                    s->didSelectItemAtIndexPath(s->collectionView(), GRVIndexPath::grv_indexPathForItem(value, 0));
                say("chose " + std::to_string(value) + " selector=" + (selector() ? "1" : "0") +
                    " captured=" + std::to_string(capturedIndex()));
            }
        }
        // A dump waits for a picture taken after it was asked for.
        for (auto it = dumps.begin(); it != dumps.end();) {
            const auto [picture, count] = tap->latest();
            if (count <= it->second) {
                ++it;
                continue;
            }
            const std::string n = std::to_string(it->first);
            save(picture, folder + "/frame-" + n + ".png");
            if (auto s = selector()) {
                auto* grid = s->collectionView();
                for (std::int64_t i = 0; i < grid->numberOfItemsInSection(0); ++i) {
                    auto* cell = dynamic_cast<ScreenItemView*>(grid->cellForItemAtIndexPath(GRVIndexPath::grv_indexPathForItem(i, 0)));
                    if (cell)
                        save(cell->displayLayer()->pixelBuffer(), folder + "/thumbnail-" + n + "-" + std::to_string(i) + ".png");
                }
            }
            say("dumped " + n + " frames=" + std::to_string(count) + " selector=" + (selector() ? "1" : "0") +
                " captured=" + std::to_string(capturedIndex()));
            it = dumps.erase(it);
        }
    });
    ticker.start();
    const int status = app.exec();
    return status;
}
