// The broadcaster as a real process, started from a copy of its bundle whose Info.plists (its own
// and the nested updater's) point the content host at the fake service; private configuration,
// data and temporary folders; the crash kit's services at a closed port. The launch either builds
// the model (a skipped check, a host that is down, an equal version) or hands over to the updater,
// which installs the new version.

#include "tests/app/update/update_test_support.h"
#include "tests/support/fake_service.h"
#include "tests/support/peers.h"
#include "tests/support/program_environment.h"
#include "tests/support/pump.h"

#include "platform/foundation/property_list.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>

namespace fs = std::filesystem;
using platform::Value;
using testing_support::ChildProcess;
using testing_support::FakeService;
using testing_support::FakeServiceOptions;
using testing_support::pumpUntil;
using testing_support::TempDir;
using update_test_support::readText;

namespace {

void setInfo(const fs::path& plist, const std::vector<std::pair<std::string, std::string>>& values)
{
    auto info = platform::readPropertyListFile(plist.string());
    ASSERT_TRUE(info && info->isDictionary()) << plist;
    for (const auto& [key, value] : values)
        info->dictionary()->set(Value(key), Value(value));
    ASSERT_TRUE(platform::writePropertyListFile(*info, plist.string()));
}

std::string infoPlistText(const std::string& shortVersion, const std::string& build)
{
    auto info = platform::Dictionary::make();
    info->set(Value("CFBundleIdentifier"), Value("app.tessarine.Tessarine"));
    info->set(Value("CFBundleShortVersionString"), Value(shortVersion));
    info->set(Value("CFBundleVersion"), Value(build));
    return *platform::propertyListXML(Value(info));
}

// The arguments of a running process whose command line contains `needle`; empty when none.
std::vector<std::string> commandLineContaining(const std::string& needle, pid_t* found)
{
    std::error_code error;
    // Processes come and go while we look: an entry that vanished is skipped, never thrown.
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string text = readText(entry.path() / "cmdline");
        if (text.find(needle) == std::string::npos)
            continue;
        std::vector<std::string> arguments;
        std::size_t start = 0;
        while (start < text.size()) {
            const std::size_t end = text.find('\0', start);
            arguments.push_back(text.substr(start, end - start));
            start = end == std::string::npos ? text.size() : end + 1;
        }
        if (found)
            *found = pid_t(std::strtol(name.c_str(), nullptr, 10));
        return arguments;
    }
    return {};
}

class BroadcasterProcessTest : public testing::Test {
protected:
    void SetUp() override
    {
        testing_support::usePrivateProgramEnvironment(folder.path());
        ::setenv("TESSARINE_UPDATER_WAIT", "10", 1);
        app = folder.path() / "Applications" / "Tessarine.app";
        fs::create_directories(app.parent_path());
        std::error_code error;
        fs::copy(testing_support::binaryDir() / "Tessarine.app", app, fs::copy_options::recursive, error);
        ASSERT_FALSE(error) << "copying the bundle: " << error.message();
    }

    void TearDown() override
    {
        if (broadcaster.isRunning())
            broadcaster.stop();
        pid_t updater = 0;
        if (!commandLineContaining(updaterCopy().string(), &updater).empty() && updater > 0)
            ::kill(updater, SIGKILL);
    }

    fs::path updaterCopy() const
    {
        return folder.path() / "tmp" / ("tessarine-" + std::to_string(::geteuid())) / "TessarineUpdater.app";
    }

