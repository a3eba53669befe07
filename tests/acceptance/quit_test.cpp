// Acceptance: quitting while something runs. Through the main menu (the menu button, "Quit") or
// the quit key (Ctrl+Q), as a user does: one confirmation, and its Quit stops the broadcast, sends
// the central log and ends the program with status 0. By SIGTERM (a logout or shutdown, which
// sends SIGKILL after it): the same without a question, the broadcast stopped or the recording
// stopped and saved first. (SIGTERM while idle: sign_in_test.cpp.) By the window manager's close
// (the WM_DELETE_WINDOW message a title bar's close or Alt+F4 sends, sent here by the test through
// X to the main window): the user quitting, as Ctrl+Q: idle, or on the sign-in page, the program
// ends; while broadcasting or recording, the question in the window, which stays; Resume goes on
// as before, and Quit stops (and saves) and ends. Right after the user's Stop, the quit key or the
// close asks nothing and ends the program once that stop has ended, every picture sent. Once
// SIGTERM's stop has begun, a close adds nothing, and a second SIGTERM ends the program at once.
// A quit right after a log-out while live brings no window back (the root's maps watched) while
// the program waits for the stop and ends. With the event log taking the batch and never
// answering, an idle quit by Ctrl+Q ends within 16 s of the key, and the next start sends every
// record of the first run; the usage kit's terminate event is on disk after every ending, the
// second signal's at once included. With the preferences open (opened from the menu,
// holding the keyboard), under openbox and without a window manager: the question is what the
// screen shows where the main window draws it (the display's pixels against the program's own
// picture of the window), and Escape reaches it.

#include "tests/acceptance/road.h"
#include "tests/support/contrast.h"
#include "tests/support/pump.h"
#include "tests/support/real_time.h"
#include "tests/support/x11_close_request.h"
#include "tests/support/x11_root_maps.h"
#include "tests/support/xcb_properties.h"

#include <QImage>

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

using acceptance::shown;
using testing_support::FakeEvent;
using testing_support::JsonValue;

namespace {

using Mode = acceptance::Road::Mode;

// The central log's records the fake received, in order.
std::vector<JsonValue> centralLogRecords(acceptance::Road& road)
{
    std::vector<JsonValue> records;
    for (const FakeEvent& batch : road.fake().events("event_batch"))
        for (const JsonValue& record : batch["records"].items())
            records.push_back(record);
    return records;
}

// Every line the usage kit wrote to its event logs under the road's home (each ended run's too,
// until a later start packs them).
std::string usageKitLogs(acceptance::Road& road)
{
    std::string text;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(road.folder() / "home", error);
         it != std::filesystem::recursive_directory_iterator(); it.increment(error))
        if (it->path().extension() == ".log" && it->path().string().find("/analytics/") != std::string::npos)
            text += acceptance::readFile(it->path());
    return text;
}

// The session of a run's records: the "session_id" in the first record its output shows.
std::string sessionOfTheRecords(const std::string& output)
{
    const std::string key = "\"session_id\":\"";
    const auto record = output.find("$ \U0001F49B [");
    const auto at = record == std::string::npos ? record : output.find(key, record);
    if (at == std::string::npos)
        return {};
    const auto from = at + key.size();
    return output.substr(from, output.find('"', from) - from);
}

// The records the program made for the central log (its output shows each as it makes it).
std::size_t recordsMade(const std::string& output)
{
    const std::string formattedRecord = "$ \U0001F49B [";
    std::size_t made = 0;
    for (auto at = output.find(formattedRecord); at != std::string::npos; at = output.find(formattedRecord, at + 1))
        ++made;
    return made;
}

