// Acceptance: the desktop under the program's windows is in the broadcast. The display is a bare X
// server whose only picture is the root's own background (as xsetroot, or a window manager that
// paints the root, leaves it): a checker. The program, signed in by its stored token, broadcasts
// the first monitor, where its main window stands, with the "ready" notice banner over it at the
// start; the screen selector's popover is opened over it for a while and closed. In every frame of
// nginx's recording the whole monitor shows the checker, where the window, the banner and the
// popover stand too: the program leaves its windows out and shows what lies beneath them.

#include "tests/acceptance/road.h"
#include "tests/support/pump.h"
#include "tests/support/rtmp_peers.h"
#include "tests/support/x11_painter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using acceptance::shown;
using testing_support::rectOf;
using testing_support::ScreenRect;
using testing_support::X11Painter;

namespace {

// The first monitor of the road's display (LEFT), the one captured from the start.
constexpr ScreenRect kFirstMonitor{0, 0, 1920, 1080};
constexpr int kSquare = 120;
constexpr std::uint32_t kFirst = 0xd08020, kSecond = 0x2060c0;
// Frames are checked decoded at a sixth of the monitor's size: a square is 20 pixels there.
constexpr int kWidth = 320, kHeight = 180;

bool nearColour(std::uint32_t a, std::uint32_t b)
{
    for (int shift : {16, 8, 0})
        if (std::abs(int((a >> shift) & 0xff) - int((b >> shift) & 0xff)) > 40)
            return false;
    return true;
}

bool inside(const ScreenRect& r, int x, int y) { return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height; }

// Waits until nginx's one recording holds `packets` more video packets than when asked first,
// probing it only once it has grown.
bool waitForMoreVideo(const acceptance::Road& road, int packets)
{
    int first = -1;
    std::uintmax_t probedSize = 0;
    return testing_support::pumpUntil(
        [&] {
            const auto files = road.recordingsAtNginx();
            std::error_code error;
            const std::uintmax_t size = files.size() == 1 ? fs::file_size(files[0], error) : 0;
            if (error || (first >= 0 && size <= probedSize + 4096))
                return false;
            probedSize = size;
            const int now = size > 0 ? testing_support::probeMedia(files[0]).videoPackets : 0;
            if (first < 0)
                first = now;
            return now >= first + packets;
        },
        acceptance::kDeadline);
}

} // namespace

TEST(AcceptanceDesktop, EveryFrameShowsTheDesktopUnderTheProgramsWindows)
{
    acceptance::Road road("127.0.57");
    ASSERT_NO_FATAL_FAILURE(road.startPeers());
    X11Painter painter;
    painter.rootBackground(painter.checker(kSquare, kFirst, kSecond));
    road.storeToken();
    ASSERT_NO_FATAL_FAILURE(road.startProgram());
    ASSERT_TRUE(road.waitForOutput(acceptance::kSignedIn)) << road.programOutput();

    ASSERT_NO_FATAL_FAILURE(road.startFromTheStartScreen(acceptance::Road::Mode::Broadcast, "Live"));
    const ScreenRect window = rectOf(road.driver().widget("mainWindow")["geometry"]);
    ASSERT_TRUE(inside(kFirstMonitor, window.x, window.y) &&
                inside(kFirstMonitor, window.x + window.width - 1, window.y + window.height - 1))
        << "the window is not on the captured monitor: " << road.driver().widget("mainWindow")["geometry"].dump();
    // Where the pointer was clicked its picture may be in a frame: those squares are not checked.
    std::vector<ScreenRect> clicked = {rectOf(road.driver().widget("broadcastRecordButton")["geometry"])};
    road.input().move(3000, 900);
    ASSERT_TRUE(waitForMoreVideo(road, 60)) << road.programOutput();

    // The screen selector's popover over the broadcast for some seconds, then closed by a click
    // outside it (on the other monitor, where it reaches nothing else).
    ASSERT_NO_FATAL_FAILURE(road.click("screenButton"));
    clicked.push_back(rectOf(road.driver().widget("screenButton")["geometry"]));
    road.input().move(3000, 900);
    const auto popover = road.driver().waitForWidget("popoverWindow", shown);
    ASSERT_TRUE(shown(popover)) << road.programOutput();
    const ScreenRect popoverArea = rectOf(popover["geometry"]);
    EXPECT_TRUE(inside(kFirstMonitor, popoverArea.centerX(), popoverArea.centerY())) << popover.dump();
    ASSERT_TRUE(waitForMoreVideo(road, 90));
    road.input().click(3000, 900);
    ASSERT_TRUE(testing_support::pumpUntil([&] { return !shown(road.driver().widget("popoverWindow")); }, acceptance::kDeadline));
    ASSERT_TRUE(waitForMoreVideo(road, 30));
    ASSERT_NO_FATAL_FAILURE(road.click("broadcastRecordButton"));
    ASSERT_TRUE(shown(road.driver().waitForWidget("goodJobLabel", shown))) << road.programOutput();

    const auto files = road.recordingsAtNginx();
    ASSERT_EQ(files.size(), 1u);
    acceptance::expectPlayableBroadcast(files[0], "nginx's recording");
    const std::string frames = testing_support::runAndCapture(
        {"ffmpeg", "-v", "error", "-i", files[0].string(), "-an", "-vf",
         "scale=" + std::to_string(kWidth) + ":" + std::to_string(kHeight), "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    const std::size_t frameBytes = std::size_t(kWidth) * kHeight * 3;
    ASSERT_GE(frames.size() / frameBytes, std::size_t(180)) << "frames decoded";
    // The centre of every square of the monitor, in every frame.
    std::vector<std::string> wrong;
    bool popoverChecked = false;
    for (std::size_t frame = 0; frame < frames.size() / frameBytes && wrong.size() < 10; ++frame) {
        const auto* rgb = reinterpret_cast<const unsigned char*>(frames.data() + frame * frameBytes);
        for (int y = kSquare / 2; y < kFirstMonitor.height; y += kSquare)
            for (int x = kSquare / 2; x < kFirstMonitor.width; x += kSquare) {
                bool nearAClick = false;
                for (const ScreenRect& r : clicked)
                    nearAClick = nearAClick || inside({r.x - kSquare, r.y - kSquare, r.width + 2 * kSquare, r.height + 2 * kSquare}, x, y);
                if (nearAClick)
                    continue;
                popoverChecked = popoverChecked || inside(popoverArea, x, y);
                const std::size_t at = (std::size_t(y * kHeight / kFirstMonitor.height) * kWidth +
                                        std::size_t(x * kWidth / kFirstMonitor.width)) * 3;
                const std::uint32_t colour = std::uint32_t(rgb[at]) << 16 | std::uint32_t(rgb[at + 1]) << 8 | rgb[at + 2];
                const std::uint32_t expected = X11Painter::checkerAt(kSquare, kFirst, kSecond, x, y) & 0xffffff;
                if (!nearColour(colour, expected) && wrong.size() < 10) {
                    char text[96];
                    std::snprintf(text, sizeof text, "frame %zu at %d,%d%s%s: %06x for %06x", frame, x, y,
                                  inside(window, x, y) ? " (window)" : "", inside(popoverArea, x, y) ? " (popover)" : "",
                                  colour, expected);
                    wrong.emplace_back(text);
                }
            }
    }
    EXPECT_TRUE(popoverChecked) << "no square checked under the popover";
    EXPECT_EQ(wrong, std::vector<std::string>{});
    EXPECT_EQ(road.terminateProgram(), 0) << road.programOutput();
}
