// Acceptance: ./tools/run.sh as a new user starts it, without a display (the script brings its own
// Xvfb, PulseAudio, nginx and fake): the program signs in by the stored token, the script walks to a
// broadcast on "Live" that nginx plays and that decodes, its picture the moving pattern of the
// script's display and its sound steady, the service's event log has the start-up's events and the
// crash kit's settings request, and SIGTERM to the script, or Ctrl-C (SIGINT to its process group),
// ends the program and every stand-in. The terminal keeps the script's hints in sight: the
// program's info lines go to its log only. A second start of the same run folder is refused at
// once and leaves the running one as it was; one with a folder and addresses of its own runs
// beside it. After a sign-in on the web page and a broadcast, no log and no file of the program
// holds the password, the token or the streaming key. What the script refuses it refuses at once,
// in one sentence of its own, before it starts or makes anything: an unknown option, a display that
// does not answer, an --ingest that the program would refuse (the table tests/data/ingest_urls.tsv,
// which the program's URL parser is tested on too), a run folder that cannot be written. Its
// package step configures the build folder again when it has just installed something.

#include "platform/foundation/bundle.h"
#include "platform/foundation/log_text.h"
#include "tests/acceptance/road.h"
#include "tests/support/fake_service.h"
#include "tests/support/ingest_urls.h"
#include "tests/support/peers.h"
#include "tests/support/pump.h"
#include "tests/support/rtmp_peers.h"
#include "tests/support/ui_driver_client.h"
#include "tests/support/xvfb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <memory>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using acceptance::processesMentioning;
using acceptance::readFile;
using testing_support::JsonValue;

