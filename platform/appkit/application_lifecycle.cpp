/*
 * Turns Qt's application state changes and its quit into notifications on the default
 * NotificationCenter, and keeps an optional termination deadline that the terminate notification
 * reports. The active flag and the deadline are atomics shared across calls.
 * startApplicationLifecycleNotifications needs an existing QCoreApplication and connects signals
 * only on its first successful call.
 */
#include "platform/appkit/application_lifecycle.h"

#include "platform/foundation/notification_center.h"
#include "platform/foundation/value.h"

#include <QCoreApplication>
#include <QGuiApplication>

#include <algorithm>
#include <atomic>
#include <string>

namespace platform {

namespace {
std::atomic<bool> active{false};
std::atomic<bool> started{false};
// steady_clock's count of the deadline; the largest count while none is set.
std::atomic<std::chrono::steady_clock::rep> deadline{std::chrono::steady_clock::time_point::max().time_since_epoch().count()};

void post(std::string_view name)
{
    NotificationCenter::defaultCenter().post(std::string(name));
}
} // namespace

void applicationActiveStateChanged(bool nowActive)
{
    // The exchange both records the new state and reveals whether it was already that state, so a
    // repeated state posts nothing.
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
    DictionaryRef userInfo;
    // Without a deadline the notification goes out with no user info.
    if (const auto left = terminationSecondsLeft()) {
        userInfo = Dictionary::make();
        userInfo->set(Value(std::string(ApplicationTerminationSecondsLeftKey)), Value(*left));
    }
    NotificationCenter::defaultCenter().post(std::string(ApplicationWillTerminateNotification), nullptr, userInfo);
}

void setTerminationDeadline(std::chrono::steady_clock::time_point when)
{
    const auto count = when.time_since_epoch().count();
    auto current = deadline.load();
    // Keeps only the earliest deadline: the loop stops once count is not earlier than current,
    // which a failed exchange refreshes. Example: with 100 s stored, 80 s replaces it and a later
    // 90 s is ignored.
    while (count < current && !deadline.compare_exchange_weak(current, count)) {
    }
}

std::optional<double> terminationSecondsLeft()
{
    const auto count = deadline.load();
    // The largest count means none, so a deadline set at time_point::max itself reads as none.
    if (count == std::chrono::steady_clock::time_point::max().time_since_epoch().count())
        return std::nullopt;
    const auto left = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(count)) - std::chrono::steady_clock::now();
    // A passed deadline reports 0 rather than a negative number.
    return std::max(0.0, std::chrono::duration<double>(left).count());
}

bool startApplicationLifecycleNotifications()
{
    auto* application = QCoreApplication::instance();
    if (!application)
        return false;
    // Reached only with an application, so a call made before one existed can still connect later.
    if (started.exchange(true))
        return true;
    if (auto* gui = qobject_cast<QGuiApplication*>(application)) {
        // Seeded from the current state so that the first real change posts its pair and an
        // unchanged state posts nothing.
        active = QGuiApplication::applicationState() == Qt::ApplicationActive;
        QObject::connect(gui, &QGuiApplication::applicationStateChanged, gui,
                         [](Qt::ApplicationState state) { applicationActiveStateChanged(state == Qt::ApplicationActive); });
    }
    QObject::connect(application, &QCoreApplication::aboutToQuit, application, [] { applicationWillTerminate(); });
    return true;
}

} // namespace platform
