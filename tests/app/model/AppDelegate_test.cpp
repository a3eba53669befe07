// The application delegate in this process: termination asked of the model (busy, idle, none),
// signals that cannot wait for a click, and, on a private D-Bus daemon where the test owns the
// screen saver, the display kept awake for the run and a screen lock hiding the collapsible
// window.

#include "app/model/AppDelegate.h"

#include "app/model/AppModel.h"
#include "app/model/ScreenShotSampleBufferSource.h"
#include "HVFramework/HVAnalytics/HVAnalytics.h"
#include "app/ui/CollapsibleWindow.h"
#include "app/update/UpdateManager.h"
#include "platform/appkit/workspace.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/user_defaults.h"
#include "tests/HVFramework/HVBroadcaster/Classes/Media/CoreMedia/media_test_support.h"
#include "tests/support/dbus_daemon.h"
#include "tests/support/fake_service.h"
#include "tests/support/program_environment.h"
#include "platform/foundation/property_list.h"
#include "tests/support/pump.h"

#include <QAction>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QCoreApplication>
#include <QDBusVirtualObject>
#include <QKeyEvent>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "platform/foundation/bundle.h"

using testing_support::pumpUntil;

namespace {

class FakeModel : public AppDelegateModel {
public:
    bool isBroadcastingOrRecording() override { return busy; }
    void requestQuit() override { calls.push_back("requestQuit"); }
    void quit(std::function<void()> done) override
    {
        calls.push_back("quit");
        pendingQuit = std::move(done);
    }
    void closeMainWindowAndFlush(std::function<void()> done) override
    {
        calls.push_back("closeMainWindowAndFlush");
        pendingFlush = std::move(done);
    }
    void start() override { calls.push_back("start"); }
    std::string whatTheEndingWaitsFor() const override { return waitsFor; }
    bool endingCut() const override { return cut; }
    std::shared_ptr<ScreenShotSampleBufferSource> screenShotSampleBufferSource() const override { return source; }

    bool busy = false;
    std::shared_ptr<ScreenShotSampleBufferSource> source;
    std::vector<std::string> calls;
    std::function<void()> pendingQuit;
    std::function<void()> pendingFlush;
    std::string waitsFor;
    bool cut = false;
};

// Installs the delegate's hooks and standard defaults of the test's own for one case.
class AppDelegateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        defaults = platform::UserDefaults::create(folder.path() / "defaults.plist", {"-ignoreUpdates", "YES"});
        platform::UserDefaults::setStandardUserDefaults(defaults);
        AppDelegate::setExitHandler([this](int status) { exits.push_back(status); });
    }
    void TearDown() override
    {
        AppDelegate::setExitHandler(nullptr);
        AppDelegate::setModelFactory(nullptr);
        platform::UserDefaults::setStandardUserDefaults(nullptr);
    }

    // A delegate whose model was built by the ignored-update road.
    std::shared_ptr<AppDelegate> launchWith(std::shared_ptr<FakeModel> model)
    {
        AppDelegate::setModelFactory(model ? AppDelegate::ModelFactory([model] { return model; }) : nullptr);
        auto delegate = AppDelegate::create();
        delegate->setupAppModel();
        if (model) {
            EXPECT_TRUE(pumpUntil([&] { return !model->calls.empty(); }));
            EXPECT_EQ(model->calls, std::vector<std::string>{"start"});
            model->calls.clear();
        }
        return delegate;
    }

    testing_support::TempDir folder;
    std::shared_ptr<platform::UserDefaults> defaults;
    std::vector<int> exits;
};

