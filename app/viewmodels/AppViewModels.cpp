/*
 * Builds the main view model with the beta owner copied from the app model, a menu model bound to
 * it, and the preferences view model.
 */
#include "app/viewmodels/AppViewModels.h"

#include "app/viewmodels/MainMenuModel.h"
#include "app/viewmodels/MainViewModel.h"
#include "app/viewmodels/PreferencesViewModel.h"

AppViewModels makeAppViewModels(const std::shared_ptr<AppModel>& appModel, const BroadcastModelRef& broadcastModel)
{
    AppViewModels made;
    made.main = MainViewModel::create(appModel, broadcastModel);
    made.main->setBetaOwner(appModel->betaOwner());
    made.mainMenu = MainMenuModel::create(made.main);
    made.preferences = PreferencesViewModel::create(appModel);
    // One object fills both the presented and driven roles.
    made.mainPresented = made.main;
    made.mainDriven = made.main;
    made.preferencesPresented = made.preferences;
    return made;
}
