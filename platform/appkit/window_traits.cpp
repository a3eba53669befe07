#include "platform/appkit/window_traits.h"

#include "platform/appkit/window_sharing.h"

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QResizeEvent>
#include <QEvent>
#include <QGuiApplication>
#include <QLayout>
#include <QWindow>
#include <QPointer>
#include <QVariant>
#include <QWidget>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <vector>

namespace platform {

namespace {

constexpr const char* kOnAllDesktops = "tessarine.window.onAllDesktops";
constexpr std::uint32_t kAllDesktops = 0xFFFFFFFFu;

xcb_connection_t* connection()
{
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

xcb_atom_t atom(xcb_connection_t* c, const char* name)
{
    auto cookie = xcb_intern_atom(c, 0, std::uint16_t(std::strlen(name)), name);
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(xcb_intern_atom_reply(c, cookie, nullptr),
                                                                        &std::free);
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

// The window as the server knows it (the widget's own winId() may name one Qt has since made again).
xcb_window_t nativeWindow(QWidget* window) { return static_cast<xcb_window_t>(windowNumber(window)); }

xcb_window_t rootOf(xcb_connection_t* c)
{
    const xcb_setup_t* setup = xcb_get_setup(c);
    return xcb_setup_roots_iterator(setup).data->root;
}

void setFlag(QWidget* window, Qt::WindowType flag, bool on)
{
    if (window->windowFlags().testFlag(flag) != on)
        window->setWindowFlag(flag, on);
}

} // namespace

bool isX11() { return connection() != nullptr; }

bool isPrimaryButtonHeld()
{
    xcb_connection_t* c = connection();
    if (!c)
        return QGuiApplication::mouseButtons().testFlag(Qt::LeftButton);
    std::unique_ptr<xcb_query_pointer_reply_t, decltype(&std::free)> reply(
        xcb_query_pointer_reply(c, xcb_query_pointer(c, rootOf(c)), nullptr), &std::free);
    return reply && (reply->mask & XCB_KEY_BUT_MASK_BUTTON_1);
}

namespace {

constexpr const char* kOnAllDesktopsWatcher = "tessarine.window.onAllDesktopsWatcher";

void writeOnAllDesktops(xcb_connection_t* c, xcb_window_t id, bool onAllDesktops, bool visible)
{
    const xcb_atom_t desktop = atom(c, "_NET_WM_DESKTOP");
    const xcb_atom_t state = atom(c, "_NET_WM_STATE");
    const xcb_atom_t sticky = atom(c, "_NET_WM_STATE_STICKY");
    // Before mapping the window manager reads the properties; after it, EWMH asks for a message
    // to the root window. Both are sent, so the trait holds either way.
    if (onAllDesktops) {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, desktop, XCB_ATOM_CARDINAL, 32, 1, &kAllDesktops);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, state, XCB_ATOM_ATOM, 32, 1, &sticky);
    } else {
        xcb_delete_property(c, id, desktop);
        xcb_delete_property(c, id, state);
    }
    if (visible) {
        xcb_client_message_event_t message {};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = id;
        message.type = desktop;
        message.data.data32[0] = onAllDesktops ? kAllDesktops : 0;
        message.data.data32[1] = 1; // from a normal application
        xcb_send_event(c, 0, rootOf(c), XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&message));
    }
    xcb_flush(c);
}

} // namespace

void setOnAllDesktops(QWidget* window, bool onAllDesktops)
{
    if (!window)
        return;
    window = window->window();
    window->setProperty(kOnAllDesktops, onAllDesktops);
    xcb_connection_t* c = connection();
    if (!c)
        return;
    // Written on each native window Qt makes for the widget: one not made yet gets them when it
    // is made (at its show, before it is mapped), so flags given later do not have Qt make it
    // again; one made again (a flag change after it was made) gets them anew.
    if (!window->property(kOnAllDesktopsWatcher).toBool()) {
        window->setProperty(kOnAllDesktopsWatcher, true);
        watchWindowNumber(window, [window = QPointer<QWidget>(window)](std::uint32_t, std::uint32_t made) {
            xcb_connection_t* c = connection();
            if (c && window && window->property(kOnAllDesktops).toBool())
                writeOnAllDesktops(c, xcb_window_t(made), true, window->isVisible());
        });
    }
    if (window->testAttribute(Qt::WA_WState_Created))
        writeOnAllDesktops(c, nativeWindow(window), onAllDesktops, window->isVisible());
}

