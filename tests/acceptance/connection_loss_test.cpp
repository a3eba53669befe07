// Acceptance, connection loss: nginx killed in the middle of a broadcast ends it at once. The user
// sees the network dialog saying the broadcast server was lost (its More info opens the support
// pages) and, once it is dismissed, an idle main screen whose Start is enabled; nothing reconnects
// behind that screen when nginx comes back; Start publishes again, and the new recording decodes
// from its first frame. Under openbox, with the main window minimised, another program's window
// active, or another program's window kept on top over the main window and active a moment
// before, the loss makes the main window ask the window manager for attention (as the window
// manager sees its state) without restoring, raising or activating it; the user back (a task
// bar's activation, a click into the window), the request is taken back and Escape answers the
// dialog with its OK.

#include "tests/acceptance/road.h"
#include "tests/support/pump.h"
#include "tests/support/rtmp_peers.h"
#include "tests/support/x11_window_manager_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

using acceptance::Road;
using acceptance::shown;
using testing_support::JsonValue;

namespace {

// The text a shown widget of that name has, once there is one (names repeat: the main screen's
// status views have a "titleLabel" of their own).
std::string shownText(const Road& road, const std::string& name)
{
    std::string text;
    testing_support::pumpUntil(
        [&] {
            for (const JsonValue& widget : road.widgetsNamed(name))
                if (shown(widget) && !widget["text"].asString().empty())
                    text = widget["text"].asString();
            return !text.empty();
        },
        acceptance::kDeadline);
    return text;
}

TEST(AcceptanceConnectionLoss, NginxKilledMidBroadcastEndsItWithTheNetworkDialogAndStartPublishesAgain)
{
    Road road("127.0.49");
    ASSERT_NO_FATAL_FAILURE(road.startPeers());
    ASSERT_NO_FATAL_FAILURE(road.storeToken());
    road.useLoggingXdgOpen();
    ASSERT_NO_FATAL_FAILURE(road.startProgram());
    ASSERT_TRUE(road.waitForOutput(acceptance::kSignedIn)) << road.programOutput();
    ASSERT_NO_FATAL_FAILURE(road.startFromTheStartScreen(Road::Mode::Broadcast, "Live"));
    ASSERT_TRUE(acceptance::waitForPublications(road, 1)) << road.programOutput();

    road.nginx().kill();
    // The dialog, over the main screen. The network and the service are fine: it says the
    // broadcast server was lost, not that the user is offline.
    ASSERT_TRUE(testing_support::pumpUntil(
                    [&] { return road.showsText("titleLabel", "Connection to the broadcast server lost"); },
                    acceptance::kDeadline))
        << road.programOutput();
    EXPECT_EQ(shownText(road, "descriptionLabel"),
              "The broadcast server could no longer be reached and your broadcast has stopped. Your internet "
              "connection works: start the broadcast again in a moment.");
    EXPECT_EQ(road.driver().widget("leftButton")["text"].asString(), "More info");
    EXPECT_EQ(road.driver().widget("rightButton")["text"].asString(), "OK");
    // More info opens the service's support section in the browser; the dialog stays.
    ASSERT_NO_FATAL_FAILURE(road.click("leftButton"));
    const std::string supportPage = "https://" + road.fakeAddress() + ":8443/hc/en-us/sections/204312188";
    EXPECT_TRUE(testing_support::pumpUntil(
        [&] { return acceptance::readFile(road.openedUrlsLog()).find(supportPage) != std::string::npos; },
        acceptance::kDeadline))
        << acceptance::readFile(road.openedUrlsLog());

    // nginx back: the ended broadcast stays ended. The core would retry once a second; five of
    // its retries pass without a connection (the one fixed wait of the road: for an absence).
    const int connectsBefore = road.nginx().acceptedConnections();
    ASSERT_GT(connectsBefore, 0) << "nginx's log counts the broadcast's connection\n" << road.nginx().errorLogText();
    ASSERT_TRUE(road.nginx().start(road.nginxAddress())) << road.nginx().errorLogText();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    EXPECT_EQ(road.nginx().acceptedConnections(), connectsBefore) << road.nginx().errorLogText();
    EXPECT_EQ(road.recordingsAtNginx().size(), 1u);

    ASSERT_NO_FATAL_FAILURE(road.click("rightButton"));
    ASSERT_TRUE(testing_support::pumpUntil([&] { return !shown(road.driver().widget("rightButton")); },
                                           acceptance::kDeadline));
    // Idle, on the main screen: Start is enabled (click waits for that) and publishes anew.
    EXPECT_TRUE(testing_support::pumpUntil([&] { return road.showsText("mainLabel", road.text("titleBar.readyToBroadcast")); },
                                           acceptance::kDeadline))
        << road.driver().widget("mainLabel").dump();
    ASSERT_NO_FATAL_FAILURE(road.click("broadcastRecordButton"));
    ASSERT_TRUE(acceptance::waitForPublications(road, 2)) << road.programOutput();
    EXPECT_GT(road.nginx().acceptedConnections(), connectsBefore);

    ASSERT_NO_FATAL_FAILURE(road.click("broadcastRecordButton"));
    ASSERT_TRUE(shown(road.driver().waitForWidget("goodJobLabel", shown))) << road.programOutput();
    const auto files = acceptance::publicationsInOrder(road);
    ASSERT_EQ(files.size(), 2u);
    acceptance::expectPlayableBroadcast(files[1], "the broadcast after the loss");
    acceptance::expectDecodesFromItsFirstFrame(files[1], "the broadcast after the loss");
    EXPECT_EQ(road.terminateProgram(), 0) << road.programOutput();
}

} // namespace

