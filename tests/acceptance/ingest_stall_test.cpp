// Acceptance, an ingest that hangs: nginx stopped where it stands (SIGSTOP: the connection stays
// open, nothing is read) in the middle of a broadcast. Within about ten seconds, long before the
// connection's 40 s inactivity time-out, the main window's title bar says the server takes
// nothing instead of "Live"; nginx let go on (SIGCONT), the bar says "Live" again, the recording
// grows again and no connection-loss dialog came in between.

#include "tests/acceptance/road.h"
#include "tests/support/pump.h"
#include "tests/support/real_time.h"
#include "tests/support/rtmp_peers.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>

using acceptance::Road;
using testing_support::realTimeBound;
using namespace std::chrono_literals;

namespace {

// Lets a stopped nginx go on whatever way the test leaves, so its stop at the end is heard.
struct ContinueAtExit {
    int pid;
    ~ContinueAtExit()
    {
        if (pid > 0)
            ::kill(pid, SIGCONT);
    }
};

TEST(AcceptanceIngestStall, NginxStoppedMidBroadcastIsSaidInTheTitleBarAndTakenBackWhenItReadsAgain)
{
    Road road("127.0.72");
    ASSERT_NO_FATAL_FAILURE(road.startPeers());
    ASSERT_NO_FATAL_FAILURE(road.storeToken());
    ASSERT_NO_FATAL_FAILURE(road.startProgram());
    ASSERT_TRUE(road.waitForOutput(acceptance::kSignedIn)) << road.programOutput();
    ASSERT_NO_FATAL_FAILURE(road.startFromTheStartScreen(Road::Mode::Broadcast, "Live"));
    ASSERT_TRUE(acceptance::waitForPublications(road, 1)) << road.programOutput();
    ASSERT_TRUE(testing_support::pumpUntil([&] { return road.showsText("subLabel", "Live"); }, acceptance::kDeadline))
        << road.driver().widget("subLabel").dump();
    const std::string stalled = road.text("titleBar.serverStalled");
    ASSERT_FALSE(stalled.empty());
    ASSERT_FALSE(road.showsText("subLabel", stalled)) << "a server that reads is no stalled one";

    const int nginx = road.nginx().pid();
    ASSERT_GT(nginx, 0);
    ASSERT_EQ(::kill(nginx, SIGSTOP), 0);
    ContinueAtExit continueAtExit{nginx};
    const auto stoppedAt = std::chrono::steady_clock::now();
    // 8 s without an acknowledgement while bytes wait, then the next sample of the second.
    EXPECT_TRUE(testing_support::pumpUntil([&] { return road.showsText("subLabel", stalled); }, realTimeBound(12s)))
        << "after " << std::chrono::duration<double>(std::chrono::steady_clock::now() - stoppedAt).count()
        << " s the title bar says: " << road.driver().widget("subLabel").dump() << "\n"
        << road.programOutput();
    EXPECT_TRUE(road.waitForOutput("takes nothing", 1, 1s)) << "the log says it too\n" << road.programOutput();
    // Still well inside the inactivity time-out: the broadcast goes on.
    EXPECT_FALSE(road.showsText("subLabel", road.text("titleBar.connecting")));

    const auto growing = road.recordingsAtNginx();
    ASSERT_EQ(growing.size(), 1u);
    const auto sizeWhileStopped = std::filesystem::file_size(growing.front());
    ASSERT_EQ(::kill(nginx, SIGCONT), 0);
    EXPECT_TRUE(testing_support::pumpUntil(
        [&] { return road.showsText("subLabel", "Live") && !road.showsText("subLabel", stalled); },
        realTimeBound(10s)))
        << "nginx reads again, the bar says Live again: " << road.driver().widget("subLabel").dump();
    EXPECT_TRUE(testing_support::pumpUntil(
        [&] { return std::filesystem::file_size(growing.front()) > sizeWhileStopped + 20'000; },
        realTimeBound(acceptance::kDeadline)))
        << "the broadcast reaches nginx again";
    EXPECT_EQ(road.recordingsAtNginx().size(), 1u) << "one publication throughout: the connection was never lost";

    EXPECT_EQ(road.terminateProgram(), 0) << road.programOutput();
}

} // namespace
