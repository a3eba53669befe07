// The kit's floating windows on a real X server (Xvfb), seen from outside through xcb.
#include "xvfb_display.h"

#include "tests/support/xcb_properties.h"

#include <xcb/xtest.h>

#include <QColor>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>

namespace {

using testing_support::xcb::Reply;

std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

using testing_support::xcb::atom;

struct ProbeWindows {
    xcb_window_t overlay = 0, collapsible = 0, below = 0, plain = 0;
};

// Starts the probe on the display and waits until its windows are mapped.
bool startProbe(const kit_test::XvfbDisplay& display, testing_support::ChildProcess& probe, const std::filesystem::path& log,
                ProbeWindows& windows)
{
    if (!probe.start({"env", "DISPLAY=" + display.name(), "QT_QPA_PLATFORM=xcb", KIT_WINDOW_PROBE}, log))
        return false;
    std::smatch ids;
    const std::regex ready("ready overlay=(\\d+) collapsible=(\\d+) below=(\\d+) plain=(\\d+)");
    std::string text;
    testing_support::pumpUntil([&] {
        text = readFile(log);
        return std::regex_search(text, ids, ready) || !probe.isRunning();
    }, std::chrono::seconds(20));
    if (!std::regex_search(text, ids, ready)) {
        ADD_FAILURE() << "the probe did not come up: " << text;
        return false;
    }
    windows = {xcb_window_t(std::stoul(ids[1])), xcb_window_t(std::stoul(ids[2])), xcb_window_t(std::stoul(ids[3])),
               xcb_window_t(std::stoul(ids[4]))};
    return true;
}

} // namespace