// Signed in by the stored token, started from the start screen on the channel, and running: a
// broadcast nginx records, or a recording whose clock shows more than the shortest one kept.
void startRunning(acceptance::Road& road, Mode mode)
{
    ASSERT_NO_FATAL_FAILURE(road.startPeers());
    ASSERT_NO_FATAL_FAILURE(road.storeToken());
    ASSERT_NO_FATAL_FAILURE(road.startProgram());
    ASSERT_TRUE(road.waitForOutput("Channel lists are updated")) << road.programOutput();
    ASSERT_NO_FATAL_FAILURE(road.startFromTheStartScreen(mode, mode == Mode::Broadcast ? "Live" : "Recordings"));
    // The desktop barely moves: a few seconds of pictures and sound are some tens of kilobytes.
    if (mode == Mode::Broadcast) {
        ASSERT_FALSE(road.waitForBroadcastAtNginx(20'000).empty()) << road.programOutput();
    } else {
        ASSERT_TRUE(road.waitForRecordingClock(6)) << road.programOutput();
    }
}

// What the program leaves behind when it ended after stopping: nginx's recording whole, or the
// recording saved at the service; the stop finished before the central log's last flush; and
// every record it made for the central log (its output shows each) received by the service, the
// last ones only by the flush before the exit.
void expectStoppedBeforeTheExit(acceptance::Road& road, Mode mode)
{
    if (mode == Mode::Broadcast) {
        const auto files = road.recordingsAtNginx();
        ASSERT_EQ(files.size(), 1u);
        acceptance::expectPlayableBroadcast(files[0], "nginx's recording");
    } else {
        const auto actions = road.recorderActions();
        EXPECT_EQ(std::count(actions.begin(), actions.end(), "save"), 1) << road.fake().logText();
    }
    const std::string output = road.programOutput();
    // The program's own account: the stop (or the stop and save) finished, then the last flush.
    const auto stopped = output.find("Finished task: <Stop");
    const auto lastFlush = output.rfind("flushing logs");
    EXPECT_NE(stopped, std::string::npos) << output;
    EXPECT_NE(lastFlush, std::string::npos) << output;
    EXPECT_LT(stopped, lastFlush) << output;
    const std::size_t made = recordsMade(output);
    EXPECT_GT(made, 0u) << output;
    EXPECT_EQ(centralLogRecords(road).size(), made) << road.fake().logText();
}

// How the user asks to quit: the menu button's "Quit", or the quit key
// (Ctrl+Q) over the window.
enum class Ask { Menu, Key };

struct QuitRoad {
    const char* name;
    Ask ask;
};

class AcceptanceQuit : public ::testing::TestWithParam<QuitRoad> {};

TEST_P(AcceptanceQuit, WhileBroadcastingAsksOnceThenStopsAndEndsAfterTheFlush)
{
    acceptance::Road road("127.0.48");
    ASSERT_NO_FATAL_FAILURE(startRunning(road, Mode::Broadcast));

    if (GetParam().ask == Ask::Menu) {
        ASSERT_NO_FATAL_FAILURE(road.click("dropdownMenuButton"));
        ASSERT_NO_FATAL_FAILURE(road.clickPopupItem(road.text("mainView.menu.quitBroadcaster")));
    } else {
        // The pointer is still over the window (on Start): its keys go there.
        ASSERT_TRUE(road.input().keyWith(ui_driver::X11Input::kControlL, 'q'));
    }
    const std::string question = road.text("quitConfirmation.title");
    ASSERT_TRUE(testing_support::pumpUntil([&] { return road.showsText("titleLabel", question); }, acceptance::kDeadline))
        << road.programOutput();
    const auto titles = road.widgetsNamed("titleLabel");
    EXPECT_EQ(std::count_if(titles.begin(), titles.end(), [&](const JsonValue& w) { return shown(w) && w["text"].asString() == question; }),
              1);
    EXPECT_TRUE(road.showsText("descriptionLabel", road.text("quitConfirmation.broadcastStop")));
    EXPECT_TRUE(road.programRunning()) << "nothing ends before the answer";
    ASSERT_TRUE(road.showsText("rightButton", road.text("quitConfirmation.quitButton")));
    ASSERT_NO_FATAL_FAILURE(road.click("rightButton"));

    // No further question: the program ends by itself.
    EXPECT_EQ(road.waitForProgramExit(), 0) << road.programOutput();
    expectStoppedBeforeTheExit(road, Mode::Broadcast);
    const auto records = centralLogRecords(road);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back()["category"].asString() + "/" + records.back()["item"].asString(), "ConfirmQuit/Confirmation button");
}

INSTANTIATE_TEST_SUITE_P(Asked, AcceptanceQuit,
                         ::testing::Values(QuitRoad{"ByTheMenu", Ask::Menu}, QuitRoad{"ByTheQuitKey", Ask::Key}),
                         [](const ::testing::TestParamInfo<QuitRoad>& info) { return std::string(info.param.name); });

// ---- the window manager's close -------------------------------------------------------------------

// The program's main window on the road's display (its process's mapped window of that title), sent
// the close request a window manager sends; its X id (gtest assertions inside).
xcb_window_t closeTheMainWindow(acceptance::Road& road, testing_support::X11CloseRequest& wm)
{
    std::vector<xcb_window_t> windows;
    EXPECT_TRUE(testing_support::pumpUntil(
        [&] { return (windows = wm.topLevelWindows(road.programPid(), road.text("mainWindow.title"))).size() == 1; },
        acceptance::kDeadline))
        << windows.size() << " windows of the program named so";
    if (windows.size() != 1)
        return xcb_window_t(XCB_WINDOW_NONE);
    EXPECT_TRUE(wm.send(windows[0])) << "the main window takes no close request";
    return windows[0];
}

struct EndingRoad {
    const char* name;
    bool signedIn; // else on the sign-in page
};

class AcceptanceCloseRequest : public ::testing::TestWithParam<EndingRoad> {};

// Idle or on the sign-in page, closing the window is quitting: the program ends, status 0, after
// the central log's flush.
TEST_P(AcceptanceCloseRequest, WhileIdleEndsTheProgram)
{
    acceptance::Road road("127.0.48");
    ASSERT_NO_FATAL_FAILURE(road.startPeers());
    if (GetParam().signedIn) {
        ASSERT_NO_FATAL_FAILURE(road.storeToken());
        ASSERT_NO_FATAL_FAILURE(road.startProgram());
        ASSERT_TRUE(road.waitForOutput(acceptance::kSignedIn)) << road.programOutput();
    } else {
        ASSERT_NO_FATAL_FAILURE(road.startProgram());
        ASSERT_TRUE(road.driver().waitForElement("username").isObject()) << road.programOutput();
    }
    testing_support::X11CloseRequest wm;
    ASSERT_TRUE(wm.ok());
    ASSERT_NE(closeTheMainWindow(road, wm), xcb_window_t(XCB_WINDOW_NONE));
    EXPECT_EQ(road.waitForProgramExit(), 0) << road.programOutput();
    EXPECT_NE(road.programOutput().rfind("flushing logs"), std::string::npos) << road.programOutput();
}

INSTANTIATE_TEST_SUITE_P(Closed, AcceptanceCloseRequest,
                         ::testing::Values(EndingRoad{"SignedIn", true}, EndingRoad{"OnTheSignInPage", false}),
                         [](const ::testing::TestParamInfo<EndingRoad>& info) { return std::string(info.param.name); });

class AcceptanceCloseRequestWhileRunning : public ::testing::TestWithParam<Mode> {};

// While broadcasting or recording: the quit question in the window, which stays; Resume goes on
// as before (nginx's recording grows, the recording's clock runs on); closed again, Quit stops
// (and saves) and ends after the flush.
TEST_P(AcceptanceCloseRequestWhileRunning, AsksResumeGoesOnQuitStopsAndEnds)
{
    const Mode mode = GetParam();
    acceptance::Road road("127.0.48");
    ASSERT_NO_FATAL_FAILURE(startRunning(road, mode));
    testing_support::X11CloseRequest wm;
    ASSERT_TRUE(wm.ok());
    const std::string question = road.text("quitConfirmation.title");
    const std::string stops = road.text(mode == Mode::Broadcast ? "quitConfirmation.broadcastStop" : "quitConfirmation.recordingStop");

    const xcb_window_t window = closeTheMainWindow(road, wm);
    ASSERT_NE(window, xcb_window_t(XCB_WINDOW_NONE));
    ASSERT_TRUE(testing_support::pumpUntil([&] { return road.showsText("titleLabel", question); }, acceptance::kDeadline))
        << road.programOutput();
    EXPECT_TRUE(road.showsText("descriptionLabel", stops));
    EXPECT_TRUE(wm.isMapped(window)) << "the window stays for the question";
    EXPECT_TRUE(road.programRunning());
    ASSERT_TRUE(road.showsText("leftButton", road.text("quitConfirmation.resumeButton")));
    ASSERT_NO_FATAL_FAILURE(road.click("leftButton"));
    ASSERT_TRUE(testing_support::pumpUntil([&] { return !road.showsText("titleLabel", question); }, acceptance::kDeadline));
    if (mode == Mode::Broadcast) {
        const auto files = road.recordingsAtNginx();
        ASSERT_EQ(files.size(), 1u);
        const auto atResume = std::filesystem::file_size(files[0]);
        EXPECT_TRUE(testing_support::pumpUntil([&] { return std::filesystem::file_size(files[0]) > atResume + 20'000; },
                                               acceptance::kDeadline))
            << "the broadcast goes on after Resume";
    } else {
        EXPECT_TRUE(road.waitForRecordingClock(12)) << "the recording goes on after Resume";
    }

    ASSERT_EQ(closeTheMainWindow(road, wm), window);
    ASSERT_TRUE(testing_support::pumpUntil([&] { return road.showsText("titleLabel", question); }, acceptance::kDeadline))
        << road.programOutput();
    ASSERT_TRUE(road.showsText("rightButton", road.text("quitConfirmation.quitButton")));
    ASSERT_NO_FATAL_FAILURE(road.click("rightButton"));
    EXPECT_EQ(road.waitForProgramExit(), 0) << road.programOutput();
    expectStoppedBeforeTheExit(road, mode);
}

INSTANTIATE_TEST_SUITE_P(Running, AcceptanceCloseRequestWhileRunning, ::testing::Values(Mode::Broadcast, Mode::Record),
                         [](const ::testing::TestParamInfo<Mode>& info) {
                             return std::string(info.param == Mode::Broadcast ? "Broadcasting" : "Recording");
                         });

// ---- right after Stop -----------------------------------------------------------------------------

// How the user quits right after Stop: the quit key, or the window manager's close.
enum class QuitBy { Key, CloseRequest };

struct RightAfterStopRoad {
    const char* name;
    QuitBy by;
};

class AcceptanceQuitRightAfterStop : public ::testing::TestWithParam<RightAfterStopRoad> {};

// The user's Stop leaves the model idle while its stop still drains the encoder and sends what
// the connection holds: a quit then asks nothing, and the program ends once that stop has ended,
// with every picture the broadcast took accounted for and every one sent at nginx (on a machine
// that keeps up, an information line that lost nothing), and the stop's records in the central
// log's last flush.
TEST_P(AcceptanceQuitRightAfterStop, WaitsForTheStopAndSendsEveryPicture)
{
    acceptance::Road road("127.0.48");
    ASSERT_NO_FATAL_FAILURE(startRunning(road, Mode::Broadcast));
    testing_support::X11CloseRequest wm;
    ASSERT_TRUE(wm.ok());
    std::vector<xcb_window_t> windows;
    ASSERT_TRUE(testing_support::pumpUntil(
        [&] { return (windows = wm.topLevelWindows(road.programPid(), road.text("mainWindow.title"))).size() == 1; },
        acceptance::kDeadline));

    // The quit comes right behind the click, in the same stream of X events.
    ASSERT_NO_FATAL_FAILURE(road.click("broadcastRecordButton"));
    if (GetParam().by == QuitBy::Key)
        ASSERT_TRUE(road.input().keyWith(ui_driver::X11Input::kControlL, 'q'));
    else
        ASSERT_TRUE(wm.send(windows[0]));

    EXPECT_EQ(road.waitForProgramExit(), 0) << road.programOutput();
    expectStoppedBeforeTheExit(road, Mode::Broadcast);
    // The stop's end of frame sending ran: every picture taken went out or was counted, none
    // left on its way, and nginx holds every one sent. (A starved machine's real-time encoder may
    // drop pictures while the broadcast runs, ten being already queued: the account is a
    // warning then, and only then.)
    const auto account = acceptance::pictureAccount(road.programOutput());
    ASSERT_TRUE(account) << road.programOutput();
    SCOPED_TRACE(account->line);
    EXPECT_GT(account->sent, 0);
    EXPECT_EQ(account->due, account->sent + account->dropped);
    EXPECT_EQ(account->onTheirWay, 0);
    EXPECT_TRUE(account->levelFollowsTheRule());
    const auto files = road.recordingsAtNginx();
    ASSERT_EQ(files.size(), 1u);
    int received = 0;
    testing_support::pumpUntil([&] { return (received = testing_support::probeMedia(files[0]).videoPackets) >= account->sent; },
                               acceptance::kDeadline);
    EXPECT_EQ(received, account->sent) << "pictures at nginx";
}

INSTANTIATE_TEST_SUITE_P(Quit, AcceptanceQuitRightAfterStop,
                         ::testing::Values(RightAfterStopRoad{"ByTheQuitKey", QuitBy::Key},
                                           RightAfterStopRoad{"ByTheWindowManagersClose", QuitBy::CloseRequest}),
                         [](const ::testing::TestParamInfo<RightAfterStopRoad>& info) { return std::string(info.param.name); });

// ---- with the preferences open --------------------------------------------------------------------

// What the display shows in `area` (global): the root window's pixels, as the user sees them.
QImage onTheScreen(const testing_support::ScreenRect& area)
{
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return {};
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    testing_support::xcb::Reply<xcb_get_image_reply_t> reply(
        xcb_get_image_reply(c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, std::int16_t(area.x), std::int16_t(area.y),
                                             std::uint16_t(area.width), std::uint16_t(area.height), ~0u),
                            nullptr),
        &std::free);
    QImage picture;
    if (reply && xcb_get_image_data_length(reply.get()) >= area.width * area.height * 4)
        picture = QImage(xcb_get_image_data(reply.get()), area.width, area.height, area.width * 4, QImage::Format_RGB32).copy();
    xcb_disconnect(c);
    return picture;
}

// `area` (global) of the window as the program draws it (the UI driver's picture of the window),
// opaque; null when the driver has none.
QImage drawnByTheProgram(acceptance::Road& road, const std::string& windowName, const testing_support::ScreenRect& area)
{
    const auto window = testing_support::rectOf(road.driver().widget(windowName)["geometry"]);
    const auto file = road.folder() / "window.png";
    if (!road.driver().screenshot(file, windowName))
        return {};
    QImage picture(QString::fromStdString(file.string()));
    return picture.convertToFormat(QImage::Format_RGB32).copy(area.x - window.x, area.y - window.y, area.width, area.height);
}

// The share of the pixels of two pictures of one size that show the same colour (each channel
// within 8: what the display and the program's picture may round differently).
double sameShare(const QImage& a, const QImage& b)
{
    if (a.isNull() || a.size() != b.size())
        return 0.0;
    int same = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            same += std::abs(qRed(p) - qRed(q)) <= 8 && std::abs(qGreen(p) - qGreen(q)) <= 8 && std::abs(qBlue(p) - qBlue(q)) <= 8;
        }
    return double(same) / double(a.width() * a.height());
}

