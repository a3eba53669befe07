#include "app/Tessarine/CompositionRoot.h"

#include "HVFramework/HVAnalytics/HVAnalytics.h"
#include "HVFramework/HVFoundation/HVServiceConfiguration.h"
#include "HVFramework/Lumeq/LQListenable.h"
#include "HVFramework/Ordano/ODOperationTaskManager.h"
#include "app/model/AppModel.h"
#include "app/screens/LoginManager.h"
#include "app/screens/MainViewController.h"
#include "app/screens/MainWindowController.h"
#include "app/screens/OverlayViewController.h"
#include "app/screens/PreferencesViewController.h"
#include "app/screens/ResultScreens.h"
#include "app/screens/ScreenSelectorViewController.h"
#include "app/screens/SignInWindowController.h"
#include "app/screens/StartScreens.h"
#include "app/viewmodels/AppViewModels.h"
#include "platform/appkit/workspace.h"
#include "platform/foundation/user_defaults.h"
#include "platform/foundation/weak_callback.h"

namespace {

void registerScreenScenes()
{
    // The delegate makes the preferences window controller from the registry once it has launched.
    PreferencesWindowController::registerScenes();
    // The main window opens at launch with the init screen, before the model exists.
    registerStartScenes();
    registerResultScenes();
    registerMainScreenScene();
    registerSelectorScenes();
    registerOverlayScene();
}

// The web login needs the service's hosts, which are known only once the model is made.
void registerWebLoginScene(const HVServiceConfiguration& configuration)
{
    WebLoginConfiguration web;
    web.webBaseURL = configuration.webBaseURL();
    web.contentBaseURL = configuration.contentBaseURL();
    web.redirectURI = configuration.redirectURI();
    web.caFile = configuration.caFile;
    WebLoginViewController::registerScene(web);
}

std::shared_ptr<AppDelegateModel> makeAppModel(const std::weak_ptr<AppDelegate>& weakDelegate)
{
    auto delegate = weakDelegate.lock();
    const HVServiceConfiguration configuration = HVServiceConfiguration::current();
    registerWebLoginScene(configuration);

    // The main window controller hosts the sign-in once the screens have one; until then a
    // window of our own does.
    auto window = delegate ? std::dynamic_pointer_cast<platform::WindowController>(delegate->mainWindowController()) : nullptr;
    std::shared_ptr<SignInWindowController> signInWindow;
    if (!window) {
        signInWindow = SignInWindowController::create();
        window = signInWindow;
    }
    auto loginManager = LoginManager::create(window);

    platform::URLSessionConfiguration trust;
    trust.trust.caFile = configuration.caFile;
    auto restClient = HVRestClient::create(configuration.apiBaseURL(), configuration.webBaseURL(), trust);
    auto defaults = platform::UserDefaults::standardUserDefaults();
    auto userManager = UserManager::create(loginManager, restClient, defaults->objectForKey("username"),
                                           defaults->objectForKey("token"));
    userManager->setOperationQueue(ODOperationTaskManager::sharedManager()->defaultQueue());

    AppModelEnvironment environment;
    environment.userManager = userManager;
    environment.restClient = restClient;
    environment.configuration = configuration;
    environment.versionString = delegate ? delegate->versionString() : std::string();
    environment.openURL = [](const std::string& url) { platform::Workspace::sharedWorkspace()->openURL(url); };
    environment.makeBroadcastModel = [](const std::shared_ptr<HVRestClient>& rest) {
        return BroadcastModel::create(rest, HVAnalytics::sharedInstance());
    };
    environment.makeViewModels = makeAppViewModels;
    environment.terminate = platform::whileAlive(weakDelegate, &AppDelegate::terminate);
    auto model = AppModel::create(environment);
    // A sign-in page that could not be loaded loads again when the network comes back, as the
    // model's own offline handling hears of it.
    if (auto page = loginManager->webLoginViewController())
        page->followReachabilityOf(model);
    // The main window shows what the model presents from now on, and is left out of the
    // broadcast's pictures.
    if (auto mainWindow = std::dynamic_pointer_cast<MainWindowController>(window)) {
        model->setAppWindow(mainWindow->window());
        LQ::addListener(*model, mainWindow);
    }
    if (auto preferences = delegate ? std::dynamic_pointer_cast<PreferencesWindowController>(delegate->preferencesWindowController()) : nullptr)
        LQ::addListener(*model, preferences);
    if (signInWindow) {
        LQ::addListener(*model, signInWindow);
        // The model's listeners are held weakly: the window lives as long as the model, and
        // goes with it (before the application object, whose widgets it holds), not at exit.
        static const platform::AssociationKey kSignInWindowKey("__signInWindow");
        model->setAssociatedObject(kSignInWindowKey, platform::Value(std::static_pointer_cast<platform::Object>(signInWindow)));
    }
    return model;
}

} // namespace

void installCompositionRoot(const std::weak_ptr<AppDelegate>& delegate)
{
    registerScreenScenes();
    AppDelegate::setModelFactory([delegate] { return makeAppModel(delegate); });
}
