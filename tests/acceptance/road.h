#pragma once
// One road of the acceptance suite: the broadcaster as a user runs it, on peers of the road's own.
// An Xvfb of 3840x1080 split into two monitors (-noreset: without it the monitors vanish when the
// last client leaves), no window manager unless the road starts openbox (startWindowManager), a private PulseAudio with a tone, nginx with its RTMP module
// ("record_unique on") and the fake service on loopback addresses of the road's own (the road's
// prefix, e.g. "127.0.41": nginx on .1:1935, the fake on .2), and a fresh HOME with its own XDG
// folders. The fake plays the service as tools/run.sh sets it up (tools/run.d/service.json): the
// test account, channel "Live" on nginx and "Recordings" on the fake's RTMP side, no update.
//
// The program is started from a copy of its bundle under the road's folder, with the UI driver's
// socket in its environment; tests look through the driver, click and type with XTest
// (tools/ui-driver/x11_input.h), and wait on the driver or a peer's log with 60 s deadlines.
//
// Threads: the test's main thread.

#include "tests/support/fake_service.h"
#include "tests/support/peers.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/rtmp_peers.h"
#include "tests/support/ui_driver_client.h"
#include "tests/support/xvfb.h"
#include "tools/ui-driver/x11_input.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace acceptance {

inline constexpr std::chrono::seconds kDeadline{60};
// The program's log line once it is signed in with its channels.
inline constexpr const char* kSignedIn = "Channel lists are updated";

// The account the fake's web login and REST API know (tools/run.d/defaults.sh).
struct Account {
    std::string name = "caster";
    std::string password = "secret";
    std::string token = "run-token";
};

// Signs in on the service's page in the program's main window as a new user does: a click into
// the account field (keys typed before it are lost, even with autofocus), the account, Tab, the
// password, Return. Returns once Return is typed (gtest assertions inside).
void signInOnTheWebPage(const testing_support::UiDriverClient& driver, ui_driver::X11Input& input, const Account& account);

class Road {
public:
    // `prefix`: the road's loopback addresses, "127.0.X" (its RESOURCE_LOCK names them); other
    // addresses only in a network namespace of the road's own without a way out.
    explicit Road(std::string prefix);
    ~Road();

    // Starts the display, the sound server, nginx and the fake (`script` merged over the run's
    // service script), copies the bundle and writes the program's service configuration. Any
    // failure is a test failure (gtest assertions inside: call through ASSERT_NO_FATAL_FAILURE).
    void startPeers(const std::string& script = {});
    // Stores the account's token as a finished sign-in leaves it.
    void storeToken();
    // Starts openbox on the road's display (after startPeers) and returns once it manages the
    // screen (its _NET_SUPPORTING_WM_CHECK window on the root); it ends with the road (gtest
    // assertions inside).
    void startWindowManager();
    // Ends it (returns once it has ended): the screen has no window manager any more.
    void stopWindowManager();

    // Starts the installed program (arguments after the executable); its output goes to
    // programLog(). A second start appends to the log.
    void startProgram(const std::vector<std::string>& arguments = {});
    // SIGTERM; the exit status, or -1 when it did not end within the deadline.
    int terminateProgram();
    // The exit status once the program ended by itself, or -1 after the deadline.
    int waitForProgramExit();
    bool programRunning() { return program_.isRunning(); }
    int programPid() const { return program_.pid(); }

    std::string programOutput() const;
    // Waits until the program's output holds the text `count` times.
    bool waitForOutput(const std::string& text, int count = 1, std::chrono::milliseconds timeout = kDeadline) const;

    // The road's mouse and keyboard on its display (made at the first use, after startPeers).
    ui_driver::X11Input& input();
    // Clicks the middle of the widget of that name once the driver reports it shown and enabled
    // (gtest assertions inside).
    void click(const std::string& widgetName);
    // Clicks the menu button in sight, as a user opens the menu wherever they are: the start
    // screens' own ("menuButton") or the main screen's ("dropdownMenuButton", which the start
    // screens cover) (gtest assertions inside).
    void clickTheMenuButton();