struct PreferencesOpenRoad {
    const char* name;
    bool windowManager;
    bool closeRequest; // else Ctrl+Q
};

class AcceptanceQuitWithThePreferencesOpen : public ::testing::TestWithParam<PreferencesOpenRoad> {};

TEST_P(AcceptanceQuitWithThePreferencesOpen, TheQuestionIsInSightAndTakesTheKeys)
{
    acceptance::Road road("127.0.48");
    ASSERT_NO_FATAL_FAILURE(road.startPeers());
    if (GetParam().windowManager) {
        ASSERT_NO_FATAL_FAILURE(road.startWindowManager());
    }
    ASSERT_NO_FATAL_FAILURE(road.storeToken());
    ASSERT_NO_FATAL_FAILURE(road.startProgram());
    ASSERT_TRUE(road.waitForOutput(acceptance::kSignedIn)) << road.programOutput();
    ASSERT_NO_FATAL_FAILURE(road.startFromTheStartScreen(Mode::Broadcast, "Live"));
    ASSERT_FALSE(road.waitForBroadcastAtNginx(20'000).empty()) << road.programOutput();

    ASSERT_NO_FATAL_FAILURE(road.click("dropdownMenuButton"));
    ASSERT_NO_FATAL_FAILURE(road.clickPopupItem(road.text("mainView.menu.preferences")));
    // Open and holding the keyboard, as after a click on the item.
    ASSERT_TRUE(shown(road.driver().waitForWidget("closeButton", [](const JsonValue& w) {
        return shown(w) && w["window"].asString() == "PreferencesWindow" && w["focused"].asBool();
    }))) << road.driver().widget("PreferencesWindow").dump();

    testing_support::X11CloseRequest wm;
    if (GetParam().closeRequest) {
        ASSERT_NE(closeTheMainWindow(road, wm), xcb_window_t(XCB_WINDOW_NONE));
    } else {
        ASSERT_TRUE(road.input().keyWith(ui_driver::X11Input::kControlL, 'q'));
    }
    const std::string question = road.text("quitConfirmation.title");
    ASSERT_TRUE(testing_support::pumpUntil([&] { return road.showsText("titleLabel", question); }, acceptance::kDeadline))
        << road.programOutput();

    // The question, its description and both answers, on the screen as the window draws them (the
    // window may still be taking the dialog's size: polled).
    for (const char* part : {"titleLabel", "descriptionLabel", "leftButton", "rightButton"}) {
        JsonValue widget;
        for (const JsonValue& candidate : road.widgetsNamed(part))
            if (shown(candidate) && candidate["window"].asString() == "mainWindow")
                widget = candidate;
        ASSERT_TRUE(shown(widget)) << part;
        const auto area = testing_support::rectOf(widget["geometry"]);
        QImage screen, drawn;
        const bool inSight = testing_support::pumpUntil(
            [&] {
                screen = onTheScreen(area);
                drawn = drawnByTheProgram(road, "mainWindow", area);
                return sameShare(screen, drawn) >= 0.95;
            },
            std::chrono::seconds(20));
        EXPECT_TRUE(inSight) << part << ": the screen shows " << sameShare(screen, drawn) * 100
                             << "% of what the window draws there; the windows: " << road.driver().windows().dump();
        const auto ink = testing_support::textInk(screen, screen.rect());
        EXPECT_GE(ink.contrast, 4.5) << part;
        EXPECT_GE(ink.inkPixels, 20) << part;
    }
    // The keyboard is with the question: Escape is its Resume.
    ASSERT_TRUE(road.input().key(ui_driver::X11Input::kEscape));
    EXPECT_TRUE(testing_support::pumpUntil([&] { return !road.showsText("titleLabel", question); }, acceptance::kDeadline))
        << "Escape did not reach the question";
    EXPECT_TRUE(road.programRunning());
    EXPECT_EQ(road.terminateProgram(), 0) << road.programOutput();
}

INSTANTIATE_TEST_SUITE_P(Broadcasting, AcceptanceQuitWithThePreferencesOpen,
                         ::testing::Values(PreferencesOpenRoad{"QuitKeyUnderOpenbox", true, false},
                                           PreferencesOpenRoad{"QuitKeyWithoutAWindowManager", false, false},
                                           PreferencesOpenRoad{"CloseRequestWithoutAWindowManager", false, true}),
                         [](const ::testing::TestParamInfo<PreferencesOpenRoad>& info) { return std::string(info.param.name); });

struct SignalRoad {
    const char* name;
    Mode mode;
};

class AcceptanceQuitBySignal : public ::testing::TestWithParam<SignalRoad> {};

TEST_P(AcceptanceQuitBySignal, StopsWithoutAQuestionAndEndsAfterTheFlush)
{
    acceptance::Road road("127.0.48");
    ASSERT_NO_FATAL_FAILURE(startRunning(road, GetParam().mode));
    EXPECT_EQ(road.terminateProgram(), 0) << road.programOutput();
    expectStoppedBeforeTheExit(road, GetParam().mode);
}

INSTANTIATE_TEST_SUITE_P(Running, AcceptanceQuitBySignal,
                         ::testing::Values(SignalRoad{"Broadcasting", Mode::Broadcast}, SignalRoad{"Recording", Mode::Record}),
                         [](const ::testing::TestParamInfo<SignalRoad>& info) { return std::string(info.param.name); });

// Once SIGTERM's stop has begun, the user's close asks nothing and changes nothing: the recording,
// its save held back by the service until then, is saved, and the program ends by the signal's
// road. (A recording stays busy while it is saved: a close that went the user's way would ask the
// quit question.)
// The service starts and stops a recording at once, but holds its save back until the test
// answers: the program's stop and save waits (at most its own 5 s).
constexpr const char* kHeldSave = R"({"rtmp": {
  "record": {"auto": false},
  "on": [{"after": "record.start", "do": [{"action": "record_started", "file_name": "recording.flv"}]},
         {"after": "record.stop", "do": [{"action": "record_ready", "args": [{"fileName": "recording.flv"}]}]}]}})";

