#include "platform/appkit/compositing.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace platform {

namespace {

xcb_connection_t* displayConnection()
{
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

// The screen Qt opened: the one DISPLAY names (":0.1" is screen 1), else the first.
int screenNumber()
{
    int screen = 0;
    const char* display = std::getenv("DISPLAY");
    char* host = nullptr;
    int number = 0;
    if (display && xcb_parse_display(display, &host, &number, &screen) == 0)
        screen = 0;
    std::free(host);
    return screen;
}

xcb_window_t rootOfScreen(xcb_connection_t* c, int screen)
{
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; it.rem && i < screen; ++i)
        xcb_screen_next(&it);
    return it.rem ? it.data->root : xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
}

xcb_atom_t selectionAtom(xcb_connection_t* c)
{
    const std::string name = "_NET_WM_CM_S" + std::to_string(screenNumber());
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::uint16_t(name.size()), name.c_str()), nullptr), &std::free);
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

bool ownedNow(xcb_connection_t* c, xcb_atom_t selection)
{
    std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(&std::free)> reply(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr), &std::free);
    return reply && reply->owner != XCB_WINDOW_NONE;
}

struct Watcher {
    QPointer<QObject> context;
    std::function<void(bool)> changed;
};

// The selection's owner as the last notice gave it, and who hears its changes. Made at the first
// question on X11 and kept for the process (the application owns the filter).
class CompositorWatch : public QObject, public QAbstractNativeEventFilter {
public:
    CompositorWatch(QObject* parent, xcb_connection_t* c) : QObject(parent), selection_(selectionAtom(c))
    {
        // Qt has set XFixes up on its connection; asking its version again is what the extension
        // wants of every client before its first request, and costs one round trip once.
        const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(c, &xcb_xfixes_id);
        if (xfixes && xfixes->present) {
            std::free(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr));
            notifyEvent_ = xfixes->first_event + XCB_XFIXES_SELECTION_NOTIFY;
            xcb_xfixes_select_selection_input(c, rootOfScreen(c, screenNumber()), selection_,
                                              XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                                  XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                                  XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
            watching_ = true;
        }
        // Read after the selection is watched: a change between the two is heard.
        owned_ = selection_ != XCB_ATOM_NONE && ownedNow(c, selection_);
    }

    bool owned() const { return owned_; }
    bool watching() const { return watching_; }
    void add(QObject* context, std::function<void(bool)> changed) { watchers_.push_back({context, std::move(changed)}); }

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override
    {
        if (!watching_ || eventType != "xcb_generic_event_t")
            return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7f) != notifyEvent_)
            return false;
        const auto* notice = reinterpret_cast<const xcb_xfixes_selection_notify_event_t*>(event);
        if (notice->selection != selection_)
            return false;
        const bool owned = notice->subtype == XCB_XFIXES_SELECTION_EVENT_SET_SELECTION_OWNER && notice->owner != XCB_WINDOW_NONE;
        if (owned == owned_)
            return false;
        owned_ = owned;
        // Told on a later turn: a watcher may change windows, which is not for the middle of
        // Qt's event dispatch.
        QMetaObject::invokeMethod(this, [this] { tell(); }, Qt::QueuedConnection);
        return false;
    }

private:
    void tell()
    {
        std::erase_if(watchers_, [](const Watcher& w) { return !w.context; });
        const bool owned = owned_;
        for (const Watcher& watcher : std::vector(watchers_))
            if (watcher.context)
                watcher.changed(owned);
    }

    xcb_atom_t selection_;
    std::uint8_t notifyEvent_ = 0;
    bool watching_ = false;
    bool owned_ = false;
    std::vector<Watcher> watchers_;
};

CompositorWatch* compositorWatch()
{
    xcb_connection_t* c = displayConnection();
    auto* application = QCoreApplication::instance();
    if (!c || !application)
        return nullptr;
    static QPointer<CompositorWatch> watch;
    if (!watch) {
        auto* made = new CompositorWatch(application, c);
        application->installNativeEventFilter(made);
        watch = made;
    }
    return watch.data();
}

} // namespace

bool hasCompositingManager()
{
    if (!displayConnection())
        return true;
    CompositorWatch* watch = compositorWatch();
    if (!watch)
        return true;
    if (watch->watching())
        return watch->owned();
    // No XFixes: asked afresh each time.
    const xcb_atom_t selection = selectionAtom(displayConnection());
    return selection != XCB_ATOM_NONE && ownedNow(displayConnection(), selection);
}

void watchCompositingManager(QObject* context, std::function<void(bool)> changed)
{
    if (!context || !changed)
        return;
    if (CompositorWatch* watch = compositorWatch())
        watch->add(context, std::move(changed));
}

} // namespace platform
