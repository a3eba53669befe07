// The update screens offscreen: the progress label and bar through a download's reports, the
// texts of each screen, the relaunch by the descriptor's name or "appPath" (a failed launch opens
// the folder), Try again checking again, and a whole run against the fake service ending on the
// completed or the mandatory-error screen by the install script's status.

#include "app/update/UpdateManager.h"
#include "app/update/UpdateScreens.h"

#include "tests/app/update/update_test_support.h"
#include "tests/support/fake_service.h"
#include "tests/support/peers.h"
#include "tests/support/pump.h"

#include "platform/foundation/bundle.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

using platform::Value;
using testing_support::pumpUntil;
using testing_support::TempDir;
using update_test_support::ScopedDefaults;

namespace {

// Records what the screens ask of the system.
struct Recorder {
    // Paths passed to launchApplication, in call order.
    std::vector<std::string> launched;
    // Targets passed to open, in call order.
    std::vector<std::string> opened;
    // How many times terminate was asked for.
    int terminations = 0;
    // What the fake launchApplication reports back.
    bool launchSucceeds = true;
};

// SetUp swaps the screens' system services for recorders and points the shared manager at a
// loopback port where nothing listens; TearDown restores the saved services.
class UpdateScreensTest : public testing::Test {
protected:
    void SetUp() override
    {
        const char* source = std::getenv("TESSARINE_SOURCE_DIR");
        // Screen resources are looked up under TESSARINE_SOURCE_DIR/updater, or ./updater when
        // that variable is unset.
        platform::Bundle::setMainBundlePath(std::string(source ? source : ".") + "/updater");
        // A copy taken before any service is replaced; TearDown assigns it back.
        saved = UpdateScreenServices::current();
        auto& services = UpdateScreenServices::current();
        services.startCrashReporting = [] {};
        // The result comes from recorder.launchSucceeds, so a test can drive the failed-launch
        // path.
        services.launchApplication = [this](const std::string& path) {
            recorder.launched.push_back(path);
            return recorder.launchSucceeds;
        };
        services.open = [this](const std::string& target) { recorder.opened.push_back(target); };
        services.terminate = [this] { ++recorder.terminations; };
        registerUpdateScenes();
        // Nothing listens here: a check finds no update (and the screen asks to quit).
        UpdateConfiguration configuration;
        // A free port with no listener makes every check fail quickly, so no update is found.
        configuration.descriptorURL = "https://127.0.0.1:" + std::to_string(testing_support::freeLoopbackPort())
            + std::string(kUpdateDescriptorPath);
        configuration.temporaryDirectory = folder.path().string();
        UpdateManager::sharedInstance()->setConfiguration(configuration);
        scoped.set("appVersion", "1.0.0 (1)");
        // appPath is the fallback relaunch target, and its folder is where a descriptor's app name
        // is looked up.
        scoped.set("appPath", "/opt/apps/Tessarine.app");
        scoped.set("appPid", "1");
        // The help button builds its link from this host.
        scoped.set("ServiceSupportHost", "support.test:8443");
    }
    void TearDown() override
    {
        // Queued events are run while the recording services are still installed.
        testing_support::pumpEvents();
        UpdateScreenServices::current() = saved;
        platform::Bundle::setMainBundlePath("");
    }

    // A progress screen, loaded, whose first check has ended.
    std::shared_ptr<UpdateProgressViewController> progressScreen()
    {
        auto screen = UpdateProgressViewController::create();
        // Loading the view starts the first check; the wait ends when the screen asks to quit, at
        // most 20 seconds later.
        screen->view();
        EXPECT_TRUE(pumpUntil([&] { return recorder.terminations > 0; }, std::chrono::seconds(20)));
        return screen;
    }

    static std::string text(QLabel* label) { return label->text().toStdString(); }