namespace {

// The terminal's lines (warnings and errors) that say a connection failed.
std::vector<std::string> failureWarnings(const std::string& output)
{
    std::vector<std::string> lines;
    std::size_t begin = 0;
    while (begin < output.size()) {
        std::size_t end = output.find('\n', begin);
        if (end == std::string::npos)
            end = output.size();
        const std::string line = output.substr(begin, end - begin);
        if ((line.rfind("[!] ", 0) == 0 || line.rfind("[E] ", 0) == 0) &&
            line.find("RTMP connection failed: ") != std::string::npos)
            lines.push_back(line);
        begin = end + 1;
    }
    return lines;
}

// Go live while the ingest is gone (nothing listens on nginx's address): the start fails, and the
// user is told so over the idle main screen, with Try again, instead of a silent return to "Ready
// to broadcast"; the terminal says why once for the press, though the start tried twice (the second
// time with a fresh key, through a new connection), and once more for a Try again that fails too;
// OK shows the idle main screen; Go live again asks again, and the ingest back, Try again
// broadcasts.
TEST(AcceptanceConnectionLoss, GoingLiveWithTheIngestGoneSaysSoAndTryAgainBroadcasts)
{
    Road road("127.0.49");
    ASSERT_NO_FATAL_FAILURE(road.startPeers());
    ASSERT_NO_FATAL_FAILURE(road.storeToken());
    ASSERT_NO_FATAL_FAILURE(road.startProgram());
    ASSERT_TRUE(road.waitForOutput(acceptance::kSignedIn)) << road.programOutput();
    road.nginx().kill();
    ASSERT_NO_FATAL_FAILURE(road.startFromTheStartScreen(Road::Mode::Broadcast, "Live"));

    ASSERT_TRUE(testing_support::pumpUntil(
                    [&] { return road.showsText("titleLabel", "The broadcast server could not be reached"); },
                    acceptance::kDeadline))
        << road.programOutput();
    EXPECT_EQ(shownText(road, "descriptionLabel"), "Your broadcast did not start. Try again in a moment.");
    EXPECT_TRUE(road.showsText("leftButton", "OK")) << road.driver().widget("leftButton").dump();
    EXPECT_TRUE(road.showsText("rightButton", "Try again")) << road.driver().widget("rightButton").dump();
    // The dialog covers the main screen: its title bar is not in sight.
    EXPECT_FALSE(road.showsText("mainLabel", road.text("titleBar.readyToBroadcast")))
        << road.driver().widget("mainLabel").dump();
    EXPECT_EQ(failureWarnings(road.programOutput()).size(), 1u) << road.programOutput();
    // Try again while the ingest is still gone: the press fails too, and says so on a line of its own.
    ASSERT_NO_FATAL_FAILURE(road.click("rightButton"));
    EXPECT_TRUE(testing_support::pumpUntil([&] { return failureWarnings(road.programOutput()).size() == 2; },
                                           acceptance::kDeadline))
        << road.programOutput();
    ASSERT_TRUE(testing_support::pumpUntil(
                    [&] { return road.showsText("titleLabel", "The broadcast server could not be reached"); },
                    acceptance::kDeadline))
        << road.programOutput();
    for (const std::string& line : failureWarnings(road.programOutput()))
        EXPECT_EQ(line.find(" line "), std::string::npos) << "no place in our code on the terminal: " << line;

    // OK: underneath, the main screen is idle. Go live again, the ingest still gone: asked again.
    ASSERT_NO_FATAL_FAILURE(road.click("leftButton"));
    EXPECT_TRUE(testing_support::pumpUntil(
        [&] { return road.showsText("mainLabel", road.text("titleBar.readyToBroadcast")); }, acceptance::kDeadline))
        << road.driver().widget("mainLabel").dump();
    ASSERT_NO_FATAL_FAILURE(road.click("broadcastRecordButton"));
    ASSERT_TRUE(testing_support::pumpUntil([&] { return road.showsText("rightButton", "Try again"); }, acceptance::kDeadline))
        << road.programOutput();

    ASSERT_TRUE(road.nginx().start(road.nginxAddress())) << road.nginx().errorLogText();
    ASSERT_NO_FATAL_FAILURE(road.click("rightButton"));
    ASSERT_TRUE(acceptance::waitForPublications(road, 1)) << road.programOutput();
    ASSERT_NO_FATAL_FAILURE(road.click("broadcastRecordButton"));
    ASSERT_TRUE(shown(road.driver().waitForWidget("goodJobLabel", shown))) << road.programOutput();
    acceptance::expectPlayableBroadcast(acceptance::publicationsInOrder(road).at(0), "the broadcast after Try again");
    EXPECT_EQ(road.terminateProgram(), 0) << road.programOutput();
}

} // namespace

