/*
 * Connects the program to the Linux desktop session. It launches programs and opens URLs or files
 * through Qt, keeps the display awake with the screen saver's Inhibit on the session bus, and
 * delays sleep with logind's delay lock on the system bus. It also relays screen lock and sleep
 * signals as NotificationCenter posts, shows a tray icon with a menu, and estimates battery time
 * from power supply files. Activities are shared pointers whose end() or destruction releases what
 * they hold; the bus replies come later on the event loop, so an activity may end before its
 * cookie or descriptor arrives, and the reply handler then gives it back.
 */
#include "platform/appkit/workspace.h"

#include "platform/foundation/notification_center.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <QDesktopServices>
#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QUrl>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>

namespace platform {

namespace {

// The screen saver interface pairs Inhibit and UnInhibit by a cookie and signals ActiveChanged;
// logind's Manager gives the sleep lock and signals PrepareForSleep.
constexpr const char* kScreenSaverService = "org.freedesktop.ScreenSaver";
constexpr const char* kScreenSaverPath = "/org/freedesktop/ScreenSaver";
constexpr const char* kScreenSaverInterface = "org.freedesktop.ScreenSaver";
constexpr const char* kLogindService = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindInterface = "org.freedesktop.login1.Manager";

// Guards g_shared, which stays null until sharedWorkspace first creates one or setSharedWorkspace
// sets one.
std::mutex g_sharedLock;
std::shared_ptr<Workspace> g_shared;

// The caller owns the flag, a function-static in every use here, so each condition is printed at
// most once per process.
void logOnce(bool& said, const char* message)
{
    if (said)
        return;
    said = true;
    std::fprintf(stderr, "Workspace: %s\n", message);
}

// The bus at an address we were given or that exists; no auto-launch (libdbus would start a
// daemon through X11 for an unset session address).
std::optional<QDBusConnection> connectBus(const char* environment, const std::string& fallbackSocket, const char* name)
{
    // An empty variable counts as unset, e.g. with DBUS_SESSION_BUS_ADDRESS unset and
    // XDG_RUNTIME_DIR=/run/user/1000, the address becomes unix:path=/run/user/1000/bus if that
    // file exists.
    QString address;
    if (const char* given = std::getenv(environment); given && *given) {
        address = QString::fromUtf8(given);
    } else {
        // With an error_code, exists does not throw; a failed check counts as no socket.
        std::error_code error;
        if (fallbackSocket.empty() || !std::filesystem::exists(fallbackSocket, error))
            return std::nullopt;
        address = "unix:path=" + QString::fromStdString(fallbackSocket);
    }
    // One connection per address and process: the name keeps it.
    QDBusConnection connection = QDBusConnection::connectToBus(address, QString::fromLatin1(name) + ":" + address);
    // connectToBus returns an object even when it fails, so isConnected tells the two apart.
    if (!connection.isConnected())
        return std::nullopt;
    return connection;
}

std::optional<QDBusConnection> sessionBus()
{
    // An unset or empty XDG_RUNTIME_DIR leaves no fallback socket, so only the environment's
    // address can give a bus.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string socket = runtime && *runtime ? std::string(runtime) + "/bus" : std::string();
    return connectBus("DBUS_SESSION_BUS_ADDRESS", socket, "tessarine-session");
}

std::optional<QDBusConnection> systemBus()
{
    return connectBus("DBUS_SYSTEM_BUS_ADDRESS", "/run/dbus/system_bus_socket", "tessarine-system");
}

// Receives the bus signals on the main thread and turns them into notifications.
class SessionEventRelay : public QObject {
    Q_OBJECT
public Q_SLOTS:
    // True means the screen saver became active, posted as the screen being locked.
    void activeChanged(bool active)
    {
        NotificationCenter::defaultCenter().post(std::string(active ? ScreenIsLockedNotification : ScreenIsUnlockedNotification));
    }
    // logind sends true before the system sleeps and false after it wakes.
    void prepareForSleep(bool sleeping)
    {
        NotificationCenter::defaultCenter().post(std::string(sleeping ? WorkspaceWillSleepNotification : WorkspaceDidWakeNotification));
    }
};

// begin calls shared_from_this, so the object must already be owned by a shared_ptr when begin
// runs.
class ScreenSaverActivity final : public Activity, public std::enable_shared_from_this<ScreenSaverActivity> {
public:
    explicit ScreenSaverActivity(QDBusConnection connection) : connection_(std::move(connection)) {}
    // Dropping the last reference releases the inhibition just as end() does.
    ~ScreenSaverActivity() override { end(); }