// Signed in and recording on the fake, which holds the save back.
void startRecordingWithTheSaveHeld(acceptance::Road& road)
{
    ASSERT_NO_FATAL_FAILURE(road.startPeers(kHeldSave));
    ASSERT_NO_FATAL_FAILURE(road.storeToken());
    ASSERT_NO_FATAL_FAILURE(road.startProgram());
    ASSERT_TRUE(road.waitForOutput(acceptance::kSignedIn)) << road.programOutput();
    ASSERT_NO_FATAL_FAILURE(road.startFromTheStartScreen(Mode::Record, "Recordings"));
    ASSERT_TRUE(road.waitForRecordingClock(6)) << road.programOutput();
}

bool saveAsked(acceptance::Road& road)
{
    return road.fake()
        .waitForEvent("module_call", [](const FakeEvent& e) { return e["action"].asString() == "save"; }, acceptance::kDeadline)
        .has_value();
}

TEST(AcceptanceQuitBySignalThenClose, TheCloseAddsNothing)
{
    acceptance::Road road("127.0.48");
    ASSERT_NO_FATAL_FAILURE(startRecordingWithTheSaveHeld(road));
    testing_support::X11CloseRequest wm;
    ASSERT_TRUE(wm.ok());
    std::vector<xcb_window_t> windows;
    ASSERT_TRUE(testing_support::pumpUntil(
        [&] { return (windows = wm.topLevelWindows(road.programPid(), road.text("mainWindow.title"))).size() == 1; },
        acceptance::kDeadline));

    ASSERT_EQ(::kill(road.programPid(), SIGTERM), 0);
    ASSERT_TRUE(saveAsked(road)) << road.fake().logText() << "\n" << road.programOutput();
    ASSERT_TRUE(wm.send(windows[0]));
    // The program says it heard the close and leaves it there.
    ASSERT_TRUE(road.waitForOutput("the termination signal's quit is under way")) << road.programOutput();
    // Answered at once: the program gives the save 5 s.
    ASSERT_TRUE(road.fake().control(R"({"side": "rtmp", "conn": "last", "actions": [{"action": "record_saved", "video_id": "run-video-1"}]})"));
    EXPECT_FALSE(road.showsText("titleLabel", road.text("quitConfirmation.title"))) << "no question";

    EXPECT_EQ(road.waitForProgramExit(), 0) << road.programOutput();
    expectStoppedBeforeTheExit(road, Mode::Record);
    EXPECT_NE(road.programOutput().find("Record saved with video id: run-video-1"), std::string::npos) << road.programOutput();
    const auto records = centralLogRecords(road);
    EXPECT_EQ(std::count_if(records.begin(), records.end(), [](const JsonValue& r) { return r["category"].asString() == "ConfirmQuit"; }),
              0)
        << "no question was shown";
}