namespace {

// How the user is away from the program when the loss comes, and how they come back.
enum class Away {
    Minimised,       // the main window minimised; back through the task bar (its activation)
    InAnotherWindow, // another program's window active; back by a click into the dialog
    OverTheMainWindow, // another program's window, kept on top as the main window is, over it
                       // and active; the loss comes at once, while Qt still takes the main window
                       // for the active one; back through the task bar
};

// The window manager's stacking of its clients, bottom first (EWMH's _NET_CLIENT_LIST_STACKING).
std::vector<xcb_window_t> clientsBottomFirst(xcb_connection_t* c)
{
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const std::string bytes =
        testing_support::xcb::propertyBytes(c, root, testing_support::xcb::atom(c, "_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW);
    std::vector<xcb_window_t> clients(bytes.size() / 4);
    std::memcpy(clients.data(), bytes.data(), clients.size() * 4);
    return clients;
}

// Whether the window manager stacks `upper` over `lower`.
bool stackedOver(xcb_connection_t* c, xcb_window_t upper, xcb_window_t lower)
{
    const auto clients = clientsBottomFirst(c);
    const auto u = std::find(clients.begin(), clients.end(), upper);
    const auto l = std::find(clients.begin(), clients.end(), lower);
    return u != clients.end() && l != clients.end() && u > l;
}

// The window's rectangle on the root.
testing_support::ScreenRect rootRectOf(xcb_connection_t* c, xcb_window_t window)
{
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    testing_support::xcb::Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr),
                                                                   &std::free);
    testing_support::xcb::Reply<xcb_translate_coordinates_reply_t> origin(
        xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window, root, 0, 0), nullptr), &std::free);
    if (!geometry || !origin)
        return {};
    return {origin->dst_x, origin->dst_y, geometry->width, geometry->height};
}

class AcceptanceConnectionLossUnseen : public ::testing::TestWithParam<Away> {};

