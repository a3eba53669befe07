#pragma once
// The updater's application delegate. The update screens do all the work (the progress screen
// starts it when it loads); the delegate only answers the application's launch and quit and can
// give the bundle's version string. `centralLogService` is kept for the delegate's shape: the
// updater registers no analytics service and makes no central log client, so its events are only
// logged by the analytics hub.
//
// Threads: the main thread.

#include "HVFramework/HVAnalytics/HVCentralLogService.h"
#include "platform/foundation/object.h"

#include <memory>
#include <string>

class AppDelegate : public platform::Object {
    PLATFORM_OBJECT(AppDelegate, platform::Object)
public:
    static std::shared_ptr<AppDelegate> create() { return platform::makeObject<AppDelegate>(); }

    void applicationDidFinishLaunching() {}
    void applicationWillTerminate() {}

    const std::shared_ptr<HVCentralLogService>& centralLogService() const { return centralLogService_; }
    void setCentralLogService(std::shared_ptr<HVCentralLogService> service) { centralLogService_ = std::move(service); }

    // "CFBundleShortVersionString (CFBundleVersion)", e.g. "1.0.1 (2)".
    static std::string versionString();

protected:
    AppDelegate() = default;

private:
    std::shared_ptr<HVCentralLogService> centralLogService_;
};
