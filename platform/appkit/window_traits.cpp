#include "platform/appkit/window_traits.h"

#include "platform/appkit/window_sharing.h"

#include <QGuiApplication>
#include <QPointer>
#include <QVariant>
#include <QWidget>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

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

} // namespace platform
