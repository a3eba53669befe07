// Acceptance: the main window's size as a window manager and a user meet it.
// - At its first map, the test the window manager for that moment: the size hints the window has
//   at its MapRequest give one size, its own (a window manager that reads them once, as it
//   manages the window, offers no resize and stretches it to no other size).
// - Then under openbox: the window offers no resize (its size hints give one size, so openbox
//   allows no resize action); a resize request as `xdotool windowsize` sends it (a
//   ConfigureRequest to 200 wide from another client) leaves it at its own size. With no window
//   manager left, the same request forces the size: the program asks for its own size back, its
//   screen drawn out to the window's right edge.
// - A size forced to stay (a window manager that ignores the hints, played by the test forcing the
//   size again each time the program asks for its own back), 1800 and 200 wide: the screens keep
//   their own size and their controls their places on it (the source pill its width), none on
//   another; 1800 wide the screen stands in the middle, every control and text whole inside the
//   window and each text readable in the pixels; 200 wide the screen scrolls sideways under the
//   wheel, every column of it comes into the window, and each control and text the window can
//   hold is whole inside it and readable at one place at least. The next screen (the title screen)
//   brings the window back to its own size.
// - Three log-outs and sign-ins: the sign-in page comes back at its one width each time, the
//   window and the page alike (it was laid out narrower at each log-out, black where the window
//   had been).

#include "tests/acceptance/road.h"
#include "tests/support/contrast.h"
#include "tests/support/pump.h"
#include "tests/support/xcb_properties.h"

#include <QImage>
#include <QRect>
#include <QSize>

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <poll.h>

#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

using acceptance::Road;
using acceptance::shown;
using testing_support::pumpUntil;
using testing_support::rectOf;
using namespace std::chrono_literals;

namespace {

namespace xcbp = testing_support::xcb;

// WM_NORMAL_HINTS' minimum and maximum size as stored; empty sizes where a limit is not given.
std::pair<QSize, QSize> sizeLimitsOf(const std::string& bytes)
{
    std::vector<std::uint32_t> longs(bytes.size() / 4);
    std::memcpy(longs.data(), bytes.data(), longs.size() * 4);
    if (longs.size() < 9)
        return {};
    return {(longs[0] & 16u) ? QSize(int(longs[5]), int(longs[6])) : QSize(),
            (longs[0] & 32u) ? QSize(int(longs[7]), int(longs[8])) : QSize()};
}

// The test's own connection to the road's display.
struct WindowSizeDisplay {
    WindowSizeDisplay() : c(xcb_connect(nullptr, nullptr)) { root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root; }
    ~WindowSizeDisplay() { xcb_disconnect(c); }
    bool ok() const { return xcb_connection_has_error(c) == 0; }