    // Serves `version` as the offered update, with an archive of a Tessarine.app of that version.
    void startFake(const std::string& shortVersion, const std::string& build)
    {
        const auto archive = folder.path() / "served.zip";
        const auto staging = folder.path() / "staging";
        fs::create_directories(staging / "Tessarine.app/Contents/MacOS");
        std::ofstream(staging / "Tessarine.app/Contents/Info.plist") << infoPlistText(shortVersion, build);
        std::ofstream(staging / "Tessarine.app/Contents/MacOS/Tessarine") << "#!/bin/sh\n";
        fs::permissions(staging / "Tessarine.app/Contents/MacOS/Tessarine", fs::perms::owner_all);
        ChildProcess zip;
        ASSERT_TRUE(zip.start({"sh", "-c", "cd '" + staging.string() + "' && zip -qr '" + archive.string() + "' Tessarine.app"}));
        ASSERT_EQ(zip.wait(std::chrono::seconds(30)), 0);

        FakeServiceOptions options;
        options.rtmpAddress.clear();
        options.httpsAddress = "127.0.0.1";
        options.script = R"({"https": {"content": {"files": {"/orbicam/macos/Tessarine.zip": ")" + archive.string() + R"("}}}})";
        fake = std::make_unique<FakeService>(options);
        ASSERT_TRUE(fake->start());
        const std::string version = shortVersion + " (" + build + ")";
        auto reply = fake->control(R"({"side": "https", "module": "content", "set": {"descriptor": {"updateDescriptorVersion": 1, )"
                                   R"("update": {"version": ")" + version + R"(", "url": ")" + fake->httpsUrl()
                                   + R"(/orbicam/macos/Tessarine.zip", "app_name": "Tessarine.app"}}}})");
        ASSERT_TRUE(reply && (*reply)["ok"].asBool());
        pointBundlesAt(fake->httpsUrl().substr(std::string("https://").size()), fake->caCertificate().string());
    }

    // Writes the installed version and the content host into the copy's Info.plists; the nested
    // updater gets only three arguments, so its own must name the host too.
    void pointBundlesAt(const std::string& contentHost, const std::string& caFile)
    {
        const std::vector<std::pair<std::string, std::string>> service{
            {"ServiceContentHost", contentHost}, {"ServiceCAFile", caFile},
            {"ServiceAPIHost", "127.0.0.1:" + std::to_string(testing_support::freeLoopbackPort())}};
        auto values = service;
        values.emplace_back("CFBundleShortVersionString", "1.0.0");
        values.emplace_back("CFBundleVersion", "1");
        setInfo(app / "Contents/Info.plist", values);
        const fs::path nested = app / "Contents/Resources/TessarineUpdater.app/Contents/Info.plist";
        if (fs::exists(nested))
            setInfo(nested, service);
    }

    bool start(const std::vector<std::string>& arguments = {})
    {
        std::vector<std::string> argv{(app / "Contents/MacOS/Tessarine").string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return broadcaster.start(argv, logs.path() / "broadcaster.log");
    }

    std::string output() const { return readText(logs.path() / "broadcaster.log"); }
    bool logged(const std::string& line) const { return output().find(line) != std::string::npos; }

    std::shared_ptr<platform::UserDefaults> storedDefaults() const
    {
        return platform::UserDefaults::create(folder.path() / "config/Tessarine/preferences/app.tessarine.Tessarine.plist");
    }

    // SIGTERM with no model: the program ends at once, with status 0.
    void terminate()
    {
        ::kill(broadcaster.pid(), SIGTERM);
        EXPECT_EQ(broadcaster.wait(std::chrono::seconds(30)), 0) << output();
    }

    TempDir folder;
    TempDir logs;
    fs::path app;
    std::unique_ptr<FakeService> fake;
    ChildProcess broadcaster;
};

TEST_F(BroadcasterProcessTest, IgnoreUpdatesSkipsTheCheckOnceThenTheNextLaunchChecks)
{
    startFake("1.0.0", "1");
    ASSERT_TRUE(start({"-ignoreUpdates", "YES"}));
    ASSERT_TRUE(pumpUntil([&] { return logged("Setting up the application model"); }, std::chrono::seconds(60))) << output();
    EXPECT_TRUE(logged("Forced skip of updates"));
    EXPECT_TRUE(fake->events("content").empty()) << "no descriptor request";
    terminate();
    EXPECT_EQ(storedDefaults()->objectForKey("ignoreUpdates"), Value(false));
    EXPECT_EQ(storedDefaults()->stringForKey("appVersion"), "1.0.0 (1)");
    EXPECT_EQ(storedDefaults()->stringForKey("appPath"), app.string());
    EXPECT_FALSE(fs::exists(updaterCopy()));

    fs::remove(logs.path() / "broadcaster.log");
    ASSERT_TRUE(start());
    ASSERT_TRUE(pumpUntil([&] { return logged("Setting up the application model"); }, std::chrono::seconds(60))) << output();
    EXPECT_FALSE(logged("Forced skip of updates"));
    EXPECT_EQ(fake->events("content").size(), 1u) << "the next launch checks";
    terminate();
}

// A logout can come while the program starts, and a parent can start it with the signal blocked:
// SIGTERM sent at once to a program that inherited it blocked waits until the program can handle
// it, and then ends it as a later one does (status 0), not by the default action, and never goes
// unheard.
TEST_F(BroadcasterProcessTest, ASignalSentWhileStartingEndsItWithStatusZero)
{
    startFake("1.0.0", "1");
    sigset_t terminate, before;
    sigemptyset(&terminate);
    sigaddset(&terminate, SIGTERM);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &terminate, &before), 0);
    const bool started = start();
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ASSERT_TRUE(started);
    ::kill(broadcaster.pid(), SIGTERM);
    EXPECT_EQ(broadcaster.wait(std::chrono::seconds(60)), 0) << output();
}

