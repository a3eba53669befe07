#pragma once
// The desktop around the program: starting other programs, opening pages and folders, keeping
// the display awake, the screen lock and system sleep, the status item and the battery. One
// interface, so tests replace what they must not really do (open a browser, start a program).
//
// The system workspace:
//   launchApplication   QProcess::startDetached; a program that cannot be executed (missing, no
//                       execute permission, a noexec mount) answers false
//   openURL, openFile   QDesktopServices (the user's browser, file manager)
//   beginActivity       org.freedesktop.ScreenSaver.Inhibit on the session bus; ending the
//                       activity sends UnInhibit with the cookie (also when the cookie comes later)
//   delaySleep          logind's Inhibit("sleep", ..., "delay") on the system bus: logind waits
//                       for the lock's file to close (at most its InhibitDelayMaxUSec, logged once)
//                       before it sleeps; ending it closes the file (also when it comes later)
//   session events      the screen saver's ActiveChanged(true/false) posts ScreenIsLockedNotification
//                       / ScreenIsUnlockedNotification, logind's PrepareForSleep(true/false) on the
//                       system bus WorkspaceWillSleepNotification / WorkspaceDidWakeNotification,
//                       on the default notification centre, on the main thread
//   statusItem          QSystemTrayIcon when the desktop has a tray, else none
//   battery             /sys/class/power_supply (under a root folder tests replace)
// The session bus is used only when DBUS_SESSION_BUS_ADDRESS is set or $XDG_RUNTIME_DIR/bus
// exists, the system bus when DBUS_SYSTEM_BUS_ADDRESS is set or /run/dbus/system_bus_socket
// exists: never an auto-launched bus. Without a bus these do nothing, and say so once in the log.
//
// Threads: the main thread (a QApplication for the status item, QCoreApplication otherwise).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

inline constexpr std::string_view ScreenIsLockedNotification = "com.apple.screenIsLocked";
inline constexpr std::string_view ScreenIsUnlockedNotification = "com.apple.screenIsUnlocked";
inline constexpr std::string_view WorkspaceWillSleepNotification = "NSWorkspaceWillSleepNotification";
inline constexpr std::string_view WorkspaceDidWakeNotification = "NSWorkspaceDidWakeNotification";

// Keeps something from happening while it lives (or until end()): the display from sleeping
// (beginActivity), the system from sleeping before the program is ready (delaySleep).
class Activity {
public:
    virtual ~Activity() = default;
    virtual void end() = 0;
};

// An item in the desktop's status area with a menu of plain entries.
class StatusItem {
public:
    virtual ~StatusItem() = default;
};

struct StatusMenuEntry {
    std::string title;
    std::function<void()> action;
};

class Workspace {
public:
    virtual ~Workspace() = default;

    // The system's workspace unless one was installed.
    static std::shared_ptr<Workspace> sharedWorkspace();
    static void setSharedWorkspace(std::shared_ptr<Workspace> workspace);
    static std::shared_ptr<Workspace> makeSystemWorkspace();

    // Starts the executable with the arguments, detached (it outlives us); its pid through `pid`.
    virtual bool launchApplication(const std::string& executablePath, const std::vector<std::string>& arguments,
                                   std::int64_t* pid = nullptr);
    virtual bool openURL(const std::string& url);
    // A folder in the file manager, a file in its application.
    virtual bool openFile(const std::string& path);

    virtual std::shared_ptr<Activity> beginActivity(const std::string& reason);
    // Asks the system to wait, when it goes to sleep, until the activity ends. Only a lock taken
    // before the sleep notice counts: take it while there is something to finish.
    virtual std::shared_ptr<Activity> delaySleep(const std::string& reason);
    // Starts posting the lock, unlock, sleep and wake notifications; a second call does nothing.
    virtual void startSessionNotifications();

    virtual std::shared_ptr<StatusItem> makeStatusItem(const std::string& toolTip, const std::string& iconName,
                                                       std::vector<StatusMenuEntry> menu);

    // Seconds of battery left: -2 on mains power or without a battery, -1 while the estimate is
    // not known yet (just unplugged).
    virtual double batteryTimeRemaining();
};

// The battery estimate from a power_supply folder (/sys/class/power_supply on a machine).
double batteryTimeRemainingFromPowerSupplies(const std::filesystem::path& folder);

} // namespace platform
