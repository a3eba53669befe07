// The preferences window's screen: nobody signed in, signed in, and while a broadcast runs (the
// resolution choice off).

#include "tools/app-screenshots/app_screenshots.h"

#include "HVFramework/HVAnalytics/HVAnalytics.h"
#include "HVFramework/Ordano/ODOperationTaskManager.h"
#include "app/model/AppModel.h"
#include "app/screens/PreferencesViewController.h"
#include "app/viewmodels/AppViewModels.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QWidget>

namespace {

// The application model with its broadcast model, signed in to nothing and asking no server.
std::shared_ptr<AppModel> makeModel()
{
    AppModelEnvironment environment;
    environment.configuration.apiHost = "127.0.0.1:9";
    environment.configuration.eventLogHost = "127.0.0.1:9";
    environment.restClient = HVRestClient::create("https://127.0.0.1:9", "https://127.0.0.1:9");
    environment.versionString = "1.4.2 (118)";
    environment.hasAudioInput = [] { return true; };
    environment.terminate = [] {};
    environment.makeViewModels = makeAppViewModels;
    auto model = AppModel::create(environment);
    model->setBroadcastModel(BroadcastModel::create(environment.restClient, nullptr));
    return model;
}

} // namespace

APP_SCREENSHOTS(preferences)
{
    auto app = makeModel();
    auto screen = PreferencesViewController::create();
    screen->setViewModel(app->preferencesViewModel());
    QWidget* view = screen->view();
    view->resize(PreferencesViewController::kWidth, PreferencesViewController::kHeight);
    QApplication::processEvents();
    app_screenshots::shoot(*view, "preferences-signed-out");

    // A user of our own: the e-mail and the logout button show (the view model reads them from the
    // user manager, which the screenshots have none of, so the screen is given them directly).
    screen->emailLabel->setText("caster@example.test");
    screen->logoutButton->setHidden(false);
    app_screenshots::shoot(*view, "preferences-signed-in");

    auto& model = *app->broadcastModel();
    model.startBroadcast();
    app_screenshots::shoot(*view, "preferences-broadcasting");
    model.stopBroadcast();
    model.taskQueue()->cancelAllTasks();
}
