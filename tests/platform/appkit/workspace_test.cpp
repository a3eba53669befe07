// The workspace: programs started detached, the screen saver kept off and the lock, unlock, sleep
// and wake events over a private D-Bus daemon on which the test owns the screen saver's and
// logind's names, and the battery from fixture power-supply trees.

#include "platform/appkit/workspace.h"

#include "platform/foundation/notification_center.h"
#include "tests/support/dbus_daemon.h"
#include "tests/support/pump.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sys/stat.h>

namespace fs = std::filesystem;
using testing_support::pumpUntil;

namespace {

// The desktop's screen saver, as far as the program talks to it.
class FakeScreenSaver : public QDBusVirtualObject {
public:
    // Answers Inhibit by recording its first two arguments (the second is the reason the tests
    // check) and replying with a fixed cookie. Answers UnInhibit by recording the cookie it
    // receives. Any other member returns false, so the message is left unhandled.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        if (message.member() == "Inhibit") {
            inhibits.emplace_back(message.arguments().value(0).toString().toStdString(),
                                  message.arguments().value(1).toString().toStdString());
            // A fixed cookie lets a test check that UnInhibit returns the same value that Inhibit
            // handed out.
            connection.send(message.createReply(QVariant::fromValue(uint(77))));
            return true;
        }
        if (message.member() == "UnInhibit") {
            unInhibits.push_back(message.arguments().value(0).toUInt());
            connection.send(message.createReply());
            return true;
        }
        return false;
    }
    QString introspect(const QString&) const override { return {}; }

    // Read directly by the tests and cleared before each round.
    std::vector<std::pair<std::string, std::string>> inhibits;
    std::vector<uint> unInhibits;
};

// Points both the session and the system bus address at one private daemon, so the workspace finds
// the screen saver and logind names on the same bus. Those names are owned by the test's own
// "owner" connection.
class WorkspaceBusTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(bus.start());
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
        // A named connection separate from the default one; TearDown disconnects it by that same
        // name.
        owner = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "owner"));
        ASSERT_TRUE(owner->isConnected());
        ASSERT_TRUE(owner->registerService("org.freedesktop.ScreenSaver"));
        ASSERT_TRUE(owner->registerService("org.freedesktop.login1"));
        // Names and object are in place before any test makes its workspace, so the first Inhibit
        // call finds them.
        ASSERT_TRUE(owner->registerVirtualObject("/org/freedesktop/ScreenSaver", &screenSaver));
    }
    void TearDown() override
    {
        // The connection object is released before the named connection is dropped from the bus.
        owner.reset();
        QDBusConnection::disconnectFromBus("owner");
    }

    // Sends a signal carrying one bool from the owner connection, so it comes from the owned
    // names.
    void emitSignal(const char* path, const char* interface, const char* name, bool value)
    {
        QDBusMessage signal = QDBusMessage::createSignal(path, interface, name);
        signal << value;
        ASSERT_TRUE(owner->send(signal));
    }

    testing_support::DBusDaemon bus;
    FakeScreenSaver screenSaver;
    std::unique_ptr<QDBusConnection> owner;
};

// Two rounds. In one, the activity is ended before the Inhibit reply can arrive. In the other, it
// is ended later by dropping the handle. Either way exactly one UnInhibit with cookie 77 must
// follow the Inhibit.
TEST_F(WorkspaceBusTest, AnActivityHoldsTheScreenSaverOffUntilItEnds)
{
    auto workspace = platform::Workspace::makeSystemWorkspace();
    for (bool endAtOnce : {false, true}) {
        SCOPED_TRACE(endAtOnce ? "ended before the cookie came" : "ended later");
        screenSaver.inhibits.clear();
        screenSaver.unInhibits.clear();
        auto activity = workspace->beginActivity("Broadcasting needs the system sleep to be disabled.");
        if (endAtOnce)
            activity->end();
        // pumpUntil runs the event loop until the condition holds or it times out, so the queued
        // D-Bus call gets delivered.
        ASSERT_TRUE(pumpUntil([&] { return !screenSaver.inhibits.empty(); }));
        EXPECT_EQ(screenSaver.inhibits[0].second, "Broadcasting needs the system sleep to be disabled.");
        if (!endAtOnce)
            activity.reset(); // dropping it ends it too
        ASSERT_TRUE(pumpUntil([&] { return !screenSaver.unInhibits.empty(); }));
        // Vector equality also rejects a second UnInhibit, or any cookie other than 77.
        EXPECT_EQ(screenSaver.unInhibits, std::vector<uint>{77});
    }
}