bool isOnAllDesktops(QWidget* window)
{
    if (!window)
        return false;
    window = window->window();
    xcb_connection_t* c = connection();
    if (!c || !window->testAttribute(Qt::WA_WState_Created))
        return window->property(kOnAllDesktops).toBool();
    auto cookie = xcb_get_property(c, 0, nativeWindow(window), atom(c, "_NET_WM_DESKTOP"), XCB_ATOM_CARDINAL, 0, 1);
    std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(xcb_get_property_reply(c, cookie, nullptr),
                                                                         &std::free);
    if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4)
        return false;
    std::uint32_t value = 0;
    std::memcpy(&value, xcb_get_property_value(reply.get()), sizeof value);
    return value == kAllDesktops;
}

void setOverrideRedirect(QWidget* window, bool overrideRedirect)
{
    if (!window)
        return;
    window = window->window();
    setFlag(window, Qt::X11BypassWindowManagerHint, overrideRedirect);
    xcb_connection_t* c = connection();
    if (!c || !window->testAttribute(Qt::WA_WState_Created))
        return;
    const std::uint32_t value = overrideRedirect ? 1 : 0;
    xcb_change_window_attributes(c, nativeWindow(window), XCB_CW_OVERRIDE_REDIRECT, &value);
    xcb_flush(c);
}

bool isOverrideRedirect(QWidget* window)
{
    if (!window)
        return false;
    window = window->window();
    xcb_connection_t* c = connection();
    if (!c || !window->testAttribute(Qt::WA_WState_Created))
        return window->windowFlags().testFlag(Qt::X11BypassWindowManagerHint);
    auto cookie = xcb_get_window_attributes(c, nativeWindow(window));
    std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&std::free)> reply(
        xcb_get_window_attributes_reply(c, cookie, nullptr), &std::free);
    return reply && reply->override_redirect;
}

void setClickThrough(QWidget* window, bool clickThrough)
{
    if (window)
        setFlag(window->window(), Qt::WindowTransparentForInput, clickThrough);
}

bool isClickThrough(QWidget* window)
{
    return window && window->window()->windowFlags().testFlag(Qt::WindowTransparentForInput);
}

void setFloating(QWidget* window, bool floating)
{
    if (window)
        setFlag(window->window(), Qt::WindowStaysOnTopHint, floating);
}

bool isFloating(QWidget* window) { return window && window->window()->windowFlags().testFlag(Qt::WindowStaysOnTopHint); }

namespace {

constexpr const char* kFixedSizeHints = "tessarine.window.fixedSizeHints";

using PropertyReply = std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)>;

PropertyReply readProperty(xcb_connection_t* c, xcb_window_t id, xcb_atom_t property, xcb_atom_t type, std::uint32_t longs)
{
    return PropertyReply(xcb_get_property_reply(c, xcb_get_property(c, 0, id, property, type, 0, longs), nullptr), &std::free);
}

// WM_NAME from the EWMH name Qt wrote: Latin-1 text as STRING, anything else as UTF8_STRING (which
// the window managers that read WM_NAME alone take too). Requests on Qt's own connection, so the
// read comes after Qt's write.
void copyNameToWmName(QWidget* window)
{
    xcb_connection_t* c = connection();
    if (!c || !window->testAttribute(Qt::WA_WState_Created))
        return;
    const xcb_window_t id = nativeWindow(window);
    const xcb_atom_t utf8 = atom(c, "UTF8_STRING");
    PropertyReply reply = readProperty(c, id, atom(c, "_NET_WM_NAME"), utf8, 4096);
    if (!reply || reply->format != 8)
        return;
    const QString name = QString::fromUtf8(static_cast<const char*>(xcb_get_property_value(reply.get())),
                                           xcb_get_property_value_length(reply.get()));
    const bool latin1 = std::all_of(name.cbegin(), name.cend(), [](QChar ch) { return ch.unicode() < 0x100; });
    const QByteArray text = latin1 ? name.toLatin1() : name.toUtf8();
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_NAME, latin1 ? xcb_atom_t(XCB_ATOM_STRING) : utf8, 8,
                        std::uint32_t(text.size()), text.constData());
    xcb_flush(c);
}