    // The installed program's text for a key of its strings table (the key itself without one).
    std::string text(const std::string& key) const;
    // Every widget of that name the driver reports, shown or not.
    std::vector<testing_support::JsonValue> widgetsNamed(const std::string& name) const;
    // A shown widget of that name has that text (names repeat: the title bar and an overlay
    // each have a "mainLabel").
    bool showsText(const std::string& name, const std::string& text) const;
    // Waits until the title bar's clock of a recording ("00:06") shows at least atLeast seconds
    // and fewer than below. False at the deadline, or when the first reading past atLeast is
    // already at below or beyond (a loaded machine can hide a second from the driver's polls).
    bool waitForRecordingClock(int atLeast, int below = 60) const;
    // Clicks the item with that text in the open pop-up list or menu once the driver reports it.
    void clickPopupItem(const std::string& itemText);

    enum class Mode { Broadcast, Record };
    // From the start screen to a running broadcast or recording, as a user goes: "Start a
    // broadcast" or "Record a video", the channel chosen in the title screen's pop-up (when it is
    // not the one shown), Done, the title bar's "Ready to ...", Start (gtest assertions inside).
    void startFromTheStartScreen(Mode mode, const std::string& channel);
    // The recorder's commands the fake received, in order ("start", "stop", "save", ...).
    std::vector<std::string> recorderActions() const;
    // nginx's recordings (record_unique: one file per publication).
    std::vector<std::filesystem::path> recordingsAtNginx() const;
    // Waits until nginx records one publication holding more than `bytes`; that file, or an
    // empty path after the deadline.
    std::filesystem::path waitForBroadcastAtNginx(std::uintmax_t bytes = 200'000) const;
    // acceptance::signInOnTheWebPage with the road's driver, input and account.
    void signInOnTheWebPage();

    const Account& account() const { return account_; }
    testing_support::FakeService& fake() { return *fake_; }
    testing_support::NginxRtmpServer& nginx() { return nginx_; }
    testing_support::PulseDaemon& pulse() { return *pulse_; }
    testing_support::UiDriverClient& driver() { return driver_; }
    const std::filesystem::path& folder() const { return folder_.path(); }
    // The installed bundle the program runs from.
    std::filesystem::path app() const { return folder_.path() / "Applications" / "Tessarine.app"; }
    std::string nginxAddress() const { return prefix_ + ".1"; }
    std::string fakeAddress() const { return prefix_ + ".2"; }
    std::string liveUrl() const { return "rtmp://" + nginxAddress() + ":1935/live"; }

    // Puts an xdg-open first on the program's PATH that only writes each URL it is given, one a
    // line, to openedUrlsLog() (the desktop opens links through xdg-open when one is on PATH).
    // Call before startProgram.
    void useLoggingXdgOpen();
    std::filesystem::path openedUrlsLog() const { return folder_.path() / "xdg-open.log"; }

    // Points the crash and analytics kits at the fake (settings, app registration, report and
    // event uploads), its CA pinned in the installed bundle (the run's service script activates
    // the kit). Call after startPeers and before startProgram.
    void useKitServicesAtTheFake();

    // Runs tessarine-run-setup in the program's environment with these arguments for one of the
    // two programs' defaults; its status.
    int runSetup(const std::vector<std::string>& arguments, const std::string& bundleIdentifier = "app.tessarine.Tessarine") const;
    // Processes other than this one whose command line mentions the road's folder (programs the
    // updater started, an updater left over), "pid: command line".
    std::vector<std::string> processesOfTheRoad() const;

private:
    // The environment before the road changed it (HOME, TMPDIR, DISPLAY, PATH, ...): the next road
    // of the same test program starts from it, not from folders this one has removed.
    std::vector<std::string> environmentBefore_;
    std::string prefix_;
    Account account_;
    testing_support::TempDir folder_;
    testing_support::XvfbDisplay xvfb_;
    std::unique_ptr<testing_support::PulseDaemon> pulse_;
    testing_support::NginxRtmpServer nginx_;
    std::unique_ptr<testing_support::FakeService> fake_;
    testing_support::UiDriverClient driver_;
    testing_support::ChildProcess program_;
    std::unique_ptr<ui_driver::X11Input> input_;
    testing_support::ChildProcess windowManager_;
};

// The widget is an object the driver reports as visible.
bool shown(const testing_support::JsonValue& widget);

// Logs out as a user does: the menu's Preferences (through the menu button in sight), Log out, and
// Log out again in the question
// (gtest assertions inside: call through ASSERT_NO_FATAL_FAILURE).
void logOutInPreferences(Road& road);

// A file's whole content; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);
// Processes other than this one whose command line mentions `needle`, "pid: command line".
std::vector<std::string> processesMentioning(const std::string& needle);

// "1.0.0 (1)": an installed bundle's two versions as the update descriptor names them; empty when
// its Info.plist cannot be read.
std::string installedVersion(const std::filesystem::path& app);

// The run's service script (tools/run.d/service.json) with its placeholders filled in.
std::string serviceScript(const Account& account, const std::string& liveUrl, const std::string& recordingsUrl,
                          const std::string& fakeHost, const std::string& appVersion);

// What a viewer would get: H.264 and AAC, pictures and sound, increasing timestamps, and the
// whole file decodes. `what` names the file in the failures.
void expectPlayableBroadcast(const std::filesystem::path& media, const std::string& what);

// Roads of more than one publication: nginx's recordings in the order they were made (stream names
// change at every start, so the files' own times order them), and a wait until there are `count`
// of them and the newest holds more than `bytes`: a broadcast under way, some seconds of it at
// nginx (a still screen and the tone make some 7 kB a second).
std::vector<std::filesystem::path> publicationsInOrder(const Road& road);
bool waitForPublications(const Road& road, std::size_t count, std::uintmax_t bytes = 20'000);

// The broadcaster's account of a broadcast's pictures, logged when its frame sending ends
// ("pictures of the broadcast: ..."): the level it was logged at ("[i]", or "[!]" where pictures
// were lost, which the run script's terminal shows) and its counts.
struct PictureAccount {
    std::string line;
    std::string level;
    long due = 0, taken = 0, sent = 0, dropped = 0;
    long missedByCapture = 0, forTheRate = 0, refusedByEncoder = 0, lostByEncoder = 0, inTheMerge = 0, bySender = 0;
    long onTheirWay = 0;
    // Whether the line's level follows the program's rule of what a viewer sees: a warning where
    // pictures were lost on the way (refused or lost by the encoder, dropped in the merge or by the
    // sender) or where the capture missed a run of three picture times or over 2 % of them, else
    // an info line. The line does not hold the longest run of misses, so with three or more
    // misses within that share either level can be right.
    bool levelFollowsTheRule() const;
};
// The first account in the program's output; none when it holds none.
std::optional<PictureAccount> pictureAccount(const std::string& output);

// A viewer who joins at the start sees pictures at once: the first video packet is a key frame,
// and ffmpeg decodes the whole file without one error.
void expectDecodesFromItsFirstFrame(const std::filesystem::path& media, const std::string& what);

// A road without a network, in network namespaces of its own (root: CAP_SYS_ADMIN). With a link
// name ("t" makes the veth pair t0 and t1) the service's stand-ins listen on subnet.1 and .2 of
// the outside namespace, beyond a network the program's own namespace (loopback only) does not
// have yet; without one nothing is up at all, and the stand-ins take their loopback addresses
// before loopback has them. The display, the sound server and the UI driver are reached over Unix
// sockets, which no network namespace divides.
class OfflineNetwork {
public:
    OfflineNetwork(std::string link, std::string subnet);
    ~OfflineNetwork();
    OfflineNetwork(const OfflineNetwork&) = delete;
    OfflineNetwork& operator=(const OfflineNetwork&) = delete;

    bool acrossAVeth() const { return !link_.empty(); }
    // Moves the calling thread into a namespace of its own and readies it; false with the reason
    // where none can be made (the caller skips).
    bool enter(std::string* why);
    // Once the stand-ins listen: the program's own machine, loopback only (the veth road).
    void enterTheProgramsMachine();
    // The network comes: the pair's far end moves into the program's namespace and comes up at
    // subnet.10, or loopback comes up.
    void comeUp(int programPid);

private:
    std::string link_;
    std::string subnet_;
    int outside_ = -1;
    int inside_ = -1;
};

} // namespace acceptance
