/*
 * Starts Xvfb on the first free display number in a range, waits until its socket exists and its
 * lock file names the server's own pid, then exports DISPLAY for the rest of the process. It also
 * runs short helper programs such as xrandr, each bounded by a time-out, to split that screen into
 * virtual monitors.
 */
#include "tests/support/xvfb.h"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace testing_support {

namespace fs = std::filesystem;

namespace {
// The pid the lock file of display n names, or -1.
long lockOwner(int n)
{
    // pid stays -1 when the lock file cannot be opened.
    std::ifstream lock("/tmp/.X" + std::to_string(n) + "-lock");
    long pid = -1;
    if (lock)
        lock >> pid;
    return pid;
}
} // namespace

namespace {
void stopServer(ChildProcess& server)
{
    // Ignoring SIGPIPE is process-wide and is never undone, so later writes on connections to the
    // stopped server fail with an error instead of ending the test.
    if (server.isRunning())
        std::signal(SIGPIPE, SIG_IGN);
    server.stop();
}
} // namespace

XvfbDisplay::~XvfbDisplay() { stopServer(server_); }

bool XvfbDisplay::start(const std::vector<std::string>& arguments, int first, int last)
{
    stopServer(server_); // a server started again replaces the running one
    for (int n = first; n <= last; ++n) {
        // A lock file means another server holds, or once held, this number.
        if (fs::exists("/tmp/.X" + std::to_string(n) + "-lock"))
            continue;
        std::vector<std::string> argv = {"Xvfb", ":" + std::to_string(n)};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        if (!server_.start(argv, "/dev/null"))
            return false;
        // Up to 15 seconds, polled every 20 ms; the wait also ends as soon as this Xvfb exits.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        const fs::path socket = "/tmp/.X11-unix/X" + std::to_string(n);
        bool ours = false;
        while (std::chrono::steady_clock::now() < deadline && server_.isRunning()) {
            // Ready once the socket is there and the lock is ours (not a server that won the
            // number a moment earlier).
            if (fs::exists(socket) && lockOwner(n) == server_.pid()) {
                ours = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (ours) {
            name_ = ":" + std::to_string(n);
            setenv("DISPLAY", name_.c_str(), 1);
            return true;
        }
        // Not ready in time, or exited: stop it and try the next number.
        server_.stop();
    }
    return false;
}

int XvfbDisplay::run(const std::vector<std::string>& argv)
{
    ChildProcess child;
    if (!child.start(argv, "/dev/null"))
        return -1;
    // The child's exit status, or -1 when it cannot be started.
    return child.wait(std::chrono::seconds(20));
}

bool XvfbDisplay::splitIntoTwoMonitors()
{
    // xrandr geometry is width/mm x height/mm +x+y: two 1920-pixel monitors side by side, the
    // second starting at x = 1920.
    return run({"xrandr", "--setmonitor", "LEFT", "1920/508x1080/286+0+0", "screen"}) == 0 &&
           run({"xrandr", "--setmonitor", "RIGHT", "1920/508x1080/286+1920+0", "none"}) == 0;
}

bool XvfbDisplay::splitIntoThreeMonitors()
{
    const char* names[] = {"ONE", "TWO", "THREE"};
    for (int i = 0; i < 3; ++i) {
        // For i = 2 this gives "1920/508x1080/286+3840+0".
        const std::string geometry = "1920/508x1080/286+" + std::to_string(i * 1920) + "+0";
        if (run({"xrandr", "--setmonitor", names[i], geometry, i == 0 ? "screen" : "none"}) != 0)
            return false;
    }
    return true;
}

} // namespace testing_support