class WindowNameFilter : public QObject {
public:
    using QObject::QObject;

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        const auto type = event->type();
        if ((type == QEvent::Show || type == QEvent::WindowTitleChange || type == QEvent::WinIdChange) &&
            watched->isWidgetType() && static_cast<QWidget*>(watched)->isWindow())
            copyNameToWmName(static_cast<QWidget*>(watched));
        return false;
    }
};

// WM_NORMAL_HINTS as ICCCM lays it out: 18 longs, flags first.
constexpr std::uint32_t kMinSizeFlag = 16, kMaxSizeFlag = 32;
constexpr int kHintLongs = 18, kMinWidth = 5, kMinHeight = 6, kMaxWidth = 7, kMaxHeight = 8;

constexpr const char* kOwnSize = "tessarine.window.ownSize";
constexpr const char* kAskedBack = "tessarine.window.askedBack";
// How often the window asks for its own size back after one window manager forced another on it,
// before it takes the forced size as it is (a window manager that ignores the hints answers every
// request with its own size again).
constexpr int kAskBackLimit = 2;

// The size the program gave the window last; the window manager's sizes never change it.
QSize ownSize(const QWidget* window)
{
    const QVariant own = window->property(kOwnSize);
    return own.isValid() ? own.toSize() : window->size();
}

void writeFixedSizeHints(QWidget* window)
{
    xcb_connection_t* c = connection();
    if (!c || !window->testAttribute(Qt::WA_WState_Created) || !window->property(kFixedSizeHints).toBool())
        return;
    const xcb_window_t id = nativeWindow(window);
    // What Qt wrote (position, gravity) stays; only the size limits become the window's own size.
    std::uint32_t hints[kHintLongs] = {};
    PropertyReply reply = readProperty(c, id, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, kHintLongs);
    if (reply && reply->format == 32)
        std::memcpy(hints, xcb_get_property_value(reply.get()),
                    std::min<std::size_t>(sizeof hints, std::size_t(xcb_get_property_value_length(reply.get()))));
    const qreal ratio = window->windowHandle() ? window->windowHandle()->devicePixelRatio() : 1.0;
    const QSize own = ownSize(window);
    const auto width = std::uint32_t(std::lround(own.width() * ratio));
    const auto height = std::uint32_t(std::lround(own.height() * ratio));
    // Written only when they say something else: writing is what this hears (PropertyNotify).
    if ((hints[0] & (kMinSizeFlag | kMaxSizeFlag)) == (kMinSizeFlag | kMaxSizeFlag) && hints[kMinWidth] == width &&
        hints[kMaxWidth] == width && hints[kMinHeight] == height && hints[kMaxHeight] == height)
        return;
    hints[0] |= kMinSizeFlag | kMaxSizeFlag;
    hints[kMinWidth] = hints[kMaxWidth] = width;
    hints[kMinHeight] = hints[kMaxHeight] = height;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, kHintLongs, hints);
    xcb_flush(c);
}

// Qt writes WM_NORMAL_HINTS of its own (no size limits, or the layout's minimum) whenever the
// program sizes or moves a window and whenever a widget's minimum or maximum changes: each time
// the server says the property changed on a window kept at its size, the limits are written again
// (nothing when they already say the window's own size).
class FixedSizeHintsWatch : public QAbstractNativeEventFilter {
public:
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override
    {
        if (eventType != "xcb_generic_event_t")
            return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY)
            return false;
        const auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(event);
        if (notify->atom != XCB_ATOM_WM_NORMAL_HINTS || notify->state != XCB_PROPERTY_NEW_VALUE)
            return false;
        for (QWidget* window : QApplication::topLevelWidgets())
            if (window->property(kFixedSizeHints).toBool() && window->testAttribute(Qt::WA_WState_Created) &&
                nativeWindow(window) == notify->window)
                writeFixedSizeHints(window);
        return false;
    }
};

