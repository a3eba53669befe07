// Acceptance, connection loss: nginx killed in the middle of a broadcast ends it at once. The user
// sees the network dialog and, once it is dismissed, an idle main screen whose Start is enabled;
// nothing reconnects behind that screen when nginx comes back; Start publishes again, and the new
// recording decodes from its first frame.

#include "tests/acceptance/road.h"
#include "tests/support/pump.h"
#include "tests/support/rtmp_peers.h"
#include "tools/ui-driver/x11_input.h"

#include <gtest/gtest.h>

#include <thread>

using testing_support::JsonValue;
using ui_driver::X11Input;

namespace {

using acceptance::clickWidget;
using acceptance::shown;

TEST(AcceptanceConnectionLoss, NginxKilledMidBroadcastEndsItWithTheNetworkDialogAndStartPublishesAgain)
{
    acceptance::Road road("127.0.49");
    ASSERT_NO_FATAL_FAILURE(road.startPeers());
    ASSERT_NO_FATAL_FAILURE(road.storeToken());
    ASSERT_NO_FATAL_FAILURE(road.startProgram());
    ASSERT_TRUE(road.waitForOutput(acceptance::kSignedIn)) << road.programOutput();
    X11Input input;
    ASSERT_TRUE(input.ok());

    ASSERT_NO_FATAL_FAILURE(acceptance::startBroadcastOnLive(road, input));
    ASSERT_TRUE(acceptance::waitForRecordings(road, 1)) << road.programOutput();

    road.nginx().kill();
    // The dialog over the main screen, whose status views have a "titleLabel" of their own.
    const JsonValue title = acceptance::waitForShownWidget(
        road, "titleLabel", [](const JsonValue& w) { return w["text"].asString() == "You are offline"; });
    ASSERT_TRUE(shown(title)) << road.programOutput();
    const auto anyText = [](const JsonValue&) { return true; };
    EXPECT_EQ(acceptance::waitForShownWidget(road, "descriptionLabel", anyText)["text"].asString(),
              "The connection was lost and your broadcast has stopped. Check your internet connection and start it "
              "again.");
    EXPECT_EQ(road.driver().widget("leftButton")["text"].asString(), "More info");
    EXPECT_EQ(road.driver().widget("rightButton")["text"].asString(), "OK");

    // nginx back: the ended broadcast stays ended. The core would retry once a second; five of
    // its retries pass without a connection (the one fixed wait of the road: for an absence).
    const int connectsBefore = road.nginx().acceptedConnections();
    ASSERT_GT(connectsBefore, 0) << "nginx's log counts the broadcast's connection\n" << road.nginx().errorLogText();
    ASSERT_TRUE(road.nginx().start(road.nginxAddress())) << road.nginx().errorLogText();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    EXPECT_EQ(road.nginx().acceptedConnections(), connectsBefore) << road.nginx().errorLogText();
    EXPECT_EQ(acceptance::recordings(road.nginx().recordDir()).size(), 1u);

    ASSERT_NO_FATAL_FAILURE(clickWidget(road, input, "rightButton"));
    ASSERT_TRUE(testing_support::pumpUntil([&] { return !shown(road.driver().widget("rightButton")); },
                                           acceptance::kDeadline));
    // Idle: Start is offered and enabled.
    EXPECT_TRUE(shown(road.driver().waitForWidget("mainLabel", [](const JsonValue& w) {
        return shown(w) && w["text"].asString() == "Ready to broadcast";
    }))) << road.driver().widget("mainLabel").dump();
    ASSERT_NO_FATAL_FAILURE(acceptance::clickStartAgain(road, input));
    ASSERT_TRUE(acceptance::waitForRecordings(road, 2)) << road.programOutput();
    EXPECT_GT(road.nginx().acceptedConnections(), connectsBefore);

    ASSERT_NO_FATAL_FAILURE(clickWidget(road, input, "broadcastRecordButton"));
    ASSERT_TRUE(shown(road.driver().waitForWidget("goodJobLabel", shown))) << road.programOutput();
    const auto files = acceptance::recordings(road.nginx().recordDir());
    ASSERT_EQ(files.size(), 2u);
    acceptance::expectPlayableBroadcast(files[1], "the broadcast after the loss");
    acceptance::expectDecodesFromItsFirstFrame(files[1], "the broadcast after the loss");
    EXPECT_EQ(road.terminateProgram(), 0) << road.programOutput();
}

} // namespace
