#pragma once
// The application's view models as the application model makes them at the first sign-in, right
// after its broadcast model (give makeAppViewModels as AppModelEnvironment::makeViewModels): the
// main view model, which the model presents and drives, the main drop-down menu's model bound to
// it, and the preferences view model.
//
// Threads: the main thread.

#include "app/model/AppModel.h"
#include "app/model/BroadcastModel.h"

#include <memory>

AppViewModels makeAppViewModels(const std::shared_ptr<AppModel>& appModel, const BroadcastModelRef& broadcastModel);
