/*
 * Keeps the process's list of screens from the X server over an X11Connection. ScreenList reads
 * the monitors through RandR (or takes the root window's size when RandR yields none), puts the
 * primary first, and reuses Screen objects by name, giving them frames in y-up coordinates with
 * the primary's bottom-left corner at the origin. On the main thread a socket notifier drains
 * events, and ConfigureNotify and RandR notices schedule one reread per burst. A reread posts
 * kScreenParametersDidChangeNotification only when the list or a root frame changed. Screen
 * geometry sits behind a per-screen mutex because other threads read it while the main thread
 * rewrites it.
 */
#include "platform/appkit/screen.h"

#include "platform/coregraphics/x11_connection.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/format.h"
#include "platform/foundation/notification_center.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <xcb/randr.h>

#include <algorithm>
#include <cstdlib>

namespace platform {

QRectF Screen::frame() const
{
    // reread updates frames on the main thread while other threads may be reading them here.
    std::lock_guard<std::mutex> lock(mutex_);
    return frame_;
}

PixelRect Screen::rootFrame() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return rootFrame_;
}

void Screen::setGeometry(const QRectF& frame, const PixelRect& rootFrame)
{
    // Both frames change under one lock, so a reader never sees a frame from one layout and a root
    // frame from another.
    std::lock_guard<std::mutex> lock(mutex_);
    frame_ = frame;
    rootFrame_ = rootFrame;
}

std::string Screen::description() const
{
    const QRectF f = frame();
    return format("<Screen %@ {{%@, %@}, {%@, %@}}>", {Value(name_), Value(f.x()), Value(f.y()), Value(f.width()),
                                                       Value(f.height())});
}

namespace {

struct Monitor {
    std::string name;
    xcb_atom_t atom;
    bool primary;
    PixelRect rect;
};

std::string atomName(xcb_connection_t* c, xcb_atom_t atom)
{
    // A failed request gives a null reply and so an empty name; free(nullptr) does nothing.
    xcb_get_atom_name_reply_t* reply = xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atom), nullptr);
    std::string name;
    if (reply)
        name.assign(xcb_get_atom_name_name(reply), std::size_t(xcb_get_atom_name_name_length(reply)));
    std::free(reply);
    return name;
}

// The process's list of screens, kept on the main thread from the display's events.
class ScreenList {
public:
    static ScreenList& instance()
    {
        // The pointer is set once under C++'s thread-safe static initialisation. The object is
        // never deleted, so the lambdas that capture this stay valid for the life of the process.
        static ScreenList* list = new ScreenList; // lives as long as the process
        return *list;
    }

    std::vector<ScreenRef> screens()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A copy is handed out, so callers iterate without holding the lock while reread replaces
        // the list.
        return screens_;
    }

    ScreenRef mainScreen();

private:
    ScreenList();
    std::vector<Monitor> readMonitors();
    // True when the list or a geometry changed.
    bool reread();
    void watch();
    void processEvents();
    void scheduleReread();

    X11ConnectionRef connection_;
    std::mutex mutex_;
    std::vector<ScreenRef> screens_;
    // Read and written only on the main thread, so no lock guards it.
    bool rereadPending_ = false; // main thread
    QSocketNotifier* notifier_ = nullptr;
};

ScreenList::ScreenList()
{
    connection_ = X11Connection::open();
    // Without a connection the list stays empty: screens() answers nothing and mainScreen()
    // answers null.
    if (!connection_)
        return;
    // The first read happens on the calling thread, so the list is filled before instance()
    // returns, even when watching starts later.
    reread();
    // Events are read on the main thread; a list first asked for elsewhere starts watching there.
    if (isMainThread())
        watch();
    else
        DispatchQueue::main()->async([this] { watch(); });
}

