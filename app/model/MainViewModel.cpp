/*
 * Creates the main view model on the preview view and sends quit and logout straight to the
 * application model, with no confirmation shown. The application model is held weakly, so once it
 * is gone both requests do nothing.
 */
#include "app/model/MainViewModel.h"

#include "app/model/AppModel.h"

std::shared_ptr<MainViewModel> MainViewModel::create(const std::shared_ptr<AppModel>& appModel, BroadcastModelRef broadcastModel)
{
    auto model = platform::makeObject<MainViewModel>();
    model->appModel_ = appModel;
    model->broadcastModel_ = std::move(broadcastModel);
    model->setViewName(platform::Value("PreviewView"));
    return model;
}

void MainViewModel::showQuitConfirmation()
{
    if (auto app = appModel_.lock()) {
        app->quit();
    }
}

void MainViewModel::showLogoutConfirmation()
{
    if (auto app = appModel_.lock()) {
        app->logout();
    }
}