    void begin(const std::string& reason)
    {
        QDBusMessage call = QDBusMessage::createMethodCall(kScreenSaverService, kScreenSaverPath, kScreenSaverInterface, "Inhibit");
        call << QCoreApplication::applicationName() << QString::fromStdString(reason);
        // The watcher has no parent; its own finished handler deletes it.
        auto* watcher = new QDBusPendingCallWatcher(connection_.asyncCall(call));
        // The weak pointer keeps the pending reply from holding the activity alive; the copied
        // connection lets the handler still give the cookie back once the activity is gone.
        std::weak_ptr<ScreenSaverActivity> weak = shared_from_this();
        QDBusConnection connection = connection_;
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [weak, connection](QDBusPendingCallWatcher* done) {
            done->deleteLater();
            QDBusPendingReply<uint> reply = *done;
            if (reply.isError()) {
                std::fprintf(stderr, "Workspace: the screen saver refused to stay off: %s\n",
                             reply.error().message().toUtf8().constData());
                return;
            }
            auto self = weak.lock();
            // Without this, an inhibition granted after end() would stay with nothing left to
            // release it.
            if (!self || self->ended_) {
                // Ended before the cookie came: give it back at once.
                unInhibit(connection, reply.value());
                return;
            }
            self->cookie_ = reply.value();
        });
    }

    void end() override
    {
        // Repeat calls do nothing. If the cookie has not come yet, ended_ alone makes the reply
        // handler release it.
        if (ended_)
            return;
        ended_ = true;
        if (cookie_)
            unInhibit(connection_, *cookie_);
    }

private:
    static void unInhibit(QDBusConnection connection, uint cookie)
    {
        QDBusMessage call = QDBusMessage::createMethodCall(kScreenSaverService, kScreenSaverPath, kScreenSaverInterface, "UnInhibit");
        call << cookie;
        // NoBlock sends the release without waiting for an answer.
        connection.call(call, QDBus::NoBlock);
    }

    QDBusConnection connection_;
    // Empty until the Inhibit reply arrives, and it stays empty if the screen saver refused.
    std::optional<uint> cookie_;
    bool ended_ = false;
};

// logind's delay lock: a file descriptor whose closing lets the sleep go on.
class SleepDelayActivity final : public Activity, public std::enable_shared_from_this<SleepDelayActivity> {
public:
    ~SleepDelayActivity() override { end(); }

    // In delay mode, logind holds the sleep until the descriptor closes, up to its maximum delay.
    void begin(QDBusConnection connection, const std::string& reason)
    {
        QDBusMessage call = QDBusMessage::createMethodCall(kLogindService, kLogindPath, kLogindInterface, "Inhibit");
        call << QStringLiteral("sleep") << QCoreApplication::applicationName() << QString::fromStdString(reason)
             << QStringLiteral("delay");
        auto* watcher = new QDBusPendingCallWatcher(connection.asyncCall(call));
        std::weak_ptr<SleepDelayActivity> weak = shared_from_this();
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [weak](QDBusPendingCallWatcher* done) {
            done->deleteLater();
            QDBusPendingReply<QDBusUnixFileDescriptor> reply = *done;
            if (reply.isError()) {
                std::fprintf(stderr, "Workspace: logind refused to delay sleep: %s\n", reply.error().message().toUtf8().constData());
                return;
            }
            auto self = weak.lock();
            if (!self || self->ended_) {
                return; // the reply's own copy closes with it: nothing is held
            }
            // The reply's descriptor closes with the reply: keep a copy of our own.
            self->lock_ = reply.value();
        });
        logDelayLimit(connection);
    }

