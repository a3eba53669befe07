// The broadcaster's entry point: installs the program's user defaults where the frameworks read
// them, makes the application delegate and hands control to the application loop. SIGTERM and
// SIGINT reach the delegate on the main thread.

#include "app/Tessarine/CompositionRoot.h"
#include "app/model/AppDelegate.h"
#include "app/model/AppLog.h"
#include "app/model/ProgramDefaults.h"
#include "app/screens/MainWindowController.h"
#include "app/ui/OverlayManager.h"

#include "HVFramework/HVFoundation/HVLogger.h"
#include "RTMPC/net/socketstream.h"
#include "platform/appkit/application_lifecycle.h"
#include "platform/appkit/display_check.h"
#include "platform/appkit/window_sharing.h"
#include "platform/appkit/window_traits.h"
#include "platform/system/allocator.h"
#include "platform/webkit/web_view.h"

#ifdef TESSARINE_UI_DRIVER
#include "app/uidriver/ui_driver.h"
#endif
#ifdef TESSARINE_UI_DRIVER_WEB
#include "app/uidriver/ui_driver_web.h"
#endif

#include <QApplication>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <unistd.h>
#ifdef TESSARINE_UI_DRIVER
#include <QJsonObject>
#endif

int main(int argc, char** argv)
{
    // Before any thread starts: a broadcast of hours keeps its memory bounded.
    platform::tuneAllocatorForLongRuns();
    // A logout may come while the program starts (the engine and the application take a moment).
    catchTerminationSignals();
    // Without its display the application could not even be made (Qt's X11 platform aborts): one
    // line that names the display, and status 1.
    if (!platform::displayCanBeOpened(argc, argv))
        return 1;
    // The sign-in page's engine is set up before the application exists.
    platform::WebView::prepareEngine();
    // Qt's own dialogs: a desktop's native dialog is a window of another program, which the
    // capture cannot leave out.
    QApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    QApplication application(argc, argv);
    // No window of the program is in any picture: pop-ups, menus, lists, tool tips and dialogs
    // are marked as they are shown.
    platform::keepAllWindowsOutOfCapture();
    platform::nameWindowsForEveryWindowManager();
    // No window at first (the screens come with the model): the loop must not end with none.
    application.setQuitOnLastWindowClosed(false);
    // The log also goes to standard error, so whoever started the program sees the start-up.
    HVLogger::defaultLogger()->registerHandler(makeProgramStderrHandler());
#ifdef TESSARINE_UI_DRIVER_WEB
    ui_driver::installWebElementQuery();
#endif
#ifdef TESSARINE_UI_DRIVER
    ui_driver::startIfRequested();
    // For the tests of the ending's watchdog: the main thread blocked for good, a moment after the
    // answer has left (signals included: it reads nothing and runs no timer). With "ms", blocked
    // that long and then let go: input sent meanwhile waits in the X queue and is then handled in
    // one go, ahead of anything the first event starts on other threads.
    ui_driver::addCommand("hold-main-thread", [](const QJsonObject& request, ui_driver::Answer answer) {
        const int ms = request.value("ms").toInt(0);
        if (ms > 0)
            std::fprintf(stderr, "UI driver: the main thread is held for %d ms\n", ms);
        else
            std::fprintf(stderr, "UI driver: the main thread is held from now on\n");
        answer(QJsonObject{{"ok", true}});
        QTimer::singleShot(100, [ms] {
            if (ms > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                return;
            }
            for (;;)
                ::pause();
        });
    });
#endif
    auto defaults = installProgramUserDefaults();
    platform::startApplicationLifecycleNotifications();

    // The window controllers the delegate makes at launch.
    registerMainWindowScenes();
    auto delegate = AppDelegate::create();
    installCompositionRoot(delegate);
    installTerminationSignalHandlers(delegate);
    installQuitKey(delegate);
    delegate->applicationWillFinishLaunching();
    // Launch finishes once the loop runs: what it starts may already count on the loop's events.
    QTimer::singleShot(0, &application, [delegate] { delegate->applicationDidFinishLaunching(); });
    const int status = application.exec();
#ifdef TESSARINE_UI_DRIVER
    ui_driver::stop();
#endif
    delegate->applicationWillTerminate();
    OverlayManager::sharedInstance()->releaseWindow();
    defaults->synchronize();
    // A broadcast's connection ends once its server has read all of it: give a stop made just now
    // the moment it needs, or the exit cuts off the end of the broadcast; no longer than the
    // ending's deadline leaves.
    int lingering = 3000;
    if (const auto left = platform::terminationSecondsLeft())
        lingering = std::min(lingering, int(*left * 1000));
    socketstream_wait_for_lingering(lingering);
    return status;
}
