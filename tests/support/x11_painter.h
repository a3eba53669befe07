#pragma once
// A test client that draws plain windows on the X display (DISPLAY) and moves the pointer with
// XTest. Header only: link xcb and xcb-xtest.

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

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
    // A checker of two colours (0xRRGGBB) in squares of `square` pixels, as a tile of two squares
    // by two at the given depth (the root's when 0). Freed when the painter disconnects (the root
    // keeps a background it was given).
    xcb_pixmap_t checker(int square, std::uint32_t first, std::uint32_t second, std::uint8_t depth = 0)
    {
        const xcb_pixmap_t pixmap = xcb_generate_id(c_);
        xcb_create_pixmap(c_, depth ? depth : screen_->root_depth, pixmap, screen_->root, std::uint16_t(2 * square),
                          std::uint16_t(2 * square));
        const xcb_gcontext_t gc = xcb_generate_id(c_);
        xcb_create_gc(c_, gc, pixmap, XCB_GC_FOREGROUND, &first);
        const xcb_rectangle_t all = {0, 0, std::uint16_t(2 * square), std::uint16_t(2 * square)};
        xcb_poly_fill_rectangle(c_, pixmap, gc, 1, &all);
        xcb_change_gc(c_, gc, XCB_GC_FOREGROUND, &second);
        const xcb_rectangle_t others[] = {{std::int16_t(square), 0, std::uint16_t(square), std::uint16_t(square)},
                                          {0, std::int16_t(square), std::uint16_t(square), std::uint16_t(square)}};
        xcb_poly_fill_rectangle(c_, pixmap, gc, 2, others);
        xcb_free_gc(c_, gc);
        sync();
        return pixmap;
    }
    void freePixmap(xcb_pixmap_t pixmap)
    {
        xcb_free_pixmap(c_, pixmap);
        sync();
    }
    // The colour of checker(square, first, second) at (x, y) when tiled from the root's origin.
    static std::uint32_t checkerAt(int square, std::uint32_t first, std::uint32_t second, int x, int y)
    {
        return 0xff000000u | ((x / square + y / square) % 2 == 0 ? first : second);
    }
    // The root's background, as xsetroot sets it: a pixmap tiled from the root's origin, or a
    // colour. The root is painted again with it at once.
    void rootBackground(xcb_pixmap_t pixmap)
    {
        xcb_change_window_attributes(c_, screen_->root, XCB_CW_BACK_PIXMAP, &pixmap);
        xcb_clear_area(c_, 0, screen_->root, 0, 0, 0, 0);
        sync();
    }
    void rootBackgroundColour(std::uint32_t rgb)
    {
        xcb_change_window_attributes(c_, screen_->root, XCB_CW_BACK_PIXEL, &rgb);
        xcb_clear_area(c_, 0, screen_->root, 0, 0, 0, 0);
        sync();
    }
    // Names a pixmap (or anything) in a property of the root as wallpaper setters publish theirs
    // ("_XROOTPMAP_ID", "ESETROOT_PMAP_ID"); XCB_NONE removes the property.
    void publishWallpaper(const char* property, std::uint32_t id)
    {
        xcb_intern_atom_reply_t* atom =
            xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, std::uint16_t(std::strlen(property)), property), nullptr);
        if (!atom)
            return;
        if (id == XCB_NONE)
            xcb_delete_property(c_, screen_->root, atom->atom);
        else
            xcb_change_property(c_, XCB_PROP_MODE_REPLACE, screen_->root, atom->atom, XCB_ATOM_PIXMAP, 32, 1, &id);
        std::free(atom);
        sync();
    }
    // The root's children, bottom to top.
    std::vector<xcb_window_t> rootChildren()
    {
        xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c_, xcb_query_tree(c_, screen_->root), nullptr);
        std::vector<xcb_window_t> children;
        if (tree) {
            children.assign(xcb_query_tree_children(tree), xcb_query_tree_children(tree) + xcb_query_tree_children_length(tree));
            std::free(tree);
        }
        return children;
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
