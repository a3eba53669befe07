#include "tests/acceptance/road.h"

#include "tests/support/program_environment.h"
#include "tests/support/pump.h"

#include "platform/foundation/property_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using testing_support::FakeService;
using testing_support::FakeServiceOptions;

namespace acceptance {

namespace {

void replaceAll(std::string& text, const std::string& from, const std::string& to)
{
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

std::size_t occurrences(const std::string& text, const std::string& needle)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

constexpr int kFakeHttpsPort = 8443;
constexpr int kFakeRtmpPort = 1935;

} // namespace

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> processesMentioning(const std::string& needle)
{
    std::vector<std::string> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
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

Road::Road(std::string prefix) : prefix_(std::move(prefix)), driver_(folder_.path()) {}

Road::~Road()
{
    if (program_.isRunning())
        program_.stop(std::chrono::seconds(10));
    // Programs the road's program started (the updater, the version it installed) are not our
    // children.
    for (const std::string& process : processesOfTheRoad())
        ::kill(pid_t(std::strtol(process.c_str(), nullptr, 10)), SIGKILL);
}

std::vector<std::string> Road::processesOfTheRoad() const { return processesMentioning(folder_.path().string()); }

void Road::startPeers(const std::string& script)
{
    // The program's own folders, inherited by every child started from here on.
    const fs::path root = folder_.path() / "home";
    testing_support::usePrivateProgramEnvironment(root);
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::unsetenv("XAUTHORITY");
    ::setenv("TESSARINE_UI_DRIVER", driver_.socketPath().c_str(), 1);

    ASSERT_TRUE(xvfb_.start({"-screen", "0", "3840x1080x24", "-noreset", "-nolisten", "tcp"})) << "Xvfb";
    ASSERT_TRUE(testing_support::XvfbDisplay::splitIntoTwoMonitors());

    pulse_ = std::make_unique<testing_support::PulseDaemon>(440, "road_tone");
    ASSERT_TRUE(pulse_->ok()) << pulse_->error();
    ::setenv("PULSE_SERVER", pulse_->server().c_str(), 1);

    nginx_.recordUnique = true;
    ASSERT_TRUE(nginx_.start(nginxAddress())) << nginx_.errorLogText();

    fs::create_directories(app().parent_path());
    std::error_code error;
    fs::copy(testing_support::binaryDir() / "Tessarine.app", app(), fs::copy_options::recursive, error);
    ASSERT_FALSE(error) << "copying the bundle: " << error.message();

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
    fake_ = std::make_unique<FakeService>(options);
    ASSERT_TRUE(fake_->start(kDeadline)) << readFile(fake_->outputPath());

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

void Road::useLoggingXdgOpen()
{
    const fs::path bin = folder_.path() / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << openedUrlsLog().string() << "'\n";
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (bin.string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
}

void Road::useKitServicesAtTheFake()
{
    const std::string url = fake_->httpsUrl();
    fs::copy_file(fake_->caCertificate(), app() / "Contents/Resources/TrellisPinnedCertificates.pem",
                  fs::copy_options::overwrite_existing);
    // The kit's settings (activated) are in the service's script.
    for (const char* key : {"SettingsEndpoint", "ConfigureEndpoint", "FaultlineReportsEndpoint"})
        ::setenv(key, url.c_str(), 1);
}

void Road::storeToken() { ASSERT_EQ(runSetup({"--user", account_.name, "--token", account_.token}), 0); }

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

void Road::startProgram(const std::vector<std::string>& arguments)
{
    std::vector<std::string> argv{(app() / "Contents/MacOS/Tessarine").string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ASSERT_TRUE(program_.start(argv, folder_.path() / "program.log"));
}

int Road::terminateProgram()
{
    if (program_.pid() > 0)
        ::kill(program_.pid(), SIGTERM);
    return program_.wait(kDeadline);
}

int Road::waitForProgramExit() { return program_.wait(kDeadline); }

std::string Road::programOutput() const { return readFile(folder_.path() / "program.log"); }

bool Road::waitForOutput(const std::string& text, int count, std::chrono::milliseconds timeout) const
{
    return testing_support::pumpUntil([&] { return occurrences(programOutput(), text) >= std::size_t(count); }, timeout);
}

bool shown(const testing_support::JsonValue& widget) { return widget.isObject() && widget["visible"].asBool(); }

testing_support::JsonValue waitForShownWidget(Road& road, const std::string& name,
                                              const std::function<bool(const testing_support::JsonValue&)>& match)
{
    testing_support::JsonValue found;
    testing_support::pumpUntil(
        [&] {
            const auto answer = road.driver().request(R"({"cmd": "widgets"})");
            if (!answer)
                return false;
            for (const auto& widget : (*answer)["widgets"].items())
                if (widget["name"].asString() == name && shown(widget) && match(widget)) {
                    found = widget;
                    return true;
                }
            return false;
        },
        kDeadline);
    return found;
}

void clickWidget(Road& road, ui_driver::X11Input& input, const std::string& name)
{
    const testing_support::JsonValue widget = road.driver().waitForWidget(name, shown);
    ASSERT_TRUE(shown(widget)) << "no " << name << " on the screen\n" << road.programOutput();
    const auto where = testing_support::rectOf(widget["geometry"]);
    input.click(where.centerX(), where.centerY());
}

void startBroadcastOnLive(Road& road, ui_driver::X11Input& input)
{
    using testing_support::JsonValue;
    ASSERT_NO_FATAL_FAILURE(clickWidget(road, input, "startABroadcastButton"));
    const JsonValue channel = road.driver().waitForWidget("channelPopUpButton", [](const JsonValue& w) {
        return shown(w) && w["text"].asString() == "Live";
    });
    ASSERT_TRUE(shown(channel)) << road.driver().widget("channelPopUpButton").dump();
    const std::string title = road.driver().widget("titleField")["text"].asString();
    EXPECT_FALSE(title.empty()) << "the title screen offers a default title";
    ASSERT_NO_FATAL_FAILURE(clickWidget(road, input, "doneButton"));
    ASSERT_TRUE(shown(road.driver().waitForWidget("mainLabel", [](const JsonValue& w) {
        return shown(w) && w["text"].asString() == "Ready to broadcast";
    }))) << road.driver().widget("mainLabel").dump();
    ASSERT_NO_FATAL_FAILURE(clickWidget(road, input, "broadcastRecordButton"));
}

void clickStartAgain(Road& road, ui_driver::X11Input& input)
{
    const auto start = road.driver().waitForWidget(
        "broadcastRecordButton", [](const testing_support::JsonValue& w) { return shown(w) && w["enabled"].asBool(); });
    ASSERT_TRUE(shown(start)) << road.driver().widget("broadcastRecordButton").dump() << road.programOutput();
    const auto where = testing_support::rectOf(start["geometry"]);
    input.click(where.centerX(), where.centerY());
}

std::vector<fs::path> recordings(const fs::path& folder)
{
    // Stream names change at every start, so the order is the files' own: each publication's
    // file is closed before the next one's is opened.
    std::vector<std::pair<fs::file_time_type, fs::path>> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error))
        if (entry.path().extension() == ".flv") {
            std::error_code ignored;
            found.emplace_back(fs::last_write_time(entry.path(), ignored), entry.path());
        }
    std::sort(found.begin(), found.end());
    std::vector<fs::path> files;
    for (auto& [time, path] : found)
        files.push_back(std::move(path));
    return files;
}

bool waitForRecordings(Road& road, std::size_t count, std::uintmax_t bytes)
{
    return testing_support::pumpUntil(
        [&] {
            const auto files = recordings(road.nginx().recordDir());
            std::error_code error;
            return files.size() == count && fs::file_size(files.back(), error) > bytes;
        },
        kDeadline);
}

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

void expectDecodesFromItsFirstFrame(const std::filesystem::path& file, const std::string& what)
{
    const std::string flags = testing_support::runAndCapture({"ffprobe", "-v", "error", "-select_streams", "v:0",
                                                              "-read_intervals", "%+#1", "-show_entries",
                                                              "packet=flags", "-of", "csv=p=0", file.string()});
    EXPECT_EQ(flags.substr(0, 1), "K") << what << ": the first video packet's flags are \"" << flags << "\"";
    // Errors go to standard error, which the capture does not take: ffmpeg writes them into a file.
    const std::filesystem::path errors = file.string() + ".decode-errors";
    const int status = std::system(("ffmpeg -nostdin -v error -i '" + file.string() + "' -f null - 2>'" +
                                    errors.string() + "' >/dev/null").c_str());
    EXPECT_EQ(status, 0) << what;
    EXPECT_EQ(readFile(errors), "") << what << " does not decode cleanly";
}

} // namespace acceptance
