// A healthy Quit while live ends within a second or so of the answer. A case of its own, run
// alone (SERIAL): what it measures is the program's own ending, which a machine loaded by the rest
// of the suite stretched past its bound (2.7 s at a load of seven per core) while the ending itself
// waited for nothing; run alone it takes some 0.5 s, and a fixed wait of the ending's (the closed
// connection's 3 s bound, say) still fails it. On 127.0.53.x.

#include "tests/acceptance/road.h"
#include "tests/support/pump.h"
#include "tests/support/real_time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

using testing_support::FakeEvent;

namespace {
using Mode = acceptance::Road::Mode;
} // namespace

// A healthy Quit while live (the ingest reads the broadcast's end and closes, the event log
// answers): from the click on the question's Quit to the program's end, within a second or so
// (some 0.4 s of stop, flush and teardown; the bound, 2.5 s, leaves a loaded machine room and is
// still below the 3 s of the closed connection's own bound). The ingest is
// the fake's ("Recordings" broadcasts too), which closes its side once it has read the end: the
// program's closed connection waits for that close before the exit, and waited out its 3 s bound
// while the fake kept its side open.
TEST(AcceptanceQuitWhileLive, EndsWithinASecondOfTheAnswer)
{
    using Clock = std::chrono::steady_clock;
    acceptance::Road road("127.0.53");
    ASSERT_NO_FATAL_FAILURE(road.startPeers());
    ASSERT_NO_FATAL_FAILURE(road.storeToken());
    ASSERT_NO_FATAL_FAILURE(road.startProgram());
    ASSERT_TRUE(road.waitForOutput("Channel lists are updated")) << road.programOutput();
    ASSERT_NO_FATAL_FAILURE(road.startFromTheStartScreen(Mode::Broadcast, "Recordings"));
    ASSERT_TRUE(road.fake().waitForEvent("command", [](const FakeEvent& e) { return e["name"].asString() == "publish"; },
                                         acceptance::kDeadline))
        << road.fake().logText();
    // Live for a moment: pictures and sound on their way.
    ASSERT_TRUE(road.waitForOutput("onStartBroadcastSuccess")) << road.programOutput();
    testing_support::pumpUntil([] { return false; }, std::chrono::seconds(2));
    ASSERT_NO_FATAL_FAILURE(road.click("dropdownMenuButton"));
    ASSERT_NO_FATAL_FAILURE(road.clickPopupItem(road.text("mainView.menu.quitBroadcaster")));
    ASSERT_TRUE(testing_support::pumpUntil([&] { return road.showsText("rightButton", road.text("quitConfirmation.quitButton")); },
                                           acceptance::kDeadline))
        << road.programOutput();

    ASSERT_NO_FATAL_FAILURE(road.click("rightButton"));
    const auto answered = Clock::now();
    EXPECT_EQ(road.waitForProgramExit(), 0) << road.programOutput();
    const auto took = Clock::now() - answered;
    std::printf("from the answer to the end: %lld ms\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    // Below the 3 s that the closed connection's bound alone takes when the ingest keeps its side
    // open, and above the 1.5 s measured with four programs of tests beside it on a loaded machine.
    EXPECT_LT(took, testing_support::realTimeBound(std::chrono::milliseconds(2500)))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms from the answer to the end\n"
        << road.programOutput();
    EXPECT_FALSE(road.fake().events("closed").empty()) << road.fake().logText();
    const std::string output = road.programOutput();
    EXPECT_NE(output.find("Finished task: <Stop"), std::string::npos) << output;
}
