#include "platform/appkit/application_lifecycle.h"

#include "platform/foundation/notification_center.h"

#include <QCoreApplication>
#include <QGuiApplication>

#include <atomic>
#include <string>

namespace platform {

namespace {
std::atomic<bool> active{false};
std::atomic<bool> started{false};

void post(std::string_view name)
{
    NotificationCenter::defaultCenter().post(std::string(name));
}
} // namespace

void applicationActiveStateChanged(bool nowActive)
{
    if (active.exchange(nowActive) == nowActive)
        return;
    if (nowActive) {
        post(ApplicationWillBecomeActiveNotification);
        post(ApplicationDidBecomeActiveNotification);
    } else {
        post(ApplicationWillResignActiveNotification);
        post(ApplicationDidResignActiveNotification);
    }
}

void applicationWillTerminate()
{
    post(ApplicationWillTerminateNotification);
}

bool startApplicationLifecycleNotifications()
{
    auto* application = QCoreApplication::instance();
    if (!application)
        return false;
    if (started.exchange(true))
        return true;
    if (auto* gui = qobject_cast<QGuiApplication*>(application)) {
        active = QGuiApplication::applicationState() == Qt::ApplicationActive;
        QObject::connect(gui, &QGuiApplication::applicationStateChanged, gui,
                         [](Qt::ApplicationState state) { applicationActiveStateChanged(state == Qt::ApplicationActive); });
    }
    QObject::connect(application, &QCoreApplication::aboutToQuit, application, [] { applicationWillTerminate(); });
    return true;
}

} // namespace platform
