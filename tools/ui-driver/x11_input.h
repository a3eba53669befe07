#pragma once
// A script's or test's mouse and keyboard on the X display (DISPLAY): real input events through
// XTest, as a user's, so the program sees presses, releases, focus and typing as it would from a
// person. Header only: link xcb and xcb-xtest. The UI driver says where things are; this presses
// them (tessarine-x11-input is its command line).

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace ui_driver {

class X11Input {
public:
    static constexpr std::uint32_t kTab = 0xff09;
    static constexpr std::uint32_t kReturn = 0xff0d;
    static constexpr std::uint32_t kShiftL = 0xffe1;
    static constexpr std::uint32_t kControlL = 0xffe3;
    static constexpr std::uint32_t kEscape = 0xff1b;
    static constexpr std::uint32_t kBackSpace = 0xff08;
    static constexpr std::uint32_t kAltL = 0xffe9;
    static constexpr std::uint32_t kF4 = 0xffc1;

    X11Input() : c_(xcb_connect(nullptr, nullptr)), screen_(xcb_setup_roots_iterator(xcb_get_setup(c_)).data) { loadKeymap(); }
    ~X11Input() { xcb_disconnect(c_); }
    X11Input(const X11Input&) = delete;
    X11Input& operator=(const X11Input&) = delete;

    bool ok() const { return xcb_connection_has_error(c_) == 0 && !keymap_.empty(); }

    void move(int x, int y)
    {
        xcb_test_fake_input(c_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, screen_->root, std::int16_t(x), std::int16_t(y), 0);
        sync();
    }
    // Left button press and release at (x, y) on the root window.
    void click(int x, int y, std::uint8_t button = 1)
    {
        move(x, y);
        xcb_test_fake_input(c_, XCB_BUTTON_PRESS, button, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(c_, XCB_BUTTON_RELEASE, button, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        sync();
    }
    // The left button pressed and held where the pointer is, and released.
    void press(std::uint8_t button = 1)
    {
        xcb_test_fake_input(c_, XCB_BUTTON_PRESS, button, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        sync();
    }
    void release(std::uint8_t button = 1)
    {
        xcb_test_fake_input(c_, XCB_BUTTON_RELEASE, button, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        sync();
    }
    // Press, move and release: a drag with the left button.
    void drag(int fromX, int fromY, int toX, int toY)
    {
        move(fromX, fromY);
        xcb_test_fake_input(c_, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        sync();
        const int steps = 10;
        for (int i = 1; i <= steps; ++i)
            move(fromX + (toX - fromX) * i / steps, fromY + (toY - fromY) * i / steps);
        xcb_test_fake_input(c_, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        sync();
    }
    // One key by its keysym (Latin-1 characters are their own keysyms); false when the keyboard
    // has no key for it.
    bool key(std::uint32_t keysym)
    {
        bool shifted = false;
        const xcb_keycode_t code = keycodeFor(keysym, &shifted);
        if (!code)
            return false;
        const xcb_keycode_t shift = shifted ? keycodeFor(kShiftL, nullptr) : 0;
        if (shift)
            xcb_test_fake_input(c_, XCB_KEY_PRESS, shift, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(c_, XCB_KEY_PRESS, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(c_, XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        if (shift)
            xcb_test_fake_input(c_, XCB_KEY_RELEASE, shift, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        sync();
        return true;
    }
    // One key while a modifier key (kControlL, kShiftL, ...) is held down; false when the keyboard
    // lacks either.
    bool keyWith(std::uint32_t modifier, std::uint32_t keysym)
    {
        const xcb_keycode_t held = keycodeFor(modifier, nullptr);
        if (!held || !keycodeFor(keysym, nullptr))
            return false;
        xcb_test_fake_input(c_, XCB_KEY_PRESS, held, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        const bool pressed = key(keysym);
        xcb_test_fake_input(c_, XCB_KEY_RELEASE, held, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        sync();
        return pressed;
    }
    // Types printable ASCII text; false at the first character the keyboard lacks.
    bool type(std::string_view text)
    {
        for (char c : text)
            if (!key(std::uint32_t(static_cast<unsigned char>(c))))
                return false;
        return true;
    }
    // A round trip: everything asked before has been done by the server.
    void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

private:
    void loadKeymap()
    {
        const xcb_setup_t* setup = xcb_get_setup(c_);
        minKeycode_ = setup->min_keycode;
        const int count = setup->max_keycode - setup->min_keycode + 1;
        auto* reply = xcb_get_keyboard_mapping_reply(c_, xcb_get_keyboard_mapping(c_, minKeycode_, std::uint8_t(count)), nullptr);
        if (!reply)
            return;
        perKeycode_ = reply->keysyms_per_keycode;
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
        keymap_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply));
        std::free(reply);
    }
    // The keycode with the keysym in its first (plain) or second (shifted) column.
    xcb_keycode_t keycodeFor(std::uint32_t keysym, bool* shifted) const
    {
        for (int column = 0; column < 2 && column < perKeycode_; ++column)
            for (std::size_t i = 0; i * std::size_t(perKeycode_) + std::size_t(column) < keymap_.size(); ++i)
                if (keymap_[i * std::size_t(perKeycode_) + std::size_t(column)] == keysym) {
                    if (shifted)
                        *shifted = column == 1;
                    return xcb_keycode_t(minKeycode_ + i);
                }
        return 0;
    }

    xcb_connection_t* c_;
    xcb_screen_t* screen_;
    std::vector<xcb_keysym_t> keymap_;
    int perKeycode_ = 0;
    xcb_keycode_t minKeycode_ = 0;
};

} // namespace ui_driver