    UpdateScreenServices saved;
    Recorder recorder;
    TempDir folder;
    ScopedDefaults scoped;
};

TEST_F(UpdateScreensTest, LabelAndBarFollowTheDownloadsReports)
{
    struct Write {
        std::int64_t written;
        std::int64_t expected;
        std::string label;
        double bar;
    };
    struct Case {
        const char* name;
        std::vector<Write> writes;
    };
    // Each report gives bytes written and the expected size, with -1 for unknown. Once a size is
    // known, the label shows written*100/expected percent and the bar written/expected, so 2500 of
    // 10000 gives 25% and 0.25; the first report leaves both unchanged.
    const Case cases[] = {
        {"with a size", {
             // The first report comes while no size is known yet: nothing changes.
             {1000, 10000, "Checking for updates...", 0.0},
             {2500, 10000, "Downloading the update... 25%", 0.25},
             {10000, 10000, "Downloading the update... 100%", 1.0},
         }},
        {"without a size", {
             {1000, -1, "Checking for updates...", 0.0},
             {5000, -1, "Checking for updates...", 0.0},
             {9000, -1, "Checking for updates...", 0.0},
         }},
        {"a size after none", {
             {1000, -1, "Checking for updates...", 0.0},
             // The size arrives with this report: the screen reads it when it redraws.
             {2000, 8000, "Downloading the update... 25%", 0.25},
             {4000, 8000, "Downloading the update... 50%", 0.5},
         }},
    };
    // The shared manager keeps state across rows, so each row uses a new screen to start from the
    // initial label and bar.
    auto manager = UpdateManager::sharedInstance();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each screen starts afresh, whatever an earlier run left in the manager.
        auto screen = progressScreen();
        EXPECT_EQ(text(screen->progressLabel()), "Checking for updates...");
        EXPECT_EQ(screen->progressBar()->value(), 0.0);
        for (const Write& write : c.writes) {
            SCOPED_TRACE(write.written);
            manager->setTransferProgress(write.written, write.expected);
            // The screen redraws through the event loop, so events are pumped before it is read.
            testing_support::pumpEvents();
            EXPECT_EQ(text(screen->progressLabel()), write.label);
            EXPECT_DOUBLE_EQ(screen->progressBar()->value(), write.bar);
        }
    }
}

TEST_F(UpdateScreensTest, EachScreenShowsItsTexts)
{
    auto progress = progressScreen();
    EXPECT_NE(text(progress->progressTextArea()).find("being updated"), std::string::npos) << text(progress->progressTextArea());
    // The text areas hold rich text, so style markup appears in their text.
    EXPECT_NE(text(progress->progressTextArea()).find("line-height: 19px"), std::string::npos);

    auto completed = UpdateCompletedViewController::create();
    completed->view();
    EXPECT_EQ(text(completed->updatesInstalledLabel()), "The update is installed.");
    EXPECT_EQ(completed->whatsNewButton()->text().toStdString(), "What's new");
    EXPECT_EQ(completed->startTheAppButton()->text().toStdString(), "Start Tessarine");

    auto important = UpdateImportantErrorViewController::create();
    important->view();
    EXPECT_NE(text(important->updateErrorTextArea()).find("could not be installed"), std::string::npos);
    EXPECT_NE(text(important->updateErrorTextArea()).find("text-align: center"), std::string::npos);
    EXPECT_EQ(important->quitButton()->text().toStdString(), "Quit");
    EXPECT_EQ(important->tryAgainButton()->text().toStdString(), "Try again");

    auto optional = UpdateErrorViewController::create();
    optional->view();
    EXPECT_EQ(optional->helpButton()->text().toStdString(), "Help");
    EXPECT_EQ(optional->startTheAppButton()->text().toStdString(), "Start Tessarine");
}

// With an app name in the descriptor, the launch target is that name in appPath's folder; without
// one it is appPath itself. A failed launch also opens the folder, and each case asks to terminate
// exactly once.
TEST_F(UpdateScreensTest, StartTheAppLaunchesByNameOrPathAndOpensTheFolderWhenThatFails)
{
    struct Case {
        const char* name;
        const char* appName; // nullptr: the descriptor names none
        bool launchSucceeds;
        std::string launched;
        std::vector<std::string> opened;
    };
    const Case cases[] = {
        {"by the descriptor's name", "Tessarine Studio.app", true, "/opt/apps/Tessarine Studio.app", {}},
        {"by appPath", nullptr, true, "/opt/apps/Tessarine.app", {}},
        {"a failed launch opens the folder", "Tessarine Studio.app", false, "/opt/apps/Tessarine Studio.app", {"/opt/apps"}},
    };
    auto manager = UpdateManager::sharedInstance();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string offer = R"~({"updateDescriptorVersion": 1, "update": {"version": "2.0", "url": "https://cdn.test/a.zip")~";
        if (c.appName)
            offer += std::string(R"(, "app_name": ")") + c.appName + "\"";
        // The closing braces end "update" and the outer object.
        manager->parseUpdateDescriptorData(offer + "}}");
        // The lambdas capture the fixture rather than the recorder, so resetting it by assignment
        // keeps them working.
        recorder = {};
        recorder.launchSucceeds = c.launchSucceeds;
        auto screen = UpdateCompletedViewController::create();
        screen->view();
        screen->startTheAppButton()->click();
        EXPECT_EQ(recorder.launched, std::vector<std::string>{c.launched});
        EXPECT_EQ(recorder.opened, c.opened);
        EXPECT_EQ(recorder.terminations, 1);
    }
}