constexpr const char* kDemandsAttention = "_NET_WM_STATE_DEMANDS_ATTENTION";

TEST_P(AcceptanceConnectionLossUnseen, TheMainWindowAsksForAttentionUntilTheUserComesBackAndEscapeAnswers)
{
    Road road("127.0.49");
    ASSERT_NO_FATAL_FAILURE(road.startPeers());
    ASSERT_NO_FATAL_FAILURE(road.startWindowManager());
    ASSERT_NO_FATAL_FAILURE(road.storeToken());
    ASSERT_NO_FATAL_FAILURE(road.startProgram());
    ASSERT_TRUE(road.waitForOutput(acceptance::kSignedIn)) << road.programOutput();
    ASSERT_NO_FATAL_FAILURE(road.startFromTheStartScreen(Road::Mode::Broadcast, "Live"));
    ASSERT_TRUE(acceptance::waitForPublications(road, 1)) << road.programOutput();

    testing_support::X11WindowManagerState wm;
    ASSERT_TRUE(wm.ok());
    xcb_window_t main = XCB_WINDOW_NONE;
    ASSERT_TRUE(testing_support::pumpUntil(
        [&] { return (main = wm.clientWindow(road.programPid(), road.text("mainWindow.title"))) != XCB_WINDOW_NONE; },
        acceptance::kDeadline))
        << "openbox lists no main window of the program";
    const auto asking = [&] { return wm.hasState(main, kDemandsAttention) || wm.isUrgent(main); };
    const auto state = [&] {
        std::string text = "WM_STATE " + std::to_string(wm.wmState(main)) + (wm.isUrgent(main) ? ", urgent" : "") + ", _NET_WM_STATE:";
        for (const std::string& name : wm.netWmState(main))
            text += " " + name;
        return text;
    };
    EXPECT_FALSE(asking()) << state();

    // The user goes away.
    xcb_window_t other = XCB_WINDOW_NONE;
    if (GetParam() == Away::Minimised) {
        wm.iconify(main);
        ASSERT_TRUE(testing_support::pumpUntil([&] { return wm.wmState(main) == wm.kIconicState; }, acceptance::kDeadline))
            << state();
    } else {
        // Another program's window, which openbox activates (a window of the test's own
        // connection): on the second monitor, or over the main window and kept on top as it is
        // (both in the window manager's upper layer, where a raise puts one over the other).
        xcb_connection_t* c = wm.connection();
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        other = xcb_generate_id(c);
        testing_support::ScreenRect where {2200, 100, 600, 400};
        if (GetParam() == Away::OverTheMainWindow) {
            const testing_support::ScreenRect mainRect = rootRectOf(c, main);
            where = {mainRect.x - 50, mainRect.y - 50, mainRect.width + 100, mainRect.height + 100};
        }
        xcb_create_window(c, XCB_COPY_FROM_PARENT, other, screen->root, std::int16_t(where.x), std::int16_t(where.y),
                          std::uint16_t(where.width), std::uint16_t(where.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          screen->root_visual, 0, nullptr);
        if (GetParam() == Away::OverTheMainWindow) {
            const xcb_atom_t above = testing_support::xcb::atom(c, "_NET_WM_STATE_ABOVE");
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, other, testing_support::xcb::atom(c, "_NET_WM_STATE"), XCB_ATOM_ATOM, 32,
                                1, &above);
            // Placed where it asks to be (the user put it there).
            const std::uint32_t hints[18] = {1u | 2u, 0, 0, 0, 0};
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, other, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
        }
        xcb_map_window(c, other);
        xcb_flush(c);
        ASSERT_TRUE(testing_support::pumpUntil(
            [&] {
                wm.activate(other);
                return wm.hasKeyboardFocus(other);
            },
            acceptance::kDeadline))
            << "the other window does not take the keyboard";
        if (GetParam() == Away::OverTheMainWindow) {
            ASSERT_TRUE(testing_support::pumpUntil([&] { return stackedOver(c, other, main); }, acceptance::kDeadline))
                << "the other window is not over the main window";
        }
    }
    EXPECT_FALSE(asking()) << state();
    // Once the program has seen the user go (Qt takes its window for inactive 0.4 s after the
    // focus left it): a loss within that time finds the user in the window, as far as it can know.
    const auto mainWindowOfTheProgram = [&] { return road.driver().widget("mainWindow"); };
    // Over the main window, the loss comes at once: the program reads the X server's focus, exact
    // where Qt's active window lags.
    if (GetParam() != Away::OverTheMainWindow) {
        ASSERT_TRUE(testing_support::pumpUntil(
            [&] {
                const JsonValue window = mainWindowOfTheProgram();
                return !window["active"].asBool() && window["minimised"].asBool() == (GetParam() == Away::Minimised);
            },
            acceptance::kDeadline))
            << mainWindowOfTheProgram().dump();
    }

    road.nginx().kill();
    ASSERT_TRUE(testing_support::pumpUntil(
                    [&] { return road.showsText("titleLabel", "Connection to the broadcast server lost"); },
                    acceptance::kDeadline))
        << road.programOutput();
    // The window asks for attention as the window manager sees it: both ways, EWMH's and ICCCM's.
    EXPECT_TRUE(testing_support::pumpUntil([&] { return wm.hasState(main, kDemandsAttention) && wm.isUrgent(main); },
                                           acceptance::kDeadline))
        << state();
    // Nothing taken from the user: the window stays minimised, the keyboard where it was.
    if (GetParam() == Away::Minimised) {
        EXPECT_EQ(wm.wmState(main), wm.kIconicState) << state();
        EXPECT_TRUE(wm.hasState(main, "_NET_WM_STATE_HIDDEN")) << state();
    } else {
        EXPECT_TRUE(wm.hasKeyboardFocus(other));
    }
    if (GetParam() == Away::OverTheMainWindow) {
        // The main window stays under the window the user works in: raised only with the keyboard.
        EXPECT_TRUE(stackedOver(wm.connection(), other, main)) << "the main window was raised over the user's window";
    }

    // The user comes back.
    if (GetParam() != Away::InAnotherWindow) {
        wm.activate(main);
    } else {
        const JsonValue title = road.driver().waitForWidget("titleLabel", [](const JsonValue& w) {
            return shown(w) && w["text"].asString() == "Connection to the broadcast server lost";
        });
        ASSERT_TRUE(shown(title));
        const auto where = testing_support::rectOf(title["geometry"]);
        road.input().click(where.centerX(), where.centerY());
    }
    ASSERT_TRUE(testing_support::pumpUntil([&] { return wm.hasKeyboardFocus(main); }, acceptance::kDeadline))
        << "the main window does not have the keyboard; " << state();
    EXPECT_TRUE(testing_support::pumpUntil([&] { return !asking(); }, acceptance::kDeadline))
        << "the request for attention stays: " << state();
    EXPECT_EQ(wm.wmState(main), wm.kNormalState) << state();

    // Escape is the dialog's OK: the idle main screen again.
    ASSERT_TRUE(road.input().key(ui_driver::X11Input::kEscape));
    EXPECT_TRUE(testing_support::pumpUntil(
        [&] { return !road.showsText("titleLabel", "Connection to the broadcast server lost"); }, acceptance::kDeadline))
        << "Escape did not answer the dialog";
    EXPECT_TRUE(testing_support::pumpUntil([&] { return road.showsText("mainLabel", road.text("titleBar.readyToBroadcast")); },
                                           acceptance::kDeadline))
        << road.driver().widget("mainLabel").dump();
    EXPECT_EQ(road.terminateProgram(), 0) << road.programOutput();
}

INSTANTIATE_TEST_SUITE_P(UnderOpenbox, AcceptanceConnectionLossUnseen,
                         ::testing::Values(Away::Minimised, Away::InAnotherWindow, Away::OverTheMainWindow),
                         [](const ::testing::TestParamInfo<Away>& info) {
                             switch (info.param) {
                             case Away::Minimised:
                                 return std::string("Minimised");
                             case Away::InAnotherWindow:
                                 return std::string("InAnotherWindow");
                             case Away::OverTheMainWindow:
                                 return std::string("OverTheMainWindow");
                             }
                             return std::string();
                         });

} // namespace