    // The viewable window titled `title` (the program's main window; openbox's frame holds it).
    xcb_window_t windowTitled(const std::string& title, xcb_window_t parent = XCB_WINDOW_NONE) const
    {
        if (parent == XCB_WINDOW_NONE)
            parent = root;
        xcbp::Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, parent), nullptr), &std::free);
        if (!tree)
            return XCB_WINDOW_NONE;
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
            xcbp::Reply<xcb_get_window_attributes_reply_t> attributes(
                xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), nullptr), &std::free);
            if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE)
                continue;
            if (xcbp::propertyBytes(c, children[i], xcbp::atom(c, "_NET_WM_NAME")) == title)
                return children[i];
            if (const xcb_window_t inside = windowTitled(title, children[i]); inside != XCB_WINDOW_NONE)
                return inside;
        }
        return XCB_WINDOW_NONE;
    }

    QSize size(xcb_window_t window) const
    {
        xcbp::Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr), &std::free);
        return geometry ? QSize(geometry->width, geometry->height) : QSize();
    }

    // WM_NORMAL_HINTS' minimum and maximum size; empty sizes where a limit is not given.
    std::pair<QSize, QSize> sizeLimits(xcb_window_t window) const
    {
        return sizeLimitsOf(xcbp::propertyBytes(c, window, XCB_ATOM_WM_NORMAL_HINTS));
    }

    bool allows(xcb_window_t window, const char* action) const
    {
        const std::string bytes = xcbp::propertyBytes(c, window, xcbp::atom(c, "_NET_WM_ALLOWED_ACTIONS"), XCB_ATOM_ATOM);
        const xcb_atom_t wanted = xcbp::atom(c, action);
        for (std::size_t at = 0; at + 4 <= bytes.size(); at += 4) {
            xcb_atom_t atom = 0;
            std::memcpy(&atom, bytes.data() + at, 4);
            if (atom == wanted)
                return true;
        }
        return false;
    }

    // What another client asks for (`xdotool windowsize`): under a window manager a
    // ConfigureRequest it answers, without one the new size at once.
    void askForSize(xcb_window_t window, QSize size) const
    {
        const std::uint32_t values[] = {std::uint32_t(size.width()), std::uint32_t(size.height())};
        xcb_configure_window(c, window, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values);
        xcb_flush(c);
    }

    // Every pixel in `area` of the window black, as the server has it.
    bool blackStrip(xcb_window_t window, const QRect& area) const
    {
        xcbp::Reply<xcb_get_image_reply_t> image(
            xcb_get_image_reply(c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window, std::int16_t(area.x()), std::int16_t(area.y()),
                                                 std::uint16_t(area.width()), std::uint16_t(area.height()), ~0u),
                                nullptr),
            &std::free);
        if (!image || xcb_get_image_data_length(image.get()) < area.width() * area.height() * 4)
            return true;
        const std::uint8_t* data = xcb_get_image_data(image.get());
        for (int i = 0; i < area.width() * area.height(); ++i)
            if ((data[i * 4] | data[i * 4 + 1] | data[i * 4 + 2]) != 0)
                return false;
        return true;
    }

    // The window's pixels as the server has them (opaque RGB); a null picture when it has none.
    QImage picture(xcb_window_t window) const
    {
        const QSize whole = size(window);
        if (whole.isEmpty())
            return {};
        xcbp::Reply<xcb_get_image_reply_t> image(
            xcb_get_image_reply(c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0, std::uint16_t(whole.width()),
                                                 std::uint16_t(whole.height()), ~0u),
                                nullptr),
            &std::free);
        if (!image || xcb_get_image_data_length(image.get()) < whole.width() * whole.height() * 4)
            return {};
        return QImage(xcb_get_image_data(image.get()), whole.width(), whole.height(), whole.width() * 4, QImage::Format_RGB32).copy();
    }

    // A round trip: what was sent before has been carried out.
    void sync() const { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

    xcb_connection_t* c;
    xcb_window_t root = XCB_WINDOW_NONE;
};

std::string sizeText(const QSize& size) { return std::to_string(size.width()) + "x" + std::to_string(size.height()); }
std::string rectText(const QRect& r) { return sizeText(r.size()) + "+" + std::to_string(r.x()) + "+" + std::to_string(r.y()); }

// The window manager of the first map, played by the test: it holds SubstructureRedirect on the
// root while the program starts, so each MapRequest comes to it, and at the MapRequest of the
// window titled as asked it reads WM_NORMAL_HINTS, as a window manager that reads them once, as it
// manages the window, does; then it maps the window. Every other window it maps as asked.
//
// The hints read are the ones the window had at its map only when the program did not write them
// again between the MapRequest and the reading: the server numbers each event with the last
// request of this connection it had carried out, so a PropertyNotify of the hints that comes after
// the MapRequest and before the reading's request is a write in between (the program writes them
// again right after its map). Then the reading says nothing of the map (`exact` false).
class FirstMapWindowManager {
public:
    FirstMapWindowManager() : c(xcb_connect(nullptr, nullptr))
    {
        if (xcb_connection_has_error(c))
            return;
        root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcbp::Reply<xcb_generic_error_t> error(xcb_request_check(c, xcb_change_window_attributes_checked(c, root, XCB_CW_EVENT_MASK, &mask)),
                                               &std::free);
        redirecting_ = !error; // another window manager holds it: BadAccess
    }
    ~FirstMapWindowManager()
    {
        release();
        xcb_disconnect(c);
    }
    bool ok() const { return redirecting_; }

    // What it read at the MapRequest of the window titled `title`.
    struct AtMap {
        xcb_window_t window = XCB_WINDOW_NONE;
        std::string hints;
        bool exact = false;
        std::string events; // what came between, for a failure's message
    };

