// Acceptance, no network: the program started on a machine without a network shows the offline
// dialog ("You are offline", Quit, Try again), not "Something went wrong", and its log names the
// state as it is; once the network is there, the log says the service is reachable and Try again
// signs in and broadcasts. A table of two roads:
// - nothing up at all, not even loopback, where the service's stand-ins listen: loopback comes up;
// - loopback only, the service beyond a network that is not there (on 10.43.0.2, in a second
//   namespace, the outside): the end of a veth pair moved into the program's namespace comes up.
//
// Each road runs in network namespaces of its own (no address of another test is met, so no lock).
// The display, the sound server and the UI driver are reached over Unix sockets, which no network
// namespace divides. Making namespaces needs root (CAP_SYS_ADMIN); without it the roads are skipped.

#include "tests/acceptance/road.h"
#include "tests/support/pump.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

using acceptance::Road;
using acceptance::shown;

namespace {

struct OfflineRoad {
    const char* what;
    bool serviceAcrossAVeth;
    const char* reachableAgain; // the log's reachability once the network is there
};

// Names the road in a failure.
void PrintTo(const OfflineRoad& road, std::ostream* out) { *out << road.what; }

class AcceptanceOffline : public ::testing::TestWithParam<OfflineRoad> {};

TEST_P(AcceptanceOffline, NoNetworkGivesTheOfflineDialogAndTryAgainSignsInOnceItIsUp)
{
    const OfflineRoad& c = GetParam();
    // Everything the road starts from here on lives in the namespaces made below.
    acceptance::OfflineNetwork network(c.serviceAcrossAVeth ? "t" : "", "10.43.0");
    if (std::string why; !network.enter(&why))
        GTEST_SKIP() << why;
    Road road(c.serviceAcrossAVeth ? "10.43.0" : "127.0.43");
    ASSERT_NO_FATAL_FAILURE(road.startPeers());
    ASSERT_NO_FATAL_FAILURE(road.storeToken());
    ASSERT_NO_FATAL_FAILURE(network.enterTheProgramsMachine());
    ASSERT_NO_FATAL_FAILURE(road.startProgram());

    ASSERT_TRUE(testing_support::pumpUntil([&] { return road.showsText("titleLabel", "You are offline"); },
                                           acceptance::kDeadline))
        << road.programOutput();
    EXPECT_TRUE(road.showsText("descriptionLabel", "Check your internet connection and try again."))
        << road.driver().widget("descriptionLabel").dump();
    EXPECT_TRUE(road.showsText("leftButton", "Quit")) << road.driver().widget("leftButton").dump();
    EXPECT_TRUE(road.showsText("rightButton", "Try again")) << road.driver().widget("rightButton").dump();
    const std::string before = road.programOutput();
    EXPECT_NE(before.find("Reachability: Not Reachable"), std::string::npos) << before;
    EXPECT_EQ(before.find("Reachability: Reachable"), std::string::npos) << before;
    EXPECT_EQ(before.find(acceptance::kSignedIn), std::string::npos) << before;

    ASSERT_NO_FATAL_FAILURE(network.comeUp(road.programPid()));
    EXPECT_TRUE(road.waitForOutput(std::string("Reachability: ") + c.reachableAgain)) << road.programOutput();

    ASSERT_NO_FATAL_FAILURE(road.click("rightButton"));
    ASSERT_TRUE(road.waitForOutput(acceptance::kSignedIn)) << road.programOutput();
    ASSERT_NO_FATAL_FAILURE(road.startFromTheStartScreen(Road::Mode::Broadcast, "Live"));
    ASSERT_TRUE(acceptance::waitForPublications(road, 1)) << road.programOutput();
    ASSERT_NO_FATAL_FAILURE(road.click("broadcastRecordButton"));
    ASSERT_TRUE(shown(road.driver().waitForWidget("goodJobLabel", shown))) << road.programOutput();
    acceptance::expectPlayableBroadcast(acceptance::publicationsInOrder(road).at(0), "the broadcast once online");
    EXPECT_EQ(road.terminateProgram(), 0) << road.programOutput();
}

INSTANTIATE_TEST_SUITE_P(Roads, AcceptanceOffline,
                         ::testing::Values(OfflineRoad{"NothingUp", false, "Reachable on this computer"},
                                           OfflineRoad{"LoopbackOnlyThenAVeth", true, "Reachable via wired network"}),
                         [](const ::testing::TestParamInfo<OfflineRoad>& info) { return std::string(info.param.what); });

} // namespace