TEST_F(AppDelegateTest, TerminationAsksTheModel)
{
    struct Case {
        const char* what;
        bool hasModel;
        bool busy;
        AppDelegate::TerminateReply reply;
        std::vector<std::string> calls;
        bool exitsAtOnce;
    };
    const std::vector<Case> cases{
        {"no model: at once", false, false, AppDelegate::TerminateReply::Now, {}, true},
        {"broadcasting: the model asks the user", true, true, AppDelegate::TerminateReply::Cancel, {"requestQuit"}, false},
        {"idle: after the central log's flush", true, false, AppDelegate::TerminateReply::Later, {"closeMainWindowAndFlush"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        exits.clear();
        auto model = c.hasModel ? std::make_shared<FakeModel>() : nullptr;
        if (model)
            model->busy = c.busy;
        auto delegate = launchWith(model);
        delegate->terminate();
        EXPECT_EQ(model ? model->calls : std::vector<std::string>{}, c.calls);
        EXPECT_EQ(exits.size(), c.exitsAtOnce ? 1u : 0u);
        if (model && model->pendingFlush) {
            delegate->terminate(); // a second request while one waits changes nothing
            EXPECT_EQ(model->calls.size(), 1u);
            model->pendingFlush();
            ASSERT_TRUE(pumpUntil([&] { return !exits.empty(); }));
            EXPECT_EQ(exits, std::vector<int>{0});
            EXPECT_TRUE(delegate->isTerminating());
        }
    }
}

TEST_F(AppDelegateTest, ASignalQuitsWithoutAsking)
{
    // No model: the program ends at once.
    launchWith(nullptr)->terminateFromSignal();
    EXPECT_EQ(exits, std::vector<int>{0});

    // A model that is broadcasting stops without a question, then the program ends.
    exits.clear();
    auto model = std::make_shared<FakeModel>();
    model->busy = true;
    auto delegate = launchWith(model);
    delegate->terminateFromSignal();
    EXPECT_EQ(model->calls, std::vector<std::string>{"quit"});
    EXPECT_TRUE(exits.empty()) << "not before the broadcast has stopped";
    // Stopped: the window closes and the central log (with the stop's records) is sent first,
    // even when the model is still busy (a failed stop asks nobody).
    model->pendingQuit();
    ASSERT_TRUE(pumpUntil([&] { return model->pendingFlush != nullptr; }));
    EXPECT_EQ(model->calls, (std::vector<std::string>{"quit", "closeMainWindowAndFlush"}));
    EXPECT_TRUE(exits.empty()) << "not before the central log is sent";
    model->pendingFlush();
    ASSERT_TRUE(pumpUntil([&] { return !exits.empty(); }));
    EXPECT_EQ(exits, std::vector<int>{0});
    EXPECT_FALSE(delegate->endedAtOnce());
    delegate->terminateFromSignal();
    EXPECT_EQ(exits, std::vector<int>{0});
}

// Once the signal's ending is under way, the user's road adds nothing: a quit key or a window
// manager's close after the signal's stop began asks no question (a recording stays busy while it
// is saved) and starts no second flush (a broadcast's model is idle from its stop's start). The
// ending under way still ends the program once. (A second close while an idle quit waits is
// TerminationAsksTheModel's second request: nothing either.)
TEST_F(AppDelegateTest, AnEndingUnderWayTakesNoSecondRoad)
{
    struct Case {
        const char* what;
        bool busyAfterTheSignal;
    };
    const std::vector<Case> cases{
        {"a quit after the signal, the recording being saved", true},
        {"a quit after the signal, the broadcast being stopped", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        exits.clear();
        auto model = std::make_shared<FakeModel>();
        model->busy = true;
        auto delegate = launchWith(model);
        delegate->terminateFromSignal();
        model->busy = c.busyAfterTheSignal;
        EXPECT_EQ(model->calls, std::vector<std::string>{"quit"});
        delegate->terminate();
        EXPECT_EQ(model->calls, std::vector<std::string>{"quit"}) << "nothing more";
        model->pendingQuit();
        ASSERT_TRUE(pumpUntil([&] { return model->pendingFlush != nullptr; }));
        model->pendingFlush();
        ASSERT_TRUE(pumpUntil([&] { return !exits.empty(); }));
        EXPECT_EQ(exits, std::vector<int>{0});
        EXPECT_FALSE(delegate->endedAtOnce());
    }
}

// A signal while an ending is under way is a second request to end, and whoever sends it will not
// wait: the program ends at once, whatever the first road was (a signal, an idle quit) and
// whatever that road still waits for (the stop, the central log's answer), with a line that says
// what was cut. What the first road waited for ends nothing again when it comes later.
TEST_F(AppDelegateTest, ASignalWhileAnEndingIsUnderWayEndsAtOnce)
{
    struct Case {
        const char* what;
        bool signalFirst;
        bool stopped; // the first signal's stop has ended: its flush runs
        std::string waitsFor;
    };
    const std::vector<Case> cases{
        {"a second signal while the signal's stop runs", true, false, "<StopAndSaveRecordTask>[ID:7]"},
        {"a second signal while the signal's flush runs", true, true, "the central log's flush"},
        {"a signal while an idle quit waits", false, false, "<StopBroadcastTask>[ID:8]"},
    };
    auto log = media_test::RecordingLogHandler::install();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        exits.clear();
        auto model = std::make_shared<FakeModel>();
        model->busy = c.signalFirst;
        model->waitsFor = c.waitsFor;
        auto delegate = launchWith(model);
        if (c.signalFirst)
            delegate->terminateFromSignal();
        else
            delegate->terminate();
        if (c.stopped) {
            model->pendingQuit();
            ASSERT_TRUE(pumpUntil([&] { return model->pendingFlush != nullptr; }));
        }
        EXPECT_TRUE(exits.empty());
        const auto callsBefore = model->calls;

        delegate->terminateFromSignal();
        EXPECT_EQ(exits, std::vector<int>{0}) << "at once";
        EXPECT_TRUE(delegate->endedAtOnce());
        EXPECT_EQ(model->calls, callsBefore) << "nothing more asked of the model";
        const auto lines = log->linesOf("Tessarine");
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines.back().find("Termination signal while"), std::string::npos) << lines.back();
        EXPECT_NE(lines.back().find("ending at once, cutting " + c.waitsFor), std::string::npos) << lines.back();

        if (model->pendingQuit && !c.stopped)
            model->pendingQuit();
        if (model->pendingFlush || pumpUntil([&] { return model->pendingFlush != nullptr; }, std::chrono::milliseconds(200)))
            model->pendingFlush();
        pumpUntil([] { return false; }, std::chrono::milliseconds(200));
        EXPECT_EQ(exits, std::vector<int>{0}) << "ended once";
    }
    log->uninstall();
}

// An ending whose wait for a stop the model cut (the stop did not end in its time) ends the
// program at once, not through the loop's end, whose teardown would wait for that stop's
// connection and take the stop down; an ending whose stop ended goes through the loop's end.
TEST_F(AppDelegateTest, AnEndingWhoseStopWasCutEndsAtOnce)
{
    struct Case {
        const char* what;
        bool bySignal;
        bool cut;
    };
    const std::vector<Case> cases{
        {"an idle quit, the stop cut", false, true},
        {"a signal's quit, the stop cut", true, true},
        {"an idle quit, the stop ended", false, false},
        {"a signal's quit, the stop ended", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        exits.clear();
        auto model = std::make_shared<FakeModel>();
        model->busy = c.bySignal;
        auto delegate = launchWith(model);
        if (c.bySignal) {
            delegate->terminateFromSignal();
            model->cut = c.cut;
            model->pendingQuit();
            ASSERT_TRUE(pumpUntil([&] { return model->pendingFlush != nullptr; }));
        } else {
            delegate->terminate();
            model->cut = c.cut;
        }
        model->pendingFlush();
        ASSERT_TRUE(pumpUntil([&] { return !exits.empty(); }));
        EXPECT_EQ(exits, std::vector<int>{0});
        EXPECT_EQ(delegate->endedAtOnce(), c.cut);
    }
}

// The quit key (Ctrl+Q) anywhere in the program asks as the application's
// Quit does: the model's question while something runs, the flush while idle; other keys, and a
// key held down, ask nothing more.
TEST_F(AppDelegateTest, TheQuitKeyAsksAsTheApplicationsQuitDoes)
{
    struct Case {
        const char* what;
        bool busy;
        const char* call;
    };
    for (const Case& c : {Case{"broadcasting", true, "requestQuit"}, Case{"idle", false, "closeMainWindowAndFlush"}}) {
        SCOPED_TRACE(c.what);
        auto model = std::make_shared<FakeModel>();
        model->busy = c.busy;
        auto delegate = launchWith(model);
        installQuitKey(delegate);
        QObject anywhere;
        auto press = [&](Qt::KeyboardModifiers modifiers, bool autoRepeat) {
            QKeyEvent key(QEvent::KeyPress, Qt::Key_Q, modifiers, QStringLiteral("q"), autoRepeat);
            return QCoreApplication::sendEvent(&anywhere, &key);
        };
        press(Qt::NoModifier, false);
        press(Qt::ControlModifier, true);
        EXPECT_TRUE(press(Qt::ControlModifier, false)) << "the key goes no further";
        // The request is made on the main queue: once a block queued after it has run, every
        // request the three presses made has been made.
        bool after = false;
        platform::DispatchQueue::main()->async([&] { after = true; });
        ASSERT_TRUE(pumpUntil([&] { return after; }));
        EXPECT_EQ(model->calls, std::vector<std::string>{c.call});
        EXPECT_TRUE(exits.empty());
    }
}

// An idle quit with the real application model: its main window closes at once, and the program
// ends only once the central log's batch has had its answer (the fake's event log holds the
// request until the fake stops, which ends it unanswered).
TEST_F(AppDelegateTest, AnIdleQuitClosesTheWindowBeforeTheCentralLogAnswers)
{
    testing_support::FakeServiceOptions options;
    options.rtmpAddress.clear();
    options.httpsAddress = "127.0.0.1";
    options.script = R"({"https": {"event_log": {"paths": ["/eventtracking.mac.xbq/"]}}})";
    testing_support::FakeService fake(options);
    ASSERT_TRUE(fake.start()) << std::ifstream(fake.outputPath()).rdbuf();
    auto reply = fake.control(R"({"side": "https", "module": "event_log", "set": {"default": {"stall": true}}})");
    ASSERT_TRUE(reply && (*reply)["ok"].asBool());

    QWidget window;
    window.resize(300, 251);
    window.show();
    ASSERT_TRUE(pumpUntil([&] { return window.isVisible(); }));
    std::shared_ptr<AppModel> model;
    AppDelegate::setModelFactory([&] {
        AppModelEnvironment environment;
        const std::string host = fake.httpsUrl().substr(std::string("https://").size());
        environment.configuration.apiHost = "127.0.0.1:9";
        environment.configuration.eventLogHost = host;
        environment.configuration.caFile = fake.caCertificate().string();
        environment.keychain = HVKeychain::createWithServiceIdentifier("tv.halvane.test", platform::KeychainStore(folder.path()));
        environment.hasAudioInput = [] { return false; }; // the start stops at the hardware dialog
        environment.monitorReachability = [](std::function<void(VXNetworkReachabilityStatus)>) {};
        model = AppModel::create(environment);
        model->setAppWindow(&window);
        return model;
    });
    auto delegate = AppDelegate::create();
    delegate->setupAppModel();
    ASSERT_TRUE(model);
    HVAnalytics::sharedInstance()->reportCategory(platform::Value("Background operation"), platform::Value("App"),
                                                  platform::Value("quit"), nullptr);

    delegate->terminate();
    EXPECT_FALSE(window.isVisible()) << "the window goes before the flush is sent";
    ASSERT_TRUE(fake.waitForEvent("request", [](const testing_support::FakeEvent& e) { return e["module"].asString() == "event_log"; }));
    EXPECT_TRUE(exits.empty()) << "the batch is in, its answer held back";
    EXPECT_FALSE(window.isVisible());
    fake.stop();
    ASSERT_TRUE(pumpUntil([&] { return !exits.empty(); }, std::chrono::seconds(30)));
    EXPECT_EQ(exits, std::vector<int>{0});
    AppDelegate::setModelFactory(nullptr);
}

// The mask toggle flips the broadcast's display source between leaving our window out and not,
// and puts the sender's check mark on when it was off, else off: the mark follows the sender's
// own state, and a sender that does not check itself gets a mark.
TEST_F(AppDelegateTest, TheMaskToggleFlipsTheDisplaySourceAndTheSendersMark)
{
    auto model = std::make_shared<FakeModel>();
    model->source = ScreenShotSampleBufferSource::create();
    auto delegate = launchWith(model);
    QAction item(QStringLiteral("Mask windows"));
    struct Step {
        const char* what;
        std::function<void()> before;
        bool masking; // the source leaves our window out
        bool checked;
    };
    const std::vector<Step> steps = {
        {"a first toggle turns masking off, the mark on", [] {}, false, true},
        {"a second turns both back", [] {}, true, false},
        {"a mark put on elsewhere is turned off as masking goes off", [&] { item.setChecked(true); }, false, false},
        {"masking back on, the mark on", [] {}, true, true},
    };
    EXPECT_FALSE(model->source->disableMasking());
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.before();
        delegate->toggleMaskWindows(&item);
        EXPECT_EQ(model->source->disableMasking(), !step.masking);
        EXPECT_EQ(item.isChecked(), step.checked);
    }
    // No sender: the source alone. No source yet (before the first sign-in): the mark alone.
    delegate->toggleMaskWindows(nullptr);
    EXPECT_TRUE(model->source->disableMasking());
    model->source.reset();
    delegate->toggleMaskWindows(&item);
    EXPECT_FALSE(item.isChecked());
}

TEST_F(AppDelegateTest, TheVersionStringIsShortVersionAndBuild)
{
    testing_support::TempDir bundle;
    std::filesystem::create_directories(bundle.path() / "Contents");
    std::ofstream(bundle.path() / "Contents" / "Info.plist")
        << R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)"
        << "<key>CFBundleShortVersionString</key><string>1.4.2</string><key>CFBundleVersion</key><string>118</string>"
        << "</dict></plist>";
    platform::Bundle::setMainBundlePath(bundle.path().string());
    EXPECT_EQ(AppDelegate::create()->versionString(), "1.4.2 (118)");
    platform::Bundle::setMainBundlePath({});
}