namespace {

// A run that crashed leaves the crash kit's report in its home, which goes with the test's
// folder: copied to a folder of its own under the temporary directory, which stays, for a
// developer to read (the next start of the program in a run folder holding it symbolicates it).
// What to print after a failure: where the copy is, or nothing.
std::string keepCrashReports(const fs::path& runFolder)
{
    const fs::path kit = runFolder / "home/.cache/com.tessarine.kit.data";
    std::error_code error;
    if (!fs::exists(kit, error))
        return {};
    const fs::path kept = fs::temp_directory_path() / ("tessarine-crash-kit-" + std::to_string(::getpid()) + "-" +
                                                       std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::copy(kit, kept, fs::copy_options::recursive, error);
    if (error)
        return "\nthe crash kit's reports could not be kept: " + error.message();
    return "\nthe crash kit's reports, kept: " + kept.string();
}

// The end of the program's log in a run folder (its last 12 kB), for a failure's message.
std::string lastLinesOfTheProgram(const fs::path& runFolder)
{
    const std::string log = readFile(runFolder / "logs/tessarine.log");
    return log.substr(log.size() > 12000 ? log.size() - 12000 : 0);
}

// The lines of the program's log in a run folder that mention any of the words, for a failure's
// message.
std::string linesOfTheProgramMentioning(const fs::path& runFolder, const std::vector<std::string>& words)
{
    std::istringstream lines(readFile(runFolder / "logs/tessarine.log"));
    std::string found;
    for (std::string line; std::getline(lines, line);)
        if (std::any_of(words.begin(), words.end(), [&](const std::string& word) { return line.find(word) != std::string::npos; }))
            found += line + "\n";
    return found;
}

bool eventLogged(const fs::path& log, const std::string& event)
{
    std::istringstream lines(readFile(log));
    for (std::string line; std::getline(lines, line);) {
        const auto value = JsonValue::parse(line);
        if (value && (*value)["event"].asString() == event)
            return true;
    }
    return false;
}

// The longest time between two packets of the stream, and every packet's time for a failure's message.
struct PacketSpacing {
    double span = 0;       // seconds from the first packet to the last
    double largestGap = 0; // the longest time between two packets, seconds
    std::string times;
};

// Every picture of the file that decodes, 64x36 in grey. Not pictures at given times: a pull of a
// live stream starts anywhere in a group of pictures, and a seek lands on the first one that
// decodes.
std::vector<std::string> greyPictures(const fs::path& file)
{
    constexpr std::size_t kPicture = 64u * 36u;
    const std::string grey = testing_support::runAndCapture(
        {"ffmpeg", "-v", "error", "-i", file.string(), "-vf", "scale=64:36", "-f", "rawvideo", "-pix_fmt", "gray", "-"});
    std::vector<std::string> pictures;
    if (grey.size() % kPicture != 0)
        return pictures;
    for (std::size_t at = 0; at < grey.size(); at += kPicture)
        pictures.push_back(grey.substr(at, kPicture));
    return pictures;
}

double meanLevel(const std::string& grey)
{
    double sum = 0;
    for (const char level : grey)
        sum += static_cast<unsigned char>(level);
    return grey.empty() ? 0 : sum / double(grey.size());
}

double meanDifference(const std::string& a, const std::string& b)
{
    double sum = 0;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        sum += std::abs(int(static_cast<unsigned char>(a[i])) - int(static_cast<unsigned char>(b[i])));
    return a.empty() ? 0 : sum / double(a.size());
}

// How far the display moved in the pictures: the largest mean difference of a picture from the
// first. The script's display plays ffmpeg's testsrc2 at two pictures a second under a clock; at
// 64x36 grey a picture differs from the one before by 2 to 3 levels, and every fourth second the
// pattern's moving parts jump by about 8: whatever the phase a pull starts in, five seconds of it
// hold a picture at 7.8 or more from the first (ThePatternOfTheScriptsDisplayMovesWellPastTheBound
// below measures it). A frozen display encoded as the program encodes stays under 0.2 at 1 Mbit/s
// and 2.1 at the regulation's least rate (100 kbit/s): the encoder's noise. Half the pattern's
// least jump: the bound stands well apart from both.
double largestDifferenceFromTheFirst(const std::vector<std::string>& pictures)
{
    double moved = 0;
    for (const std::string& picture : pictures)
        moved = std::max(moved, meanDifference(pictures.front(), picture));
    return moved;
}
constexpr double kDisplayMoved = 4.0;

// What the script's terminal may show: its own lines and the program's warnings and errors.
std::string linesNotForTheTerminal(const std::string& printed)
{
    std::istringstream lines(printed);
    std::string strays;
    for (std::string line; std::getline(lines, line);) {
        const bool allowed = line.empty() || line.starts_with("run.sh: ") || line.starts_with("[!] ") ||
                             line.starts_with("[E] ") || line.starts_with("[C] ");
        if (!allowed)
            strays += line + "\n";
    }
    return strays;
}

std::uintmax_t sizeOf(const fs::path& file)
{
    std::error_code error;
    const auto size = fs::file_size(file, error);
    return error ? 0 : size;
}

ino_t inodeOf(const fs::path& file)
{
    struct stat status {};
    return ::stat(file.c_str(), &status) == 0 ? status.st_ino : 0;
}

// Sets the variables for the life of the object, then puts back what was there.
class ScopedEnvironment {
public:
    explicit ScopedEnvironment(std::vector<std::pair<std::string, std::string>> values)
    {
        for (auto& [name, value] : values) {
            const char* before = std::getenv(name.c_str());
            before_.emplace_back(name, before ? std::optional<std::string>(before) : std::nullopt);
            ::setenv(name.c_str(), value.c_str(), 1);
        }
    }
    ~ScopedEnvironment()
    {
        for (const auto& [name, value] : before_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> before_;
};

std::vector<std::string> runScript(const std::vector<std::string>& options)
{
    std::vector<std::string> argv{"bash", (testing_support::sourceDir() / "tools/run.sh").string(), "--no-build", "--build-dir",
                                  testing_support::binaryDir().string()};
    argv.insert(argv.end(), options.begin(), options.end());
    return argv;
}

PacketSpacing spacingOf(const std::vector<testing_support::MediaPacket>& packets)
{
    PacketSpacing spacing;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        spacing.times += std::to_string(packets[i].time) + " ";
        if (i > 0)
            spacing.largestGap = std::max(spacing.largestGap, packets[i].time - packets[i - 1].time);
    }
    if (!packets.empty())
        spacing.span = packets.back().time - packets.front().time;
    return spacing;
}

TEST(AcceptanceRunScript, StartsSignedInAndEndsWithEveryStandInOnASignal)
{
    struct Case {
        const char* what;
        bool toGroup;
        int signal;
        bool waitsForEventBatch;
        bool startsSecondRuns; // of the same folder, and of one of its own beside the first
    };
    for (const Case c : {Case{"SIGTERM to the script", false, SIGTERM, true, true}, Case{"Ctrl-C", true, SIGINT, false, false}}) {
        SCOPED_TRACE(c.what);
        // Where a slow run spends its time, in the test's output.
        const auto begun = std::chrono::steady_clock::now();
        const auto reached = [&](const char* what) {
            std::printf("%s: %s after %.1f s\n", c.what, what,
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count());
            std::fflush(stdout);
        };
        testing_support::TempDir folder;
        const fs::path run = folder.path() / "run";
        ::setenv("RUN_DIR", run.c_str(), 1);
        ::setenv("RUN_FAKE_ADDRESS", "127.0.43.1", 1);
        ::setenv("RUN_NGINX_ADDRESS", "127.0.43.2", 1);
        ::unsetenv("DISPLAY");
        ::unsetenv("TESSARINE_UI_DRIVER");

        testing_support::ChildProcess script;
        ASSERT_TRUE(script.start(runScript({"--fresh"}), folder.path() / "run.out"));
        const fs::path programLog = run / "logs/tessarine.log";
        ASSERT_TRUE(testing_support::pumpUntil(
            [&] { return readFile(programLog).find("Channel lists are updated") != std::string::npos || !script.isRunning(); },
            std::chrono::seconds(180)))
            << readFile(folder.path() / "run.out");
        ASSERT_TRUE(script.isRunning()) << readFile(folder.path() / "run.out");
        reached("the program has its channel lists");
        const std::string printed = readFile(folder.path() / "run.out");
        EXPECT_NE(printed.find("account: caster"), std::string::npos) << printed;
        EXPECT_NE(printed.find("ffmpeg -i rtmp://127.0.43.2:1935/play/live -frames:v 1 live.png"), std::string::npos) << printed;
        EXPECT_NE(printed.find("the program's whole log: " + programLog.string()), std::string::npos) << printed;
        EXPECT_NE(readFile(programLog).find("UI driver on at " + (run / "driver/ui.sock").string()), std::string::npos);

        // Without a display the script walks to a broadcast on "Live" itself: what nginx plays is
        // the program's H.264 and AAC, and it decodes. The walk gives each step a minute; on a
        // loaded machine the whole road can take several.
        const auto walkEnded = [&] {
            const std::string printed = readFile(folder.path() / "run.out");
            return printed.find("run.sh: walk: broadcasting") != std::string::npos ||
                   printed.find("run.sh: the walk stopped: ") != std::string::npos;
        };
        const auto whatHappened = [&] {
            const std::string log = readFile(programLog);
            return readFile(folder.path() / "run.out") + "\n--- the program's log, its end:\n" +
                   log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
        };
        ASSERT_TRUE(testing_support::pumpUntil(walkEnded, std::chrono::seconds(300))) << whatHappened();
        ASSERT_NE(readFile(folder.path() / "run.out").find("run.sh: walk: broadcasting \"My broadcast of "), std::string::npos)
            << whatHappened();
        reached("the walk has ended");
        for (const char* step : {"1-start-screen.png", "2-title-screen.png", "3-ready.png", "4-broadcasting.png"})
            EXPECT_TRUE(fs::exists(run / "walk" / step)) << step;
        // The terminal: the script's hints and the program's warnings and errors, not its info
        // lines (those are in its log: the sign-in's, the broadcast's several a second).
        EXPECT_EQ(linesNotForTheTerminal(readFile(folder.path() / "run.out")), "");
        EXPECT_EQ(readFile(folder.path() / "run.out").find(acceptance::kSignedIn), std::string::npos);
        EXPECT_NE(readFile(programLog).find("RTMP connected to server"), std::string::npos);

        if (c.startsSecondRuns) {
            // The same folder again: refused before anything of the running one is touched (its
            // logs, its installed bundle, its sound server's socket).
            const fs::path executable = run / "Applications/Tessarine.app/Contents/MacOS/Tessarine";
            const ino_t installed = inodeOf(executable);
            const std::uintmax_t logged = sizeOf(programLog);
            testing_support::ChildProcess again;
            ASSERT_TRUE(again.start(runScript({}), folder.path() / "again.out"));
            EXPECT_EQ(again.wait(std::chrono::seconds(60)), 1) << readFile(folder.path() / "again.out");
            EXPECT_NE(readFile(folder.path() / "again.out")
                          .find("run.sh: " + run.string() + " is taken (another run, pid " + std::to_string(script.pid()) + ")"),
                      std::string::npos)
                << readFile(folder.path() / "again.out");
            EXPECT_TRUE(script.isRunning());
            EXPECT_EQ(inodeOf(executable), installed);
            EXPECT_GE(sizeOf(programLog), logged);
            EXPECT_NE(readFile(programLog).find(acceptance::kSignedIn), std::string::npos);
            EXPECT_TRUE(fs::exists(run / "pulse/native"));
            reached("a second start of the folder is refused");

            // A folder and addresses of its own: it runs beside the first (its "Live" elsewhere, so
            // it has no walk) and ends by itself at SIGTERM. Its ingest holds what a JSON string
            // and sed's replacement must escape: the fake's script carries it as it stands.
            const fs::path besideRun = folder.path() / "beside";
            const std::string besideIngest = "rtmp://127.0.43.4:1935/live/a \"b\\c&d|e";
            testing_support::ChildProcess beside;
            {
                const ScopedEnvironment own({{"RUN_DIR", besideRun.string()}, {"RUN_FAKE_ADDRESS", "127.0.43.3"}});
                ASSERT_TRUE(beside.start(runScript({"--fresh", "--ingest", besideIngest}), folder.path() / "beside.out"));
            }
            EXPECT_TRUE(testing_support::pumpUntil(
                [&] { return readFile(besideRun / "logs/tessarine.log").find(acceptance::kSignedIn) != std::string::npos || !beside.isRunning(); },
                std::chrono::seconds(180)));
            EXPECT_TRUE(beside.isRunning()) << readFile(folder.path() / "beside.out");
            const auto besideScript = JsonValue::parse(readFile(besideRun / "fake/script.json"));
            ASSERT_TRUE(besideScript) << readFile(besideRun / "fake/script.json");
            EXPECT_EQ((*besideScript)["https"]["rest_api"]["answers"]["streaming_key"]["url"].asString(), besideIngest);
            ::kill(beside.pid(), SIGTERM);
            const int besideStatus = beside.wait(std::chrono::seconds(60));
            // The program's own last lines too: its folder goes with the test.
            EXPECT_EQ(besideStatus, 0) << readFile(folder.path() / "beside.out") << "\nthe program's last lines:\n"
                                       << lastLinesOfTheProgram(besideRun) << keepCrashReports(besideRun);
            EXPECT_EQ(processesMentioning(besideRun.string()), std::vector<std::string>{});
            EXPECT_TRUE(script.isRunning());
            reached("a run beside it has come and gone");
        }

        // Ten seconds, twice what the pattern needs from any phase: in the whole suite's run the
        // display's painter (ffmpeg into the private X server) can lag behind, and five seconds of
        // the broadcast once moved by only 2.2, a frozen display's noise at the least rate.
        const fs::path pulled = folder.path() / "live.flv";
        testing_support::runAndCapture({"timeout", "60", "ffmpeg", "-v", "error", "-y", "-i", "rtmp://127.0.43.2:1935/play/live",
                                        "-t", "10", "-c", "copy", pulled.string()});
        reached("ten seconds of the broadcast are pulled");
        acceptance::expectPlayableBroadcast(pulled, "the pulled broadcast");
        // What the script's display shows: a bright pattern, not a bare black Xvfb, and moving
        // (its clock ticks, its shapes travel): the picture that differs most from the first, not
        // merely the last one, which may stand in nearly the same phase of the pattern's motion.
        const auto pictures = greyPictures(pulled);
        ASSERT_GE(pictures.size(), 2u) << pulled;
        EXPECT_GT(meanLevel(pictures.front()), 60.0);
        const double moved = largestDifferenceFromTheFirst(pictures);
        EXPECT_GT(moved, kDisplayMoved) << "the pictures of " << pictures.size() << " hardly change";
        std::printf("the display moved by %.2f (the bound: %.1f)\n", moved, kDisplayMoved);
        // The walk keeps a frame of "Live" before it says it is done.
        EXPECT_TRUE(fs::exists(run / "walk/5-live.png")) << readFile(folder.path() / "run.out");
        // The stand-in microphone's tone is heard throughout, not in lumps between silences that
        // the broadcast's time buffer drops as stale.
        const PacketSpacing sound = spacingOf(testing_support::mediaPackets(pulled, "a"));
        EXPECT_GE(sound.span, 2.0) << sound.times;
        EXPECT_LT(sound.largestGap, 0.5) << sound.times << "\nthe script's terminal:\n" << readFile(folder.path() / "run.out")
                                         << "\nthe program's lines of its sound:\n" << linesOfTheProgramMentioning(run, {"sound", "microphone"});
        // The central log sends its batch a period (60 s) after the program started.
        if (c.waitsForEventBatch) {
            EXPECT_TRUE(testing_support::pumpUntil([&] { return eventLogged(run / "fake/events.jsonl", "event_batch"); },
                                                   std::chrono::seconds(90)))
                << readFile(run / "fake/events.jsonl");
        }
        EXPECT_TRUE(eventLogged(run / "fake/events.jsonl", "rest_call"));
        // The crash kit reaches the fake too (its settings at start-up).
        EXPECT_TRUE(testing_support::pumpUntil([&] { return eventLogged(run / "fake/events.jsonl", "kit_settings"); },
                                               std::chrono::seconds(60)));
        const std::string display = readFile(run / "xvfb.display");
        reached("the service has the program's events");

        ::kill(c.toGroup ? -script.pid() : script.pid(), c.signal);
        EXPECT_EQ(script.wait(std::chrono::seconds(60)), 0) << readFile(folder.path() / "run.out");
        reached("the script has ended");
        EXPECT_EQ(processesMentioning(run.string()), std::vector<std::string>{});
        ASSERT_FALSE(display.empty());
        const std::string number = display.substr(0, display.find_first_not_of("0123456789"));
        EXPECT_TRUE(testing_support::pumpUntil([&] { return !fs::exists("/tmp/.X" + number + "-lock"); }, std::chrono::seconds(10)))
            << "the script's Xvfb :" << number << " still runs";
        ::unsetenv("RUN_DIR");
    }
}

// The road's bound on the display's motion against what it tells apart: the pattern that
// tools/run.sh plays on its display (ffmpeg's testsrc2 at the rate it names, without the clock,
// which only adds motion), five seconds of it from every phase of its twelve-second cycle, and a
// frozen display (one picture of it for five seconds, through x264 as the program sets it up,
// veryfast and zerolatency, at 1280x720 and the regulation's least rate, where the encoder's
// noise is the most a frozen display shows). The first moves well past the bound, the second
// stays well under it.
TEST(AcceptanceRunScript, ThePatternOfTheScriptsDisplayMovesWellPastTheBound)
{
    const std::string script = readFile(testing_support::sourceDir() / "tools/run.sh");
    std::smatch rate;
    ASSERT_TRUE(std::regex_search(script, rate, std::regex(R"(testsrc2=size=\$screen_size:rate=([0-9]+))")))
        << "tools/run.sh's display no longer plays testsrc2: measure the bound again on what it plays";
    const int perSecond = std::stoi(rate[1].str());
    testing_support::TempDir work;
    const fs::path pattern = work.path() / "pattern.flv", frozen = work.path() / "frozen.flv";
    const std::string source = "testsrc2=size=1920x1080:rate=" + std::to_string(perSecond);
    testing_support::runAndCapture({"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i", source, "-t", "17", "-c:v",
                                    "libx264", "-preset", "ultrafast", "-qp", "0", pattern.string()});
    testing_support::runAndCapture({"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i", source + ",trim=end_frame=1,loop=-1:1,fps=30",
                                    "-t", "5", "-s", "1280x720", "-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-b:v",
                                    "100k", "-pix_fmt", "yuv420p", frozen.string()});
    const auto moving = greyPictures(pattern);
    ASSERT_EQ(moving.size(), std::size_t(17 * perSecond)) << pattern;
    double least = 1e9;
    for (std::size_t phase = 0; phase < std::size_t(12 * perSecond); ++phase)
        least = std::min(least, largestDifferenceFromTheFirst(std::vector<std::string>(
                                    moving.begin() + std::ptrdiff_t(phase), moving.begin() + std::ptrdiff_t(phase + 5 * std::size_t(perSecond) + 1))));
    EXPECT_GT(least, 1.5 * kDisplayMoved) << "five seconds of the pattern from its least moving phase";
    const auto still = greyPictures(frozen);
    ASSERT_GE(still.size(), 100u) << frozen;
    EXPECT_LT(largestDifferenceFromTheFirst(still), kDisplayMoved / 1.5) << "a frozen display";
    std::printf("the pattern's least motion in five seconds: %.2f; a frozen display's: %.2f; the bound: %.1f\n", least,
                largestDifferenceFromTheFirst(still), kDisplayMoved);
}

std::string hex(const std::string& text, const char* digits)
{
    std::string out;
    for (const char c : text) {
        out += digits[static_cast<unsigned char>(c) >> 4];
        out += digits[static_cast<unsigned char>(c) & 0xf];
    }
    return out;
}

// Each file under `folder` that holds one of the secrets, as it stands or as the crash kit writes
// texts (hex), with the secret's name.
std::string filesHoldingSecrets(const fs::path& folder, const std::vector<std::pair<std::string, std::string>>& secrets)
{
    std::string found;
    for (const auto& entry : fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied)) {
        if (!entry.is_regular_file())
            continue;
        const std::string content = readFile(entry.path());
        for (const auto& [name, secret] : secrets) {
            for (const std::string& form : {secret, hex(secret, "0123456789abcdef"), hex(secret, "0123456789ABCDEF")}) {
                if (content.find(form) != std::string::npos)
                    found += entry.path().string() + ": the " + name + "\n";
            }
        }
    }
    return found;
}

TEST(AcceptanceRunScript, NoLogAndNoFileOfTheProgramHoldsAPasswordTokenOrKeyAfterAWebSignInAndABroadcast)
{
    testing_support::TempDir folder;
    const fs::path run = folder.path() / "run";
    const acceptance::Account account{"caster", "pw-Qx7vT9zL", "tok-K3m8ZrPq"};
    const std::string streamingKey = "key-W5n2HdYc";
    ::unsetenv("DISPLAY");
    ::unsetenv("TESSARINE_UI_DRIVER");
    testing_support::ChildProcess script;
    {
        const ScopedEnvironment own({{"RUN_DIR", run.string()},
                                     {"RUN_FAKE_ADDRESS", "127.0.43.1"},
                                     {"RUN_NGINX_ADDRESS", "127.0.43.2"},
                                     {"RUN_PASSWORD", account.password},
                                     {"RUN_TOKEN", account.token},
                                     {"RUN_STREAMING_KEY", streamingKey}});
        ASSERT_TRUE(script.start(runScript({"--fresh", "--signed-out"}), folder.path() / "run.out"));
    }
    const fs::path programLog = run / "logs/tessarine.log";
    const fs::path socket = run / "driver/ui.sock";
    ASSERT_TRUE(testing_support::pumpUntil([&] { return fs::exists(socket) || !script.isRunning(); }, std::chrono::seconds(180)))
        << readFile(folder.path() / "run.out");
    ASSERT_TRUE(script.isRunning()) << readFile(folder.path() / "run.out");
    const std::string display = ":" + readFile(run / "xvfb.display").substr(0, readFile(run / "xvfb.display").find('\n'));
    const ScopedEnvironment onTheDisplay({{"DISPLAY", display}});
    ui_driver::X11Input input;
    ASSERT_TRUE(input.ok()) << display;
    const auto driver = testing_support::UiDriverClient::atSocket(socket);
    ASSERT_NO_FATAL_FAILURE(acceptance::signInOnTheWebPage(driver, input, account)) << readFile(programLog);
    ASSERT_TRUE(testing_support::pumpUntil([&] { return readFile(programLog).find(acceptance::kSignedIn) != std::string::npos; },
                                           acceptance::kDeadline))
        << readFile(programLog);

    // The script's walk to a broadcast on "Live" (it walks by itself only when signed in at start).
    testing_support::ChildProcess walk;
    ASSERT_TRUE(walk.start({"bash", (testing_support::sourceDir() / "tools/run.d/walk.sh").string(), socket.string(),
                            (testing_support::binaryDir() / "tools/ui-driver/tessarine-x11-input").string(), display,
                            "rtmp://127.0.43.2:1935/play/live", (run / "walk").string()},
                           folder.path() / "walk.out"));
    EXPECT_EQ(walk.wait(std::chrono::seconds(300)), 0) << readFile(folder.path() / "walk.out");
    ::kill(script.pid(), SIGTERM);
    EXPECT_EQ(script.wait(std::chrono::seconds(60)), 0) << readFile(folder.path() / "run.out");

    // The lines are kept, their secrets masked.
    EXPECT_NE(readFile(programLog).find("Streaming key for channel Live is updated: key-***"), std::string::npos);
    const std::vector<std::pair<std::string, std::string>> secrets{
        {"password", account.password}, {"token", account.token}, {"streaming key", streamingKey}};
    // Everything of the program: its HOME (preferences, keychain, the crash kit's logs, keys and
    // reports, the analytics events) and its log. The stand-ins' own logs are the service's side,
    // which knows the secrets.
    EXPECT_EQ(filesHoldingSecrets(run / "home", secrets), "");
    const std::string logged = readFile(programLog);
    for (const auto& [name, secret] : secrets)
        EXPECT_EQ(logged.find(secret), std::string::npos) << name;
    // The terminal too (where the script itself names the test account's password, as a hint).
    const std::string printed = readFile(folder.path() / "run.out");
    EXPECT_EQ(printed.find(account.token), std::string::npos);
    EXPECT_EQ(printed.find(streamingKey), std::string::npos);
    // The sign-in page's engine trusts the stand-in's CA: no certificate errors at its loads.
    EXPECT_EQ(readFile(programLog).find("CertVerifyProcBuiltin"), std::string::npos);
    EXPECT_EQ(linesNotForTheTerminal(printed), "");
}

// The program under ./tools/run.sh on a display of the test's own (so the script walks nothing),
// signed in by the stored token, and driven as a user drives it: real X clicks where the UI
// driver says each control stands.
class ScriptRun {
public:
    ScriptRun(const fs::path& folder, const std::vector<std::string>& options,
              std::vector<std::pair<std::string, std::string>> environment)
        : folder_(folder), run_(folder / "run")
    {
        environment.emplace_back("RUN_DIR", run_.string());
        const ScopedEnvironment own(environment);
        ::unsetenv("TESSARINE_UI_DRIVER");
        started_ = script_.start(runScript(options), folder_ / "run.out");
    }
    ~ScriptRun()
    {
        if (script_.isRunning())
            end();
    }
    ScriptRun(const ScriptRun&) = delete;
    ScriptRun& operator=(const ScriptRun&) = delete;

    // Until the program has its channel lists (signed in), and its UI driver answers.
    void waitForTheProgram()
    {
        ASSERT_TRUE(started_);
        ASSERT_TRUE(testing_support::pumpUntil(
            [&] { return readFile(programLog()).find(acceptance::kSignedIn) != std::string::npos || !script_.isRunning(); },
            std::chrono::seconds(180)))
            << printed();
        ASSERT_TRUE(script_.isRunning()) << printed();
        driver_.emplace(testing_support::UiDriverClient::atSocket(run_ / "driver/ui.sock"));
        input_ = std::make_unique<ui_driver::X11Input>();
        ASSERT_TRUE(input_->ok());
    }
    // As a user waits for a control that is shown greyed out.
    void click(const std::string& name)
    {
        const JsonValue widget =
            driver_->waitForWidget(name, [](const JsonValue& w) { return acceptance::shown(w) && w["enabled"].asBool(); });
        ASSERT_TRUE(acceptance::shown(widget)) << "no enabled " << name << ": " << driver_->widget(name).dump() << "\n"
                                               << programLogEnd();
        const auto where = testing_support::rectOf(widget["geometry"]);
        input_->click(where.centerX(), where.centerY());
    }
    // Whether a shown widget of that name (there may be several) satisfies `match`, within the
    // acceptance deadline.
    bool waitUntilShown(const std::string& name, const std::function<bool(const JsonValue&)>& match)
    {
        return testing_support::pumpUntil(
            [&] {
                const auto answer = driver_->request(R"({"cmd": "widgets"})");
                if (!answer)
                    return false;
                for (const auto& widget : (*answer)["widgets"].items())
                    if (widget["name"].asString() == name && acceptance::shown(widget) && match(widget))
                        return true;
                return false;
            },
            acceptance::kDeadline);
    }
    bool waitForText(const std::string& name, const std::string& text)
    {
        return waitUntilShown(name, [&](const JsonValue& w) { return w["text"].asString() == text; });
    }
    // The program's text for a key, from the installed bundle.
    std::string text(const std::string& key) const
    {
        auto bundle = platform::Bundle::bundleWithPath((run_ / "Applications/Tessarine.app").string());
        return bundle ? bundle->localizedStringForKey(key) : key;
    }
    // SIGTERM to the script, as a user's Ctrl-C ends it; its exit status.
    int end()
    {
        ::kill(script_.pid(), SIGTERM);
        return script_.wait(std::chrono::seconds(60));
    }

    const fs::path& run() const { return run_; }
    fs::path programLog() const { return run_ / "logs/tessarine.log"; }
    std::string printed() const { return readFile(folder_ / "run.out"); }
    std::string programLogEnd() const { return lastLinesOfTheProgram(run_); }
    const testing_support::UiDriverClient& driver() const { return *driver_; }

private:
    fs::path folder_;
    fs::path run_;
    testing_support::ChildProcess script_;
    bool started_ = false;
    std::optional<testing_support::UiDriverClient> driver_;
    std::unique_ptr<ui_driver::X11Input> input_;
};

// "Record a video" on the channel the title screen preselects, "Live": the stand-in service
// answers the recorder's commands there as on "Recordings", so the recording is saved with its
// short link, and a player of "Live" at nginx receives it meanwhile (the fake hands what is
// published on "Live" on to nginx).
TEST(AcceptanceRunScript, RecordsOnTheDefaultChannelWithItsShortLinkWhileNginxPlaysIt)
{
    testing_support::TempDir folder;
    testing_support::XvfbDisplay xvfb;
    ASSERT_TRUE(xvfb.start({"-screen", "0", "1920x1080x24", "-noreset", "-nolisten", "tcp"}));
    ScriptRun script(folder.path(), {"--fresh", "--display", xvfb.name()},
                     {{"RUN_FAKE_ADDRESS", "127.0.43.1"}, {"RUN_NGINX_ADDRESS", "127.0.43.2"}});
    ASSERT_NO_FATAL_FAILURE(script.waitForTheProgram());
    EXPECT_NE(script.printed().find("channels: \"Live\" at rtmp://127.0.43.1:1935/live (handed on to nginx"), std::string::npos)
        << script.printed();

    ASSERT_NO_FATAL_FAILURE(script.click("recordAVideoButton"));
    ASSERT_TRUE(script.waitForText("channelPopUpButton", "Live")) << script.driver().widget("channelPopUpButton").dump();
    ASSERT_NO_FATAL_FAILURE(script.click("doneButton"));
    ASSERT_TRUE(script.waitForText("mainLabel", script.text("titleBar.readyToRecord"))) << script.programLogEnd();
    ASSERT_NO_FATAL_FAILURE(script.click("broadcastRecordButton"));
    const fs::path events = script.run() / "fake/events.jsonl";
    ASSERT_TRUE(testing_support::pumpUntil(
        [&] { return readFile(events).find(R"("module":"record","action":"start")") != std::string::npos; },
        acceptance::kDeadline))
        << readFile(events) << "\n" << script.programLogEnd();

    // A player of "Live" receives the recording as it goes.
    const fs::path pulled = folder.path() / "live.flv";
    testing_support::runAndCapture({"timeout", "60", "ffmpeg", "-v", "error", "-y", "-rw_timeout", "10000000", "-i",
                                    "rtmp://127.0.43.2:1935/play/live", "-t", "4", "-c", "copy", pulled.string()});
    acceptance::expectPlayableBroadcast(pulled, "\"Live\" while recording");

    // The program saves recordings of 5 s or more: the user stops when the title bar's clock shows 6 s.
    ASSERT_TRUE(script.waitUntilShown("mainLabel", [](const JsonValue& w) {
        int minutes = 0, seconds = 0;
        char rest = 0;
        return std::sscanf(w["text"].asString().c_str(), "%d:%d%c", &minutes, &seconds, &rest) == 2 && minutes * 60 + seconds >= 6;
    })) << script.programLogEnd();
    ASSERT_NO_FATAL_FAILURE(script.click("broadcastRecordButton"));
    EXPECT_TRUE(script.waitForText("goodJobLabel", script.text("recordSaved.goodJob"))) << script.programLogEnd();
    EXPECT_TRUE(script.waitForText("shareLinkButton", "https://127.0.43.1:8443/:rv1"))
        << script.driver().widget("shareLinkButton").dump() << "\n" << readFile(events) << "\n" << script.programLogEnd();
    script.driver().screenshot(folder.path() / "saved.png");
    EXPECT_NE(readFile(events).find(R"("module":"record","action":"save")"), std::string::npos);
    // What the relay handed on reached nginx, and nothing of it failed.
    EXPECT_NE(readFile(events).find(R"("event":"relay_publishing")"), std::string::npos) << readFile(events);
    EXPECT_EQ(readFile(events).find(R"("event":"relay_failed")"), std::string::npos) << readFile(events);
    EXPECT_EQ(script.end(), 0) << script.printed();
    EXPECT_EQ(linesNotForTheTerminal(script.printed()), "");
}

// An ingest of the user's own with credentials in its query, given as --ingest=URL: the program
// publishes there with them, and neither the terminal, nor any log of the run, nor any file of the
// program shows them; the lines that name the URL keep the query's names.
TEST(AcceptanceRunScript, CredentialsInTheIngestsQueryShowNowhere)
{
    testing_support::TempDir folder;
    testing_support::NginxRtmpServer nginx;
    ASSERT_TRUE(nginx.start("127.0.43.4")) << nginx.errorLogText();
    testing_support::XvfbDisplay xvfb;
    ASSERT_TRUE(xvfb.start({"-screen", "0", "1920x1080x24", "-noreset", "-nolisten", "tcp"}));
    const std::string password = "pw-Z4q8Kt2Xw";
    const std::string token = "tk-M7c3Vr9Lp";
    const std::string ingest = "rtmp://127.0.43.4:1935/live?user=caster&password=" + password + "&token=" + token;
    ScriptRun script(folder.path(), {"--fresh", "--display=" + xvfb.name(), "--ingest=" + ingest},
                     {{"RUN_FAKE_ADDRESS", "127.0.43.1"}});
    ASSERT_NO_FATAL_FAILURE(script.waitForTheProgram());
    const std::string masked = "rtmp://127.0.43.4:1935/live?user=***&password=***&token=***";
    EXPECT_NE(script.printed().find("channels: \"Live\" at " + masked + " ("), std::string::npos) << script.printed();

    ASSERT_NO_FATAL_FAILURE(script.click("startABroadcastButton"));
    ASSERT_TRUE(script.waitForText("channelPopUpButton", "Live")) << script.driver().widget("channelPopUpButton").dump();
    ASSERT_NO_FATAL_FAILURE(script.click("doneButton"));
    ASSERT_TRUE(script.waitForText("mainLabel", script.text("titleBar.readyToBroadcast"))) << script.programLogEnd();
    ASSERT_NO_FATAL_FAILURE(script.click("broadcastRecordButton"));
    ASSERT_TRUE(testing_support::pumpUntil(
        [&] { return readFile(script.programLog()).find("RTMP connected to server") != std::string::npos; }, acceptance::kDeadline))
        << script.programLogEnd() << "\n" << nginx.errorLogText();
    EXPECT_GT(nginx.acceptedConnections(), 0);
    EXPECT_NE(readFile(script.programLog()).find("connecting to server: " + masked), std::string::npos) << script.programLogEnd();
    EXPECT_EQ(script.end(), 0) << script.printed();

    const std::vector<std::pair<std::string, std::string>> secrets{{"password", password}, {"token", token}};
    EXPECT_EQ(filesHoldingSecrets(script.run() / "logs", secrets), "");
    EXPECT_EQ(filesHoldingSecrets(script.run() / "home", secrets), "");
    for (const auto& [name, secret] : secrets)
        EXPECT_EQ(script.printed().find(secret), std::string::npos) << name << ": " << script.printed();
    EXPECT_EQ(linesNotForTheTerminal(script.printed()), "");
}

} // namespace

// ---- What the script refuses at once, in one sentence of its own, before it starts or makes
// anything: a display that does not answer, an --ingest that is no RTMP URL with a host, a run
// folder that cannot be written. Each case runs the real script (without a build) and needs no
// stand-in.
namespace {
namespace refusals {

// A display number no X server has here (no socket, no lock), from :69 up.
std::string unreachableDisplay()
{
    for (int number = 69;; ++number) {
        const std::string n = std::to_string(number);
        if (!fs::exists("/tmp/.X11-unix/X" + n) && !fs::exists("/tmp/.X" + n + "-lock"))
            return ":" + n;
    }
}

struct Outcome {
    int status = -1;
    std::string printed;
};

Outcome runRefused(const std::vector<std::string>& argv, const fs::path& out)
{
    testing_support::ChildProcess script;
    Outcome outcome;
    if (!script.start(argv, out))
        return outcome;
    outcome.status = script.wait(std::chrono::seconds(60));
    if (outcome.status == -1)
        script.stop();
    outcome.printed = readFile(out);
    return outcome;
}

// The whole output is the one "run.sh:" line expected (bash's own "line N:" would be a second
// line, or this one's start), and nothing of the run was left behind.
void expectOneSentence(const Outcome& outcome, int status, const std::string& begins, const fs::path& run, bool runFolderMade)
{
    EXPECT_EQ(outcome.status, status) << outcome.printed;
    EXPECT_TRUE(outcome.printed.starts_with(begins)) << outcome.printed;
    EXPECT_EQ(std::count(outcome.printed.begin(), outcome.printed.end(), '\n'), 1) << outcome.printed;
    EXPECT_EQ(outcome.printed.find("line "), std::string::npos) << outcome.printed;
    if (!runFolderMade) {
        EXPECT_FALSE(fs::exists(run)) << "the run folder was made";
    }
    EXPECT_FALSE(fs::exists(run / "logs")) << "a stand-in's logs were started";
    EXPECT_EQ(processesMentioning(run.string()), std::vector<std::string>{});
}

} // namespace refusals

TEST(AcceptanceRunScriptRefusals, ADisplayThatDoesNotAnswerStopsTheScriptBeforeAnythingStarts)
{
    const std::string display = refusals::unreachableDisplay();
    struct Case {
        const char* what;
        bool byOption; // else by $DISPLAY
        std::string begins;
    };
    for (const Case& c : {Case{"--display", true, "run.sh: cannot open the X display " + display + " given by --display: "},
                          Case{"$DISPLAY", false, "run.sh: cannot open the X display " + display + " named by $DISPLAY: "}}) {
        SCOPED_TRACE(c.what);
        testing_support::TempDir folder;
        const fs::path run = folder.path() / "run";
        const ScopedEnvironment own({{"RUN_DIR", run.string()},
                                     {"RUN_FAKE_ADDRESS", "127.0.43.1"},
                                     {"RUN_NGINX_ADDRESS", "127.0.43.2"},
                                     {"DISPLAY", display}});
        const auto outcome = refusals::runRefused(runScript(c.byOption ? std::vector<std::string>{"--display", display}
                                                                      : std::vector<std::string>{}),
                                                  folder.path() / "run.out");
        refusals::expectOneSentence(outcome, 1, c.begins, run, false);
    }
}

TEST(AcceptanceRunScriptRefusals, AnIngestThatIsNoRtmpUrlWithAHostIsRefusedAtOnce)
{
    // The table the program's URL parser is tested on too: the script lets through exactly what
    // the program takes. An accepted URL gets past the check to the next one, the display's (one
    // that does not answer), so that no case starts anything.
    const std::string display = refusals::unreachableDisplay();
    const auto table = testing_support::ingestUrlTable();
    EXPECT_EQ(table.problems, "");
    for (const auto& c : table.cases) {
      // The URL as the next argument, and after "=" (an "=" in its query stays its own).
      for (const bool joined : {false, true}) {
        SCOPED_TRACE(c.written + " (" + c.note + ")" + (joined ? " as --ingest=URL" : ""));
        testing_support::TempDir folder;
        const fs::path run = folder.path() / "run";
        const ScopedEnvironment own({{"RUN_DIR", run.string()}});
        const auto outcome = refusals::runRefused(
            runScript(joined ? std::vector<std::string>{"--display", display, "--ingest=" + c.url}
                             : std::vector<std::string>{"--display", display, "--ingest", c.url}),
            folder.path() / "run.out");
        // The sentence quotes the URL with its control characters as "?", so that it stays one line.
        // It is quoted as the program's log quotes a refused URL: a URL without an "@" whole, its
        // query's values masked; one with an "@" as a tail of itself that starts after an "@" (the
        // user part, which may hold a password, left out), and never with its password or a piece
        // of it, whatever form the URL takes.
        const auto printable = [](std::string text) {
            std::replace_if(text.begin(), text.end(), [](char b) { return static_cast<unsigned char>(b) < 0x20 || b == 0x7f; }, '?');
            return text;
        };
        const std::string refused = "run.sh: --ingest \"";
        if (c.accepted || c.url.find('@') == std::string::npos) {
            refusals::expectOneSentence(outcome, 1,
                                        c.accepted ? "run.sh: cannot open the X display " + display
                                                   : refused + printable(platform::refusedURLText(c.url)) + "\" is refused (",
                                        run, false);
        } else {
            refusals::expectOneSentence(outcome, 1, refused, run, false);
            const auto begin = outcome.printed.find(refused);
            const auto end = outcome.printed.find("\" is refused (");
            ASSERT_NE(begin, std::string::npos) << outcome.printed;
            ASSERT_NE(end, std::string::npos) << outcome.printed;
            const std::string quoted = outcome.printed.substr(begin + refused.size(), end - begin - refused.size());
            const std::string url = printable(c.url);
            const auto scheme = quoted.find("://");
            const std::string tail = scheme == std::string::npos ? quoted : quoted.substr(scheme + 3);
            EXPECT_TRUE(!tail.empty() && tail.size() < url.size() && url.ends_with(tail) &&
                        url[url.size() - tail.size() - 1] == '@')
                << "the quote \"" << quoted << "\" is no tail of the URL after an \"@\"";
        }
        if (!c.accepted) {
            EXPECT_NE(outcome.printed.find("give an rtmp:// URL with a host and an application"), std::string::npos) << outcome.printed;
        }
        EXPECT_EQ(testing_support::shownPassword(c, outcome.printed), "") << "a password on the terminal: " << outcome.printed;
      }
    }
}

// Every URL of the shared table as the script's lines quote it (shown_url, tools/run.d/url_text.sh:
// the channels line names a URL the script takes, a refusal one it refuses) is what the program's
// log shows of it (refusedURLText: the user part cut at the last "@", the query's values and the
// fragment masked), and shows no password, nor a piece of one. (An accepted URL never reaches a
// refusal, so its quote is read from the script's own function.)
TEST(AcceptanceRunScriptRefusals, TheScriptQuotesEveryIngestUrlAsTheProgramsLogDoes)
{
    const auto table = testing_support::ingestUrlTable();
    EXPECT_EQ(table.problems, "");
    testing_support::TempDir folder;
    {
        std::ofstream urls(folder.path() / "urls", std::ios::binary);
        for (const auto& c : table.cases)
            urls << c.url << '\0';
    }
    const std::string command = "bash -c 'source \"$1\" && while IFS= read -r -d \"\" url; do shown_url \"$url\"; printf \"\\0\"; done' _ " +
                                (testing_support::sourceDir() / "tools/run.d/url_text.sh").string() + " <" +
                                (folder.path() / "urls").string() + " >" + (folder.path() / "shown").string();
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const std::string shown = readFile(folder.path() / "shown");
    std::vector<std::string> quotes;
    for (std::size_t at = 0, end; (end = shown.find('\0', at)) != std::string::npos; at = end + 1)
        quotes.push_back(shown.substr(at, end - at));
    ASSERT_EQ(quotes.size(), table.cases.size()) << shown;
    for (std::size_t i = 0; i < quotes.size(); ++i) {
        const auto& c = table.cases[i];
        SCOPED_TRACE(c.written + " (" + c.note + ")");
        EXPECT_EQ(quotes[i], platform::refusedURLText(c.url));
        EXPECT_EQ(testing_support::shownPassword(c, quotes[i]), "") << quotes[i];
    }
}

// A start of a folder whose last run is still ending (its lock held, by flock here, and marked as
// the script marks it when its end begins: "<pid> ending <time by which all has ended>") says so,
// and within how many seconds at most; one whose mark has passed says which lock holds it; one held
// without a mark is taken by a run that goes on.
TEST(AcceptanceRunScriptRefusals, AStartWhileTheLastRunIsEndingSaysForHowLongAtMost)
{
    struct Case {
        const char* what;
        std::string mark; // after the pid
        std::string says;
    };
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    for (const Case& c : {Case{"ending", "ending " + std::to_string(now + 40), "is still ending (pid 4321): its program and stand-ins are stopped within "},
                          Case{"ending past its bound", "ending " + std::to_string(now - 5), "is still ending (pid 4321), past the bound it gave itself: "},
                          Case{"running", "", ""}}) {
        SCOPED_TRACE(c.what);
        testing_support::TempDir folder;
        const fs::path run = folder.path() / "run";
        fs::create_directories(run);
        std::ofstream(run / "run.lock") << "4321" << (c.mark.empty() ? "" : " " + c.mark) << "\n";
        testing_support::ChildProcess holder;
        ASSERT_TRUE(holder.start({"flock", (run / "run.lock").string(), "sleep", "60"}, folder.path() / "holder.out"));
        ASSERT_TRUE(testing_support::pumpUntil(
            [&] { return std::system(("flock -n " + (run / "run.lock").string() + " true").c_str()) != 0; }, std::chrono::seconds(10)));
        const ScopedEnvironment own({{"RUN_DIR", run.string()}});
        ::unsetenv("DISPLAY");
        const auto outcome = refusals::runRefused(runScript({}), folder.path() / "run.out");
        // One sentence (the lock's holder is the only process that names the folder).
        EXPECT_EQ(outcome.status, 1) << outcome.printed;
        EXPECT_TRUE(outcome.printed.starts_with(c.says.empty() ? "run.sh: " + run.string() + " is taken (another run, pid 4321): "
                                                               : "run.sh: the last run of " + run.string() + " " + c.says))
            << outcome.printed;
        EXPECT_EQ(std::count(outcome.printed.begin(), outcome.printed.end(), '\n'), 1) << outcome.printed;
        EXPECT_FALSE(fs::exists(run / "logs")) << "a stand-in's logs were started";
        if (c.mark.starts_with("ending") && c.what == std::string("ending")) {
            // The bound the mark gives, less the moment the start took.
            const auto at = outcome.printed.find("stopped within ");
            ASSERT_NE(at, std::string::npos) << outcome.printed;
            const int seconds = std::atoi(outcome.printed.c_str() + at + 15);
            EXPECT_GT(seconds, 30) << outcome.printed;
            EXPECT_LE(seconds, 40) << outcome.printed;
            EXPECT_NE(outcome.printed.find(" s at most; start again then"), std::string::npos) << outcome.printed;
        }
        holder.stop();
    }
}

TEST(AcceptanceRunScriptRefusals, ARunFolderThatCannotBeWrittenIsSaidInOneSentence)
{
    // Tests run as root, whom permissions do not stop: a file where a folder is expected, a
    // lock that is a folder, and a read-only mount (in a mount namespace of the script's own).
    struct Case {
        const char* what;
        const char* reason;
    };
    for (const Case c : {Case{"under a file", "Not a directory"}, Case{"its lock a folder", "Is a directory"},
                         Case{"on a read-only mount", "Read-only file system"}}) {
        SCOPED_TRACE(c.what);
        testing_support::TempDir folder;
        fs::path run = folder.path() / "run";
        std::vector<std::string> argv = runScript({});
        std::string begins = "run.sh: cannot write the run folder's lock " + (run / "run.lock").string() + " (" + c.reason + "): ";
        if (std::string(c.what) == "under a file") {
            std::ofstream(folder.path() / "file") << "a file\n";
            run = folder.path() / "file/run";
            begins = "run.sh: cannot make the run folder " + run.string() + " (" + c.reason + "): ";
        } else if (std::string(c.what) == "its lock a folder") {
            fs::create_directories(run / "run.lock");
        } else {
            // The table's last case: the others ran before the skip ends the test.
            if (::geteuid() != 0 || !testing_support::programExists("unshare"))
                GTEST_SKIP() << "the read-only mount needs root and unshare (the other cases ran)";
            fs::create_directories(run);
            argv.insert(argv.begin(), {"unshare", "-m", "sh", "-c", "mount --bind -o ro \"$0\" \"$0\" && exec \"$@\"", run.string()});
        }
        const ScopedEnvironment own({{"RUN_DIR", run.string()}, {"RUN_FAKE_ADDRESS", "127.0.43.1"}, {"RUN_NGINX_ADDRESS", "127.0.43.2"}});
        ::unsetenv("DISPLAY");
        const auto outcome = refusals::runRefused(argv, folder.path() / "run.out");
        refusals::expectOneSentence(outcome, 1, begins, run, true);
        EXPECT_NE(outcome.printed.find("set RUN_DIR"), std::string::npos) << outcome.printed;
    }
}

// The package step before the build: when it has just installed something, the build folder is
// configured again although it is configured (a component CMake did not find stays off until it
// looks again); with nothing installed a configured folder is not. apt-get, dpkg-query and cmake
// are stand-ins on PATH that record what they are asked (a package reported missing until
// apt-get "installs" it); the run then stops at the bundle such a build does not make.
TEST(AcceptanceRunScriptBuild, ConfiguresAgainWhenThePackageStepHasJustInstalledSomething)
{
    struct Case {
        const char* what;
        bool packageMissing;
        bool configured;
        bool configures;
        bool withGenerator; // a first configure names Ninja; a second keeps what the folder has
    };
    std::string notRun;
    for (const Case c : {Case{"a package installed, the folder configured", true, true, true, false},
                         Case{"nothing installed, the folder configured", false, true, false, false},
                         Case{"nothing installed, the folder not configured", false, false, true, true}}) {
        SCOPED_TRACE(c.what);
        if (c.packageMissing && ::geteuid() != 0) {
            notRun += std::string(notRun.empty() ? "" : "; ") + c.what;
            continue;
        }
        testing_support::TempDir folder;
        const fs::path run = folder.path() / "run";
        const fs::path build = folder.path() / "build";
        const fs::path bin = folder.path() / "bin";
        const fs::path state = folder.path() / "state";
        fs::create_directories(build);
        fs::create_directories(bin);
        fs::create_directories(state);
        if (c.configured) {
            std::ofstream(build / "CMakeCache.txt") << "# configured\n";
            std::ofstream(build / "build.ninja") << "# configured\n";
        }
        const auto stub = [&](const char* name, const std::string& body) {
            std::ofstream(bin / name) << "#!/bin/sh\n" << body;
            fs::permissions(bin / name, fs::perms::owner_all, fs::perm_options::add);
        };
        // dpkg-query -W -f=FORMAT PACKAGE...: each package installed, but the first while
        // apt-get has not installed it (when the case has one missing).
        stub("dpkg-query", "first=1\n"
                           "for package; do\n"
                           "  case \"$package\" in -*) continue ;; esac\n"
                           "  if [ $first = 1 ] && [ " + std::string(c.packageMissing ? "1" : "0") + " = 1 ] && [ ! -e '" +
                               (state / "installed").string() + "' ]; then first=0; continue; fi\n"
                           "  first=0\n"
                           "  echo \"installed $package\"\n"
                           "done\n");
        stub("apt-get", "echo \"$*\" >>'" + (state / "apt-get.log").string() + "'\n: >'" + (state / "installed").string() + "'\n");
        stub("cmake", "echo \"$*\" >>'" + (state / "cmake.log").string() + "'\n");
        const char* path = std::getenv("PATH");
        const ScopedEnvironment own({{"RUN_DIR", run.string()},
                                     {"RUN_FAKE_ADDRESS", "127.0.65.1"},
                                     {"RUN_NGINX_ADDRESS", "127.0.65.2"},
                                     {"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")}});
        ::unsetenv("DISPLAY");
        const auto outcome = refusals::runRefused(
            {"bash", (testing_support::sourceDir() / "tools/run.sh").string(), "--build-dir", build.string()}, folder.path() / "run.out");
        // The build (the stand-in) made no bundle: the run stops there, after the package step and
        // the configure.
        EXPECT_EQ(outcome.status, 1) << outcome.printed;
        EXPECT_NE(outcome.printed.find("run.sh: " + (build / "Tessarine.app/Contents/MacOS/Tessarine").string() + " is missing"),
                  std::string::npos)
            << outcome.printed;
        const std::string installs = readFile(state / "apt-get.log");
        EXPECT_EQ(installs.starts_with("-o DPkg::Lock::Timeout=900 install "), c.packageMissing) << installs;
        EXPECT_EQ(outcome.printed.find("run.sh: configuring " + build.string() + " again: packages were installed (") !=
                      std::string::npos,
                  c.packageMissing)
            << outcome.printed;
        // What cmake was asked, the build's number of jobs left out (nproc's).
        std::string asked = readFile(state / "cmake.log");
        const std::string buildCall = "--build " + build.string() + " -j ";
        if (const auto at = asked.find(buildCall); at != std::string::npos) {
            const auto end = asked.find('\n', at);
            asked = asked.substr(0, at + buildCall.size()) + (end == std::string::npos ? "" : asked.substr(end));
        }
        EXPECT_EQ(asked, (c.configures ? "-S . -B " + build.string() + (c.withGenerator ? " -G Ninja" : "") + "\n" : std::string()) +
                             buildCall + "\n")
            << outcome.printed;
        EXPECT_FALSE(fs::exists(run / "installed-packages"));
        EXPECT_FALSE(fs::exists(run / "logs")) << "a stand-in's logs were started";
    }
    // A case that could not run is said as a skip, not counted as a pass (the other cases ran).
    if (!notRun.empty())
        GTEST_SKIP() << "not root: tools/install-deps.sh does not install, so this case did not run: " << notRun;
}

TEST(AcceptanceRunScriptRefusals, AnOptionWithoutItsValueOrUnknownIsSaidInTheScriptsOwnWords)
{
    // One sentence, not the usage (which --help prints): status 2, as a command line's mistake.
    struct Case {
        std::vector<std::string> arguments;
        std::string begins;
    };
    const std::string listed = ": ./tools/run.sh --help lists the options (the program's own arguments go after --)";
    const std::vector<Case> cases{
        {{"--display"}, "run.sh: --display needs a value"},
        {{"--ingest"}, "run.sh: --ingest needs a value"},
        {{"--pulse-server"}, "run.sh: --pulse-server needs a value"},
        {{"--build-dir"}, "run.sh: --build-dir needs a value"},
        {{"--ingest", ""}, "run.sh: --ingest needs a value"},
        {{"--frsh"}, "run.sh: unknown option \"--frsh\"" + listed},
        // A program argument before "--".
        {{"-ServiceAPIHost", "127.0.0.1:8443"}, "run.sh: unknown option \"-ServiceAPIHost\"" + listed},
        {{"stray"}, "run.sh: unknown option \"stray\"" + listed},
        {{"--fre\nsh"}, "run.sh: unknown option \"--fre?sh\"" + listed},
        // --option=value as --option value; an unknown one quoted without its value, which may
        // be a password.
        {{"--display="}, "run.sh: --display needs a value"},
        {{"--ingest="}, "run.sh: --ingest needs a value"},
        {{"--fresh=secret"}, "run.sh: --fresh takes no value"},
        {{"--foo=secret"}, "run.sh: unknown option \"--foo\"" + listed},
        {{"--ingst=rtmp://user:secret@host/app"}, "run.sh: unknown option \"--ingst\"" + listed},
        {{"-ServiceAPIHost=secret"}, "run.sh: unknown option \"-ServiceAPIHost\"" + listed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.front());
        testing_support::TempDir folder;
        const fs::path run = folder.path() / "run";
        const ScopedEnvironment own({{"RUN_DIR", run.string()}});
        const auto outcome = refusals::runRefused(runScript(c.arguments), folder.path() / "run.out");
        refusals::expectOneSentence(outcome, 2, c.begins, run, false);
        EXPECT_EQ(outcome.printed.find("secret"), std::string::npos) << outcome.printed;
    }
}

} // namespace
