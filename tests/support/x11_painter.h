#pragma once
// A test client that draws plain windows on the X display (DISPLAY) and moves the pointer with
// XTest. Header only: link xcb and xcb-xtest.

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdint>
#include <cstdlib>

namespace testing_support {

class X11Painter {
public:
    X11Painter() : c_(xcb_connect(nullptr, nullptr)), screen_(xcb_setup_roots_iterator(xcb_get_setup(c_)).data) {}
    ~X11Painter() { xcb_disconnect(c_); }
    X11Painter(const X11Painter&) = delete;
    X11Painter& operator=(const X11Painter&) = delete;

    // A mapped window filled with the colour (0xRRGGBB), at (x, y) on the root, drawn by the
    // server itself (its background), so no client has to paint it.
    xcb_window_t window(int x, int y, int width, int height, std::uint32_t rgb)
    {
        const xcb_window_t w = xcb_generate_id(c_);
        const std::uint32_t values[] = {rgb, 1}; // background pixel, override-redirect
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, screen_->root, std::int16_t(x), std::int16_t(y),
                          std::uint16_t(width), std::uint16_t(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          screen_->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(c_, w);
        sync();
        return w;
    }
    // Puts the window inside another one at (x, y) there (as a window manager's frame does), or
    // back on the root.
    void reparent(xcb_window_t window, xcb_window_t parent, int x, int y)
    {
        xcb_reparent_window(c_, window, parent == XCB_WINDOW_NONE ? screen_->root : parent, std::int16_t(x), std::int16_t(y));
        sync();
    }
    void map(xcb_window_t window, bool shown)
    {
        if (shown)
            xcb_map_window(c_, window);
        else
            xcb_unmap_window(c_, window);
        sync();
    }
    void move(xcb_window_t window, int x, int y)
    {
        const std::uint32_t place[] = {std::uint32_t(x), std::uint32_t(y)};
        xcb_configure_window(c_, window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, place);
        sync();
    }
    void destroy(xcb_window_t window)
    {
        xcb_destroy_window(c_, window);
        sync();
    }
    void movePointer(int x, int y)
    {
        xcb_test_fake_input(c_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, screen_->root, std::int16_t(x),
                            std::int16_t(y), 0);
        sync();
    }
    // A round trip: everything asked before has been done by the server.
    void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

private:
    xcb_connection_t* c_;
    xcb_screen_t* screen_;
};

} // namespace testing_support