// A size the window manager forced on the window (the program did not ask for it: Qt sends the
// resize as a spontaneous event): the window asks for its own size back, a few times at most.
void askForOwnSizeBack(QWidget* window)
{
    const QSize own = ownSize(window);
    const int asked = window->property(kAskedBack).toInt();
    if (!window->isVisible() || window->size() == own || asked >= kAskBackLimit)
        return;
    window->setProperty(kAskedBack, asked + 1);
    window->resize(own);
}

class FixedSizeHintsFilter : public QObject {
public:
    using QObject::QObject;

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        auto* widget = static_cast<QWidget*>(watched);
        const auto type = event->type();
        if (type == QEvent::Resize) {
            const QSize size = static_cast<QResizeEvent*>(event)->size();
            if (!event->spontaneous()) {
                if (widget->property(kOwnSize).toSize() != size) {
                    widget->setProperty(kAskedBack, 0);
                    widget->setProperty(kOwnSize, size);
                    // The window's layout heard this resize before this filter (Qt hands a
                    // widget's events to its layout first) and laid the screen out at the own
                    // size before it: again at the new one.
                    if (QLayout* layout = widget->layout())
                        layout->setGeometry(layout->geometry());
                }
            } else if (size != ownSize(widget)) {
                // Asked once the events at hand are through (a late answer to an earlier size of
                // an animation is followed by the answer to the last one).
                QPointer<QWidget> window(widget);
                QMetaObject::invokeMethod(this, [window] {
                    if (window)
                        askForOwnSizeBack(window);
                }, Qt::QueuedConnection);
            }
        }
        if (type == QEvent::Show) {
            if (!widget->property(kOwnSize).isValid())
                widget->setProperty(kOwnSize, widget->size());
            // The Show event comes before the window is mapped, and Qt writes its hints from the
            // window's limits right before it maps it: with the own size as both limits for that
            // moment, the window manager is told from the first map. Once mapped, the widget's own
            // limits again (the window's limits also bound the program's next sizes).
            if (QWindow* handle = widget->windowHandle()) {
                handle->setMinimumSize(ownSize(widget));
                handle->setMaximumSize(ownSize(widget));
            }
        }
        if (type == QEvent::Show || type == QEvent::Resize || type == QEvent::Move || type == QEvent::WinIdChange) {
            QPointer<QWidget> window(widget);
            const bool shown = type == QEvent::Show;
            QMetaObject::invokeMethod(this, [window, shown] {
                if (!window)
                    return;
                if (QWindow* handle = window->windowHandle(); shown && handle) {
                    handle->setMinimumSize(window->minimumSize());
                    handle->setMaximumSize(window->maximumSize());
                }
                writeFixedSizeHints(window);
            }, Qt::QueuedConnection);
        }
        return false;
    }
};

} // namespace

namespace {

constexpr const char* kAskingForAttention = "tessarine.window.askingForAttention";
constexpr const char* kAttentionFilter = "tessarine.window.attentionFilter";
// WM_HINTS as ICCCM lays it out: 9 longs, flags first; the urgency flag is bit 8.
constexpr int kWmHintsLongs = 9;
constexpr std::uint32_t kUrgencyFlag = 1u << 8;

// Sets or clears the urgency flag in the window's WM_HINTS, keeping what Qt wrote there (input,
// initial state). Written only when it changes.
void writeUrgency(xcb_connection_t* c, xcb_window_t id, bool urgent)
{
    std::uint32_t hints[kWmHintsLongs] = {};
    PropertyReply reply = readProperty(c, id, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, kWmHintsLongs);
    if (reply && reply->format == 32)
        std::memcpy(hints, xcb_get_property_value(reply.get()),
                    std::min<std::size_t>(sizeof hints, std::size_t(xcb_get_property_value_length(reply.get()))));
    if (bool(hints[0] & kUrgencyFlag) == urgent)
        return;
    hints[0] = urgent ? hints[0] | kUrgencyFlag : hints[0] & ~kUrgencyFlag;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32, kWmHintsLongs, hints);
}

