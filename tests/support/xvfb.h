#pragma once
// A private X server for tests of display capture, screens and window marks: Xvfb on the first
// free display number from :150 up (the server's own lock file settles two tests that pick the
// same number at once), made the process's DISPLAY. Stopped when the object goes away.

#include "tests/support/peers.h"

#include <string>
#include <vector>

namespace testing_support {

class XvfbDisplay {
public:
    XvfbDisplay() = default;
    // Stops the server. From then on the test program ignores SIGPIPE: a client that still
    // writes to the server as it goes (a screen capture's picture under way on its queue) sees
    // its connection fail rather than ending the program.
    ~XvfbDisplay();
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    // Starts the server with these arguments after the display name and sets DISPLAY; false when
    // no server would start. The display is the first free one in [first, last].
    bool start(const std::vector<std::string>& arguments = {"-screen", "0", "3840x1080x24", "-noreset"},
               int first = 150, int last = 299);
    // ":150" and the like.
    const std::string& name() const { return name_; }
    // The server's process id (its CPU is read apart from the program's), or -1.
    int pid() const { return server_.pid(); }

    // Runs a program against the display (xrandr ...) and returns its exit status.
    static int run(const std::vector<std::string>& argv);

    // The display split into the two monitors LEFT (primary, at the origin) and RIGHT, each
    // 1920x1080, as the capture tests lay it out.
    static bool splitIntoTwoMonitors();
    // Three monitors ONE (primary, at the origin), TWO and THREE side by side, each 1920x1080.
    static bool splitIntoThreeMonitors();

private:
    ChildProcess server_;
    std::string name_;
};

} // namespace testing_support