// A second SIGTERM while the first one's stop and save still waits (the service holds the save
// back for good, longer than the stop's own 5 s watchdog): whoever sends it will not wait, and the
// program ends at once, within about a second of it, status 0, saying what it cut; the save is
// never answered, and nothing of the first ending runs after (no flush). The usage kit's terminate
// event still reaches the disk.
TEST(AcceptanceQuitBySignalTwice, TheSecondEndsAtOnce)
{
    using Clock = std::chrono::steady_clock;
    acceptance::Road road("127.0.48");
    ASSERT_NO_FATAL_FAILURE(startRecordingWithTheSaveHeld(road));
    ASSERT_EQ(::kill(road.programPid(), SIGTERM), 0);
    ASSERT_TRUE(saveAsked(road)) << road.fake().logText() << "\n" << road.programOutput();
    const auto asked = Clock::now();
    ASSERT_TRUE(road.waitForOutput("Termination signal: quitting without asking")) << road.programOutput();
    const auto second = Clock::now();
    // Sent while the stop's watchdog still waits: an end after it would not be the signal's.
    ASSERT_LT(second - asked, std::chrono::seconds(4)) << "the machine was too slow to send the second signal in time";
    ASSERT_EQ(::kill(road.programPid(), SIGTERM), 0);

    EXPECT_EQ(road.waitForProgramExit(), 0) << road.programOutput();
    const auto ended = Clock::now() - second;
    // The program's own promise, not widened for a slower build (a watchdog, not the main loop, keeps it).
    EXPECT_LT(ended, std::chrono::milliseconds(1500))
        << std::chrono::duration_cast<std::chrono::milliseconds>(ended).count() << " ms after the second signal\n"
        << road.programOutput();
    EXPECT_NE(usageKitLogs(road).find("app_terminated"), std::string::npos) << "the usage kit's terminate event is kept";
    const std::string output = road.programOutput();
    const auto atOnce = output.find("Termination signal while the termination signal's quit is under way: ending at once, cutting <StopAndSaveRecord");
    ASSERT_NE(atOnce, std::string::npos) << output;
    EXPECT_EQ(output.find("flushing logs", atOnce), std::string::npos) << "nothing of the first ending after it\n" << output;
    EXPECT_EQ(output.find("Record saved with video id"), std::string::npos) << output;
    const auto actions = road.recorderActions();
    EXPECT_EQ(std::count(actions.begin(), actions.end(), "save"), 1) << "asked once, never answered";
}

