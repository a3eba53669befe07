// The TessarineUpdater program as the broadcaster starts it: a real process with the three
// arguments, private configuration and temporary folders, the content host pointed at the fake
// service (the crash kit's endpoints at a closed port). An equal version quits at once, starting
// and changing nothing; a newer one is installed by the bundle's own script and ends on the
// completed screen. Its window closed by a window manager's close request (WM_DELETE_WINDOW sent
// through X on a private Xvfb) while the script runs ends the updater only once the script has
// installed the bundle; closed while the archive still comes, it ends installing nothing.

#include "tests/app/update/update_test_support.h"
#include "tests/support/fake_service.h"
#include "tests/support/peers.h"
#include "tests/support/pump.h"
#include "tests/support/ui_driver_client.h"
#include "tests/support/x11_close_request.h"
#include "tests/support/xvfb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include <unistd.h>

using testing_support::ChildProcess;
using testing_support::FakeService;
using testing_support::FakeServiceOptions;
using testing_support::pumpUntil;
using testing_support::TempDir;
using testing_support::UiDriverClient;
using update_test_support::endedPid;
using update_test_support::readText;
using update_test_support::sourceDir;
using update_test_support::treeHashes;

namespace {

std::filesystem::path updaterBundle()
{
    const char* dir = std::getenv("TESSARINE_BINARY_DIR");
    const std::filesystem::path build(dir ? dir : ".");
    // Nested in the broadcaster's bundle when that is built, else at the top of the build tree.
    const auto nested = build / "Tessarine.app/Contents/Resources/TessarineUpdater.app";
    return std::filesystem::exists(nested) ? nested : build / "TessarineUpdater.app";
}

// Processes whose command line mentions the text (the install script names the app's path).
int processesMentioning(const std::string& text)
{
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string command = readText(entry.path() / "cmdline");
        std::replace(command.begin(), command.end(), '\0', ' ');
        count += command.find(text) != std::string::npos ? 1 : 0;
    }
    return count;
}

class UpdaterProcessTest : public testing::Test {
protected:
    void SetUp() override
    {
        for (const char* name : {"config", "tmp", "runtime"})
            std::filesystem::create_directories(folder.path() / name);
        std::filesystem::permissions(folder.path() / "runtime", std::filesystem::perms::owner_all);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ::setenv("XDG_CONFIG_HOME", (folder.path() / "config").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (folder.path() / "runtime").c_str(), 1);
        ::setenv("TMPDIR", (folder.path() / "tmp").c_str(), 1);
        ::setenv("TESSARINE_UPDATER_WAIT", "2", 1);
        ::unsetenv("TESSARINE_UI_DRIVER"); // a test that talks to the updater turns it on
        // The crash kit's services: nobody there.
        const std::string closed = "https://127.0.0.1:" + std::to_string(testing_support::freeLoopbackPort());
        for (const char* key : {"SettingsEndpoint", "ConfigureEndpoint"})
            ::setenv(key, closed.c_str(), 1);
        install = folder.path() / "Applications";
        app = install / "Tessarine.app";
        std::filesystem::create_directories(app / "Contents/MacOS");
        std::ofstream(app / "Contents/Info.plist") << "1.0.0 (1)";
        std::ofstream(app / "Contents/MacOS/Tessarine") << "#!/bin/sh\n";
    }

    // `archiveFault`: how the fake answers the archive's request (a FAULT of its README).
    void startFake(const std::string& version, const std::string& archiveFault = "{}")
    {
        const auto archive = folder.path() / "served.zip";
        ChildProcess maker;
        ASSERT_TRUE(maker.start({testing_support::python(), sourceDir() + "/tests/updater/make_archive.py", archive.string(),
                                 R"([{"name": "Tessarine.app/Contents/Info.plist", "text": ")" + version + R"("},
                                     {"name": "Tessarine.app/Contents/MacOS/Tessarine", "text": "#!/bin/sh\n", "mode": 493}])"}));
        ASSERT_EQ(maker.wait(std::chrono::seconds(30)), 0);
        FakeServiceOptions options;
        options.rtmpAddress.clear();
        options.httpsAddress = "127.0.0.1";
        options.script = R"({"https": {"content": {"files": {"/orbicam/macos/Tessarine.zip": ")" + archive.string()
                         + R"("}, "faults": {"/orbicam/macos/Tessarine.zip": )" + archiveFault + "}}}}";
        fake = std::make_unique<FakeService>(options);
        ASSERT_TRUE(fake->start());
        auto reply = fake->control(R"({"side": "https", "module": "content", "set": {"descriptor": {"updateDescriptorVersion": 1, )"
                                   R"("update": {"version": ")" + version + R"(", "url": ")" + fake->httpsUrl()
                                   + R"(/orbicam/macos/Tessarine.zip", "app_name": "Tessarine.app"}}}})");
        ASSERT_TRUE(reply && (*reply)["ok"].asBool());
    }

    bool startUpdater(const std::string& installedVersion, const std::string& pid)
    {
        const std::string host = fake->httpsUrl().substr(std::string("https://").size());
        return updater.start({(updaterBundle() / "Contents/MacOS/TessarineUpdater").string(), "-appVersion", installedVersion,
                              "-appPath", app.string(), "-appPid", pid, "-ServiceContentHost", host, "-ServiceCAFile",
                              fake->caCertificate().string()},
                             logs.path() / "updater.log");
    }

    std::string output() const
    {
        return update_test_support::readText(logs.path() / "updater.log");
    }

    TempDir folder;
    TempDir logs;
    std::filesystem::path install;
    std::filesystem::path app;
    std::unique_ptr<FakeService> fake;
    ChildProcess updater;
};

