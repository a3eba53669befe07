#pragma once
// Builds the broadcaster's application model as the application delegate's model factory asks:
// the service configuration, the REST client with the service's trust, the sign-in (the web
// login in the main window, the user manager with the stored credentials) and the AppModel with
// its listeners.
//
// Threads: the main thread.

#include "app/model/AppDelegate.h"

#include <memory>

void installTessarineModelFactory(const std::weak_ptr<AppDelegate>& delegate);
