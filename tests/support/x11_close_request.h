#pragma once
// A window manager's close request, sent by a test on the X display (DISPLAY) as a window manager
// sends it when the user clicks a title bar's close or presses Alt+F4: a WM_PROTOCOLS client
// message carrying WM_DELETE_WINDOW, to the client's top-level window, from a connection of its
// own (a client that is not the program). Only to a window whose WM_PROTOCOLS lists
// WM_DELETE_WINDOW, as a window manager checks first. Header only: link xcb.
//
//     testing_support::X11CloseRequest wm;
//     const auto windows = wm.topLevelWindows(programPid, "Tessarine");
//     ASSERT_EQ(windows.size(), 1u);
//     ASSERT_TRUE(wm.send(windows[0]));
//
// Threads: the thread that made it.

#include "tests/support/xcb_properties.h"

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace testing_support {

class X11CloseRequest {
public:
    X11CloseRequest() : c_(xcb_connect(nullptr, nullptr))
    {
        if (xcb_connection_has_error(c_))
            return;
        root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
        protocols_ = atom("WM_PROTOCOLS");
        deleteWindow_ = atom("WM_DELETE_WINDOW");
        pid_ = atom("_NET_WM_PID");
        netName_ = atom("_NET_WM_NAME");
        utf8_ = atom("UTF8_STRING");
    }
    ~X11CloseRequest() { xcb_disconnect(c_); }
    X11CloseRequest(const X11CloseRequest&) = delete;
    X11CloseRequest& operator=(const X11CloseRequest&) = delete;

    bool ok() const { return xcb_connection_has_error(c_) == 0 && protocols_ && deleteWindow_; }

    // The windows on the root (where a window manager finds its clients' windows when none runs)
    // that the process marked as its own (_NET_WM_PID), are mapped and have that title
    // (_NET_WM_NAME, else WM_NAME); every mapped one of the process with an empty title.
    std::vector<xcb_window_t> topLevelWindows(int pid, const std::string& title = {})
    {
        std::vector<xcb_window_t> found;
        auto* tree = xcb_query_tree_reply(c_, xcb_query_tree(c_, root_), nullptr);
        if (!tree)
            return found;
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
            const xcb_window_t window = children[i];
            if (cardinal(window, pid_) != std::uint32_t(pid) || !isMapped(window))
                continue;
            if (!title.empty() && name(window) != title)
                continue;
            found.push_back(window);
        }
        std::free(tree);
        return found;
    }

    // The X server's keyboard focus is on the process's window of that title (a window manager,
    // openbox among them, gives the focus to the client's own window inside its frame).
    bool hasKeyboardFocus(int pid, const std::string& title)
    {
        auto* focus = xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr);
        if (!focus)
            return false;
        const xcb_window_t window = focus->focus;
        std::free(focus);
        return window != XCB_NONE && window != XCB_INPUT_FOCUS_POINTER_ROOT && cardinal(window, pid_) == std::uint32_t(pid) &&
               name(window) == title;
    }

    bool isMapped(xcb_window_t window)
    {
        auto* attributes = xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, window), nullptr);
        const bool mapped = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(attributes);
        return mapped;
    }

    // The window's title: _NET_WM_NAME, else WM_NAME.
    std::string name(xcb_window_t window)
    {
        std::string text = property(window, netName_, utf8_);
        return text.empty() ? property(window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING) : text;
    }

    // Whether the window takes the close request (its WM_PROTOCOLS lists WM_DELETE_WINDOW).
    bool takesCloseRequests(xcb_window_t window)
    {
        const std::string atoms = property(window, protocols_, XCB_ATOM_ATOM);
        for (std::size_t at = 0; at + 4 <= atoms.size(); at += 4) {
            xcb_atom_t listed;
            std::memcpy(&listed, atoms.data() + at, 4);
            if (listed == deleteWindow_)
                return true;
        }
        return false;
    }

    // Sends the close request; false (sending nothing) when the window does not take it.
    bool send(xcb_window_t window)
    {
        if (!ok() || !takesCloseRequests(window))
            return false;
        xcb_client_message_event_t message;
        std::memset(&message, 0, sizeof message);
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = window;
        message.type = protocols_;
        message.data.data32[0] = deleteWindow_;
        message.data.data32[1] = XCB_CURRENT_TIME;
        // No event mask: the message goes to the client that made the window.
        xcb_send_event(c_, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
        auto* sync = xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr);
        std::free(sync);
        return xcb_connection_has_error(c_) == 0;
    }

private:
    xcb_atom_t atom(const char* name) { return xcb::atom(c_, name); }

    std::uint32_t cardinal(xcb_window_t window, xcb_atom_t name) { return xcb::cardinal(c_, window, name).value_or(0); }

    std::string property(xcb_window_t window, xcb_atom_t name, xcb_atom_t type)
    {
        return xcb::propertyBytes(c_, window, name, type);
    }

    xcb_connection_t* c_;
    xcb_window_t root_ = XCB_WINDOW_NONE;
    xcb_atom_t protocols_ = XCB_ATOM_NONE;
    xcb_atom_t deleteWindow_ = XCB_ATOM_NONE;
    xcb_atom_t pid_ = XCB_ATOM_NONE;
    xcb_atom_t netName_ = XCB_ATOM_NONE;
    xcb_atom_t utf8_ = XCB_ATOM_NONE;
};

} // namespace testing_support
