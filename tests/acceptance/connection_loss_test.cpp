// Acceptance, connection loss: nginx killed in the middle of a broadcast ends it at once. The user
// sees the network dialog saying the broadcast server was lost (its More info opens the support
// pages) and, once it is dismissed, an idle main screen whose Start is enabled; nothing reconnects
// behind that screen when nginx comes back; Start publishes again, and the new recording decodes
// from its first frame.

#include "tests/acceptance/road.h"
#include "tests/support/pump.h"
#include "tests/support/rtmp_peers.h"

#include <gtest/gtest.h>

#include <thread>

using acceptance::Road;
using acceptance::shown;
using testing_support::JsonValue;

namespace {

// The text a shown widget of that name has, once there is one (names repeat: the main screen's
// status views have a "titleLabel" of their own).
std::string shownText(const Road& road, const std::string& name)
{
    std::string text;
    testing_support::pumpUntil(
        [&] {
            for (const JsonValue& widget : road.widgetsNamed(name))
                if (shown(widget) && !widget["text"].asString().empty())
                    text = widget["text"].asString();
            return !text.empty();
        },
        acceptance::kDeadline);
    return text;
}

TEST(AcceptanceConnectionLoss, NginxKilledMidBroadcastEndsItWithTheNetworkDialogAndStartPublishesAgain)
{
    Road road("127.0.49");
    ASSERT_NO_FATAL_FAILURE(road.startPeers());
    ASSERT_NO_FATAL_FAILURE(road.storeToken());
    road.useLoggingXdgOpen();
    ASSERT_NO_FATAL_FAILURE(road.startProgram());
    ASSERT_TRUE(road.waitForOutput(acceptance::kSignedIn)) << road.programOutput();
    ASSERT_NO_FATAL_FAILURE(road.startFromTheStartScreen(Road::Mode::Broadcast, "Live"));
    ASSERT_TRUE(acceptance::waitForPublications(road, 1)) << road.programOutput();

    road.nginx().kill();
    // The dialog, over the main screen. The network and the service are fine: it says the
    // broadcast server was lost, not that the user is offline.
    ASSERT_TRUE(testing_support::pumpUntil(
                    [&] { return road.showsText("titleLabel", "Connection to the broadcast server lost"); },
                    acceptance::kDeadline))
        << road.programOutput();
    EXPECT_EQ(shownText(road, "descriptionLabel"),
              "The broadcast server could no longer be reached and your broadcast has stopped. Your internet "
              "connection works: start the broadcast again in a moment.");
    EXPECT_EQ(road.driver().widget("leftButton")["text"].asString(), "More info");
    EXPECT_EQ(road.driver().widget("rightButton")["text"].asString(), "OK");
    // More info opens the service's support section in the browser; the dialog stays.
    ASSERT_NO_FATAL_FAILURE(road.click("leftButton"));
    const std::string supportPage = "https://" + road.fakeAddress() + ":8443/hc/en-us/sections/204312188";
    EXPECT_TRUE(testing_support::pumpUntil(
        [&] { return acceptance::readFile(road.openedUrlsLog()).find(supportPage) != std::string::npos; },
        acceptance::kDeadline))
        << acceptance::readFile(road.openedUrlsLog());

    // nginx back: the ended broadcast stays ended. The core would retry once a second; five of
    // its retries pass without a connection (the one fixed wait of the road: for an absence).
    const int connectsBefore = road.nginx().acceptedConnections();
    ASSERT_GT(connectsBefore, 0) << "nginx's log counts the broadcast's connection\n" << road.nginx().errorLogText();
    ASSERT_TRUE(road.nginx().start(road.nginxAddress())) << road.nginx().errorLogText();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    EXPECT_EQ(road.nginx().acceptedConnections(), connectsBefore) << road.nginx().errorLogText();
    EXPECT_EQ(road.recordingsAtNginx().size(), 1u);

    ASSERT_NO_FATAL_FAILURE(road.click("rightButton"));
    ASSERT_TRUE(testing_support::pumpUntil([&] { return !shown(road.driver().widget("rightButton")); },
                                           acceptance::kDeadline));
    // Idle, on the main screen: Start is enabled (click waits for that) and publishes anew.
    EXPECT_TRUE(testing_support::pumpUntil([&] { return road.showsText("mainLabel", road.text("titleBar.readyToBroadcast")); },
                                           acceptance::kDeadline))
        << road.driver().widget("mainLabel").dump();
    ASSERT_NO_FATAL_FAILURE(road.click("broadcastRecordButton"));
    ASSERT_TRUE(acceptance::waitForPublications(road, 2)) << road.programOutput();
    EXPECT_GT(road.nginx().acceptedConnections(), connectsBefore);

    ASSERT_NO_FATAL_FAILURE(road.click("broadcastRecordButton"));
    ASSERT_TRUE(shown(road.driver().waitForWidget("goodJobLabel", shown))) << road.programOutput();
    const auto files = acceptance::publicationsInOrder(road);
    ASSERT_EQ(files.size(), 2u);
    acceptance::expectPlayableBroadcast(files[1], "the broadcast after the loss");
    acceptance::expectDecodesFromItsFirstFrame(files[1], "the broadcast after the loss");
    EXPECT_EQ(road.terminateProgram(), 0) << road.programOutput();
}

} // namespace

namespace {

// Go live while the ingest is gone (nothing listens on nginx's address): the start fails, and the
// user is told so over the idle main screen, with Try again, instead of a silent return to "Ready
// to broadcast"; the ingest back, Try again broadcasts.
TEST(AcceptanceConnectionLoss, GoingLiveWithTheIngestGoneSaysSoAndTryAgainBroadcasts)
{
    Road road("127.0.49");
    ASSERT_NO_FATAL_FAILURE(road.startPeers());
    ASSERT_NO_FATAL_FAILURE(road.storeToken());
    ASSERT_NO_FATAL_FAILURE(road.startProgram());
    ASSERT_TRUE(road.waitForOutput(acceptance::kSignedIn)) << road.programOutput();
    road.nginx().kill();
    ASSERT_NO_FATAL_FAILURE(road.startFromTheStartScreen(Road::Mode::Broadcast, "Live"));

    ASSERT_TRUE(testing_support::pumpUntil(
                    [&] { return road.showsText("titleLabel", "The broadcast server could not be reached"); },
                    acceptance::kDeadline))
        << road.programOutput();
    EXPECT_EQ(shownText(road, "descriptionLabel"), "Your broadcast did not start. Try again in a moment.");
    EXPECT_TRUE(road.showsText("leftButton", "OK")) << road.driver().widget("leftButton").dump();
    EXPECT_TRUE(road.showsText("rightButton", "Try again")) << road.driver().widget("rightButton").dump();
    // Underneath, the main screen is idle.
    EXPECT_TRUE(road.showsText("mainLabel", road.text("titleBar.readyToBroadcast")))
        << road.driver().widget("mainLabel").dump();

    ASSERT_TRUE(road.nginx().start(road.nginxAddress())) << road.nginx().errorLogText();
    ASSERT_NO_FATAL_FAILURE(road.click("rightButton"));
    ASSERT_TRUE(acceptance::waitForPublications(road, 1)) << road.programOutput();
    ASSERT_NO_FATAL_FAILURE(road.click("broadcastRecordButton"));
    ASSERT_TRUE(shown(road.driver().waitForWidget("goodJobLabel", shown))) << road.programOutput();
    acceptance::expectPlayableBroadcast(acceptance::publicationsInOrder(road).at(0), "the broadcast after Try again");
    EXPECT_EQ(road.terminateProgram(), 0) << road.programOutput();
}

} // namespace
