// Acceptance: quitting while something runs. Through the main menu (the menu button, "Quit") or
// the quit key (Ctrl+Q), as a user does: one confirmation, and its Quit stops the broadcast, sends
// the central log and ends the program with status 0. By SIGTERM (a logout or shutdown, which
// sends SIGKILL after it): the same without a question, the broadcast stopped or the recording
// stopped and saved first. (SIGTERM while idle: sign_in_test.cpp.)

#include "tests/acceptance/road.h"
#include "tests/support/pump.h"

#include <gtest/gtest.h>

#include <algorithm>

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
    const std::string formattedRecord = "$ \U0001F49B [";
    std::size_t made = 0;
    for (auto at = output.find(formattedRecord); at != std::string::npos; at = output.find(formattedRecord, at + 1))
        ++made;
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

} // namespace
