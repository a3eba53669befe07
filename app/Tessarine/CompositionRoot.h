#pragma once
// The broadcaster's composition root: the one place that knows every concrete piece of the running
// program. It registers the screens' scenes and gives the application delegate its model factory,
// which builds the service configuration, the REST client with the service's trust, the sign-in
// (the web login in the main window, the user manager with the stored credentials) and the
// AppModel with its view models and listeners.
//
//     auto delegate = AppDelegate::create();
//     installCompositionRoot(delegate);
//     delegate->applicationWillFinishLaunching();
//
// Threads: the main thread.

#include "app/model/AppDelegate.h"

#include <memory>

void installCompositionRoot(const std::weak_ptr<AppDelegate>& delegate);