TEST_F(WorkspaceBusTest, LockUnlockSleepAndWakeBecomeNotifications)
{
    std::vector<std::string> seen;
    auto& center = platform::NotificationCenter::defaultCenter();
    std::vector<platform::NotificationCenter::ObserverId> observers;
    for (auto name : {platform::ScreenIsLockedNotification, platform::ScreenIsUnlockedNotification,
                      platform::WorkspaceWillSleepNotification, platform::WorkspaceDidWakeNotification}) {
        observers.push_back(center.addObserver(std::string(name), nullptr,
                                               [&seen](const platform::NotificationRef& n) { seen.push_back(n->name()); }));
    }
    auto workspace = platform::Workspace::makeSystemWorkspace();
    // Called twice on purpose: a second subscription would deliver each signal twice, and the
    // exact counts checked below would go off.
    workspace->startSessionNotifications();
    workspace->startSessionNotifications();

    struct Step {
        const char* path;
        const char* interface;
        const char* name;
        bool value;
        std::string_view expected;
    };
    // ActiveChanged true and false map to locked and unlocked; PrepareForSleep true and false map
    // to will sleep and did wake.
    const std::vector<Step> steps{
        {"/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "ActiveChanged", true, platform::ScreenIsLockedNotification},
        {"/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "ActiveChanged", false, platform::ScreenIsUnlockedNotification},
        {"/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", true, platform::WorkspaceWillSleepNotification},
        {"/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", false, platform::WorkspaceDidWakeNotification},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(std::string(steps[i].expected));
        emitSignal(steps[i].path, steps[i].interface, steps[i].name, steps[i].value);
        // Waits for exactly i + 1 names, so each signal yields one notification, in order.
        ASSERT_TRUE(pumpUntil([&] { return seen.size() == i + 1; }));
        EXPECT_EQ(seen.back(), steps[i].expected);
    }
    // The default center outlives this test, so its observers are removed.
    for (auto id : observers)
        center.removeObserver(id);
}

// No session bus address, and a system bus address pointing at a socket that does not exist. Every
// call must still return, and an activity handle is still made.
TEST(Workspace, WithoutABusNothingHappensAndNothingBreaks)
{
    testing_support::TempDir runtime;
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (runtime.path() / "none").string()).c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    auto workspace = platform::Workspace::makeSystemWorkspace();
    auto activity = workspace->beginActivity("reason");
    ASSERT_TRUE(activity);
    activity->end();
    workspace->startSessionNotifications();
    // makeStatusItem gives nullptr here.
    EXPECT_EQ(workspace->makeStatusItem("tip", "statusicon", {}), nullptr) << "no tray without a widget application";
}

TEST(Workspace, ProgramsStartDetachedOrFailToStart)
{
    testing_support::TempDir folder;
    const fs::path marker = folder.path() / "started";
    const fs::path script = folder.path() / "program";
    // The script writes its first two arguments to the marker, so the test can see that the
    // arguments reached the program.
    std::ofstream(script) << "#!/bin/sh\necho \"$1 $2\" > \"" << marker.string() << "\"\n";
    ::chmod(script.c_str(), 0755);
    const fs::path notExecutable = folder.path() / "plain";
    std::ofstream(notExecutable) << "#!/bin/sh\n";

    auto workspace = platform::Workspace::makeSystemWorkspace();
    std::int64_t pid = 0;
    ASSERT_TRUE(workspace->launchApplication(script.string(), {"-appPid", "42"}, &pid));
    EXPECT_GT(pid, 0);
    // The program runs detached, so the test pumps until the marker holds the expected line.
    ASSERT_TRUE(pumpUntil([&] {
        std::ifstream in(marker);
        std::string line;
        return std::getline(in, line) && line == "-appPid 42";
    }));

    // A missing path, a file never made executable, and a directory: each launch fails and sets
    // pid to -1.
    for (const fs::path& bad : {folder.path() / "missing", notExecutable, folder.path()}) {
        SCOPED_TRACE(bad.string());
        pid = 0;
        EXPECT_FALSE(workspace->launchApplication(bad.string(), {}, &pid));
        EXPECT_EQ(pid, -1);
    }
}

// Expected results in seconds. For example, energy_now 30000000 over power_now 15000000 is 2
// hours, so 7200. charge_now 1000000 over current_now 4000000 is 0.25 hours, so 900. Two batteries
// at 10 over 20 give half an hour each and add up to 3600. A zero rate or an unparsable value
// gives -1. No supplies, mains online, or only a battery with scope Device gives -2.
TEST(Workspace, BatteryTimeFromPowerSupplies)
{
    using Supply = std::map<std::string, std::string>;
    struct Case {
        const char* what;
        std::map<std::string, Supply> supplies;
        double expected;
    };
    const std::vector<Case> cases{
        {"no power supplies at all (a desktop)", {}, -2},
        {"on mains", {{"AC", {{"type", "Mains"}, {"online", "1"}}}, {"BAT0", {{"type", "Battery"}, {"status", "Charging"}}}}, -2},
        {"discharging by energy",
         {{"AC", {{"type", "Mains"}, {"online", "0"}}},
          {"BAT0", {{"type", "Battery"}, {"status", "Discharging"}, {"energy_now", "30000000"}, {"power_now", "15000000"}}}},
         7200},
        {"discharging by charge",
         {{"BAT1", {{"type", "Battery"}, {"status", "Discharging"}, {"charge_now", "1000000"}, {"current_now", "4000000"}}}},
         900},
        {"two batteries add up",
         {{"BAT0", {{"type", "Battery"}, {"status", "Discharging"}, {"energy_now", "10"}, {"power_now", "20"}}},
          {"BAT1", {{"type", "Battery"}, {"status", "Discharging"}, {"energy_now", "10"}, {"power_now", "20"}}}},
         3600},
        {"just unplugged: no rate yet",
         {{"BAT0", {{"type", "Battery"}, {"status", "Discharging"}, {"energy_now", "30000000"}, {"power_now", "0"}}}},
         -1},
        {"a mouse's battery is not ours",
         {{"hidpp_battery_0", {{"type", "Battery"}, {"scope", "Device"}, {"status", "Discharging"}, {"energy_now", "5"}, {"power_now", "1"}}}},
         -2},
        {"garbage", {{"BAT0", {{"type", "Battery"}, {"status", "Discharging"}, {"energy_now", "many"}, {"power_now", "1"}}}}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing_support::TempDir root;
        // Each supply becomes a subdirectory with one file per attribute, holding the value
        // followed by a newline.
        for (const auto& [name, files] : c.supplies) {
            fs::create_directories(root.path() / name);
            for (const auto& [file, text] : files)
                std::ofstream(root.path() / name / file) << text << "\n";
        }
        EXPECT_DOUBLE_EQ(platform::batteryTimeRemainingFromPowerSupplies(root.path()), c.expected);
    }
    // A root that does not exist gives -2, the same as a root with no supplies.
    EXPECT_DOUBLE_EQ(platform::batteryTimeRemainingFromPowerSupplies("/nonexistent"), -2);
}

} // namespace