// The event log takes the batch and never answers (the fake's control port stalls it): an idle
// quit by Ctrl+Q on the main screen, ready to broadcast, closes the window and ends the program
// within 16 s of the key (one deadline over the whole ending, 15 s), logging the flush it cut;
// nothing is lost: the usage kit's terminate event is on disk, and the next start, with the event
// log answering again, sends every record the first run made, the pack that was on its way
// included.
TEST(AcceptanceIdleQuitWithTheEventLogStalled, EndsWithinTheDeadlineAndTheNextStartSendsTheRecords)
{
    using Clock = std::chrono::steady_clock;
    acceptance::Road road("127.0.48");
    ASSERT_NO_FATAL_FAILURE(road.startPeers());
    ASSERT_NO_FATAL_FAILURE(road.storeToken());
    ASSERT_NO_FATAL_FAILURE(road.startProgram());
    ASSERT_TRUE(road.waitForOutput(acceptance::kSignedIn)) << road.programOutput();
    ASSERT_NO_FATAL_FAILURE(road.click("startABroadcastButton"));
    ASSERT_TRUE(shown(road.driver().waitForWidget("channelPopUpButton", shown))) << road.programOutput();
    ASSERT_NO_FATAL_FAILURE(road.click("doneButton"));
    const std::string ready = road.text("titleBar.readyToBroadcast");
    ASSERT_TRUE(shown(road.driver().waitForWidget("mainLabel", [&](const JsonValue& w) { return shown(w) && w["text"].asString() == ready; })))
        << road.programOutput();
    auto stalled = road.fake().control(R"({"side": "https", "module": "event_log", "set": {"default": {"stall": true}}})");
    ASSERT_TRUE(stalled && (*stalled)["ok"].asBool());

    // The pointer is still over the window (on Done): its keys go there.
    const auto quit = Clock::now();
    ASSERT_TRUE(road.input().keyWith(ui_driver::X11Input::kControlL, 'q'));
    EXPECT_EQ(road.waitForProgramExit(), 0) << road.programOutput();
    const auto took = Clock::now() - quit;
    // The deadline and a second, not widened for a slower build: the deadline is the program's
    // promise, which its watchdog keeps whatever the main thread does.
    EXPECT_LT(took, std::chrono::seconds(16)) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n"
                                              << road.programOutput();
    const std::string first = road.programOutput();
    EXPECT_FALSE(road.fake().events("stalled").empty()) << "the flush met the stalled event log\n" << road.fake().logText();
    EXPECT_NE(first.find("The quit waited 14 s, "), std::string::npos) << first;
    EXPECT_NE(first.find(" s of them for the central log's flush, which has not ended: cut"), std::string::npos) << first;
    EXPECT_TRUE(road.fake().events("event_batch").empty()) << "no batch was answered in the first run\n" << road.fake().logText();
    EXPECT_NE(usageKitLogs(road).find("app_terminated"), std::string::npos) << "the usage kit's terminate event is kept";
    const std::string session = sessionOfTheRecords(first);
    const std::size_t made = recordsMade(first);
    ASSERT_FALSE(session.empty()) << first;

    auto answering = road.fake().control(R"({"side": "https", "module": "event_log", "set": {"default": {}}})");
    ASSERT_TRUE(answering && (*answering)["ok"].asBool());
    ASSERT_NO_FATAL_FAILURE(road.startProgram());
    ASSERT_TRUE(testing_support::pumpUntil(
        [&] {
            const auto records = centralLogRecords(road);
            return std::size_t(std::count_if(records.begin(), records.end(),
                                             [&](const JsonValue& r) { return r["session_id"].asString() == session; })) >= made;
        },
        acceptance::kDeadline))
        << made << " records made\n" << road.fake().logText();
    const auto records = centralLogRecords(road);
    EXPECT_EQ(std::size_t(std::count_if(records.begin(), records.end(),
                                        [&](const JsonValue& r) { return r["session_id"].asString() == session; })),
              made)
        << "each of the first run's records once";
    EXPECT_EQ(road.terminateProgram(), 0) << road.programOutput();
}

