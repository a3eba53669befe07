// TessarineUpdater: started by the broadcaster from its private temporary copy with
// "-appVersion <version> -appPath <Tessarine.app> -appPid <pid>" (read through the standard user
// defaults' argument domain). Its one window shows the update screens; the progress screen checks
// the descriptor again, downloads the archive, runs the install script and offers to start the
// broadcaster again.

#include "updater/AppDelegate.h"

#include "app/ui/WindowCloseRequest.h"
#include "app/update/UpdateLog.h"
#include "app/update/UpdateManager.h"
#include "app/update/UpdateScreens.h"

#include "HVFramework/HVFoundation/HVKeychain.h"
#include "HVFramework/HVFoundation/HVLogger.h"
#include "HVFramework/HVFoundation/HVStderrLogHandler.h"
#include "HVFramework/HVFoundation/HVUserDefaultsSource.h"
#include "Trellis/FLTUserDefaults.h"

#include "platform/appkit/application_lifecycle.h"
#include "platform/appkit/display_check.h"
#include "platform/appkit/scene_registry.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/user_defaults.h"

#ifdef TESSARINE_UI_DRIVER
#include "app/uidriver/ui_driver.h"
#include "updater/DriverCommands.h"
#endif

#include "platform/appkit/window_traits.h"

#include <QApplication>
#include <QVBoxLayout>
#include <QWidget>

int main(int argc, char** argv)
{
    // Without its display the application could not even be made (Qt's X11 platform aborts): one
    // line that names the display, and status 1.
    if (!platform::displayCanBeOpened(argc, argv))
        return 1;
    QApplication application(argc, argv);
    // Every window manager and task bar names the window.
    platform::nameWindowsForEveryWindowManager();
    // The updater's lines also go to standard error: whoever started it (the broadcaster, a
    // terminal, a test) sees how the update went.
    HVLogger::defaultLogger()->registerHandler(HVStderrLogHandler::create(nullptr, 5));
#ifdef TESSARINE_UI_DRIVER
    // The tests' hold on the update session's queue (updater/DriverCommands.h).
    addSessionQueueDriverCommands();
    ui_driver::startIfRequested();
#endif
    // The frameworks and the crash kit read the program's defaults where the broadcaster puts them.
    auto defaults = platform::UserDefaults::standardUserDefaults();
    HVKeychain::setStandardUserDefaults(HVUserDefaultsSource::sourceForUserDefaults(defaults));
    FLTUserDefaults::setApplicationDefaultsSource(FLTApplicationDefaultsSource::sourceForUserDefaults(defaults));
    platform::startApplicationLifecycleNotifications();
    auto delegate = AppDelegate::create();
    registerUpdateScenes();
    // The manager reads the content host from the service configuration (a test passes its own
    // as arguments) when it is first used, below.

    QWidget window;
    window.setObjectName(QStringLiteral("updaterWindow"));
    window.setWindowTitle(QStringLiteral("Tessarine Updater"));
    window.setFixedSize(480, 240);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto first = std::dynamic_pointer_cast<platform::ViewController>(
        platform::instantiateScene("Main", "UpdateProgressViewController"));
    layout->addWidget(first->view());
    // The window manager's close (the title bar's, Alt+F4) ends the updater as its screens' Quit
    // does, but never in the middle of the install script, which swaps the bundle (cut off between
    // its two renames it would leave no program at all): the end waits behind whatever runs on
    // the update session's queue, where the script runs, and the window shows the progress until
    // then. A download that completes behind the close starts no script (the manager is told
    // first): the user who closes during the download keeps the installed program.
    answerCloseRequest(&window, [] {
        UPDATE_LOG("The window was closed: quitting once nothing is being installed");
        auto manager = UpdateManager::sharedInstance();
        manager->requestQuit();
        manager->sessionQueue()->async([] {
            platform::DispatchQueue::main()->async([] {
                if (auto& terminate = UpdateScreenServices::current().terminate)
                    terminate();
            });
        });
    });
    window.show();
    delegate->applicationDidFinishLaunching();
    const int status = application.exec();
#ifdef TESSARINE_UI_DRIVER
    ui_driver::stop();
    releaseSessionQueueHold(); // the queue's blocks run before the end
#endif
    delegate->applicationWillTerminate();
    defaults->synchronize();
    return status;
}
