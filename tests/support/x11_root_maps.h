#pragma once
// Every top-level window created and mapped on the X display (DISPLAY) from the moment this is made,
// as the X server reports them to a client of its own (SubstructureNotify on the root: with no
// window manager, the programs' top-level windows are the root's children). A test reads them
// after the program's requests have been handled (a later map it waits for, or the program's end).
// Header only: link xcb.
//
//     testing_support::X11RootMaps maps;
//     ... // the program runs
//     EXPECT_TRUE(maps.mapped().empty());
//
// Threads: the thread that made it.

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace testing_support {

class X11RootMaps {
public:
    X11RootMaps() : c_(xcb_connect(nullptr, nullptr))
    {
        if (xcb_connection_has_error(c_))
            return;
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
        const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(c_, root, XCB_CW_EVENT_MASK, &mask);
        // A round trip: the server watches for us once it answers.
        std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    }
    ~X11RootMaps() { xcb_disconnect(c_); }
    X11RootMaps(const X11RootMaps&) = delete;
    X11RootMaps& operator=(const X11RootMaps&) = delete;

    bool ok() const { return xcb_connection_has_error(c_) == 0; }

    // The windows mapped so far, in order (a window mapped twice is there twice).
    const std::vector<xcb_window_t>& mapped()
    {
        read();
        return mapped_;
    }
    // The windows created so far, in order.
    const std::vector<xcb_window_t>& created()
    {
        read();
        return created_;
    }
    bool wasMapped(xcb_window_t window) { return std::count(mapped().begin(), mapped().end(), window) > 0; }

    // The window is mapped and all its ancestors are (the server's answer now).
    bool isViewable(xcb_window_t window)
    {
        auto* attributes = xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, window), nullptr);
        const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(attributes);
        return viewable;
    }

private:
    void read()
    {
        while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) {
            switch (event->response_type & 0x7f) {
            case XCB_MAP_NOTIFY:
                mapped_.push_back(reinterpret_cast<xcb_map_notify_event_t*>(event)->window);
                break;
            case XCB_CREATE_NOTIFY:
                created_.push_back(reinterpret_cast<xcb_create_notify_event_t*>(event)->window);
                break;
            default:
                break;
            }
            std::free(event);
        }
    }

    xcb_connection_t* c_;
    std::vector<xcb_window_t> mapped_;
    std::vector<xcb_window_t> created_;
};

} // namespace testing_support
