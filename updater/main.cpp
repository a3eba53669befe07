// TessarineUpdater: started by the broadcaster from its private temporary copy with
// "-appVersion <version> -appPath <Tessarine.app> -appPid <pid>" (read through the standard user
// defaults' argument domain). Its one window shows the update screens; the progress screen checks
// the descriptor again, downloads the archive, runs the install script and offers to start the
// broadcaster again.

#include "updater/AppDelegate.h"

#include "app/update/UpdateManager.h"
#include "app/update/UpdateScreens.h"

#include "HVFramework/HVFoundation/HVLogger.h"
#include "HVFramework/HVFoundation/HVStderrLogHandler.h"

#include "platform/appkit/application_lifecycle.h"
#include "platform/appkit/scene_registry.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/user_defaults.h"

#include <QApplication>
#include <QVBoxLayout>
#include <QWidget>

namespace {

// The content host and its CA: Info.plist's service configuration, each key overridable by the
// user default of the same name (a test points them at its own fake).
std::string configurationValue(const char* key)
{
    const platform::Value overridden = platform::UserDefaults::standardUserDefaults()->objectForKey(key);
    if (overridden.isString() && !overridden.string().empty())
        return overridden.string();
    const platform::Value value = platform::Bundle::mainBundle()->objectForInfoDictionaryKey(key);
    return value.isString() ? value.string() : std::string();
}

UpdateConfiguration updateConfiguration()
{
    UpdateConfiguration configuration;
    std::string host = configurationValue("ContentHost");
    if (host.find("://") == std::string::npos)
        host = "https://" + host;
    configuration.descriptorURL = host + std::string(kUpdateDescriptorPath);
    configuration.caFile = configurationValue("ServiceCAFile");
    return configuration;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    // The updater's lines also go to standard error: whoever started it (the broadcaster, a
    // terminal, a test) sees how the update went.
    HVLogger::defaultLogger()->registerHandler(HVStderrLogHandler::create(nullptr, 5));
    platform::startApplicationLifecycleNotifications();
    auto delegate = AppDelegate::create();
    registerUpdateScenes();
    UpdateManager::sharedInstance()->setConfiguration(updateConfiguration());

    QWidget window;
    window.setWindowTitle(QStringLiteral("Tessarine Updater"));
    window.setFixedSize(480, 240);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto first = std::dynamic_pointer_cast<platform::ViewController>(
        platform::instantiateScene("Main", "UpdateProgressViewController"));
    layout->addWidget(first->view());
    window.show();
    delegate->applicationDidFinishLaunching();
    const int status = application.exec();
    delegate->applicationWillTerminate();
    return status;
}