void ScreenList::watch()
{
    xcb_connection_t* c = connection_->get();
    // Structure notifications on the root window report ConfigureNotify when the root is resized.
    const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, connection_->root(), XCB_CW_EVENT_MASK, &mask);
    if (connection_->hasRandr())
        xcb_randr_select_input(c, connection_->root(),
                               XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                   XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
    // The flush sends the event selections to the server before any event is awaited.
    xcb_flush(c);
    // Without an application no notifier is made; events after the drain below are then read only
    // through mainScreen(), which also needs the notifier.
    if (QCoreApplication::instance()) {
        notifier_ = new QSocketNotifier(xcb_get_file_descriptor(c), QSocketNotifier::Read,
                                        QCoreApplication::instance());
        QObject::connect(notifier_, &QSocketNotifier::activated, [this] { processEvents(); });
    }
    // Events already in xcb's queue never wake the socket notifier, so they are drained once here.
    processEvents();
}

void ScreenList::processEvents()
{
    xcb_connection_t* c = connection_->get();
    bool changed = false;
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
        // The high bit marks events sent with SendEvent; masking it lets those count as well.
        const std::uint8_t type = event->response_type & 0x7f;
        // RandR event codes are offsets from randrEventBase. XCB_RANDR_NOTIFY carries the CRTC and
        // output changes selected in watch().
        if (type == XCB_CONFIGURE_NOTIFY ||
            (connection_->hasRandr() && (type == connection_->randrEventBase() + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
                                         type == connection_->randrEventBase() + XCB_RANDR_NOTIFY)))
            changed = true;
        std::free(event);
    }
    if (changed)
        scheduleReread();
}

void ScreenList::scheduleReread()
{
    // A burst of events (a monitor added fires several) is read once, after the burst.
    if (rereadPending_)
        return;
    rereadPending_ = true;
    DispatchQueue::main()->async([this] {
        rereadPending_ = false;
        // Events that change nothing we show (a second event of the same change) are not news.
        if (reread())
            NotificationCenter::defaultCenter().post(kScreenParametersDidChangeNotification);
        // Events that arrived while the replies were read are queued, not on the socket.
        processEvents();
    });
}

std::vector<Monitor> ScreenList::readMonitors()
{
    xcb_connection_t* c = connection_->get();
    std::vector<Monitor> monitors;
    if (connection_->hasRandr()) {
        xcb_randr_get_monitors_reply_t* reply =
            xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, connection_->root(), 1), nullptr);
        if (reply) {
            for (auto it = xcb_randr_get_monitors_monitors_iterator(reply); it.rem; xcb_randr_monitor_info_next(&it)) {
                const xcb_randr_monitor_info_t* info = it.data;
                // A monitor of no size is no display to show or capture.
                if (info->width == 0 || info->height == 0)
                    continue;
                monitors.push_back({atomName(c, info->name), info->name, info->primary != 0,
                                    {info->x, info->y, info->width, info->height}});
            }
            std::free(reply);
        }
    }
    // Without RandR, or when it lists no sized monitor, one screen named "screen" covers the whole
    // root and is taken as primary.
    if (monitors.empty()) {
        xcb_get_geometry_reply_t* root = xcb_get_geometry_reply(c, xcb_get_geometry(c, connection_->root()), nullptr);
        if (root)
            monitors.push_back({"screen", XCB_ATOM_NONE, true, {0, 0, root->width, root->height}});
        std::free(root);
    }
    return monitors;
}

