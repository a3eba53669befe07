#pragma once
// A client window as the window manager sees it, read and asked by a test on the X display
// (DISPLAY) from a connection of its own, as a task bar or pager does: the window manager's client
// list, the window's EWMH state (_NET_WM_STATE: hidden, demands attention), its ICCCM state
// (WM_STATE: normal, iconic) and hints (WM_HINTS' urgency); a request to minimise the window
// (ICCCM's WM_CHANGE_STATE, what XIconifyWindow sends) and to activate it (_NET_ACTIVE_WINDOW from
// a pager, what a task bar's click sends, which also restores a minimised window). Header only:
// link xcb.
//
//     testing_support::X11WindowManagerState wm;
//     const xcb_window_t main = wm.clientWindow(programPid, "Tessarine");
//     wm.iconify(main);
//     ... wm.hasState(main, "_NET_WM_STATE_DEMANDS_ATTENTION"), wm.isUrgent(main) ...
//     wm.activate(main);
//
// Threads: the thread that made it.

#include "tests/support/xcb_properties.h"

#include <xcb/xcb.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace testing_support {

class X11WindowManagerState {
public:
    // ICCCM's WM_STATE values.
    static constexpr std::uint32_t kNormalState = 1;
    static constexpr std::uint32_t kIconicState = 3;

    X11WindowManagerState() : c_(xcb_connect(nullptr, nullptr))
    {
        if (xcb_connection_has_error(c_))
            return;
        root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    }
    ~X11WindowManagerState() { xcb_disconnect(c_); }
    X11WindowManagerState(const X11WindowManagerState&) = delete;
    X11WindowManagerState& operator=(const X11WindowManagerState&) = delete;

    bool ok() const { return xcb_connection_has_error(c_) == 0; }
    xcb_connection_t* connection() const { return c_; }

    // The window of the process (_NET_WM_PID) with that title (_NET_WM_NAME) among the window
    // manager's clients (_NET_CLIENT_LIST on the root); XCB_WINDOW_NONE when there is not exactly
    // one.
    xcb_window_t clientWindow(int pid, const std::string& title)
    {
        const std::string list = xcb::propertyBytes(c_, root_, atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW);
        xcb_window_t found = XCB_WINDOW_NONE;
        int count = 0;
        for (std::size_t at = 0; at + 4 <= list.size(); at += 4) {
            xcb_window_t window;
            std::memcpy(&window, list.data() + at, 4);
            if (xcb::cardinal(c_, window, atom("_NET_WM_PID")).value_or(0) != std::uint32_t(pid))
                continue;
            if (xcb::propertyBytes(c_, window, atom("_NET_WM_NAME"), atom("UTF8_STRING")) != title)
                continue;
            found = window;
            ++count;
        }
        return count == 1 ? found : xcb_window_t(XCB_WINDOW_NONE);
    }

    // The atoms' names in the window's _NET_WM_STATE.
    std::vector<std::string> netWmState(xcb_window_t window)
    {
        std::vector<std::string> names;
        const std::string atoms = xcb::propertyBytes(c_, window, atom("_NET_WM_STATE"), XCB_ATOM_ATOM);
        for (std::size_t at = 0; at + 4 <= atoms.size(); at += 4) {
            xcb_atom_t listed;
            std::memcpy(&listed, atoms.data() + at, 4);
            names.push_back(atomName(listed));
        }
        return names;
    }
    bool hasState(xcb_window_t window, const std::string& state)
    {
        for (const std::string& name : netWmState(window))
            if (name == state)
                return true;
        return false;
    }

    // The urgency hint of the window's WM_HINTS (flags bit 8).
    bool isUrgent(xcb_window_t window)
    {
        const std::string hints = xcb::propertyBytes(c_, window, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS);
        std::uint32_t flags = 0;
        if (hints.size() >= 4)
            std::memcpy(&flags, hints.data(), 4);
        return flags & (1u << 8);
    }

    // WM_STATE's state as the window manager wrote it; 0 when it wrote none.
    std::uint32_t wmState(xcb_window_t window)
    {
        const xcb_atom_t wmState = atom("WM_STATE");
        const std::string state = xcb::propertyBytes(c_, window, wmState, wmState);
        std::uint32_t value = 0;
        if (state.size() >= 4)
            std::memcpy(&value, state.data(), 4);
        return value;
    }

    // The window with the X server's keyboard focus (XCB_NONE, or XCB_INPUT_FOCUS_POINTER_ROOT).
    xcb_window_t keyboardFocus()
    {
        xcb::Reply<xcb_get_input_focus_reply_t> focus(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr), &std::free);
        return focus ? focus->focus : xcb_window_t(XCB_NONE);
    }
    // The X server's keyboard focus is on the window.
    bool hasKeyboardFocus(xcb_window_t window) { return keyboardFocus() == window; }

    // Asks the window manager to minimise the window, as the user's minimise does.
    void iconify(xcb_window_t window) { sendToRoot(window, atom("WM_CHANGE_STATE"), {kIconicState, 0, 0, 0, 0}); }
    // Asks the window manager to activate the window (restored if minimised, raised, focused), as
    // a task bar's click does: a request from a pager (source 2).
    void activate(xcb_window_t window) { sendToRoot(window, atom("_NET_ACTIVE_WINDOW"), {2, XCB_CURRENT_TIME, 0, 0, 0}); }

private:
    xcb_atom_t atom(const char* name) { return xcb::atom(c_, name); }

    std::string atomName(xcb_atom_t atom)
    {
        xcb::Reply<xcb_get_atom_name_reply_t> reply(xcb_get_atom_name_reply(c_, xcb_get_atom_name(c_, atom), nullptr), &std::free);
        if (!reply)
            return {};
        return std::string(xcb_get_atom_name_name(reply.get()), std::size_t(xcb_get_atom_name_name_length(reply.get())));
    }

    // A client message about the window to the root, where the window manager listens.
    void sendToRoot(xcb_window_t window, xcb_atom_t type, std::vector<std::uint32_t> data)
    {
        xcb_client_message_event_t message;
        std::memset(&message, 0, sizeof message);
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = window;
        message.type = type;
        for (std::size_t i = 0; i < data.size() && i < 5; ++i)
            message.data.data32[i] = data[i];
        xcb_send_event(c_, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&message));
        xcb::Reply<xcb_get_input_focus_reply_t> sync(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr), &std::free);
    }

    xcb_connection_t* c_;
    xcb_window_t root_ = XCB_WINDOW_NONE;
};

} // namespace testing_support
