#pragma once
// A drawing client for broadcast measurements: on the X display it paints, over the whole screen,
// a moving pattern made from a seed (coloured blocks gliding and bouncing on a dark ground, the
// same for every run with the same seed and screen) 30 times a second, the wall clock as a
// clock strip (tests/support/clock_strip.h) at the top about every 5 ms, and it moves the pointer
// round a circle with XTest so capture draws a moving cursor.
//
// Each picture is drawn off screen and copied to the window in one request, so a capture never
// sees it half drawn. With `stripOnly` the window covers the clock strip alone and is kept above
// the others, so another program's picture (a full-screen test picture) shows beneath it; the
// pointer still moves. With `below` the full window goes beneath the windows already mapped, as a
// desktop under a program that opened first. Runs until `stop` is set or the display goes away
// (returns 0), 1 when the display cannot be opened. Header only: link xcb and xcb-xtest.

#include "tests/support/clock_strip.h"

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

namespace testing_support {

inline int runPatternPainter(const char* display, std::uint32_t seed, const std::atomic<bool>* stop = nullptr,
                             bool stripOnly = false, bool below = false)
{
    xcb_connection_t* c = xcb_connect(display, nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return 1;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const int width = screen->width_in_pixels, height = screen->height_in_pixels;
    const std::uint32_t ground = 0x303438;

    const auto strip = clock_strip::stripArea(width);
    const xcb_window_t window = xcb_generate_id(c);
    const std::uint32_t values[] = {ground, 1};
    // The strip lies at the screen's top left, so window and screen coordinates agree in both modes.
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, std::uint16_t(width),
                      std::uint16_t(stripOnly ? strip.y + strip.height : height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c, window);
    if (below && !stripOnly) {
        const std::uint32_t beneath = XCB_STACK_MODE_BELOW;
        xcb_configure_window(c, window, XCB_CONFIG_WINDOW_STACK_MODE, &beneath);
    }
    const xcb_pixmap_t back = xcb_generate_id(c);
    xcb_create_pixmap(c, screen->root_depth, back, window, std::uint16_t(width), std::uint16_t(height));
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, back, 0, nullptr);
    auto fill = [&](std::uint32_t colour, int x, int y, int w, int h) {
        xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
        const xcb_rectangle_t r = {std::int16_t(x), std::int16_t(y), std::uint16_t(w), std::uint16_t(h)};
        xcb_poly_fill_rectangle(c, back, gc, 1, &r);
    };

    struct Block {
        double x, y, vx, vy;
        int w, h;
        std::uint32_t colour;
    };
    std::mt19937 random(seed);
    auto uniform = [&](double low, double high) { return std::uniform_real_distribution<double>(low, high)(random); };
    std::vector<Block> blocks;
    for (int i = 0; i < 24; ++i) {
        Block b;
        b.w = int(uniform(60, 320));
        b.h = int(uniform(60, 240));
        b.x = uniform(0, width - b.w);
        b.y = uniform(strip.height, height - b.h);
        b.vx = uniform(-9, 9);
        b.vy = uniform(-6, 6);
        b.colour = std::uint32_t(random()) & 0xffffff;
        blocks.push_back(b);
    }

    auto paintStrip = [&] {
        fill(0x000000, strip.x, strip.y, strip.width, strip.height);
        for (const auto& cell : clock_strip::whiteCells(clock_strip::nowMs(), width))
            fill(0xffffff, cell.x, cell.y, cell.width, cell.height);
    };
    auto paintPattern = [&](std::uint64_t step) {
        fill(ground, 0, strip.height, width, height - strip.height);
        for (auto& b : blocks) {
            b.x += b.vx;
            b.y += b.vy;
            if (b.x < 0 || b.x + b.w > width) {
                b.vx = -b.vx;
                b.x = std::clamp(b.x, 0.0, double(width - b.w));
            }
            if (b.y < strip.height || b.y + b.h > height) {
                b.vy = -b.vy;
                b.y = std::clamp(b.y, double(strip.height), double(height - b.h));
            }
            fill(b.colour, int(b.x), int(b.y), b.w, b.h);
        }
        // A thin band of fine detail that scrolls: something for the scaler and encoder to keep.
        for (int i = 0; i < width / 8; ++i)
            fill((i + int(step)) % 2 ? 0xe0e0e0 : 0x202020, i * 8, height - 40, 8, 40);
    };
    auto show = [&](int x, int y, int w, int h) {
        xcb_copy_area(c, back, window, gc, std::int16_t(x), std::int16_t(y), std::int16_t(x), std::int16_t(y),
                      std::uint16_t(w), std::uint16_t(h));
    };

    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    std::uint64_t step = 0;
    auto nextPattern = start;
    while (!(stop && stop->load())) {
        const auto now = clock::now();
        if (now >= nextPattern) {
            if (stripOnly) {
                // Windows mapped after ours would cover the strip.
                const std::uint32_t above = XCB_STACK_MODE_ABOVE;
                xcb_configure_window(c, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
                paintStrip();
                show(strip.x, strip.y, strip.width, strip.height);
            } else {
                paintPattern(step);
                paintStrip();
                show(0, 0, width, height);
            }
            const double angle = double(step) * 0.05;
            xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, screen->root,
                                std::int16_t(width / 2 + std::cos(angle) * width / 4),
                                std::int16_t(height / 2 + std::sin(angle) * height / 4), 0);
            ++step;
            nextPattern = start + std::chrono::nanoseconds(std::int64_t(step) * 33333333);
        } else {
            paintStrip();
            show(strip.x, strip.y, strip.width, strip.height);
        }
        // A round trip: the server has drawn everything, and a dead display ends the loop.
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        if (xcb_connection_has_error(c))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    xcb_disconnect(c);
    return 0;
}

} // namespace testing_support