// The main thread held for good (the UI driver's test command) while an idle quit's flush waits
// for an event log that never answers: nothing on the main loop can cut the ending any more, and
// the watchdog ends the program by the deadline, within 16 s of the key (not widened for a slower
// build: the deadline is the program's promise), status 0, saying what it cut; the records are
// stored and the usage kit's terminate event is on disk.
TEST(AcceptanceIdleQuitWithTheMainThreadHeld, TheWatchdogEndsTheProgramByTheDeadline)
{
    using Clock = std::chrono::steady_clock;
    acceptance::Road road("127.0.48");
    ASSERT_NO_FATAL_FAILURE(road.startPeers());
    ASSERT_NO_FATAL_FAILURE(road.storeToken());
    ASSERT_NO_FATAL_FAILURE(road.startProgram());
    ASSERT_TRUE(road.waitForOutput(acceptance::kSignedIn)) << road.programOutput();
    ASSERT_TRUE(shown(road.driver().waitForWidget("startABroadcastButton", shown))) << road.programOutput();
    auto stalled = road.fake().control(R"({"side": "https", "module": "event_log", "set": {"default": {"stall": true}}})");
    ASSERT_TRUE(stalled && (*stalled)["ok"].asBool());
    const auto flushes = road.fake().events("stalled").size();

    ASSERT_NO_FATAL_FAILURE(road.click("startABroadcastButton"));
    const auto quit = Clock::now();
    ASSERT_TRUE(road.input().keyWith(ui_driver::X11Input::kControlL, 'q'));
    ASSERT_TRUE(testing_support::pumpUntil([&] { return road.fake().events("stalled").size() > flushes; }, acceptance::kDeadline))
        << road.fake().logText();
    const auto held = road.driver().request(R"({"cmd": "hold-main-thread"})");
    ASSERT_TRUE(held && (*held)["ok"].asBool()) << road.programOutput();
    EXPECT_EQ(road.waitForProgramExit(), 0) << road.programOutput();
    const auto took = Clock::now() - quit;
    EXPECT_LT(took, std::chrono::seconds(16)) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n"
                                              << road.programOutput();
    const std::string output = road.programOutput();
    EXPECT_NE(output.find("ending it from the watchdog, cutting the central log's flush"), std::string::npos) << output;
    EXPECT_NE(output.find("The central log's records stored for the next start"), std::string::npos) << output;
    EXPECT_EQ(output.find("The quit waited 14 s"), std::string::npos) << "the main loop's cut never ran\n" << output;
    EXPECT_NE(usageKitLogs(road).find("app_terminated"), std::string::npos) << "the usage kit's terminate event is kept";
}