    // Serves MapRequests as they come (blocked on the connection, so the reading follows the
    // request at once) until the window titled `title` asked to be mapped: the reading then;
    // nothing after the time-out.
    std::optional<AtMap> waitForMap(const std::string& title, std::chrono::milliseconds timeout)
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end && !xcb_connection_has_error(c)) {
            if (std::optional<AtMap> read = serve(title))
                return read;
            pollfd ready{xcb_get_file_descriptor(c), POLLIN, 0};
            ::poll(&ready, 1, 100);
        }
        return std::nullopt;
    }

private:
    // Serves the MapRequests at hand; the reading once the window titled `title` asked to be mapped.
    std::optional<AtMap> serve(const std::string& title)
    {
        while (xcb_generic_event_t* event = next()) {
            xcbp::Reply<xcb_generic_event_t> owned(event, &std::free);
            const std::uint8_t type = event->response_type & 0x7f;
            if (type == XCB_CREATE_NOTIFY) {
                const auto* created = reinterpret_cast<const xcb_create_notify_event_t*>(event);
                if (created->parent != root)
                    continue;
                // Its hints' writes from now on are heard (the request's number says from when).
                const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
                watchedFrom_[created->window] = xcb_change_window_attributes(c, created->window, XCB_CW_EVENT_MASK, &mask).sequence;
                xcb_flush(c);
            } else if (type == XCB_MAP_REQUEST) {
                const auto* request = reinterpret_cast<const xcb_map_request_event_t*>(event);
                std::optional<AtMap> read = readAtMap(request->window, event->full_sequence, title);
                xcb_map_window(c, request->window);
                xcb_flush(c);
                if (read)
                    return read;
            }
        }
        return std::nullopt;
    }

public:
    // Leaves the root to the window manager that comes next.
    void release()
    {
        if (!redirecting_)
            return;
        const std::uint32_t none = 0;
        xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &none);
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        redirecting_ = false;
    }

    xcb_connection_t* c;
    xcb_window_t root = XCB_WINDOW_NONE;

private:
    // The next event: one put aside while a reading waited for its reply, or one at hand.
    xcb_generic_event_t* next()
    {
        if (!pending_.empty()) {
            xcb_generic_event_t* event = pending_.front();
            pending_.erase(pending_.begin());
            return event;
        }
        return xcb_poll_for_event(c);
    }

    std::optional<AtMap> readAtMap(xcb_window_t window, std::uint32_t mapSequence, const std::string& title)
    {
        const auto hintsCookie = xcb_get_property(c, 0, window, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 0, 18);
        const std::uint32_t readAt = hintsCookie.sequence;
        xcbp::Reply<xcb_get_property_reply_t> hints(xcb_get_property_reply(c, hintsCookie, nullptr), &std::free);
        if (xcbp::propertyBytes(c, window, xcbp::atom(c, "_NET_WM_NAME")) != title)
            return std::nullopt;
        AtMap read;
        read.window = window;
        if (hints)
            read.hints.assign(static_cast<const char*>(xcb_get_property_value(hints.get())),
                              std::size_t(xcb_get_property_value_length(hints.get())));
        // Heard from before the map, and no write of the hints between the map and the reading.
        const auto watched = watchedFrom_.find(window);
        read.exact = watched != watchedFrom_.end() && watched->second <= mapSequence;
        if (!read.exact)
            read.events = "its property changes were not heard yet at its map";
        // The events that came before the replies; those after the reading's request are served later.
        while (xcb_generic_event_t* event = xcb_poll_for_queued_event(c))
            pending_.push_back(event);
        for (const xcb_generic_event_t* event : pending_) {
            if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY || event->full_sequence >= readAt)
                continue;
            const auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(event);
            if (notify->window == window && notify->atom == XCB_ATOM_WM_NORMAL_HINTS) {
                read.exact = false;
                read.events = "WM_NORMAL_HINTS written again between the MapRequest and the reading";
            }
        }
        return read;
    }

    bool redirecting_ = false;
    std::map<xcb_window_t, std::uint32_t> watchedFrom_;
    std::vector<xcb_generic_event_t*> pending_;
};