TEST_F(UpdateScreensTest, TryAgainChecksAgainAndQuitQuits)
{
    auto window = std::make_unique<QWidget>();
    auto screen = UpdateImportantErrorViewController::create();
    // The screen's view is placed in a shown window so the child screen added by Try again can
    // appear.
    screen->view()->setParent(window.get());
    window->show();
    screen->tryAgainButton()->click();
    // The new progress screen checks again; here nothing offers an update, so it asks to quit.
    ASSERT_TRUE(pumpUntil([&] { return recorder.terminations == 1; }, std::chrono::seconds(20)));
    ASSERT_EQ(screen->childViewControllers().size(), 1u);
    EXPECT_TRUE(std::dynamic_pointer_cast<UpdateProgressViewController>(screen->childViewControllers().front()));
    // Quit asks to terminate a second time.
    screen->quitButton()->click();
    EXPECT_EQ(recorder.terminations, 2);
}

TEST_F(UpdateScreensTest, TheOptionalErrorScreenDropsTheOfferAndOpensHelp)
{
    auto manager = UpdateManager::sharedInstance();
    manager->parseUpdateDescriptorData(R"({"updateDescriptorVersion": 1, "update": {"version": "2.0", "url": "https://cdn.test/a.zip"}})");
    ASSERT_TRUE(manager->updateAvailable());
    auto screen = UpdateErrorViewController::create();
    screen->view();
    // Starting the app from this screen drops the pending offer.
    screen->startTheAppButton()->click();
    EXPECT_FALSE(manager->updateAvailable());
    screen->helpButton()->click();
    // Help opens /hc on the ServiceSupportHost default over https.
    EXPECT_EQ(recorder.opened, std::vector<std::string>{"https://support.test:8443/hc"});
}

// A whole run: check, download from the fake, the install script, and the screen its status picks.
class UpdateScreensRunTest : public UpdateScreensTest {};

TEST_F(UpdateScreensRunTest, TheScriptsStatusPicksTheCompletedOrTheErrorScreen)
{
    // A 200000-byte archive for the fake to serve.
    std::ofstream(folder.path() / "served.zip") << std::string(200000, 'z');
    testing_support::FakeServiceOptions options;
    options.rtmpAddress.clear();
    options.httpsAddress = "127.0.0.1";
    // The fake's https content module maps the archive's URL path to the local file.
    options.script = R"({"https": {"content": {"files": {"/orbicam/macos/new.zip": ")" + (folder.path() / "served.zip").string() + R"("}}}})";
    testing_support::FakeService fake(options);
    ASSERT_TRUE(fake.start());
    // The descriptor is set through the fake's control channel and points at the served archive;
    // the reply must report ok.
    auto reply = fake.control(R"({"side": "https", "module": "content", "set": {"descriptor": {"updateDescriptorVersion": 1, )"
                              R"("update": {"version": "1.0.1", "url": ")" + fake.httpsUrl() + R"(/orbicam/macos/new.zip"}}}})");
    ASSERT_TRUE(reply && (*reply)["ok"].asBool());

    struct Case {
        const char* script;
        const char* expectedClass;
    };
    const Case cases[] = {
        {"exit 0\n", "UpdateCompletedViewController"},
        {"exit 1\n", "UpdateImportantErrorViewController"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expectedClass);
        const auto script = folder.path() / "updater.sh";
        // The script exits 9 unless its second argument is Tessarine.zip inside the private
        // tessarine-<euid> folder, so the completed screen appears only when the archive landed
        // there.
        std::ofstream(script) << "[ \"$2\" = \"" << (folder.path() / ("tessarine-" + std::to_string(::geteuid())) / "Tessarine.zip").string()
                              << "\" ] || exit 9\n" << c.script;
        UpdateConfiguration configuration;
        configuration.descriptorURL = fake.httpsUrl() + std::string(kUpdateDescriptorPath);
        configuration.caFile = fake.caCertificate().string();
        configuration.temporaryDirectory = folder.path().string();
        configuration.scriptPath = script.string();
        // The configuration is replaced for each case, so each run checks the fake service again
        // with that case's script.
        UpdateManager::sharedInstance()->setConfiguration(configuration);
        auto window = std::make_unique<QWidget>();
        auto screen = UpdateProgressViewController::create();
        screen->view()->setParent(window.get());
        window->show();
        // The run ends when the progress screen adds a child screen; the download and script get
        // up to 30 seconds.
        ASSERT_TRUE(pumpUntil([&] { return !screen->childViewControllers().empty(); }, std::chrono::seconds(30)));
        EXPECT_EQ(screen->childViewControllers().front()->className(), c.expectedClass);
        // The bar reaches 1.0 once the whole archive is downloaded.
        EXPECT_EQ(screen->progressBar()->value(), 1.0) << "the bar shows the whole archive";
        // No termination is asked for: both end screens wait for the user.
        EXPECT_EQ(recorder.terminations, 0);
    }
}

} // namespace
