// The peers a test starts never outlive it: ChildProcess and XvfbDisplay started again stop what
// they ran, and a test program that ends without stopping its peers (a fatal failure's _exit, a
// time-out's SIGKILL) takes its main thread's children with it.

#include "tests/support/child_roles.h"
#include "tests/support/peers.h"
#include "tests/support/xvfb.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

using testing_support::ChildProcess;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

// A process that still runs (a zombie no parent has reaped yet has ended).
bool processRuns(long pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!stat || !std::getline(stat, text))
        return false;
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// Waits until the process has ended; false when it still runs at the deadline.
bool waitUntilEnded(long pid, std::chrono::seconds deadline = 15s)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (processRuns(pid)) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

long lockOwner(const std::string& display)
{
    std::ifstream lock("/tmp/.X" + display.substr(1) + "-lock");
    long pid = -1;
    if (lock)
        lock >> pid;
    return pid;
}

// Starts a peer that nothing stops, writes its pid to PEER_PID_FILE and leaves as PEER_EXIT says:
// "_exit" (no destructor runs) or "kill" (SIGKILL, as a time-out ends a test).
TESSARINE_CHILD_ROLE(leavePeerBehind)
{
    auto* peer = new ChildProcess; // never stopped, never destroyed
    if (!peer->start({"sleep", "600"}))
        return 3;
    {
        std::ofstream out(std::getenv("PEER_PID_FILE"));
        out << peer->pid() << std::endl;
    }
    if (std::string(std::getenv("PEER_EXIT")) == "kill")
        raise(SIGKILL);
    _exit(0);
}

} // namespace

TEST(ChildProcessTest, AStartOverARunningChildStopsIt)
{
    long first = -1, second = -1;
    {
        ChildProcess child;
        ASSERT_TRUE(child.start({"sleep", "600"}));
        first = child.pid();
        ASSERT_TRUE(child.start({"sleep", "600"}));
        second = child.pid();
        EXPECT_NE(first, second);
        EXPECT_TRUE(waitUntilEnded(first)) << "the first child runs on unowned";
        EXPECT_TRUE(processRuns(second));
    }
    EXPECT_TRUE(waitUntilEnded(second)) << "the destructor stops the second";
}

TEST(ChildProcessTest, TheMainThreadsChildrenEndWithTheProgram)
{
    for (const char* exit : {"_exit", "kill"}) {
        SCOPED_TRACE(exit);
        testing_support::TempDir work;
        const fs::path pidFile = work.path() / "peer.pid";
        setenv("PEER_PID_FILE", pidFile.c_str(), 1);
        setenv("PEER_EXIT", exit, 1);
        ChildProcess program;
        ASSERT_TRUE(program.start(testing_support::childRoleCommand("leavePeerBehind"), work.path() / "role.log"));
        testing_support::clearChildRole();
        unsetenv("PEER_PID_FILE");
        unsetenv("PEER_EXIT");
        ASSERT_NE(program.wait(20s), -1) << "the program ended";
        long peer = -1;
        std::ifstream(pidFile) >> peer;
        ASSERT_GT(peer, 0) << "the program started its peer";
        EXPECT_TRUE(waitUntilEnded(peer)) << "the peer outlived its program";
        if (processRuns(peer))
            kill(-pid_t(peer), SIGKILL);
    }
}

// The main screen's fixture starts its display in SetUp and ran SetUp again for each row of a
// table: every start but the last left a server running after the program.
TEST(XvfbDisplayTest, AStartOverARunningServerStopsIt)
{
    if (!testing_support::programExists("Xvfb"))
        GTEST_SKIP() << "no Xvfb";
    long first = -1, second = -1;
    std::string firstName;
    {
        testing_support::XvfbDisplay display;
        ASSERT_TRUE(display.start());
        firstName = display.name();
        first = lockOwner(firstName);
        ASSERT_GT(first, 0);
        ASSERT_TRUE(display.start());
        second = lockOwner(display.name());
        ASSERT_GT(second, 0);
        EXPECT_NE(first, second);
        EXPECT_TRUE(waitUntilEnded(first)) << "the first server runs on unowned";
        EXPECT_TRUE(processRuns(second));
    }
    EXPECT_TRUE(waitUntilEnded(second)) << "the destructor stops the second";
}