TEST(KitWindowsUnderX11, TheOverlayCoversTheScreenLetsClicksThroughAndTheCollapsibleWindowIsOnAllDesktops)
{
    if (!testing_support::programExists("Xvfb"))
        GTEST_SKIP() << "Xvfb is not installed";
    kit_test::XvfbDisplay display(1280, 800);
    ASSERT_TRUE(display.isRunning());
    testing_support::ChildProcess probe;
    const auto log = display.logDir() / "probe.log";
    ProbeWindows windows;
    ASSERT_TRUE(startProbe(display, probe, log, windows));
    const xcb_window_t overlay = windows.overlay, collapsible = windows.collapsible, below = windows.below;
    xcb_connection_t* c = display.connection();

    // The overlay covers the screen's whole geometry, left alone by any window manager.
    Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, xcb_get_geometry(c, overlay), nullptr), &std::free);
    ASSERT_TRUE(geometry);
    Reply<xcb_translate_coordinates_reply_t> origin(
        xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, overlay, display.root(), 0, 0), nullptr), &std::free);
    ASSERT_TRUE(origin);
    EXPECT_EQ(origin->dst_x, 0);
    EXPECT_EQ(origin->dst_y, 0);
    EXPECT_EQ(geometry->width, 1280);
    EXPECT_EQ(geometry->height, 800);
    Reply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, overlay), nullptr), &std::free);
    ASSERT_TRUE(attributes);
    EXPECT_TRUE(attributes->override_redirect);
    EXPECT_EQ(attributes->map_state, XCB_MAP_STATE_VIEWABLE);

    // It stands above the plain window...
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, display.root()), nullptr), &std::free);
    ASSERT_TRUE(tree);
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    int overlayAt = -1, belowAt = -1;
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
        if (children[i] == overlay)
            overlayAt = i;
        if (children[i] == below)
            belowAt = i;
    }
    EXPECT_GT(overlayAt, belowAt);
    EXPECT_GE(belowAt, 0);

    // ...and a click in the middle of the screen goes through it to the plain window.
    xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, display.root(), 640, 400, 0);
    xcb_test_fake_input(c, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(c, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_flush(c);
    EXPECT_TRUE(testing_support::pumpUntil([&] { return readFile(log).find("pressed below 640 400") != std::string::npos; },
                                           std::chrono::seconds(10)))
        << readFile(log);

    // The collapsible window asks to be on every desktop.
    EXPECT_EQ(testing_support::xcb::cardinal(c, collapsible, atom(c, "_NET_WM_DESKTOP")), 0xFFFFFFFFu);
    probe.stop();
}

#if __has_include("platform/coregraphics/display_capture.h") && __has_include("platform/appkit/window_sharing.h")
#include "platform/coregraphics/display_capture.h"

namespace {

// The colour of the captured BGRA pixel.
QColor capturedPixel(const platform::PixelBufferRef& buffer, int x, int y)
{
    const std::uint8_t* p = buffer->baseAddress(0) + std::size_t(y) * buffer->bytesPerRow(0) + std::size_t(x) * 4;
    return QColor(p[2], p[1], p[0]);
}

} // namespace

TEST(KitWindowsUnderX11, MarkedKitWindowsAreLeftOutOfTheDisplayCapture)
{
    if (!testing_support::programExists("Xvfb"))
        GTEST_SKIP() << "Xvfb is not installed";
    kit_test::XvfbDisplay display(1280, 800);
    ASSERT_TRUE(display.isRunning());
    testing_support::ChildProcess probe;
    ProbeWindows windows;
    const auto log = display.logDir() / "probe.log";
    ASSERT_TRUE(startProbe(display, probe, log, windows));
    auto capture = platform::DisplayCapture::open(display.name());
    ASSERT_NE(capture, nullptr);
    ASSERT_TRUE(capture->canLeaveOutWindows());
    // The top strip holds the collapsible window (red, marked by the kit) at x 0-199 and a plain
    // red window (not marked) at x 300-499, over the green window; the overlay (marked) covers it all.
    auto pool = capture->createPool(600, 100);
    auto buffer = pool->createPixelBuffer();
    ASSERT_TRUE(buffer);
    std::string failure;
    // The first capture that leaves a window out has every top-level window kept off screen from
    // then on. Each one's off-screen picture starts as a copy of the screen there, marked windows
    // included, and the server asks the owner to draw it again: until the probe has drawn a
    // window again, the capture shows black there, never the marked windows' red. The pictures
    // below are read once the probe has drawn its windows again.
    const auto exposes = [&] {
        const std::string text = readFile(log);
        std::size_t count = 0;
        for (auto at = text.find("exposed below"); at != std::string::npos; at = text.find("exposed below", at + 1))
            ++count;
        return count;
    };
    const std::size_t exposesBefore = exposes();
    ASSERT_TRUE(capture->capture({platform::PixelRect {0, 0, 600, 100}}, buffer, &failure)) << failure;
    for (int x = 0; x < 300; x += 7) {
        for (int y = 0; y < 100; y += 7)
            ASSERT_NE(capturedPixel(buffer, x, y), QColor(255, 0, 0)) << "a marked window in the first picture at " << x << "," << y;
    }
    // Under the marked windows: the green window's own drawing or black, nothing else.
    for (int x : {100, 250}) {
        const QColor first = capturedPixel(buffer, x, 50);
        EXPECT_TRUE(first == QColor(0, 255, 0) || first == QColor(0, 0, 0)) << x << ": " << first.name().toStdString();
    }
    ASSERT_TRUE(testing_support::pumpUntil([&] { return exposes() > exposesBefore; }, std::chrono::seconds(20)))
        << readFile(log);
    // Each window is shown once its own drawing has been reported, which may be a moment after
    // the green window's.
    testing_support::pumpUntil([&] {
        return capture->capture({platform::PixelRect {0, 0, 600, 100}}, buffer, &failure) &&
               capturedPixel(buffer, 100, 50) == QColor(0, 255, 0) && capturedPixel(buffer, 400, 50) == QColor(255, 0, 0) &&
               capturedPixel(buffer, 250, 50) == QColor(0, 255, 0);
    }, std::chrono::seconds(20));
    ASSERT_TRUE(capture->capture({platform::PixelRect {0, 0, 600, 100}}, buffer, &failure)) << failure;
    EXPECT_EQ(capturedPixel(buffer, 100, 50), QColor(0, 255, 0)); // left out: what is below shows
    EXPECT_EQ(capturedPixel(buffer, 400, 50), QColor(255, 0, 0)); // not marked: in the picture
    EXPECT_EQ(capturedPixel(buffer, 250, 50), QColor(0, 255, 0)); // the overlay is left out too

    // With leaving out switched off, the marked windows are in the picture: the collapsible
    // window over the green. The overlay is shaped to its banner (centred, its bottom a fifth of
    // the display above the bottom edge), so around the banner the green shows, and over it the
    // overlay does, as what an uncomposited translucent window holds.
    platform::DisplayCapture::Request everything {platform::PixelRect {0, 0, 600, 100}};
    everything.leaveOutMarked = false;
    ASSERT_TRUE(capture->capture(everything, buffer, &failure)) << failure;
    EXPECT_NE(capturedPixel(buffer, 100, 50), QColor(0, 255, 0));
    EXPECT_EQ(capturedPixel(buffer, 250, 50), QColor(0, 255, 0));
    platform::DisplayCapture::Request banner {platform::PixelRect {340, 560, 600, 100}};
    banner.leaveOutMarked = false;
    ASSERT_TRUE(capture->capture(banner, buffer, &failure)) << failure;
    EXPECT_NE(capturedPixel(buffer, 300, 60), QColor(0, 255, 0)) << "the banner's middle, at (640, 620)";
    probe.stop();
}
#endif
