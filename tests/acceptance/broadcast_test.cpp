// Acceptance: a broadcast as a user starts it, signed in by the stored token: the start screen's
// "Start a broadcast", the title screen with "Live" and its default title, Done, Start, clicked
// with real X events; nginx records H.264 and AAC that decodes; Stop gives the broadcast-ended
// screen.

#include "tests/acceptance/road.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using acceptance::shown;
using testing_support::JsonValue;

namespace {

TEST(AcceptanceBroadcast, LiveWithTheDefaultTitleRecordsAtNginxAndStopShowsTheEnd)
{
    acceptance::Road road("127.0.46");
    road.nginx().recordUnique = true;
    ASSERT_NO_FATAL_FAILURE(road.startPeers());
    ASSERT_NO_FATAL_FAILURE(road.storeToken());
    ASSERT_NO_FATAL_FAILURE(road.startProgram());
    ASSERT_TRUE(road.waitForOutput("Channel lists are updated")) << road.programOutput();

    ASSERT_NO_FATAL_FAILURE(road.startFromTheStartScreen(acceptance::Road::Mode::Broadcast, "Live"));
    // Broadcasting once nginx writes a recording that holds some seconds.
    ASSERT_FALSE(road.waitForBroadcastAtNginx().empty()) << road.programOutput();

    ASSERT_NO_FATAL_FAILURE(road.click("broadcastRecordButton"));
    const JsonValue ended = road.driver().waitForWidget("goodJobLabel", shown);
    ASSERT_TRUE(shown(ended)) << road.programOutput();
    EXPECT_EQ(ended["text"].asString(), "Good job! Your broadcast has ended.");

    const auto files = road.recordingsAtNginx();
    ASSERT_EQ(files.size(), 1u);
    acceptance::expectPlayableBroadcast(files[0], "nginx's recording");
    EXPECT_EQ(road.terminateProgram(), 0) << road.programOutput();
}

} // namespace