// Asks the window manager to add or remove the demands-attention state (EWMH: a message to the
// root about a managed window).
void sendDemandsAttention(xcb_connection_t* c, xcb_window_t id, bool demands)
{
    xcb_client_message_event_t message {};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = id;
    message.type = atom(c, "_NET_WM_STATE");
    message.data.data32[0] = demands ? 1 : 0; // _NET_WM_STATE_ADD, _NET_WM_STATE_REMOVE
    message.data.data32[1] = atom(c, "_NET_WM_STATE_DEMANDS_ATTENTION");
    message.data.data32[3] = 1; // from a normal application
    xcb_send_event(c, 0, rootOf(c), XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&message));
}

} // namespace

void withdrawAttentionRequest(QWidget* window)
{
    if (!window)
        return;
    window = window->window();
    if (!window->property(kAskingForAttention).toBool())
        return;
    window->setProperty(kAskingForAttention, false);
    xcb_connection_t* c = connection();
    if (!c || !window->testAttribute(Qt::WA_WState_Created))
        return;
    sendDemandsAttention(c, nativeWindow(window), false);
    writeUrgency(c, nativeWindow(window), false);
    xcb_flush(c);
}

namespace {

// The user came back to a window that asks: the X server gave it the keyboard (a focus that only
// follows the pointer over it is none), or, off X11, it was activated. The server's word is
// heard at once: Qt takes a window for inactive only 0.4 s after its focus went elsewhere, so a
// window that was minimised and restored within that time would never be activated in Qt's eyes.
class AttentionFilter : public QObject, public QAbstractNativeEventFilter {
public:
    using QObject::QObject;

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::WindowActivate && watched->isWidgetType())
            withdrawAttentionRequest(static_cast<QWidget*>(watched));
        return false;
    }

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override
    {
        if (eventType != "xcb_generic_event_t")
            return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7f) != XCB_FOCUS_IN)
            return false;
        const auto* focus = reinterpret_cast<const xcb_focus_in_event_t*>(event);
        if (focus->detail == XCB_NOTIFY_DETAIL_POINTER || focus->detail == XCB_NOTIFY_DETAIL_POINTER_ROOT ||
            focus->detail == XCB_NOTIFY_DETAIL_NONE)
            return false;
        for (QWidget* window : QApplication::topLevelWidgets())
            if (window->property(kAskingForAttention).toBool() && window->testAttribute(Qt::WA_WState_Created) &&
                nativeWindow(window) == focus->event)
                withdrawAttentionRequest(window);
        return false;
    }
};

AttentionFilter* attentionFilter()
{
    auto* application = QCoreApplication::instance();
    if (!application)
        return nullptr;
    static QPointer<QObject> filter;
    if (!filter) {
        auto* made = new AttentionFilter(application);
        application->installNativeEventFilter(made);
        filter = made;
    }
    return static_cast<AttentionFilter*>(filter.data());
}

} // namespace

namespace {

// The X input focus and the windows it lies in, innermost first, up to (not with) the root; empty
// where it is on no window (None, PointerRoot: the keyboard then follows the pointer).
std::vector<xcb_window_t> focusChain(xcb_connection_t* c)
{
    std::vector<xcb_window_t> chain;
    std::unique_ptr<xcb_get_input_focus_reply_t, decltype(&std::free)> focus(
        xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr), &std::free);
    if (!focus || focus->focus == XCB_NONE || focus->focus == XCB_INPUT_FOCUS_POINTER_ROOT)
        return chain;
    const xcb_window_t root = rootOf(c);
    for (xcb_window_t w = focus->focus; w != XCB_NONE && w != root && chain.size() < 64;) {
        chain.push_back(w);
        std::unique_ptr<xcb_query_tree_reply_t, decltype(&std::free)> tree(xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr),
                                                                          &std::free);
        w = tree ? tree->parent : XCB_NONE;
    }
    return chain;
}

// Whether the X server gives the keyboard to the window (or to one inside it); nullopt where it
// names no window.
std::optional<bool> xFocusIn(xcb_connection_t* c, QWidget* window)
{
    const std::vector<xcb_window_t> chain = focusChain(c);
    if (chain.empty())
        return std::nullopt;
    if (!window->testAttribute(Qt::WA_WState_Created))
        return false;
    return std::find(chain.begin(), chain.end(), nativeWindow(window)) != chain.end();
}

} // namespace