    void end() override
    {
        // Replacing lock_ with an empty descriptor closes our copy, which lets a held sleep go on;
        // calling it again is harmless.
        ended_ = true;
        lock_ = QDBusUnixFileDescriptor();
    }

private:
    // How long logind waits for us at most: a save that takes longer is cut by the sleep.
    static void logDelayLimit(QDBusConnection connection)
    {
        // Function-static: only the first delaySleep of the process asks.
        static bool asked = false;
        if (asked)
            return;
        asked = true;
        QDBusMessage get = QDBusMessage::createMethodCall(kLogindService, kLogindPath, "org.freedesktop.DBus.Properties", "Get");
        get << QString::fromLatin1(kLogindInterface) << QStringLiteral("InhibitDelayMaxUSec");
        auto* watcher = new QDBusPendingCallWatcher(connection.asyncCall(get));
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [](QDBusPendingCallWatcher* done) {
            done->deleteLater();
            QDBusPendingReply<QDBusVariant> reply = *done;
            if (reply.isError())
                return;
            bool ok = false;
            // The property is in microseconds, e.g. 5000000 is printed as 5.0 s.
            const qulonglong microseconds = reply.value().variant().toULongLong(&ok);
            if (ok)
                std::fprintf(stderr, "Workspace: the system waits at most %.1f s before it sleeps\n", double(microseconds) / 1e6);
        });
    }

    QDBusUnixFileDescriptor lock_;
    bool ended_ = false;
};

// Returned when a bus is missing, so callers always get an activity to end.
class NoActivity final : public Activity {
public:
    void end() override {}
};

class TrayStatusItem final : public StatusItem {
public:
    // Each entry's action is moved into its lambda, and a null action makes the menu item do
    // nothing.
    TrayStatusItem(const std::string& toolTip, const std::string& iconName, std::vector<StatusMenuEntry> entries)
    {
        for (auto& entry : entries) {
            QAction* action = menu_.addAction(QString::fromStdString(entry.title));
            auto callback = std::move(entry.action);
            QObject::connect(action, &QAction::triggered, action, [callback] {
                if (callback)
                    callback();
            });
        }
        icon_.setToolTip(QString::fromStdString(toolTip));
        icon_.setIcon(QIcon::fromTheme(QString::fromStdString(iconName)));
        // The icon keeps a pointer to menu_; menu_ is declared before icon_, so the icon is
        // destroyed first.
        icon_.setContextMenu(&menu_);
        icon_.show();
    }

private:
    QMenu menu_;
    QSystemTrayIcon icon_;
};

// A missing or unreadable file gives an empty string, and trailing spaces and line ends are cut,
// e.g. "Battery \r" becomes "Battery".
std::string readLine(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ' || line.back() == '\r'))
        line.pop_back();
    return line;
}

std::optional<double> readNumber(const std::filesystem::path& path)
{
    const std::string text = readLine(path);
    if (text.empty())
        return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // The whole text must be a number: "1234" gives 1234, while "12ab" or "abc" give nothing.
    if (end == text.c_str() || *end != '\0')
        return std::nullopt;
    return value;
}

} // namespace

std::shared_ptr<Workspace> Workspace::makeSystemWorkspace() { return std::make_shared<Workspace>(); }

// Created on first use under the lock; callers keep a shared pointer, so a later replacement does
// not destroy one in use.
std::shared_ptr<Workspace> Workspace::sharedWorkspace()
{
    std::lock_guard lock(g_sharedLock);
    if (!g_shared)
        g_shared = makeSystemWorkspace();
    return g_shared;
}

// A null workspace makes the next sharedWorkspace call create a fresh system workspace.
void Workspace::setSharedWorkspace(std::shared_ptr<Workspace> workspace)
{
    std::lock_guard lock(g_sharedLock);
    g_shared = std::move(workspace);
}

bool Workspace::launchApplication(const std::string& executablePath, const std::vector<std::string>& arguments,
                                  std::int64_t* pid)
{
    QStringList list;
    for (const auto& argument : arguments)
        list << QString::fromStdString(argument);
    // Stays -1 unless the start succeeds, so *pid is -1 on every failure.
    qint64 started = -1;
    // startDetached reports an exec failure (missing program, no permission, noexec mount).
    const bool ok = QProcess::startDetached(QString::fromStdString(executablePath), list, QString(), &started);
    if (pid)
        *pid = ok ? started : -1;
    return ok;
}

bool Workspace::openURL(const std::string& url) { return QDesktopServices::openUrl(QUrl(QString::fromStdString(url))); }

