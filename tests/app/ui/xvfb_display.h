#pragma once
// A private X server for the kit's window tests: Xvfb on the first display from :250 up that is
// free, stopped when the object goes. An xcb connection to it is open while it runs. Two tests
// starting at once may pick the same number: only one server gets the lock file, and the other
// sees the winner's socket appear before it exits. So the display counts as ours only once the
// lock names our server; the loser tries the next number.

#include "tests/support/peers.h"
#include "tests/support/pump.h"

#include <xcb/xcb.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace kit_test {

class XvfbDisplay {
public:
    XvfbDisplay(int width, int height)
    {
        for (int n = 250; n < 300 && !connection_; ++n) {
            if (std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock"))
                continue;
            const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
            if (!server_.start({"Xvfb", ":" + std::to_string(n), "-screen", "0",
                                std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten", "tcp", "-noreset"},
                               log_.path() / "xvfb.log"))
                continue;
            testing_support::pumpUntil(
                [&] { return (std::filesystem::exists(socket) && lockOwner(n) == server_.pid()) || !server_.isRunning(); },
                std::chrono::seconds(10));
            if (!server_.isRunning() || lockOwner(n) != server_.pid()) {
                server_.stop();
                continue;
            }
            name_ = ":" + std::to_string(n);
            xcb_connection_t* c = xcb_connect(name_.c_str(), nullptr);
            if (xcb_connection_has_error(c)) {
                xcb_disconnect(c);
                server_.stop();
                continue;
            }
            connection_ = c;
        }
    }
    ~XvfbDisplay()
    {
        if (connection_)
            xcb_disconnect(connection_);
        server_.stop();
    }

    bool isRunning() const { return connection_ != nullptr; }
    const std::string& name() const { return name_; }
    xcb_connection_t* connection() const { return connection_; }
    xcb_window_t root() const { return xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root; }
    const std::filesystem::path& logDir() const { return log_.path(); }

private:
    // The pid the lock file of display n names, or -1.
    static long lockOwner(int n)
    {
        std::ifstream lock("/tmp/.X" + std::to_string(n) + "-lock");
        long pid = -1;
        if (lock)
            lock >> pid;
        return pid;
    }

    testing_support::TempDir log_;
    testing_support::ChildProcess server_;
    std::string name_;
    xcb_connection_t* connection_ = nullptr;
};

} // namespace kit_test