TEST(AcceptanceWindowSize, AWindowManagersResizeLeavesTheMainWindowAtItsOwnSize)
{
    Road road("127.0.66");
    ASSERT_NO_FATAL_FAILURE(road.startPeers());
    ASSERT_NO_FATAL_FAILURE(road.storeToken());
    WindowSizeDisplay display;
    ASSERT_TRUE(display.ok());
    const std::string title = road.text("mainWindow.title");
    const QSize own(300, 251);

    // The test is the window manager while the program maps its main window: the hints it reads
    // at the MapRequest are the ones the window had as it asked to be mapped (openbox, which reads
    // them again whenever they change, cannot tell those from hints written a moment later).
    {
        FirstMapWindowManager firstMap;
        ASSERT_TRUE(firstMap.ok()) << "another window manager holds the root";
        ASSERT_NO_FATAL_FAILURE(road.startProgram());
        const std::optional<FirstMapWindowManager::AtMap> atMap = firstMap.waitForMap(title, acceptance::kDeadline);
        ASSERT_TRUE(atMap) << "no MapRequest of the main window\n" << road.programOutput();
        ASSERT_TRUE(atMap->exact) << atMap->events;
        EXPECT_EQ(sizeText(sizeLimitsOf(atMap->hints).first), sizeText(own)) << "the minimum size in the hints at the first map";
        EXPECT_EQ(sizeText(sizeLimitsOf(atMap->hints).second), sizeText(own)) << "the maximum size in the hints at the first map";
        firstMap.release();
    }
    // openbox takes over the mapped window.
    ASSERT_NO_FATAL_FAILURE(road.startWindowManager());
    ASSERT_TRUE(road.waitForOutput(acceptance::kSignedIn)) << road.programOutput();
    ASSERT_TRUE(shown(road.driver().waitForWidget("startABroadcastButton", shown))) << road.programOutput();
    xcb_window_t window = XCB_WINDOW_NONE;
    ASSERT_TRUE(pumpUntil([&] { return (window = display.windowTitled(title)) != XCB_WINDOW_NONE; }, acceptance::kDeadline));
    ASSERT_TRUE(pumpUntil([&] { return display.size(window) == own && display.sizeLimits(window).first == own; }, acceptance::kDeadline))
        << sizeText(display.size(window)) << ", hints " << sizeText(display.sizeLimits(window).first);
    EXPECT_EQ(display.sizeLimits(window).second, own);
    // openbox reads the hints as it manages the window: one size, so no resize is offered.
    EXPECT_TRUE(pumpUntil([&] { return display.allows(window, "_NET_WM_ACTION_MOVE") && !display.allows(window, "_NET_WM_ACTION_RESIZE"); },
                          acceptance::kDeadline));

    // A resize request to 200 wide: openbox answers it within the hints.
    display.askForSize(window, QSize(200, 251));
    display.sync();
    // Nothing to wait for when openbox keeps the size: two seconds in which it does not change.
    EXPECT_FALSE(pumpUntil([&] { return display.size(window).width() != own.width(); }, 2s))
        << "openbox's resize stuck: " << sizeText(display.size(window));
    EXPECT_EQ(display.size(window), own);
    EXPECT_EQ(display.sizeLimits(window).first, own);
    EXPECT_EQ(display.sizeLimits(window).second, own);

    // No window manager any more: the request forces the size, and the program asks for its own back.
    ASSERT_NO_FATAL_FAILURE(road.stopWindowManager());
    ASSERT_TRUE(pumpUntil([&] { return (window = display.windowTitled(title)) != XCB_WINDOW_NONE; }, acceptance::kDeadline));
    display.askForSize(window, QSize(200, 251));
    display.sync();
    EXPECT_TRUE(pumpUntil([&] { return display.size(window) == own && display.sizeLimits(window).first == own; }, acceptance::kDeadline))
        << sizeText(display.size(window)) << ", hints " << sizeText(display.sizeLimits(window).first);

    // The start screen is drawn at that size again: its controls inside the window, and the
    // window's pixels along its right edge are the screen's (no black where it had been cut).
    const auto windowRect = rectOf(road.driver().widget("mainWindow")["geometry"]);
    EXPECT_EQ(windowRect.width, own.width());
    for (const char* name : {"menuButton", "startABroadcastButton"}) {
        const auto widget = road.driver().widget(name);
        ASSERT_TRUE(shown(widget)) << name;
        const auto r = rectOf(widget["geometry"]);
        EXPECT_TRUE(r.x >= windowRect.x && r.x + r.width <= windowRect.x + windowRect.width) << name << " " << widget.dump();
    }
    EXPECT_TRUE(pumpUntil([&] { return !display.blackStrip(window, QRect(own.width() - 4, 40, 4, own.height() - 80)); }, acceptance::kDeadline))
        << "black along the window's right edge";
    EXPECT_EQ(road.terminateProgram(), 0) << road.programOutput();
}