TEST_F(UpdaterProcessTest, ACheckThatFindsNothingQuitsStartingAndChangingNothing)
{
    struct Case {
        const char* name;
        std::function<void()> spoil; // what goes wrong after the fake offers "1.0.0 (1)"
    };
    const Case cases[] = {
        {"equal version", [] {}},
        {"malformed descriptor", [this] {
             fake->control(R"({"side": "https", "module": "content", "set": {"descriptor": "{\"update\": [1, 2"}})");
         }},
        {"host down", [this] { fake->stop(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startFake("1.0.0 (1)");
        c.spoil();
        // The kit may write files of its own under the private configuration folder; the install
        // is what must not change.
        const auto before = treeHashes(install);
        ASSERT_TRUE(startUpdater("1.0.0 (1)", endedPid()));
        EXPECT_EQ(updater.wait(std::chrono::seconds(60)), 0) << output();
        EXPECT_NE(output().find("No new updates are available, quiting!"), std::string::npos) << output();
        EXPECT_LE(fake->events("content").size(), 1u) << "the descriptor at most, no archive";
        EXPECT_EQ(treeHashes(install), before);
        EXPECT_FALSE(std::filesystem::exists(folder.path() / "tmp" / ("tessarine-" + std::to_string(::geteuid())) / "Tessarine.zip"));
        fake->stop();
    }
}

TEST_F(UpdaterProcessTest, ANewerVersionIsInstalledAndTheCompletedScreenShown)
{
    startFake("1.0.1 (2)");
    ASSERT_TRUE(startUpdater("1.0.0 (1)", endedPid()));
    ASSERT_TRUE(pumpUntil([&] { return output().find("Update completed successfully.") != std::string::npos; },
                          std::chrono::seconds(60)))
        << output();
    EXPECT_EQ(readText(app / "Contents/Info.plist"), "1.0.1 (2)");
    EXPECT_TRUE(updater.isRunning()) << "the completed screen waits for the user";
    updater.stop();
}

// Closed from the window manager while the install script runs (it waits for the broadcaster's
// process, still alive here), the window stays and the updater ends only once the script has put
// the new bundle in place: cut off, the script would die at its next line of output, maybe between
// its two renames.
TEST_F(UpdaterProcessTest, ClosedWhileTheScriptRunsItEndsOnceTheBundleIsInstalled)
{
    testing_support::XvfbDisplay xvfb;
    ASSERT_TRUE(xvfb.start({"-screen", "0", "1280x800x24", "-noreset"}));
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::setenv("TESSARINE_UPDATER_WAIT", "120", 1);
    ChildProcess broadcaster;
    ASSERT_TRUE(broadcaster.start({"sleep", "600"}));
    startFake("1.0.1 (2)");
    ASSERT_TRUE(startUpdater("1.0.0 (1)", std::to_string(broadcaster.pid())));
    ASSERT_TRUE(pumpUntil([&] { return output().find("Launching updater script") != std::string::npos; }, std::chrono::seconds(60)))
        << output();

    testing_support::X11CloseRequest wm;
    ASSERT_TRUE(wm.ok());
    std::vector<xcb_window_t> windows;
    ASSERT_TRUE(pumpUntil([&] { return (windows = wm.topLevelWindows(updater.pid(), "Tessarine Updater")).size() == 1; }));
    ASSERT_TRUE(wm.send(windows[0]));
    ASSERT_TRUE(pumpUntil([&] { return output().find("The window was closed") != std::string::npos || !updater.isRunning(); },
                          std::chrono::seconds(60)))
        << "the request went unheard, the window " << (wm.isMapped(windows[0]) ? "shown" : "hidden") << " and the updater running on: "
        << output();
    EXPECT_TRUE(updater.isRunning()) << "ended under the script: " << output();
    EXPECT_TRUE(wm.isMapped(windows[0])) << "the window shows the progress until then";
    EXPECT_EQ(readText(app / "Contents/Info.plist"), "1.0.0 (1)") << "the script still waits";

    broadcaster.stop();
    EXPECT_EQ(updater.wait(std::chrono::seconds(60)), 0) << output();
    EXPECT_NE(output().find("Update completed successfully."), std::string::npos) << output();
    EXPECT_EQ(readText(app / "Contents/Info.plist"), "1.0.1 (2)");
    EXPECT_EQ(processesMentioning(app.string()), 0) << "no install script left running";
}

// Closed from the window manager in the download's last moments: the updater ends and the
// installed program stays as it was; no install script starts after the close (ending under it,
// the updater would cut it off, maybe between its two renames). Two orders, forced from inside:
// the updater's UI driver holds the session queue on a latch (a command of test builds) while the
// archive arrives and the close is sent, then lets it go.
// - The close first, the archive's end queued behind the close's quit: the order in which an
//   archive that finished just behind the close would start the script after the quit, were the
//   quit not recorded with the update manager before it is queued.
// - The archive's end first, already waiting on the queue when the close comes: it runs first and
//   finds the quit recorded.
struct CloseOrder {
    const char* name;
    bool closeFirst;
};

class UpdaterCloseTest : public UpdaterProcessTest, public testing::WithParamInterface<CloseOrder> {};

TEST_P(UpdaterCloseTest, ClosedAsTheArchiveArrivesItEndsInstallingNothing)
{
#ifndef TESSARINE_UPDATER_UI_DRIVER
    GTEST_SKIP() << "the updater is built without the UI driver, which holds its session queue";
#endif
    testing_support::XvfbDisplay xvfb;
    ASSERT_TRUE(xvfb.start({"-screen", "0", "1280x800x24", "-noreset"}));
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    UiDriverClient driver(folder.path());
    ::setenv("TESSARINE_UI_DRIVER", driver.socketPath().c_str(), 1);
    startFake("1.0.1 (2)", R"({"hold": {"bytes": 100}})");
    const auto archiveSize = std::filesystem::file_size(folder.path() / "served.zip");
    const auto before = treeHashes(install);
    ASSERT_TRUE(startUpdater("1.0.0 (1)", endedPid()));
    ASSERT_TRUE(pumpUntil([&] { return !fake->events("holding").empty(); }, std::chrono::seconds(60))) << output();
    testing_support::X11CloseRequest wm;
    ASSERT_TRUE(wm.ok());
    std::vector<xcb_window_t> windows;
    ASSERT_TRUE(pumpUntil([&] { return (windows = wm.topLevelWindows(updater.pid(), "Tessarine Updater")).size() == 1; }));

    // The queue held: its thread waits on the latch, and what comes to it from now on waits behind.
    auto held = driver.request(R"({"cmd": "holdSessionQueue"})", std::chrono::seconds(60));
    ASSERT_TRUE(held && (*held)["ok"].asBool()) << (held ? held->dump() : "no answer") << output();
    const auto close = [&] {
        ASSERT_TRUE(wm.send(windows[0]));
        ASSERT_TRUE(pumpUntil([&] { return output().find("The window was closed") != std::string::npos; }, std::chrono::seconds(60)))
            << output();
    };
    // The whole archive on disk: the transfer is over and its end goes to the session queue.
    const auto arrive = [&] {
        auto reply = fake->control(R"({"side": "https", "module": "content", "set": {"release": true}})");
        ASSERT_TRUE(reply && (*reply)["ok"].asBool());
        const auto privateFolder = folder.path() / "tmp" / ("tessarine-" + std::to_string(::geteuid()));
        ASSERT_TRUE(pumpUntil([&] {
            std::error_code error;
            for (const auto& entry : std::filesystem::directory_iterator(privateFolder, error))
                if (entry.path().filename().string().starts_with("tessarine-download-") && entry.file_size(error) == archiveSize)
                    return true;
            return false;
        }, std::chrono::seconds(60))) << output();
    };
    if (GetParam().closeFirst) {
        ASSERT_NO_FATAL_FAILURE(close());
        ASSERT_NO_FATAL_FAILURE(arrive());
    } else {
        ASSERT_NO_FATAL_FAILURE(arrive());
        ASSERT_NO_FATAL_FAILURE(close());
    }
    EXPECT_EQ(output().find("Copying downloaded file"), std::string::npos) << "the archive's end ran on a held queue: " << output();
    auto released = driver.request(R"({"cmd": "releaseSessionQueue"})");
    ASSERT_TRUE(released && (*released)["released"].asBool()) << (released ? released->dump() : "no answer");

    EXPECT_EQ(updater.wait(std::chrono::seconds(60)), 0) << output();
    EXPECT_EQ(output().find("Launching updater script"), std::string::npos) << "the script started after the close: " << output();
    if (!GetParam().closeFirst) {
        // The archive's end ran before the quit, and said why it installed nothing. (Behind the
        // quit, it may not run at all before the program ends.)
        EXPECT_NE(output().find("the downloaded update is not installed"), std::string::npos) << output();
    }
    EXPECT_EQ(treeHashes(install), before);
    // The script, were it started, would still be waiting for its pid or swapping: a moment for it.
    pumpUntil([] { return false; }, std::chrono::seconds(1));
    EXPECT_EQ(treeHashes(install), before) << output();
    EXPECT_EQ(processesMentioning(app.string()), 0) << "no install script left running";
}

INSTANTIATE_TEST_SUITE_P(Orders, UpdaterCloseTest,
                         testing::Values(CloseOrder{"CloseBeforeTheArchivesEnd", true}, CloseOrder{"CloseAfterTheArchivesEnd", false}),
                         [](const testing::TestParamInfo<CloseOrder>& info) { return std::string(info.param.name); });

} // namespace