bool ScreenList::reread()
{
    std::vector<Monitor> monitors = readMonitors();
    // The primary is the monitor RandR flags as primary, else one placed at root (0, 0). rotate
    // moves it to the front and keeps the rest in order: [A, B, C] with C primary becomes [C, A,
    // B].
    auto primary = std::find_if(monitors.begin(), monitors.end(), [](const Monitor& m) { return m.primary; });
    if (primary == monitors.end())
        primary = std::find_if(monitors.begin(), monitors.end(),
                               [](const Monitor& m) { return m.rect.x == 0 && m.rect.y == 0; });
    if (primary != monitors.end())
        std::rotate(monitors.begin(), primary, primary + 1);

    // The lock is taken only after the server's replies are in, so screens() does not wait on
    // round trips.
    std::lock_guard<std::mutex> lock(mutex_);
    // A snapshot is taken before the loop because reused Screen objects get their new geometry in
    // place.
    std::vector<std::pair<ScreenRef, PixelRect>> before;
    for (const auto& screen : screens_)
        before.emplace_back(screen, screen->rootFrame());
    std::vector<ScreenRef> next;
    if (!monitors.empty()) {
        const PixelRect p = monitors.front().rect;
        for (const auto& monitor : monitors) {
            auto same = std::find_if(screens_.begin(), screens_.end(),
                                     [&](const ScreenRef& s) { return s->name() == monitor.name; });
            // A screen whose name is still present keeps its object, so existing ScreenRefs see
            // the new geometry. A new name gets a new Screen, and a vanished name drops out of the
            // list.
            ScreenRef screen = same != screens_.end() ? *same : makeObject<Screen>(monitor.name, monitor.atom);
            const PixelRect& r = monitor.rect;
            // y-up, with the primary's bottom-left corner at the origin.
            screen->setGeometry(QRectF(r.x - p.x, (p.y + p.height) - (r.y + r.height), r.width, r.height), r);
            next.push_back(screen);
        }
    }
    screens_ = std::move(next);
    if (before.size() != screens_.size())
        return true;
    for (std::size_t i = 0; i < before.size(); ++i) {
        // A change is a different object at a position or a different root frame; frames derive
        // from root frames, so root frames alone tell.
        if (before[i].first != screens_[i] || !(before[i].second == screens_[i]->rootFrame()))
            return true;
    }
    return false;
}

ScreenRef ScreenList::mainScreen()
{
    auto list = screens();
    if (list.empty())
        return nullptr;
    xcb_connection_t* c = connection_->get();
    xcb_get_input_focus_reply_t* focus = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
    xcb_window_t window = focus ? focus->focus : xcb_window_t(XCB_WINDOW_NONE);
    std::free(focus);
    ScreenRef found;
    // None, PointerRoot and the root itself are no window to measure, so they fall through to the
    // first screen.
    if (window != XCB_WINDOW_NONE && window != XCB_INPUT_FOCUS_POINTER_ROOT && window != connection_->root()) {
        xcb_get_geometry_reply_t* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr);
        xcb_translate_coordinates_reply_t* origin = xcb_translate_coordinates_reply(
            c, xcb_translate_coordinates(c, window, connection_->root(), 0, 0), nullptr);
        if (geometry && origin) {
            // The window's origin is translated to root coordinates and half its size is added.
            // The containment test is half-open, so a centre at x 1920 falls on a screen starting
            // at 1920, not on one ending there.
            const int cx = origin->dst_x + geometry->width / 2, cy = origin->dst_y + geometry->height / 2;
            for (const auto& screen : list) {
                const PixelRect r = screen->rootFrame();
                if (cx >= r.x && cx < r.x + r.width && cy >= r.y && cy < r.y + r.height) {
                    found = screen;
                    break;
                }
            }
        }
        std::free(geometry);
        std::free(origin);
    }
    // The round trips above can pull events into xcb's queue without waking the notifier, so they
    // are drained here on the main thread.
    if (isMainThread() && notifier_)
        processEvents();
    // With no focused window, or a centre outside every screen, the answer is the first screen,
    // which is the primary.
    return found ? found : list.front();
}

// The installed query has its own mutex, separate from the screen list.
std::mutex asleepMutex;
ScreenAsleepQuery asleepQuery;

} // namespace

std::vector<ScreenRef> screens() { return ScreenList::instance().screens(); }

ScreenRef mainScreen() { return ScreenList::instance().mainScreen(); }

void setScreenAsleepQuery(ScreenAsleepQuery query)
{
    std::lock_guard<std::mutex> lock(asleepMutex);
    asleepQuery = std::move(query);
}

bool isScreenAsleep(const Screen& screen, DisplayCapture& capture)
{
    // The query is copied under the lock and called after the lock is released, so a slow query
    // does not block setScreenAsleepQuery.
    ScreenAsleepQuery query;
    {
        std::lock_guard<std::mutex> lock(asleepMutex);
        query = asleepQuery;
    }
    // With no query installed, the display capture decides.
    return query ? query(screen) : capture.isDisplayAsleep();
}

} // namespace platform
