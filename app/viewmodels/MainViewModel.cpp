#include "app/viewmodels/MainViewModel.h"

#include "app/model/AppModel.h"

#include <QFileDialog>

using platform::Value;

void MainViewModel::declareClass(platform::ClassDeclaration<MainViewModel>& d)
{
    d.property("viewName", &MainViewModel::viewName, &MainViewModel::setViewName);
}

std::shared_ptr<MainViewModel> MainViewModel::create(const std::shared_ptr<AppModel>& appModel, BroadcastModelRef broadcastModel)
{
    auto model = platform::makeObject<MainViewModel>();
    model->appModel_ = appModel;
    model->broadcastModel_ = std::move(broadcastModel);
    return model;
}

MainViewModel::~MainViewModel() = default;

Value MainViewModel::viewName() const
{
    std::lock_guard guard(viewNameLock_);
    return viewName_;
}

void MainViewModel::setViewName(Value viewName)
{
    willChangeValueForKey("viewName");
    {
        std::lock_guard guard(viewNameLock_);
        viewName_ = std::move(viewName);
    }
    didChangeValueForKey("viewName");
}

QFileDialog* MainViewModel::temporaryPanel() const { return temporaryPanel_.data(); }

void MainViewModel::start() {}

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

void MainViewModel::presentBroadcastEnded() {}

void MainViewModel::willPresentBy(const Value& presenter) { ViewModel::willPresentBy(presenter); }