// The desktop's screen saver, as far as the program talks to it.
class FakeScreenSaver : public QDBusVirtualObject {
public:
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        if (message.member() == "Inhibit") {
            reasons.push_back(message.arguments().value(1).toString().toStdString());
            connection.send(message.createReply(QVariant::fromValue(uint(5))));
            return true;
        }
        if (message.member() == "UnInhibit") {
            cookies.push_back(message.arguments().value(0).toUInt());
            connection.send(message.createReply());
            return true;
        }
        return false;
    }
    QString introspect(const QString&) const override { return {}; }
    std::vector<std::string> reasons;
    std::vector<uint> cookies;
};

TEST_F(AppDelegateTest, TheLaunchKeepsTheDisplayAwakeAndALockHidesTheCollapsibleWindow)
{
    testing_support::DBusDaemon bus;
    ASSERT_TRUE(bus.start());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
    // The launch starts the crash kit, which needs the bundle's Info.plist; its services are
    // nobody's.
    platform::Bundle::setMainBundlePath((testing_support::binaryDir() / "Tessarine.app").string());
    const std::string closed = "https://127.0.0.1:" + std::to_string(testing_support::freeLoopbackPort());
    for (const char* key : {"SettingsEndpoint", "ConfigureEndpoint"})
        ::setenv(key, closed.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (folder.path() / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (folder.path() / "cache").c_str(), 1);
    FakeScreenSaver screenSaver;
    {
        QDBusConnection owner = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "owner");
        ASSERT_TRUE(owner.registerService("org.freedesktop.ScreenSaver"));
        ASSERT_TRUE(owner.registerVirtualObject("/org/freedesktop/ScreenSaver", &screenSaver));

        CollapsibleWindow window;
        window.show();
        QWidget other;
        other.show();

        auto delegate = AppDelegate::create();
        delegate->applicationDidFinishLaunching();
        EXPECT_FALSE(defaults->persistentDomain()->get(platform::Value("ignoreUpdates")).boolValue())
            << "the skip is stored as NO for the next launch";
        EXPECT_TRUE(defaults->boolForKey("NSApplicationCrashOnExceptions"));
        EXPECT_FALSE(defaults->stringForKey("appVersion").empty());
        ASSERT_TRUE(pumpUntil([&] { return !screenSaver.reasons.empty(); }));
        EXPECT_EQ(screenSaver.reasons[0], AppDelegate::kActivityReason);

        QDBusMessage locked = QDBusMessage::createSignal("/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "ActiveChanged");
        locked << true;
        ASSERT_TRUE(owner.send(locked));
        ASSERT_TRUE(pumpUntil([&] { return !window.isVisible(); }));
        EXPECT_TRUE(other.isVisible()) << "only collapsible windows hide";

        delegate->applicationWillTerminate();
        ASSERT_TRUE(pumpUntil([&] { return !screenSaver.cookies.empty(); }));
        EXPECT_EQ(screenSaver.cookies, std::vector<uint>{5});
    }
    QDBusConnection::disconnectFromBus("owner");
    platform::Bundle::setMainBundlePath({});
}

// Records the programs the delegate starts; answers as told.
class RecordingWorkspace : public platform::Workspace {
public:
    bool launchApplication(const std::string& executable, const std::vector<std::string>& arguments, std::int64_t* pid) override
    {
        launches.emplace_back(executable, arguments);
        if (pid)
            *pid = launchWorks ? 4242 : -1;
        return launchWorks;
    }
    bool launchWorks = true;
    std::vector<std::pair<std::string, std::vector<std::string>>> launches;
};

// A newer version on the fake's content host: the updater is copied privately and started, or,
// when it cannot be copied or started, the model is built instead (the updater could not have
// installed anything).
TEST_F(AppDelegateTest, ANewerVersionHandsOverOrBuildsTheModelWhenTheUpdaterCannotRun)
{
    testing_support::FakeServiceOptions options;
    options.rtmpAddress.clear();
    options.httpsAddress = "127.0.0.1";
    testing_support::FakeService fake(options);
    ASSERT_TRUE(fake.start());
    auto reply = fake.control(R"j({"side": "https", "module": "content", "set": {"descriptor": {"updateDescriptorVersion": 1, "update": {"version": "1.0.1 (2)", "url": ")j"
                              + fake.httpsUrl() + R"j(/orbicam/macos/Tessarine.zip", "app_name": "Tessarine.app"}}}})j");
    ASSERT_TRUE(reply && (*reply)["ok"].asBool());
    testing_support::usePrivateProgramEnvironment(folder.path() / "env");
    defaults = platform::UserDefaults::create(folder.path() / "launch.plist",
                                              {"-ServiceContentHost", fake.httpsUrl().substr(8), "-ServiceCAFile",
                                               fake.caCertificate().string()});
    platform::UserDefaults::setStandardUserDefaults(defaults);
    // The process's manager may have been made by an earlier test, before these defaults.
    UpdateManager::sharedInstance()->setConfiguration(UpdateConfiguration::fromServiceConfiguration());
    auto workspace = std::make_shared<RecordingWorkspace>();
    platform::Workspace::setSharedWorkspace(workspace);

    struct Case {
        const char* what;
        bool updaterInBundle;
        bool launchWorks;
        bool handsOver;
    };
    const std::vector<Case> cases{
        {"the updater starts: the program ends without a model", true, true, true},
        {"the updater cannot be started (a noexec folder)", true, false, false},
        {"the updater cannot be copied", false, true, false},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::filesystem::path bundle = folder.path() / ("case" + std::to_string(index++)) / "Tessarine.app";
        std::filesystem::create_directories(bundle.parent_path());
        std::filesystem::copy(testing_support::binaryDir() / "Tessarine.app", bundle, std::filesystem::copy_options::recursive);
        if (!c.updaterInBundle)
            std::filesystem::remove_all(bundle / "Contents/Resources/TessarineUpdater.app");
        auto info = platform::readPropertyListFile((bundle / "Contents/Info.plist").string());
        info->dictionary()->set(platform::Value("CFBundleShortVersionString"), platform::Value("1.0.0"));
        info->dictionary()->set(platform::Value("CFBundleVersion"), platform::Value("1"));
        ASSERT_TRUE(platform::writePropertyListFile(*info, (bundle / "Contents/Info.plist").string()));
        platform::Bundle::setMainBundlePath(bundle.string());

        workspace->launchWorks = c.launchWorks;
        workspace->launches.clear();
        exits.clear();
        auto model = std::make_shared<FakeModel>();
        bool built = false;
        AppDelegate::setModelFactory([&] {
            built = true;
            return model;
        });
        auto delegate = AppDelegate::create();
        delegate->applicationDidFinishLaunching();
        ASSERT_TRUE(pumpUntil([&] { return !exits.empty() || built; }, std::chrono::seconds(30)));
        EXPECT_EQ(!exits.empty(), c.handsOver);
        EXPECT_EQ(built, !c.handsOver);
        const std::string copy = (folder.path() / "env/tmp" / ("tessarine-" + std::to_string(::geteuid())) / "TessarineUpdater.app").string();
        if (c.updaterInBundle) {
            ASSERT_EQ(workspace->launches.size(), 1u);
            EXPECT_EQ(workspace->launches[0].first, copy + "/Contents/MacOS/TessarineUpdater");
            EXPECT_EQ(workspace->launches[0].second,
                      (std::vector<std::string>{"-appVersion", "1.0.0 (1)", "-appPath", bundle.string(), "-appPid",
                                                std::to_string(::getpid())}));
            EXPECT_TRUE(std::filesystem::exists(copy + "/Contents/Info.plist"));
        } else {
            EXPECT_TRUE(workspace->launches.empty());
        }
        delegate->applicationWillTerminate();
    }
    platform::Workspace::setSharedWorkspace(nullptr);
    platform::Bundle::setMainBundlePath({});
}

} // namespace