bool Workspace::openFile(const std::string& path)
{
    return QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path)));
}

std::shared_ptr<Activity> Workspace::beginActivity(const std::string& reason)
{
    static bool said = false;
    auto bus = sessionBus();
    if (!bus) {
        logOnce(said, "no session bus: the display may sleep during a broadcast");
        return std::make_shared<NoActivity>();
    }
    // Made shared before begin, as shared_from_this requires.
    auto activity = std::make_shared<ScreenSaverActivity>(*bus);
    activity->begin(reason);
    return activity;
}

std::shared_ptr<Activity> Workspace::delaySleep(const std::string& reason)
{
    static bool said = false;
    auto bus = systemBus();
    if (!bus) {
        logOnce(said, "no system bus: a sleep may cut a recording's save short");
        return std::make_shared<NoActivity>();
    }
    auto activity = std::make_shared<SleepDelayActivity>();
    activity->begin(*bus, reason);
    return activity;
}

void Workspace::startSessionNotifications()
{
    // Function-static: the bus signals are connected once per process, whatever the number of
    // calls.
    static bool started = false;
    if (started)
        return;
    started = true;
    static auto* relay = new SessionEventRelay; // lives as long as the process, on the main thread
    static bool saidSession = false;
    static bool saidSystem = false;
    if (auto bus = sessionBus()) {
        // An empty service name takes the signal from any sender on that path and interface.
        bus->connect(QString(), kScreenSaverPath, kScreenSaverInterface, "ActiveChanged", relay, SLOT(activeChanged(bool)));
    } else {
        logOnce(saidSession, "no session bus: screen lock and unlock are not seen");
    }
    if (auto bus = systemBus()) {
        bus->connect(kLogindService, kLogindPath, kLogindInterface, "PrepareForSleep", relay, SLOT(prepareForSleep(bool)));
    } else {
        logOnce(saidSystem, "no system bus: sleep and wake are not seen");
    }
}

std::shared_ptr<StatusItem> Workspace::makeStatusItem(const std::string& toolTip, const std::string& iconName,
                                                      std::vector<StatusMenuEntry> menu)
{
    // A tray icon needs a QApplication and a system tray; otherwise callers get nullptr and must
    // check for it.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()) || !QSystemTrayIcon::isSystemTrayAvailable())
        return nullptr;
    return std::make_shared<TrayStatusItem>(toolTip, iconName, std::move(menu));
}

double Workspace::batteryTimeRemaining() { return batteryTimeRemainingFromPowerSupplies("/sys/class/power_supply"); }

// Returns -2 on mains power or when no system battery is discharging, -1 when batteries discharge
// but no rate can be read, and otherwise seconds summed over the discharging batteries. For
// example, energy_now 30000000 µWh over power_now 10000000 µW gives 3 h, returned as 10800 s.
double batteryTimeRemainingFromPowerSupplies(const std::filesystem::path& folder)
{
    std::error_code error;
    std::optional<double> remaining;
    bool discharging = false;
    // A missing folder ends the loop at once with the error set, which leads to the -2 result.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const auto type = readLine(entry.path() / "type");
        // An online mains supply returns at once, even after batteries were counted.
        if (type == "Mains" && readLine(entry.path() / "online") == "1")
            return -2;
        if (type != "Battery" || readLine(entry.path() / "scope") == "Device")
            continue; // a mouse's or keyboard's battery says nothing of ours
        if (readLine(entry.path() / "status") != "Discharging")
            continue;
        discharging = true;
        // Energy over power (µWh / µW), or charge over current (µAh / µA); hours either way.
        auto stored = readNumber(entry.path() / "energy_now");
        auto rate = readNumber(entry.path() / "power_now");
        if (!stored || !rate) {
            // Falls back to charge over current when either energy or power is missing.
            stored = readNumber(entry.path() / "charge_now");
            rate = readNumber(entry.path() / "current_now");
        }
        if (stored && rate && *rate > 0)
            remaining = remaining.value_or(0) + *stored / *rate * 3600.0;
    }
    if (!discharging)
        return -2; // no battery in use: as on mains power
    return remaining.value_or(-1);
}

} // namespace platform

#include "workspace.moc"