bool holdsKeyboardFocus(QWidget* window)
{
    if (!window)
        return false;
    window = window->window();
    if (xcb_connection_t* c = connection())
        if (const std::optional<bool> held = xFocusIn(c, window))
            return *held;
    return window->isActiveWindow();
}

bool programHoldsKeyboardFocus()
{
    if (xcb_connection_t* c = connection()) {
        const std::vector<xcb_window_t> chain = focusChain(c);
        if (!chain.empty()) {
            for (QWidget* window : QApplication::topLevelWidgets())
                if (window->testAttribute(Qt::WA_WState_Created) &&
                    std::find(chain.begin(), chain.end(), nativeWindow(window)) != chain.end())
                    return true;
            return false;
        }
    }
    return QApplication::activeWindow() != nullptr;
}

void requestAttention(QWidget* window)
{
    if (!window)
        return;
    window = window->window();
    // The X server's focus, not Qt's active window: Qt takes a window for active until 0.4 s after
    // its focus left, and a question then would ask nothing.
    if (!window->isVisible() || (holdsKeyboardFocus(window) && !window->isMinimized()))
        return;
    AttentionFilter* filter = attentionFilter();
    if (filter && !window->property(kAttentionFilter).toBool()) {
        window->setProperty(kAttentionFilter, true);
        window->installEventFilter(filter);
    }
    window->setProperty(kAskingForAttention, true);
    xcb_connection_t* c = connection();
    if (!c || !window->testAttribute(Qt::WA_WState_Created))
        return;
    // Written here rather than by Qt's QApplication::alert: Qt asks nothing for a window it still
    // takes for the active one (0.4 s after the focus left it, or minimised right after the user
    // had it), and it writes no urgency hint.
    sendDemandsAttention(c, nativeWindow(window), true);
    writeUrgency(c, nativeWindow(window), true);
    xcb_flush(c);
}

bool isAskingForAttention(QWidget* window)
{
    if (!window)
        return false;
    window = window->window();
    xcb_connection_t* c = connection();
    if (!c || !window->testAttribute(Qt::WA_WState_Created))
        return window->property(kAskingForAttention).toBool();
    PropertyReply reply = readProperty(c, nativeWindow(window), XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, kWmHintsLongs);
    if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4)
        return false;
    std::uint32_t flags = 0;
    std::memcpy(&flags, xcb_get_property_value(reply.get()), sizeof flags);
    return flags & kUrgencyFlag;
}

void nameWindowsForEveryWindowManager()
{
    constexpr const char* kInstalled = "tessarine.windowNameFilter";
    auto* application = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (!application || application->property(kInstalled).toBool())
        return;
    application->setProperty(kInstalled, true);
    application->installEventFilter(new WindowNameFilter(application));
    for (QWidget* window : QApplication::topLevelWidgets())
        copyNameToWmName(window);
}

void keepFixedSizeHints(QWidget* window)
{
    if (!window)
        return;
    window = window->window();
    if (window->property(kFixedSizeHints).toBool())
        return;
    window->setProperty(kFixedSizeHints, true);
    window->installEventFilter(new FixedSizeHintsFilter(window));
    constexpr const char* kWatchInstalled = "tessarine.fixedSizeHintsWatch";
    if (auto* application = QCoreApplication::instance(); application && !application->property(kWatchInstalled).toBool()) {
        application->setProperty(kWatchInstalled, true);
        static FixedSizeHintsWatch watch;
        application->installNativeEventFilter(&watch);
    }
    writeFixedSizeHints(window);
}

bool hasFixedSizeHints(QWidget* window) { return window && window->window()->property(kFixedSizeHints).toBool(); }

QSize windowOwnSize(const QWidget* window)
{
    if (!window)
        return {};
    window = window->window();
    return window->property(kFixedSizeHints).toBool() ? ownSize(window) : window->size();
}

void askForOwnSizeAgain(QWidget* window)
{
    if (!window)
        return;
    window = window->window();
    if (!window->property(kFixedSizeHints).toBool() || !window->isVisible() || window->size() == ownSize(window))
        return;
    window->setProperty(kAskedBack, 0);
    askForOwnSizeBack(window);
}

} // namespace platform
