#pragma once
// A private X server for the kit's window tests: Xvfb on the first display from :250 up that is
// free (a display another program takes between the check and the start makes Xvfb exit, and the
// next number is tried), stopped when the object goes. An xcb connection to it is open while it
// runs.

#include "tests/support/peers.h"
#include "tests/support/pump.h"

#include <xcb/xcb.h>

#include <filesystem>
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
            testing_support::pumpUntil([&] { return std::filesystem::exists(socket) || !server_.isRunning(); },
                                       std::chrono::seconds(10));
            if (!server_.isRunning())
                continue;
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
    testing_support::TempDir log_;
    testing_support::ChildProcess server_;
    std::string name_;
    xcb_connection_t* connection_ = nullptr;
};

} // namespace kit_test