// Two SIGTERMs to a program whose main thread is held: the first is the main thread's (which never
// takes it), the second ends the program from the watchdog within about a second, status 0, the
// usage kit's terminate event on disk.
TEST(AcceptanceQuitBySignalTwiceWithTheMainThreadHeld, TheSecondEndsTheProgram)
{
    using Clock = std::chrono::steady_clock;
    acceptance::Road road("127.0.48");
    ASSERT_NO_FATAL_FAILURE(road.startPeers());
    ASSERT_NO_FATAL_FAILURE(road.storeToken());
    ASSERT_NO_FATAL_FAILURE(road.startProgram());
    ASSERT_TRUE(road.waitForOutput(acceptance::kSignedIn)) << road.programOutput();
    const auto held = road.driver().request(R"({"cmd": "hold-main-thread"})");
    ASSERT_TRUE(held && (*held)["ok"].asBool()) << road.programOutput();
    ASSERT_TRUE(road.waitForOutput("the main thread is held from now on")) << road.programOutput();
    // The hold begins a moment after its answer.
    testing_support::pumpUntil([] { return false; }, std::chrono::milliseconds(300));
    ASSERT_EQ(::kill(road.programPid(), SIGTERM), 0);
    testing_support::pumpUntil([] { return false; }, std::chrono::milliseconds(500));
    ASSERT_TRUE(road.programRunning()) << "the first signal waits for the main thread\n" << road.programOutput();

    const auto second = Clock::now();
    ASSERT_EQ(::kill(road.programPid(), SIGTERM), 0);
    EXPECT_EQ(road.waitForProgramExit(), 0) << road.programOutput();
    const auto ended = Clock::now() - second;
    EXPECT_LT(ended, std::chrono::milliseconds(1500))
        << std::chrono::duration_cast<std::chrono::milliseconds>(ended).count() << " ms after the second signal\n"
        << road.programOutput();
    EXPECT_NE(road.programOutput().find("Termination signal while the first one's quit has not begun"), std::string::npos)
        << road.programOutput();
    EXPECT_NE(usageKitLogs(road).find("app_terminated"), std::string::npos) << "the usage kit's terminate event is kept";
}

// A log-out while live stops the broadcast first; a quit key right behind it, while that stop
// still runs, is an idle quit (a broadcast's model is idle from its stop's start) and closes the
// main window at once. When the stop has ended, the log-out signs out but brings no sign-in page
// back: from the log-out's click to the program's end, no window of the program is mapped (the
// X server's own account on the root), and the program ends with status 0.
TEST(AcceptanceLogOutThenQuit, NoWindowComesBackWhileTheProgramEnds)
{
    acceptance::Road road("127.0.48");
    ASSERT_NO_FATAL_FAILURE(startRunning(road, Mode::Broadcast));
    ASSERT_NO_FATAL_FAILURE(road.click("dropdownMenuButton"));
    ASSERT_NO_FATAL_FAILURE(road.clickPopupItem(road.text("mainView.menu.preferences")));
    ASSERT_NO_FATAL_FAILURE(road.click("logoutButton"));
    ASSERT_TRUE(testing_support::pumpUntil([&] { return road.showsText("rightButton", road.text("logoutConfirmation.quitButton")); },
                                           acceptance::kDeadline))
        << road.programOutput();
    const testing_support::JsonValue button = road.driver().widget("rightButton");
    ASSERT_TRUE(shown(button) && button["enabled"].asBool()) << button.dump();
    const auto where = testing_support::rectOf(button["geometry"]);
    testing_support::X11RootMaps maps;
    ASSERT_TRUE(maps.ok());

    // The quit key right behind the click, in the same stream of X events: sent while the main
    // thread is held, both wait in the X queue and are handled back to back, so the key always
    // comes within the stop the click starts (a stop that ends in milliseconds would otherwise be
    // over before a key sent a moment late on a loaded machine).
    const auto held = road.driver().request(R"({"cmd": "hold-main-thread", "ms": 1500})");
    ASSERT_TRUE(held && (*held)["ok"].asBool()) << road.programOutput();
    ASSERT_TRUE(road.waitForOutput("the main thread is held for")) << road.programOutput();
    // The hold begins a moment after its answer.
    testing_support::pumpUntil([] { return false; }, std::chrono::milliseconds(300));
    road.input().click(where.centerX(), where.centerY());
    ASSERT_TRUE(road.input().keyWith(ui_driver::X11Input::kControlL, 'q'));

    EXPECT_EQ(road.waitForProgramExit(), 0) << road.programOutput();
    const std::string output = road.programOutput();
    EXPECT_NE(output.find("Logout button clicked"), std::string::npos) << output;
    EXPECT_NE(output.find("Waiting for the stop under way"), std::string::npos) << "the quit came within the stop\n" << output;
    EXPECT_NE(output.find("The program is ending: no sign-in"), std::string::npos) << output;
    EXPECT_TRUE(maps.mapped().empty()) << maps.mapped().size() << " windows mapped while the program ended\n" << output;
    expectStoppedBeforeTheExit(road, Mode::Broadcast);
}

} // namespace