TEST_F(BroadcasterProcessTest, AHostThatIsDownOrAnEqualVersionBuildsTheModel)
{
    struct Case {
        const char* what;
        bool hostDown;
    };
    for (const Case c : {Case{"host down", true}, Case{"equal version", false}}) {
        SCOPED_TRACE(c.what);
        startFake("1.0.0", "1");
        if (c.hostDown)
            pointBundlesAt("127.0.0.1:" + std::to_string(testing_support::freeLoopbackPort()), fake->caCertificate().string());
        ASSERT_TRUE(start());
        ASSERT_TRUE(pumpUntil([&] { return logged("Setting up the application model"); }, std::chrono::seconds(60))) << output();
        EXPECT_TRUE(logged("No new updates, proceeding with normal startup"));
        EXPECT_EQ(fake->events("content").size(), c.hostDown ? 0u : 1u);
        terminate();
        EXPECT_FALSE(fs::exists(updaterCopy()));
        fake.reset();
        fs::remove(logs.path() / "broadcaster.log");
    }
}

// Started where its X display cannot be opened, each program says so in one line that names the
// display and ends with status 1, before Qt's X11 platform could abort it.
TEST_F(BroadcasterProcessTest, AnXDisplayThatCannotBeOpenedIsOneLineAndStatusOne)
{
    // A display number no server here serves.
    int number = 69;
    while (fs::exists("/tmp/.X11-unix/X" + std::to_string(number)) || fs::exists("/tmp/.X" + std::to_string(number) + "-lock"))
        ++number;
    const std::string absent = ":" + std::to_string(number);
    const char* display = std::getenv("DISPLAY");
    const std::string savedDisplay = display ? display : "";
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);

    std::vector<fs::path> programs{app / "Contents/MacOS/Tessarine"};
#ifdef TESSARINE_HAS_UPDATER
    programs.push_back(app / "Contents/Resources/TessarineUpdater.app/Contents/MacOS/TessarineUpdater");
#endif
    struct Case {
        const char* what;
        std::optional<std::string> display;
        std::vector<std::string> arguments;
        std::string named;
    };
    const std::vector<Case> cases{
        {"DISPLAY", absent, {}, "cannot open the X display \"" + absent + "\""},
        {"-display over DISPLAY", savedDisplay.empty() ? ":0" : savedDisplay, {"-display", absent},
         "cannot open the X display \"" + absent + "\""},
        {"no DISPLAY", std::nullopt, {}, "no X display is named (DISPLAY is empty)"},
    };
    for (const auto& program : programs) {
        for (const auto& c : cases) {
            SCOPED_TRACE(program.filename().string() + ", " + c.what);
            if (c.display)
                ::setenv("DISPLAY", c.display->c_str(), 1);
            else
                ::unsetenv("DISPLAY");
            const fs::path log = logs.path() / "display.log";
            fs::remove(log);
            std::vector<std::string> argv{program.string()};
            argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
            ChildProcess child;
            ASSERT_TRUE(child.start(argv, log));
            // An abort would read 134 here (128 + SIGABRT).
            EXPECT_EQ(child.wait(std::chrono::seconds(30)), 1) << readText(log);
            EXPECT_EQ(readText(log), program.filename().string() + ": " + c.named +
                                         (c.display ? " (is an X server running there, and may this user reach it?)\n"
                                                    : ": start the program in a desktop session, or name one, as "
                                                      "DISPLAY=:0 or -display :0\n"));
        }
    }
    if (display)
        ::setenv("DISPLAY", savedDisplay.c_str(), 1);
    else
        ::unsetenv("DISPLAY");
}

#ifdef TESSARINE_HAS_UPDATER
TEST_F(BroadcasterProcessTest, ANewerVersionHandsOverToTheUpdaterWhichInstallsIt)
{
    startFake("1.0.1", "2");
    ASSERT_TRUE(start());
    const int broadcasterPid = broadcaster.pid();
    EXPECT_EQ(broadcaster.wait(std::chrono::seconds(60)), 0) << output();
    EXPECT_TRUE(logged("Terminating original app to complete the update process")) << output();
    EXPECT_FALSE(logged("Setting up the application model")) << "the broadcaster builds no model on this road";
    EXPECT_TRUE(fake->events("rest_call").empty());

    // The updater runs from the private copy, with the six arguments in order.
    pid_t updater = 0;
    const auto arguments = commandLineContaining(updaterCopy().string(), &updater);
    const auto done = [&] { return readText(app / "Contents/Info.plist") == infoPlistText("1.0.1", "2"); };
    if (!arguments.empty()) {
        ASSERT_EQ(arguments.size(), 7u);
        EXPECT_EQ(arguments[0], (updaterCopy() / "Contents/MacOS/TessarineUpdater").string());
        EXPECT_EQ(std::vector<std::string>(arguments.begin() + 1, arguments.end()),
                  (std::vector<std::string>{"-appVersion", "1.0.0 (1)", "-appPath", app.string(), "-appPid",
                                            std::to_string(broadcasterPid)}));
    } else {
        EXPECT_TRUE(done()) << "the updater ended before it was seen, so it must have installed";
    }
    ASSERT_TRUE(pumpUntil(done, std::chrono::seconds(60))) << output();
    ASSERT_TRUE(pumpUntil([&] { return logged("Update completed successfully."); }, std::chrono::seconds(30))) << output();
}
#endif

} // namespace
