// Acceptance: a broadcast as a user starts it, signed in by the stored token: the start screen's
// "Start a broadcast", the title screen with "Live" and its default title, Done, Start, clicked
// with real X events; nginx records H.264 and AAC that decodes; Stop gives the broadcast-ended
// screen.

#include "tests/acceptance/road.h"
#include "tests/support/pump.h"
#include "tests/support/rtmp_peers.h"
#include "tools/ui-driver/x11_input.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace fs = std::filesystem;
using testing_support::JsonValue;
using ui_driver::X11Input;

namespace {

using acceptance::clickWidget;
using acceptance::shown;

TEST(AcceptanceBroadcast, LiveWithTheDefaultTitleRecordsAtNginxAndStopShowsTheEnd)
{
    acceptance::Road road("127.0.46");
    road.nginx().recordUnique = true;
    ASSERT_NO_FATAL_FAILURE(road.startPeers());
    ASSERT_NO_FATAL_FAILURE(road.storeToken());
    ASSERT_NO_FATAL_FAILURE(road.startProgram());
    ASSERT_TRUE(road.waitForOutput(acceptance::kSignedIn)) << road.programOutput();
    X11Input input;
    ASSERT_TRUE(input.ok());

    ASSERT_NO_FATAL_FAILURE(acceptance::startBroadcastOnLive(road, input));

    // Broadcasting once nginx writes a recording that holds some seconds.
    ASSERT_TRUE(acceptance::waitForRecordings(road, 1)) << road.programOutput();

    ASSERT_NO_FATAL_FAILURE(clickWidget(road, input, "broadcastRecordButton"));
    const JsonValue ended = road.driver().waitForWidget("goodJobLabel", shown);
    ASSERT_TRUE(shown(ended)) << road.programOutput();
    EXPECT_EQ(ended["text"].asString(), "Good job! Your broadcast has ended.");

    const auto files = acceptance::recordings(road.nginx().recordDir());
    ASSERT_EQ(files.size(), 1u);
    acceptance::expectPlayableBroadcast(files[0], "nginx's recording");
    EXPECT_EQ(road.terminateProgram(), 0) << road.programOutput();
}

} // namespace
