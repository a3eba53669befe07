// The kit's floating windows on a real X server (Xvfb), seen from outside through xcb.
#include "xvfb_display.h"

#include <xcb/xtest.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>

namespace {

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// Reads the whole log again on each call, so a caller sees everything the probe has printed so
// far; a file that cannot be opened gives an empty string.
std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Interns the atom with only_if_exists 0, so the server creates it if needed; a failed request
// gives XCB_ATOM_NONE.
xcb_atom_t atom(xcb_connection_t* c, const char* name)
{
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::uint16_t(strlen(name)), name), nullptr),
                                         &std::free);
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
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
    // env sets the probe's display and Qt platform, so its windows open on this Xvfb and not on
    // the caller's display.
    ASSERT_TRUE(probe.start({"env", "DISPLAY=" + display.name(), "QT_QPA_PLATFORM=xcb", KIT_WINDOW_PROBE}, log));
    std::smatch ids;
    const std::regex ready("ready overlay=(\\d+) collapsible=(\\d+) below=(\\d+)");
    std::string text;
    // Stops waiting early if the probe exits, so a crash fails at once with the log instead of
    // after 20 seconds.
    ASSERT_TRUE(testing_support::pumpUntil([&] {
        text = readFile(log);
        return std::regex_search(text, ids, ready) || !probe.isRunning();
    }, std::chrono::seconds(20))) << text;
    // Searches again because pumpUntil also returns once the probe has exited without printing the
    // ready line.
    ASSERT_TRUE(std::regex_search(text, ids, ready)) << text;
    const auto overlay = xcb_window_t(std::stoul(ids[1]));
    const auto collapsible = xcb_window_t(std::stoul(ids[2]));
    const auto below = xcb_window_t(std::stoul(ids[3]));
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
    // An override-redirect window is never reparented or moved by a window manager, so its
    // geometry is the one the probe set.
    EXPECT_TRUE(attributes->override_redirect);
    EXPECT_EQ(attributes->map_state, XCB_MAP_STATE_VIEWABLE);

    // It stands above the plain window...
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, display.root()), nullptr), &std::free);
    ASSERT_TRUE(tree);
    // The root's children come back in stacking order, bottom first, so a larger index means
    // higher in the stack.
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    int overlayAt = -1, belowAt = -1;
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
        if (children[i] == overlay)
            overlayAt = i;
        if (children[i] == below)
            belowAt = i;
    }
    EXPECT_GT(overlayAt, belowAt);
    // Without this check, an overlay missing from the tree (-1) would still pass when below is
    // also missing.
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
    Reply<xcb_get_property_reply_t> desktop(
        xcb_get_property_reply(c, xcb_get_property(c, 0, collapsible, atom(c, "_NET_WM_DESKTOP"), XCB_ATOM_CARDINAL, 0, 1), nullptr),
        &std::free);
    ASSERT_TRUE(desktop);
    // The property is format 32 with one item, so its value is four bytes; 0xFFFFFFFF is the EWMH
    // value for all desktops.
    ASSERT_EQ(xcb_get_property_value_length(desktop.get()), 4);
    EXPECT_EQ(*static_cast<const std::uint32_t*>(xcb_get_property_value(desktop.get())), 0xFFFFFFFFu);
    probe.stop();
}
