/*
 * Sets up and drives one acceptance road: startPeers makes the road's HOME and environment, starts
 * Xvfb, a pulse daemon, nginx and the fake service, copies the built bundle into the road's folder
 * and points its defaults at the fake; startProgram then runs that copy, whose children inherit
 * what startPeers set. The tests act through the UI driver's widget answers and X clicks at widget
 * centres, and judge through program.log, the fake's events and files at nginx. The destructor
 * stops the program, kills every process whose command line mentions the road's folder and puts
 * the environment back as the constructor found it. Free helpers read broadcast media and log
 * lines, and OfflineNetwork moves the test into network namespaces of its own.
 */
#include "tests/acceptance/road.h"

#include "tests/support/program_environment.h"
#include "tests/support/pump.h"
#include "tests/support/xcb_properties.h"

#include "platform/foundation/bundle.h"
#include "platform/foundation/property_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <utility>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace fs = std::filesystem;
using testing_support::FakeService;
using testing_support::FakeServiceOptions;

namespace acceptance {

namespace {

// Each search resumes after the text just put in, so a replacement that itself contains the
// placeholder is not replaced again.
void replaceAll(std::string& text, const std::string& from, const std::string& to)
{
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Counts matches that do not overlap: "aaaa" holds "aa" twice, not three times.
std::size_t occurrences(const std::string& text, const std::string& needle)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

// The fake's ports, used both to start the fake and in the URLs and host defaults handed to the
// program, so the two must agree.
constexpr int kFakeHttpsPort = 8443;
constexpr int kFakeRtmpPort = 1935;

// A copy of the test process's environment for the destructor to restore; entries without '=' are
// left out, as the restore splits each entry at its first '='.
std::vector<std::string> currentEnvironment()
{
    std::vector<std::string> entries;
    for (char** entry = environ; *entry; ++entry)
        if (std::strchr(*entry, '='))
            entries.emplace_back(*entry);
    return entries;
}

} // namespace

// The whole file as bytes; a file that does not exist or cannot be read gives an empty string,
// which the tests compare against (an opened-URLs log never written reads as "").
std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every other process whose command line contains the needle, as "pid: arguments" with the NULs
// between arguments turned into spaces; the destructor reads the pid back with strtol, which stops
// at the ':'.
std::vector<std::string> processesMentioning(const std::string& needle)
{
    std::vector<std::string> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        // Only the numeric entries of /proc are processes, and the test's own would always match,
        // since its own arguments or folders may mention the needle.
        if (name.find_first_not_of("0123456789") != std::string::npos || name == std::to_string(::getpid()))
            continue;
        std::string text = readFile(entry.path() / "cmdline");
        if (text.find(needle) == std::string::npos)
            continue;
        std::replace(text.begin(), text.end(), '\0', ' ');
        found.push_back(name + ": " + text);
    }
    return found;
}

// The version of the copied bundle as its short version string followed by its build in
// parentheses; empty when the Info.plist is missing or either key is not a string.
std::string installedVersion(const fs::path& app)
{
    auto info = platform::readPropertyListFile((app / "Contents/Info.plist").string());
    if (!info || !info->isDictionary())
        return {};
    const auto& dictionary = *info->dictionary();
    const platform::Value shortVersion = dictionary.get(platform::Value("CFBundleShortVersionString"));
    const platform::Value build = dictionary.get(platform::Value("CFBundleVersion"));
    if (!shortVersion.isString() || !build.isString())
        return {};
    return shortVersion.string() + " (" + build.string() + ")";
}

// Fills the placeholders of the service's script template; the streaming key is a fixed string,
// and the version is what the road's bundle reports, so the fake and the program agree on it.
std::string serviceScript(const Account& account, const std::string& liveUrl, const std::string& recordingsUrl,
                          const std::string& fakeHost, const std::string& appVersion)
{
    std::string script = readFile(testing_support::sourceDir() / "tools/run.d/service.json");
    replaceAll(script, "@ACCOUNT@", account.name);
    replaceAll(script, "@PASSWORD@", account.password);
    replaceAll(script, "@TOKEN@", account.token);
    replaceAll(script, "@STREAMING_KEY@", "acceptance-live-key");
    replaceAll(script, "@LIVE_URL@", liveUrl);
    replaceAll(script, "@RECORDINGS_URL@", recordingsUrl);
    replaceAll(script, "@FAKE_HOST@", fakeHost);
    replaceAll(script, "@APP_VERSION@", appVersion);
    return script;
}

// The environment is copied before any setenv of startPeers; driver_ is given folder_'s path, so
// folder_ must be declared before driver_ in the class for it to be built first.
Road::Road(std::string prefix) : environmentBefore_(currentEnvironment()), prefix_(std::move(prefix)), driver_(folder_.path()) {}

// Stops the program, then kills its leftovers, then restores the environment, so that a later road
// in the same test process starts from the environment this one found.
Road::~Road()
{
    // Ten seconds for the program to end before the kill below, which takes every process started
    // with a path inside the road's folder.
    if (program_.isRunning())
        program_.stop(std::chrono::seconds(10));
    // Programs the road's program started (the updater, the version it installed) are not our
    // children.
    for (const std::string& process : processesOfTheRoad())
        ::kill(pid_t(std::strtol(process.c_str(), nullptr, 10)), SIGKILL);
    ::clearenv();
    // Values may hold '=' themselves, so only the first one splits name from value.
    for (const std::string& entry : environmentBefore_) {
        const auto equals = entry.find('=');
        ::setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
    }
}

// Starts openbox and waits until it manages the display: it has set _NET_SUPPORTING_WM_CHECK on
// the root window.
void Road::startWindowManager()
{
    ASSERT_TRUE(testing_support::programExists("openbox")) << "openbox is not installed (tools/deps/app.txt)";
    // Its own configuration and session folders: the road's HOME (startPeers made it).
    ASSERT_TRUE(windowManager_.start({"openbox", "--sm-disable"}, folder_.path() / "openbox.log"));
    // A null display name makes xcb use the DISPLAY variable.
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    ASSERT_EQ(xcb_connection_has_error(c), 0);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const xcb_atom_t check = testing_support::xcb::atom(c, "_NET_SUPPORTING_WM_CHECK");
    // The wait also ends when openbox exits, so a crashed window manager fails at once rather than
    // after kDeadline; the assertion below then needs both the property and a running openbox.
    const bool managing = testing_support::pumpUntil(
        [&] { return !testing_support::xcb::propertyBytes(c, root, check).empty() || !windowManager_.isRunning(); },
        kDeadline);
    // Disconnected before the assertion, which returns from the function when it fails.
    xcb_disconnect(c);
    ASSERT_TRUE(managing && windowManager_.isRunning()) << "openbox does not manage the display: "
                                                        << readFile(folder_.path() / "openbox.log");
}

void Road::stopWindowManager()
{
    windowManager_.stop();
    ASSERT_FALSE(windowManager_.isRunning()) << "openbox still runs";
}

// Logs out as a user does: the menu, Preferences, Log out, then the confirmation's right button
// once it shows the quit text.
void logOutInPreferences(Road& road)
{
    ASSERT_NO_FATAL_FAILURE(road.clickTheMenuButton());
    ASSERT_NO_FATAL_FAILURE(road.clickPopupItem(road.text("mainView.menu.preferences")));
    ASSERT_NO_FATAL_FAILURE(road.click("logoutButton"));
    ASSERT_TRUE(testing_support::pumpUntil(
        [&] { return road.showsText("rightButton", road.text("logoutConfirmation.quitButton")); }, kDeadline))
        << road.programOutput();
    ASSERT_NO_FATAL_FAILURE(road.click("rightButton"));
}

std::vector<std::string> Road::processesOfTheRoad() const { return processesMentioning(folder_.path().string()); }

// The order matters: the environment first because every child inherits it; the bundle is copied
// before its version goes into the script; the fake starts before run-setup, which needs its CA
// file.
void Road::startPeers(const std::string& script)
{
    // The program's own folders, inherited by every child started from here on.
    const fs::path root = folder_.path() / "home";
    testing_support::usePrivateProgramEnvironment(root);
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::unsetenv("XAUTHORITY");
    ::setenv("TESSARINE_UI_DRIVER", driver_.socketPath().c_str(), 1);

    // -noreset keeps the server from resetting when its last client leaves; -nolisten tcp keeps it
    // to local connections.
    ASSERT_TRUE(xvfb_.start({"-screen", "0", "3840x1080x24", "-noreset", "-nolisten", "tcp"})) << "Xvfb";
    ASSERT_TRUE(testing_support::XvfbDisplay::splitIntoTwoMonitors());

    pulse_ = std::make_unique<testing_support::PulseDaemon>(440, "road_tone");
    // PULSE_SERVER set here sends the program's sound to this daemon rather than to the machine's.
    ASSERT_TRUE(pulse_->ok()) << pulse_->error();
    ::setenv("PULSE_SERVER", pulse_->server().c_str(), 1);

    nginx_.recordUnique = true;
    ASSERT_TRUE(nginx_.start(nginxAddress())) << nginx_.errorLogText();

    // The program runs from this copy, so its processes mention the road's folder and the
    // destructor finds them; text() also reads its strings from here.
    fs::create_directories(app().parent_path());
    std::error_code error;
    fs::copy(testing_support::binaryDir() / "Tessarine.app", app(), fs::copy_options::recursive, error);
    ASSERT_FALSE(error) << "copying the bundle: " << error.message();

    // Host and port as one string, e.g. "127.0.53.x:8443" for the quit test's prefix.
    const std::string fakeHost = fakeAddress() + ":" + std::to_string(kFakeHttpsPort);
    const fs::path scriptFile = folder_.path() / "service.json";
    std::ofstream(scriptFile) << serviceScript(account_, liveUrl(),
                                               "rtmp://" + fakeAddress() + ":" + std::to_string(kFakeRtmpPort) + "/live",
                                               fakeHost, installedVersion(app()));
    FakeServiceOptions options;
    options.rtmpAddress = fakeAddress();
    options.rtmpPort = kFakeRtmpPort;
    options.httpsAddress = fakeAddress();
    options.httpsPort = kFakeHttpsPort;
    options.scriptFile = scriptFile;
    options.script = script;
    options.maxSeconds = 900;
    // A road on addresses other than loopback runs in a network namespace of its own.
    if (!prefix_.starts_with("127."))
        options.extraArguments.push_back("--private-network");
    fake_ = std::make_unique<FakeService>(options);
    ASSERT_TRUE(fake_->start(kDeadline)) << readFile(fake_->outputPath());

    // Each service host, the event log's too, points at the fake, given as pairs of "--default"
    // and "Key=value"; the CA file lets the program accept the fake's certificate.
    std::vector<std::string> setup;
    for (const char* key : {"ServiceAPIHost", "ServiceWebHost", "ServiceEventLogHost", "ServiceContentHost", "ServiceSupportHost"}) {
        setup.push_back("--default");
        setup.push_back(std::string(key) + "=" + fakeHost);
    }
    setup.push_back("--default");
    setup.push_back("ServiceCAFile=" + fake_->caCertificate().string());
    // The updater reads its own defaults.
    ASSERT_EQ(runSetup(setup), 0);
    ASSERT_EQ(runSetup(setup, "app.tessarine.TessarineUpdater"), 0);
}

// Puts a script named xdg-open first on PATH that appends its arguments as one line to
// openedUrlsLog, so a link opened in the browser shows up as that line; a test compares the log to
// the link plus a newline. It must be called before startProgram for the program to inherit PATH.
void Road::useLoggingXdgOpen()
{
    const fs::path bin = folder_.path() / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << openedUrlsLog().string() << "'\n";
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    // With PATH unset, a plain system path stands in behind the road's bin folder.
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (bin.string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
}

// Needs startPeers (fake_) before it and startProgram after it: the fake's certificate replaces
// the pinned certificates inside the copied bundle, and the three endpoints are inherited
// variables.
void Road::useKitServicesAtTheFake()
{
    const std::string url = fake_->httpsUrl();
    fs::copy_file(fake_->caCertificate(), app() / "Contents/Resources/TrellisPinnedCertificates.pem",
                  fs::copy_options::overwrite_existing);
    // The kit's settings (activated) are in the service's script.
    for (const char* key : {"SettingsEndpoint", "ConfigureEndpoint", "FaultlineReportsEndpoint"})
        ::setenv(key, url.c_str(), 1);
}

// Made on first use, after startPeers has started Xvfb, rather than when the road is made.
ui_driver::X11Input& Road::input()
{
    if (!input_)
        input_ = std::make_unique<ui_driver::X11Input>();
    return *input_;
}

// Anything that is not an object counts as not shown, so a widget the driver did not find is false
// here.
bool shown(const testing_support::JsonValue& widget) { return widget.isObject() && widget["visible"].asBool(); }

// Clicks the centre of the widget's geometry once the widget is both visible and enabled; a widget
// that stays greyed out fails the test.
void Road::click(const std::string& widgetName)
{
    // As a user waits for a control that is shown greyed out (Start waits for the channel's
    // streaming key).
    const testing_support::JsonValue widget = driver_.waitForWidget(
        widgetName, [](const testing_support::JsonValue& w) { return shown(w) && w["enabled"].asBool(); });
    ASSERT_TRUE(shown(widget)) << "no enabled " << widgetName << " on the screen: " << driver_.widget(widgetName).dump() << "\n"
                               << programOutput();
    ASSERT_TRUE(input().ok()) << "no X input on " << xvfb_.name();
    const auto where = testing_support::rectOf(widget["geometry"]);
    input().click(where.centerX(), where.centerY());
}

// Either of the two menu buttons, whichever is first found shown and enabled, menuButton first;
// the driver is asked at most every 200 ms while pumpUntil keeps the event loop running in
// between.
void Road::clickTheMenuButton()
{
    std::string name;
    // Asked five times a second, as the driver's waits ask.
    auto next = std::chrono::steady_clock::now();
    const bool inSight = testing_support::pumpUntil(
        [&] {
            if (std::chrono::steady_clock::now() < next)
                return false;
            next = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
            for (const char* candidate : {"menuButton", "dropdownMenuButton"}) {
                const testing_support::JsonValue button = driver_.widget(candidate);
                if (shown(button) && button["enabled"].asBool()) {
                    name = candidate;
                    return true;
                }
            }
            return false;
        },
        kDeadline);
    ASSERT_TRUE(inSight) << "no menu button in sight: " << driver_.widget("menuButton").dump() << "\n"
                         << driver_.widget("dropdownMenuButton").dump() << "\n"
                         << programOutput();
    ASSERT_NO_FATAL_FAILURE(click(name));
}

// Reads the string from the road's copy of the bundle on each call; when the bundle cannot be
// opened, the key itself comes back, which then matches no text on the screen.
std::string Road::text(const std::string& key) const
{
    auto bundle = platform::Bundle::bundleWithPath(app().string());
    return bundle ? bundle->localizedStringForKey(key) : key;
}

// All widgets of one name from a single "widgets" request, as several views can hold a widget of
// the same name; empty when the driver does not answer.
std::vector<testing_support::JsonValue> Road::widgetsNamed(const std::string& name) const
{
    std::vector<testing_support::JsonValue> found;
    const auto answer = driver_.request(R"({"cmd": "widgets"})");
    if (!answer)
        return found;
    for (const auto& widget : (*answer)["widgets"].items())
        if (widget["name"].asString() == name)
            found.push_back(widget);
    return found;
}

bool Road::showsText(const std::string& name, const std::string& text) const
{
    const auto widgets = widgetsNamed(name);
    return std::any_of(widgets.begin(), widgets.end(),
                       [&](const testing_support::JsonValue& w) { return shown(w) && w["text"].asString() == text; });
}

// Waits for a shown mainLabel reading "m:ss" of at least atLeast seconds and tells whether that
// first reading was still below `below`.
bool Road::waitForRecordingClock(int atLeast, int below) const
{
    int seen = -1;
    testing_support::pumpUntil(
        [&] {
            for (const auto& label : widgetsNamed("mainLabel")) {
                int minutes = 0, seconds = 0;
                char rest = 0;
                // Exactly two conversions: "0:06" counts, while text with anything after the
                // seconds converts a third item and a title such as the ready text converts none.
                if (!shown(label) ||
                    std::sscanf(label["text"].asString().c_str(), "%d:%d%c", &minutes, &seconds, &rest) != 2)
                    continue;
                if (minutes * 60 + seconds >= atLeast) {
                    seen = minutes * 60 + seconds;
                    return true;
                }
            }
            return false;
        },
        kDeadline);
    // The first reading decides: with atLeast 3 and below 5, a poll that first sees "0:05" gives 5
    // and false.
    return seen >= atLeast && seen < below;
}

// Waits for an enabled item with exactly this text in the open list, then clicks its centre.
void Road::clickPopupItem(const std::string& itemText)
{
    testing_support::JsonValue item;
    const bool open = testing_support::pumpUntil(
        [&] {
            const testing_support::JsonValue popup = driver_.popup();
            for (const auto& candidate : popup["items"].items())
                if (candidate["text"].asString() == itemText && candidate["enabled"].asBool()) {
                    item = candidate;
                    return true;
                }
            return false;
        },
        kDeadline);
    ASSERT_TRUE(open) << "no \"" << itemText << "\" in the open list: " << driver_.popup().dump();
    ASSERT_TRUE(input().ok()) << "no X input on " << xvfb_.name();
    const auto where = testing_support::rectOf(item["geometry"]);
    input().click(where.centerX(), where.centerY());
}

// Chooses the mode, opens the channel list only when another channel is shown, waits for the
// mode's ready text in mainLabel and then presses the record/broadcast button.
void Road::startFromTheStartScreen(Mode mode, const std::string& channel)
{
    ASSERT_NO_FATAL_FAILURE(click(mode == Mode::Broadcast ? "startABroadcastButton" : "recordAVideoButton"));
    ASSERT_TRUE(shown(driver_.waitForWidget("channelPopUpButton", shown))) << programOutput();
    if (driver_.widget("channelPopUpButton")["text"].asString() != channel) {
        ASSERT_NO_FATAL_FAILURE(click("channelPopUpButton"));
        ASSERT_NO_FATAL_FAILURE(clickPopupItem(channel));
    }
    const auto chosen = driver_.waitForWidget("channelPopUpButton", [&](const testing_support::JsonValue& w) {
        return shown(w) && w["text"].asString() == channel;
    });
    ASSERT_TRUE(shown(chosen)) << driver_.widget("channelPopUpButton").dump();
    EXPECT_FALSE(driver_.widget("titleField")["text"].asString().empty()) << "the title screen offers a default title";
    ASSERT_NO_FATAL_FAILURE(click("doneButton"));
    const std::string ready = text(mode == Mode::Broadcast ? "titleBar.readyToBroadcast" : "titleBar.readyToRecord");
    ASSERT_TRUE(shown(driver_.waitForWidget("mainLabel", [&](const testing_support::JsonValue& w) {
        return shown(w) && w["text"].asString() == ready;
    }))) << driver_.widget("mainLabel").dump();
    ASSERT_NO_FATAL_FAILURE(click("broadcastRecordButton"));
}

// The record module's actions the fake received, in the order of its events, e.g. "start" and
// "save".
std::vector<std::string> Road::recorderActions() const
{
    std::vector<std::string> actions;
    for (const testing_support::FakeEvent& call : fake_->events("module_call"))
        if (call["module"].asString() == "record")
            actions.push_back(call["action"].asString());
    return actions;
}

// The .flv files in nginx's record folder; a missing folder gives none.
std::vector<fs::path> Road::recordingsAtNginx() const
{
    std::vector<fs::path> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(nginx_.recordDir(), error))
        if (entry.path().extension() == ".flv")
            found.push_back(entry.path());
    return found;
}

// Waits for exactly one file larger than the given size; an empty path when the deadline passes
// first.
fs::path Road::waitForBroadcastAtNginx(std::uintmax_t bytes) const
{
    fs::path file;
    testing_support::pumpUntil(
        [&] {
            const auto files = recordingsAtNginx();
            std::error_code error;
            if (files.size() == 1 && fs::file_size(files[0], error) > bytes)
                file = files[0];
            return !file.empty();
        },
        kDeadline);
    return file;
}

void Road::signInOnTheWebPage()
{
    ASSERT_TRUE(input().ok()) << "no X input on " << xvfb_.name();
    ASSERT_NO_FATAL_FAILURE(acceptance::signInOnTheWebPage(driver_, input(), account_)) << programOutput();
}

// Types the account into the sign-in page: username, Tab to the next field, password, Return.
void signInOnTheWebPage(const testing_support::UiDriverClient& driver, ui_driver::X11Input& input, const Account& account)
{
    const testing_support::JsonValue window = driver.waitForWidget("mainWindow");
    ASSERT_TRUE(window.isObject());
    const testing_support::JsonValue field = driver.waitForElement("username");
    ASSERT_TRUE(field.isObject());
    // As a user would, the road clicks again where the field stands now when a click did not take
    // (on a loaded machine the page can still be laying itself out under the first one).
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    bool focused = false;
    // Each click gets 3 s to focus the field before the road clicks again where the field stands
    // now, up to kDeadline in all.
    while (!focused && std::chrono::steady_clock::now() < deadline) {
        const auto where = testing_support::rectOf(driver.element("username")["geometry"]);
        input.click(where.centerX(), where.centerY());
        focused = testing_support::pumpUntil([&] { return driver.element("username")["focused"].asBool(); },
                                             std::chrono::seconds(3));
    }
    ASSERT_TRUE(focused) << driver.element("username").dump();
    ASSERT_TRUE(input.type(account.name));
    // Tab only once the field holds the whole name, so no keys land in the wrong field.
    ASSERT_TRUE(testing_support::pumpUntil([&] { return driver.element("username")["value"].asString() == account.name; },
                                           kDeadline))
        << driver.element("username").dump();
    input.key(ui_driver::X11Input::kTab);
    ASSERT_TRUE(input.type(account.password));
    input.key(ui_driver::X11Input::kReturn);
}

void Road::storeToken() { ASSERT_EQ(runSetup({"--user", account_.name, "--token", account_.token}), 0); }

// The setup tool's result, or -1 when it cannot be started; every run writes to the same
// run-setup.log.
int Road::runSetup(const std::vector<std::string>& arguments, const std::string& bundleIdentifier) const
{
    std::vector<std::string> argv{(testing_support::binaryDir() / "tools/run-setup/tessarine-run-setup").string(),
                                  "--bundle-identifier", bundleIdentifier};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    testing_support::ChildProcess setup;
    if (!setup.start(argv, folder_.path() / "run-setup.log"))
        return -1;
    return setup.wait(kDeadline);
}

// Runs the copied bundle's binary with its output in program.log, the file programOutput and
// waitForOutput read.
void Road::startProgram(const std::vector<std::string>& arguments)
{
    std::vector<std::string> argv{(app() / "Contents/MacOS/Tessarine").string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ASSERT_TRUE(program_.start(argv, folder_.path() / "program.log"));
}

// SIGTERM only when a program was started, then its result after at most kDeadline.
int Road::terminateProgram()
{
    if (program_.pid() > 0)
        ::kill(program_.pid(), SIGTERM);
    return program_.wait(kDeadline);
}

int Road::waitForProgramExit() { return program_.wait(kDeadline); }

std::string Road::programOutput() const { return readFile(folder_.path() / "program.log"); }

// Rereads the whole log on each poll and counts non-overlapping occurrences, so count 2 needs the
// text written twice.
bool Road::waitForOutput(const std::string& text, int count, std::chrono::milliseconds timeout) const
{
    return testing_support::pumpUntil([&] { return occurrences(programOutput(), text) >= std::size_t(count); }, timeout);
}

// Both codecs, packets of each, monotonic timestamps, and a full decode by ffmpeg that must exit
// with 0.
void expectPlayableBroadcast(const std::filesystem::path& file, const std::string& what)
{
    const auto media = testing_support::probeMedia(file);
    ASSERT_TRUE(media.ok) << what;
    EXPECT_EQ(media.videoCodec, "h264") << what;
    EXPECT_EQ(media.audioCodec, "aac") << what;
    EXPECT_GT(media.videoPackets, 0) << what;
    EXPECT_GT(media.audioPackets, 0) << what;
    EXPECT_TRUE(media.monotonic) << what;
    EXPECT_EQ(std::system(("ffmpeg -v error -i '" + file.string() + "' -f null - >/dev/null 2>&1").c_str()), 0)
        << what << " does not decode";
}

} // namespace acceptance

namespace acceptance {

// Any picture lost after the capture, or captures missed beyond 2% of those due, must be logged at
// "[!]"; fewer than three misses must be "[i]"; otherwise either level passes. With 1000 due, 20
// misses gives 2000, not above 2000, so either level; 21 misses requires "[!]".
bool PictureAccount::levelFollowsTheRule() const
{
    const long lostOnTheWay = refusedByEncoder + lostByEncoder + inTheMerge + bySender;
    if (lostOnTheWay > 0 || missedByCapture * 100 > 2 * due)
        return level == "[!]";
    if (missedByCapture < 3)
        return level == "[i]";
    return level == "[i]" || level == "[!]";
}

// Reads the first account line in the output: group 1 is its level and groups 2 to 12 the eleven
// counts, in the order of the array below; nullopt when no line matches.
std::optional<PictureAccount> pictureAccount(const std::string& output)
{
    static const std::regex account(
        R"((\[.\]) \[BCBroadcaster[^\]]*\] pictures of the broadcast: (\d+) due, (\d+) taken, (\d+) sent, )"
        R"((\d+) dropped \((\d+) missed by the capture, (\d+) for the frame rate, (\d+) refused and (\d+) lost by )"
        R"(the encoder, (\d+) in the merge, (\d+) by the sender\), (\d+) on their way)");
    std::smatch found;
    if (!std::regex_search(output, found, account))
        return std::nullopt;
    PictureAccount a;
    a.line = found[0].str();
    a.level = found[1].str();
    long* counts[] = {&a.due,           &a.taken,         &a.sent,          &a.dropped,
                      &a.missedByCapture, &a.forTheRate, &a.refusedByEncoder, &a.lostByEncoder,
                      &a.inTheMerge,    &a.bySender,      &a.onTheirWay};
    for (std::size_t i = 0; i < std::size(counts); ++i)
        *counts[i] = std::stol(found[i + 2].str());
    return a;
}

std::vector<fs::path> publicationsInOrder(const Road& road)
{
    // Each publication's file is closed before the next one's is opened.
    std::vector<std::pair<fs::file_time_type, fs::path>> timed;
    // A file whose time cannot be read gets the earliest time and sorts first; files with equal
    // times are ordered by path.
    for (fs::path& file : road.recordingsAtNginx()) {
        std::error_code ignored;
        timed.emplace_back(fs::last_write_time(file, ignored), std::move(file));
    }
    std::sort(timed.begin(), timed.end());
    std::vector<fs::path> files;
    for (auto& [time, file] : timed)
        files.push_back(std::move(file));
    return files;
}

// Exactly `count` files and the newest of them past the given size.
bool waitForPublications(const Road& road, std::size_t count, std::uintmax_t bytes)
{
    return testing_support::pumpUntil(
        [&] {
            const auto files = publicationsInOrder(road);
            std::error_code error;
            return files.size() == count && fs::file_size(files.back(), error) > bytes;
        },
        kDeadline);
}

void expectDecodesFromItsFirstFrame(const fs::path& file, const std::string& what)
{
    // "%+#1" reads only the first packet of the first video stream, whose flags must start with K,
    // a key frame.
    const std::string flags = testing_support::runAndCapture({"ffprobe", "-v", "error", "-select_streams", "v:0",
                                                              "-read_intervals", "%+#1", "-show_entries",
                                                              "packet=flags", "-of", "csv=p=0", file.string()});
    EXPECT_EQ(flags.substr(0, 1), "K") << what << ": the first video packet's flags are \"" << flags << "\"";
    // Errors go to standard error, which the capture does not take: ffmpeg writes them to a file.
    const fs::path errors = file.string() + ".decode-errors";
    const int status = std::system(("ffmpeg -nostdin -v error -i '" + file.string() + "' -f null - 2>'" +
                                    errors.string() + "' >/dev/null").c_str());
    EXPECT_EQ(status, 0) << what;
    EXPECT_EQ(readFile(errors), "") << what << " does not decode cleanly";
}


namespace {

// Runs the commands with sh in the calling thread's network namespace; its exit status.
int inNamespace(const std::string& commands)
{
    return std::system(("PATH=/usr/sbin:/sbin:$PATH; " + commands).c_str());
}

// The calling thread's network namespace, to come back to with setns().
int currentNamespace() { return ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC); }

} // namespace

OfflineNetwork::OfflineNetwork(std::string link, std::string subnet) : link_(std::move(link)), subnet_(std::move(subnet)) {}

// Without a second namespace inside_ and outside_ share one descriptor, which is closed once.
OfflineNetwork::~OfflineNetwork()
{
    if (inside_ >= 0 && inside_ != outside_)
        ::close(inside_);
    if (outside_ >= 0)
        ::close(outside_);
}

// Moves the calling thread into a new network namespace with no interface up. Across a veth it
// makes the pair with two addresses on the first end, leaving the other end down; otherwise it
// allows binds to addresses not yet on an interface. Fails only when the namespace cannot be made,
// and then writes the reason to why, which must not be null.
bool OfflineNetwork::enter(std::string* why)
{
    if (::unshare(CLONE_NEWNET) != 0) {
        *why = std::string("no network namespace of the test's own (needs root, CAP_SYS_ADMIN): ") + std::strerror(errno);
        return false;
    }
    outside_ = inside_ = currentNamespace();
    EXPECT_GE(outside_, 0) << std::strerror(errno);
    if (acrossAVeth()) {
        EXPECT_EQ(inNamespace("ip link set lo up && ip link add " + link_ + "0 type veth peer name " + link_ + "1 && " +
                              "ip addr add " + subnet_ + ".1/24 dev " + link_ + "0 && ip addr add " + subnet_ +
                              ".2/24 dev " + link_ + "0 && ip link set " + link_ + "0 up"),
                  0);
    } else {
        EXPECT_EQ(inNamespace("echo 1 > /proc/sys/net/ipv4/ip_nonlocal_bind"), 0);
    }
    return true;
}

// Across a veth, a second namespace for the program with only loopback up; inside_ then differs
// from outside_.
void OfflineNetwork::enterTheProgramsMachine()
{
    if (!acrossAVeth())
        return;
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    inside_ = currentNamespace();
    ASSERT_GE(inside_, 0) << std::strerror(errno);
    ASSERT_EQ(inNamespace("ip link set lo up"), 0);
}

// Brings the network up: without a veth just loopback in the current namespace; across one, the
// pair's second end is moved from the outer namespace into the program's process, then given the
// .10 address and raised from inside.
void OfflineNetwork::comeUp(int programPid)
{
    if (!acrossAVeth()) {
        ASSERT_EQ(inNamespace("ip link set lo up"), 0);
        return;
    }
    // The cable goes in: the pair's other end moves into the program's namespace and comes up.
    ASSERT_EQ(::setns(outside_, CLONE_NEWNET), 0) << std::strerror(errno);
    ASSERT_EQ(inNamespace("ip link set " + link_ + "1 netns " + std::to_string(programPid)), 0);
    ASSERT_EQ(::setns(inside_, CLONE_NEWNET), 0) << std::strerror(errno);
    ASSERT_EQ(inNamespace("ip addr add " + subnet_ + ".10/24 dev " + link_ + "1 && ip link set " + link_ + "1 up"), 0);
}

} // namespace acceptance