TEST(AcceptanceWindowSize, TheSignInPageKeepsItsWidthOverThreeLogOutsAndSignIns)
{
    Road road("127.0.66");
    ASSERT_NO_FATAL_FAILURE(road.startPeers());
    ASSERT_NO_FATAL_FAILURE(road.startProgram());
    WindowSizeDisplay display;
    ASSERT_TRUE(display.ok());
    const std::string title = road.text("mainWindow.title");
    constexpr int kPageWidth = 480;
    for (int round = 0; round <= 3; ++round) {
        SCOPED_TRACE("after " + std::to_string(round) + " log-outs");
        if (round > 0) {
            ASSERT_NO_FATAL_FAILURE(acceptance::logOutInPreferences(road));
        }
        ASSERT_TRUE(pumpUntil([&] { return shown(road.driver().widget("webLoginView")); }, acceptance::kDeadline));
        ASSERT_TRUE(road.driver().waitForElement("username").isObject()) << road.programOutput();
        // Once the window has settled (two readings half a second apart agree, the X window's and
        // the page's), the page and the window are the page's width.
        QSize settled, last;
        int pageWidth = -1;
        ASSERT_TRUE(pumpUntil([&] {
            const xcb_window_t window = display.windowTitled(title);
            const QSize now = window == XCB_WINDOW_NONE ? QSize() : display.size(window);
            const int page = rectOf(road.driver().widget("webLoginView")["geometry"]).width;
            const bool same = now.isValid() && now == last && page == pageWidth && page == now.width();
            last = now;
            pageWidth = page;
            if (same)
                settled = now;
            else
                std::this_thread::sleep_for(500ms);
            return same;
        }, acceptance::kDeadline)) << "window " << sizeText(last) << ", page " << pageWidth;
        EXPECT_EQ(settled.width(), kPageWidth);
        ASSERT_NO_FATAL_FAILURE(road.signInOnTheWebPage());
        ASSERT_TRUE(road.waitForOutput(acceptance::kSignedIn, round + 1)) << road.programOutput();
        ASSERT_TRUE(shown(road.driver().waitForWidget("startABroadcastButton", shown))) << road.programOutput();
    }
    EXPECT_EQ(road.terminateProgram(), 0) << road.programOutput();
}

// A widget's rectangle in the window (the one of that name Qt shows), from the driver's geometry:
// Qt's own visibility, not the user's sight, as the main screen's controls lie under the start
// screen and a screen scrolled in a smaller window has controls outside it.
QRect inWindow(Road& road, const std::string& name, const QRect& window)
{
    for (const auto& widget : road.widgetsNamed(name))
        if (widget["qtVisible"].asBool()) {
            const auto r = rectOf(widget["geometry"]);
            return QRect(r.x - window.x(), r.y - window.y(), r.width, r.height);
        }
    return {};
}

QRect windowRectOf(Road& road)
{
    const auto r = rectOf(road.driver().widget("mainWindow")["geometry"]);
    return QRect(r.x, r.y, r.width, r.height);
}

// Forces `size` on the window as a window manager that ignores its hints does: each time the
// program asks for its own size back, the size is forced again, until it stays.
bool forceUntilItStays(Road& road, WindowSizeDisplay& display, xcb_window_t window, QSize size, QSize own)
{
    for (int round = 0; round < 6; ++round) {
        display.askForSize(window, size);
        display.sync();
        // Asked back: the window is at its own size again (a request the program queues behind the
        // events at hand; five seconds allow for a loaded machine).
        if (!pumpUntil([&] { return display.size(window) == own; }, 5s))
            return display.size(window) == size;
        // The program has the size it asked for as the server gave it (its answer is in) before
        // the next request: a request in between would be taken as the answer to its own.
        pumpUntil([&] { return windowRectOf(road).size() == own; }, acceptance::kDeadline);
    }
    return false;
}

// The start screen's texts and controls, and the main screen's controls beneath it.
const std::vector<std::string> kTexts = {"intentLabel", "startABroadcastButton", "orLabel", "recordAVideoButton"};
const std::vector<std::vector<std::string>> kControlsByScreen = {
    {"menuButton", "startABroadcastButton", "recordAVideoButton"},
    {"cameraButton", "screenButton", "pipButton", "sourceSelectorButton", "broadcastRecordButton", "collapseButton", "dropdownMenuButton"}};

TEST(AcceptanceWindowSize, ASizeForcedToStayShowsTheScreensAtTheirOwnSizeAndTheNextScreenAsksForItAgain)
{
    Road road("127.0.66");
    ASSERT_NO_FATAL_FAILURE(road.startPeers());
    ASSERT_NO_FATAL_FAILURE(road.storeToken());
    ASSERT_NO_FATAL_FAILURE(road.startProgram());
    ASSERT_TRUE(road.waitForOutput(acceptance::kSignedIn)) << road.programOutput();
    ASSERT_TRUE(shown(road.driver().waitForWidget("startABroadcastButton", shown))) << road.programOutput();
    WindowSizeDisplay display;
    ASSERT_TRUE(display.ok());
    const std::string title = road.text("mainWindow.title");
    xcb_window_t window = XCB_WINDOW_NONE;
    ASSERT_TRUE(pumpUntil([&] { return (window = display.windowTitled(title)) != XCB_WINDOW_NONE; }, acceptance::kDeadline));
    const QSize own(300, 251);
    ASSERT_TRUE(pumpUntil([&] { return display.size(window) == own; }, acceptance::kDeadline)) << sizeText(display.size(window));

    // At its own size: where everything lies, and each text's ink (the columns it spans in its
    // rectangle), read from the pixels.
    std::map<std::string, QRect> atOwn;
    std::map<std::string, QRect> inkAtOwn;
    const QRect ownWindow = windowRectOf(road);
    ASSERT_TRUE(pumpUntil([&] {
        const QImage picture = display.picture(window);
        for (const auto& name : kTexts) {
            // Inside a button's rounded edges and its outline, the title alone.
            QRect r = inWindow(road, name, ownWindow);
            if (name.find("Button") != std::string::npos)
                r.adjust(r.height() / 2, 3, -r.height() / 2, -3);
            const auto ink = testing_support::textInk(picture, r);
            if (ink.firstInkColumn < 0)
                return false;
            inkAtOwn[name] = QRect(ink.firstInkColumn, r.y(), ink.lastInkColumn - ink.firstInkColumn + 1, r.height());
            if (!testing_support::textInk(picture, inkAtOwn[name]).readable(4.5))
                return false;
        }
        return true;
    }, acceptance::kDeadline)) << "the start screen's texts at its own size";
    for (const auto& controls : kControlsByScreen)
        for (const auto& name : controls) {
            atOwn[name] = inWindow(road, name, ownWindow);
            ASSERT_FALSE(atOwn[name].isEmpty()) << name;
        }

    for (const int width : {1800, 200}) {
        SCOPED_TRACE("forced to " + std::to_string(width) + " wide");
        const QSize forced(width, own.height());
        ASSERT_TRUE(forceUntilItStays(road, display, window, forced, own)) << sizeText(display.size(window));
        const QRect windowRect = windowRectOf(road);
        ASSERT_EQ(windowRect.size(), forced);
        const int barExtent = width < own.width() ? inWindow(road, "screenVerticalScrollBar", windowRect).width() : 0;
        const QRect port(0, 0, width - barExtent, own.height() - (width < own.width() ? barExtent : 0));

        // Read at each place the screen can be scrolled to (one place where it fits): every
        // control keeps its size and its place on the screen (the source pill its width), none on
        // another of its screen; each lies whole inside the window at one of the places at least,
        // and each text that the window's width can hold reads whole there, ink and background
        // as the pixels show them.
        std::set<std::string> wholeSomewhere, readSomewhere;
        std::set<int> columnsShown;
        QPoint last(1 << 20, 0);
        for (int place = 0; place < 40; ++place) {
            const QPoint offset = inWindow(road, "menuButton", windowRect).topLeft() - atOwn["menuButton"].topLeft();
            if (offset == last)
                break;
            last = offset;
            if (width > own.width()) {
                EXPECT_EQ(rectText(QRect(offset, own)), rectText(QRect(QPoint((width - own.width()) / 2, 0), own)))
                    << "the screen in the middle of the window";
            }
            for (int x = 0; x < own.width(); ++x)
                if (port.contains(QPoint(x + offset.x(), port.center().y())))
                    columnsShown.insert(x);
            for (const auto& controls : kControlsByScreen)
                for (std::size_t i = 0; i < controls.size(); ++i) {
                    const QRect r = inWindow(road, controls[i], windowRect);
                    EXPECT_EQ(rectText(r), rectText(atOwn[controls[i]].translated(offset))) << controls[i] << " moved or changed its size";
                    if (port.contains(r))
                        wholeSomewhere.insert(controls[i]);
                    for (std::size_t j = i + 1; j < controls.size(); ++j)
                        EXPECT_FALSE(r.intersects(inWindow(road, controls[j], windowRect))) << controls[i] << " on " << controls[j];
                }
            const QImage picture = display.picture(window);
            for (const auto& name : kTexts) {
                const QRect ink = inkAtOwn[name].translated(offset);
                if (!port.contains(ink))
                    continue;
                const auto seen = testing_support::textInk(picture, ink);
                EXPECT_TRUE(seen.readable(4.5)) << name << ": " << seen.missing();
                readSomewhere.insert(name);
            }
            if (width > own.width())
                break;
            // The wheel turned sideways over the screen, as a user scrolls.
            road.input().click(windowRect.x() + port.center().x(), windowRect.y() + port.center().y(), 7);
            pumpUntil([&] { return inWindow(road, "menuButton", windowRect).topLeft() - atOwn["menuButton"].topLeft() != offset; }, 2s);
        }
        EXPECT_EQ(int(columnsShown.size()), own.width()) << "columns of the screen never in the window";
        // Each control that the window can hold whole (as wide as the window's room at most, above
        // its bottom edge or the scroll bar along it) was whole inside it at one place at least;
        // the rest of the screen lies below the bar, which scrolls it up.
        for (const auto& controls : kControlsByScreen)
            for (const auto& name : controls) {
                if (atOwn[name].width() <= port.width() && atOwn[name].bottom() <= port.bottom()) {
                    EXPECT_TRUE(wholeSomewhere.count(name)) << name << " never whole inside the window";
                }
            }
        if (port.height() < own.height()) {
            EXPECT_TRUE(shown(road.driver().widget("screenVerticalScrollBar"))) << "no way to the screen's bottom";
        }
        for (const auto& name : kTexts) {
            if (inkAtOwn[name].width() <= port.width()) {
                EXPECT_TRUE(readSomewhere.count(name)) << name << " never whole inside the window";
            }
        }
        EXPECT_EQ(display.size(window), forced) << "the size did not stay";

        // The next screen: the title screen comes in and the window asks for its own size again,
        // with no one forcing it any more.
        ASSERT_NO_FATAL_FAILURE(road.click("startABroadcastButton"));
        ASSERT_TRUE(shown(road.driver().waitForWidget("doneButton", shown))) << road.programOutput();
        EXPECT_TRUE(pumpUntil([&] { return display.size(window) == own && windowRectOf(road).size() == own; }, acceptance::kDeadline))
            << sizeText(display.size(window));
        // Back to the start screen for the next width.
        ASSERT_NO_FATAL_FAILURE(road.click("backButton"));
        ASSERT_TRUE(shown(road.driver().waitForWidget("startABroadcastButton", shown))) << road.programOutput();
        ASSERT_TRUE(pumpUntil([&] { return display.size(window) == own; }, acceptance::kDeadline)) << sizeText(display.size(window));
    }
    EXPECT_EQ(road.terminateProgram(), 0) << road.programOutput();
}

} // namespace
