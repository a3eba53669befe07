// Capture of a private Xvfb: windows of known colours show where they are; a window marked not
// shared is left out and what lies below shows instead, other windows or the desktop's background
// (the root's, or a published wallpaper that holds up); with masking off it is back; windows are
// kept off screen only while a marked one overlaps the picture; replies and requests that do not
// hold up are refused; the cursor follows an XTest move. A window whose application has not drawn
// since the capture began keeping windows off screen shows black, never the stale screen copy its
// off-screen picture starts with.

#include "platform/coregraphics/display_capture.h"
#include "platform/coregraphics/window_mark.h"
#include "tests/support/pictures.h"
#include "tests/support/pump.h"
#include "tests/support/x11_painter.h"
#include "tests/support/xvfb.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace platform;
using namespace testing_support;

namespace {

using Painter = X11Painter;

// An application that draws its window once, green, and does not answer exposes: the window has
// no background, so the server does not paint it either.
class LazyApplication {
public:
    LazyApplication() : c_(xcb_connect(nullptr, nullptr)) {}
    ~LazyApplication() { xcb_disconnect(c_); }
    LazyApplication(const LazyApplication&) = delete;
    LazyApplication& operator=(const LazyApplication&) = delete;

    // A window at (x, y), mapped at the top or right under `below`, drawn green at once or not.
    xcb_window_t window(int x, int y, int width, int height, bool drawNow = true, xcb_window_t below = XCB_WINDOW_NONE)
    {
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        window_ = xcb_generate_id(c_);
        const std::uint32_t values[] = {XCB_BACK_PIXMAP_NONE, 1}; // no background, override-redirect
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, std::int16_t(x), std::int16_t(y),
                          std::uint16_t(width), std::uint16_t(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          screen->root_visual, XCB_CW_BACK_PIXMAP | XCB_CW_OVERRIDE_REDIRECT, values);
        gc_ = xcb_generate_id(c_);
        const std::uint32_t green = 0x00ff00;
        xcb_create_gc(c_, gc_, window_, XCB_GC_FOREGROUND, &green);
        width_ = width;
        height_ = height;
        if (below != XCB_WINDOW_NONE) {
            const std::uint32_t stacking[] = {below, XCB_STACK_MODE_BELOW};
            xcb_configure_window(c_, window_, XCB_CONFIG_WINDOW_SIBLING | XCB_CONFIG_WINDOW_STACK_MODE, stacking);
        }
        map(drawNow);
        return window_;
    }
    void map(bool drawNow)
    {
        xcb_map_window(c_, window_);
        if (drawNow)
            draw();
        else
            sync();
    }
    void unmap()
    {
        xcb_unmap_window(c_, window_);
        sync();
    }
    void draw()
    {
        const xcb_rectangle_t whole = {0, 0, std::uint16_t(width_), std::uint16_t(height_)};
        xcb_poly_fill_rectangle(c_, window_, gc_, 1, &whole);
        sync();
    }
    void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

private:
    xcb_connection_t* c_;
    xcb_window_t window_ = 0;
    xcb_gcontext_t gc_ = 0;
    int width_ = 0, height_ = 0;
};

bool anyPixelIs(const PixelBufferRef& buffer, const PixelRect& area, std::uint32_t colour)
{
    for (int y = area.y; y < area.y + area.height; ++y) {
        for (int x = area.x; x < area.x + area.width; ++x) {
            if (pixelAt(buffer, x, y) == colour)
                return true;
        }
    }
    return false;
}

class DisplayCaptureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(xvfb.start());
        capture = DisplayCapture::open();
        ASSERT_NE(capture, nullptr);
    }
    // A picture of the root's 600 x 400 corner, marked windows left out.
    PixelBufferRef shootCorner()
    {
        if (!cornerPool)
            cornerPool = capture->createPool(600, 400);
        auto buffer = cornerPool->createPixelBuffer();
        std::string failure;
        EXPECT_TRUE(capture->capture({{0, 0, 600, 400}}, buffer, &failure)) << failure;
        return buffer;
    }
    XvfbDisplay xvfb;
    std::shared_ptr<DisplayCapture> capture;
    std::shared_ptr<PixelBufferPool> cornerPool;
};

} // namespace

TEST_F(DisplayCaptureTest, MarkedWindowsAreLeftOutUnlessMaskingIsOff)
{
    ASSERT_TRUE(capture->canLeaveOutWindows()) << "Xvfb without Composite";
    Painter painter;
    painter.window(100, 100, 400, 300, 0xff0000);                   // red, below
    const xcb_window_t blue = painter.window(200, 150, 200, 100, 0x0000ff); // blue, over the red one

    auto pool = capture->createPool(600, 400);
    const DisplayCapture::Request all{{50, 50, 600, 400}, true, XCB_WINDOW_NONE};
    std::string failure;
    auto shoot = [&](const DisplayCapture::Request& request) {
        auto buffer = pool->createPixelBuffer();
        EXPECT_TRUE(capture->capture(request, buffer, &failure)) << failure;
        return buffer;
    };
    // Coordinates below are in the picture: root minus (50, 50).
    auto picture = shoot(all);
    EXPECT_EQ(pixelAt(picture, 250, 150), kBlue);
    EXPECT_EQ(pixelAt(picture, 100, 100), kRed);
    EXPECT_EQ(capture->composedCaptures(), 0u);

    ASSERT_TRUE(setWindowNotShared(blue, true));
    EXPECT_TRUE(isWindowNotShared(blue));
    picture = shoot(all);
    EXPECT_EQ(pixelAt(picture, 250, 150), kRed) << "the red window below shows through";
    EXPECT_EQ(pixelAt(picture, 152, 102), kRed);
    EXPECT_EQ(pixelAt(picture, 347, 197), kRed);
    EXPECT_EQ(pixelAt(picture, 100, 100), kRed);
    EXPECT_EQ(capture->composedCaptures(), 1u);

    DisplayCapture::Request unmasked = all;
    unmasked.leaveOutMarked = false;
    EXPECT_EQ(pixelAt(shoot(unmasked), 250, 150), kBlue);

    // The window given with the request is left out as if it were marked.
    ASSERT_TRUE(setWindowNotShared(blue, false));
    EXPECT_EQ(pixelAt(shoot(all), 250, 150), kBlue);
    DisplayCapture::Request named = all;
    named.alsoLeaveOut = blue;
    EXPECT_EQ(pixelAt(shoot(named), 250, 150), kRed);
}

TEST_F(DisplayCaptureTest, AMarkedWindowLeavesOutTheFrameItIsInNowAcrossReparentings)
{
    ASSERT_TRUE(capture->canLeaveOutWindows()) << "Xvfb without Composite";
    Painter painter;
    painter.window(0, 0, 600, 400, 0xff0000);                              // red, the desktop
    const xcb_window_t first = painter.window(100, 100, 200, 100, 0x0000ff);  // blue frame
    const xcb_window_t second = painter.window(350, 100, 200, 100, 0x00ff00); // green frame
    const xcb_window_t marked = painter.window(0, 0, 50, 50, 0xffffff);
    painter.reparent(marked, first, 10, 10);
    ASSERT_TRUE(setWindowNotShared(marked, true));

    auto at = [this](int x, int y) { return pixelAt(shootCorner(), x, y); };
    // The frame holding the marked window goes, whole.
    EXPECT_EQ(at(250, 180), kRed);
    EXPECT_EQ(at(450, 150), kGreen);

    // Moved into the other frame (a window manager taking it over again): that frame goes now,
    // not the one it was in when the capture first looked.
    painter.reparent(marked, second, 10, 10);
    EXPECT_EQ(at(450, 150), kRed);
    EXPECT_EQ(at(250, 180), kBlue);

    // Back on the root: only the window itself.
    painter.reparent(marked, XCB_WINDOW_NONE, 500, 300);
    EXPECT_EQ(at(520, 320), kRed);
    EXPECT_EQ(at(450, 150), kGreen);
    EXPECT_EQ(at(250, 180), kBlue);

    // Gone: nothing is left out, nothing fails.
    painter.destroy(marked);
    EXPECT_EQ(at(450, 150), kGreen);
    EXPECT_EQ(at(250, 180), kBlue);
    setWindowNotShared(marked, false);
}

TEST_F(DisplayCaptureTest, AWindowBelowShowsOnlyOnceItsApplicationHasDrawnIt)
{
    ASSERT_TRUE(capture->canLeaveOutWindows()) << "Xvfb without Composite";
    LazyApplication application;
    application.window(100, 100, 400, 300); // green, below
    Painter painter;
    const xcb_window_t red = painter.window(200, 150, 200, 100, 0xff0000); // over the green one
    ASSERT_TRUE(setWindowNotShared(red, true));

    const auto shoot = [this] { return shootCorner(); };
    // The first capture that leaves a window out starts keeping every window off screen; the
    // green window's off-screen picture is then a copy of the screen, the red window included,
    // and its application does not draw it again.
    const PixelRect redArea{200, 150, 200, 100};
    auto picture = shoot();
    EXPECT_FALSE(anyPixelIs(picture, redArea, kRed)) << "the marked window is in the picture";
    EXPECT_GT(capture->untrustedWindowAreas(), 0u);
    EXPECT_EQ(pixelAt(picture, 300, 200), kBlack);
    EXPECT_EQ(pixelAt(picture, 150, 120), kGreen) << "outside the marked window the screen as shown";
    picture = shoot();
    EXPECT_FALSE(anyPixelIs(picture, redArea, kRed));

    // Once the application has drawn its window, what it drew shows through.
    application.draw();
    EXPECT_TRUE(pumpUntil([&] { return pixelAt(shoot(), 300, 200) == kGreen; }));
    EXPECT_FALSE(anyPixelIs(shoot(), redArea, kRed));
}

TEST_F(DisplayCaptureTest, AWindowShownLaterShowsOnlyOnceItsApplicationHasDrawnIt)
{
    ASSERT_TRUE(capture->canLeaveOutWindows()) << "Xvfb without Composite";
    Painter painter;
    painter.window(0, 0, 600, 400, 0x0000ff); // blue, at the bottom
    const xcb_window_t red = painter.window(200, 150, 200, 100, 0xff0000);
    ASSERT_TRUE(setWindowNotShared(red, true));
    const auto shoot = [this] { return shootCorner(); };
    EXPECT_EQ(pixelAt(shoot(), 300, 200), kBlue); // windows are kept off screen from here on

    // A window shown under the marked one gets an off-screen pixmap copied from the screen there;
    // its application has not drawn yet.
    LazyApplication application;
    application.window(100, 100, 400, 300, false, red);
    const PixelRect redArea{200, 150, 200, 100};
    auto picture = shoot();
    EXPECT_FALSE(anyPixelIs(picture, redArea, kRed)) << "the marked window is in the picture";
    EXPECT_EQ(pixelAt(picture, 300, 200), kBlack);
    application.draw();
    EXPECT_TRUE(pumpUntil([&] { return pixelAt(shoot(), 300, 200) == kGreen; }));

    // Hidden and shown again, it gets a new pixmap: not trusted until drawn again.
    application.unmap();
    EXPECT_EQ(pixelAt(shoot(), 300, 200), kBlue);
    application.map(false);
    picture = shoot();
    EXPECT_FALSE(anyPixelIs(picture, redArea, kRed)) << "the marked window is in the picture";
    EXPECT_EQ(pixelAt(picture, 300, 200), kBlack);
    application.draw();
    EXPECT_TRUE(pumpUntil([&] { return pixelAt(shoot(), 300, 200) == kGreen; }));
}

// Windows that change while a picture is taken: a marked window shown, or moved, between the
// window list and the read is still left out, because the picture is taken again; the server is
// held only when the windows change under every attempt, and never while they stand still.
TEST_F(DisplayCaptureTest, AMarkedWindowChangedWhileAPictureIsTakenIsStillLeftOut)
{
    ASSERT_TRUE(capture->canLeaveOutWindows()) << "Xvfb without Composite";
    Painter painter;
    painter.window(0, 0, 600, 400, 0x0000ff); // blue, the desktop
    const xcb_window_t red = painter.window(200, 150, 100, 100, 0xff0000);
    ASSERT_TRUE(setWindowNotShared(red, true));
    painter.map(red, false);
    const auto shoot = [this] { return shootCorner(); };
    const PixelRect whole{0, 0, 600, 400};
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(anyPixelIs(shoot(), whole, kRed));
    EXPECT_EQ(capture->retakenCaptures(), 0u) << "nothing changed";

    struct Case {
        const char* what;
        bool show;   // the change: shown, else moved
        int changes; // how many attempts in a row find the windows changed
        std::uint64_t retaken, held;
    };
    int left = 0;
    int x = 200;
    for (const Case c : {Case{"shown once", true, 1, 1, 0}, Case{"moved once", false, 1, 1, 0},
                         Case{"moved under every attempt", false, 9, 2, 1}}) {
        SCOPED_TRACE(c.what);
        const std::uint64_t retaken = capture->retakenCaptures(), held = capture->heldCaptures();
        left = c.changes;
        capture->setListedForTesting([&] {
            if (left-- <= 0)
                return;
            if (c.show) {
                painter.map(red, true);
            } else {
                x = x == 200 ? 350 : 200;
                painter.move(red, x, 150);
            }
        });
        const auto picture = shoot();
        capture->setListedForTesting(nullptr);
        EXPECT_FALSE(anyPixelIs(picture, whole, kRed)) << "the marked window is in the picture";
        EXPECT_EQ(pixelAt(picture, x + 50, 200), kBlue);
        EXPECT_EQ(capture->retakenCaptures() - retaken, c.retaken);
        EXPECT_EQ(capture->heldCaptures() - held, c.held);
    }
    const std::uint64_t retaken = capture->retakenCaptures(), held = capture->heldCaptures();
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(anyPixelIs(shoot(), whole, kRed));
    EXPECT_EQ(capture->retakenCaptures(), retaken) << "nothing changed";
    EXPECT_EQ(capture->heldCaptures(), held);
}

TEST_F(DisplayCaptureTest, RequestsThatDoNotHoldUpAreRefused)
{
    std::string failure;
    auto pool = capture->createPool(100, 100);
    auto buffer = pool->createPixelBuffer();
    EXPECT_FALSE(capture->capture({{3800, 0, 100, 100}}, buffer, &failure));
    EXPECT_EQ(failure, "the rectangle lies outside the root window");
    EXPECT_FALSE(capture->capture({{0, 0, 50, 100}}, buffer, &failure));
    EXPECT_EQ(failure, "the buffer does not have the rectangle's size");
    EXPECT_FALSE(capture->capture({{0, 0, 0, 0}}, PixelBuffer::create(PixelFormat::BGRA, 1, 1), &failure));
    EXPECT_TRUE(capture->capture({{3740, 980, 100, 100}}, buffer, &failure)) << failure;
    EXPECT_FALSE(capture->isDisplayAsleep()); // Xvfb has no DPMS
}

TEST_F(DisplayCaptureTest, CursorFollowsTheFakePointer)
{
    Painter painter;
    painter.movePointer(321, 234);
    std::string failure;
    auto cursor = capture->cursor(&failure);
    ASSERT_TRUE(cursor) << failure;
    EXPECT_EQ(cursor->x, 321);
    EXPECT_EQ(cursor->y, 234);
    EXPECT_GT(cursor->width, 0);
    EXPECT_EQ(cursor->pixels.size(), std::size_t(cursor->width) * std::size_t(cursor->height));
    EXPECT_LE(cursor->hotX, cursor->width);
}

TEST(DisplayCaptureWithoutComposite, TakesTheScreenAsShown)
{
    XvfbDisplay xvfb;
    ASSERT_TRUE(xvfb.start({"-screen", "0", "800x600x24", "-noreset", "-extension", "Composite"}));
    auto capture = DisplayCapture::open();
    ASSERT_NE(capture, nullptr);
    EXPECT_FALSE(capture->canLeaveOutWindows());
    Painter painter;
    const xcb_window_t blue = painter.window(100, 100, 200, 200, 0x0000ff);
    ASSERT_TRUE(setWindowNotShared(blue, true));
    auto buffer = capture->createPool(800, 600)->createPixelBuffer();
    std::string failure;
    ASSERT_TRUE(capture->capture({{0, 0, 800, 600}}, buffer, &failure)) << failure;
    EXPECT_EQ(pixelAt(buffer, 200, 200), kBlue) << "masking is off";
}

namespace {

constexpr int kSquare = 16;
constexpr std::uint32_t kFirst = 0xd08020, kSecond = 0x2060c0, kPlain = 0x40a040;

// The pixels of an area of the picture (taken at `origin` on the root) that do not show what lies
// there on the root, "x,y=aarrggbb" each, the first few.
std::vector<std::string> unlike(const PixelBufferRef& picture, const PixelRect& area, PixelRect origin,
                                const std::function<std::uint32_t(int x, int y)>& rootColourAt)
{
    std::vector<std::string> found;
    for (int y = area.y; y < area.y + area.height && found.size() < 5; ++y)
        for (int x = area.x; x < area.x + area.width && found.size() < 5; ++x) {
            const std::uint32_t colour = pixelAt(picture, x, y);
            if (colour != rootColourAt(x + origin.x, y + origin.y)) {
                char text[32];
                std::snprintf(text, sizeof text, "%d,%d=%08x", x, y, colour);
                found.emplace_back(text);
            }
        }
    return found;
}

} // namespace

// Under a left-out window where no other window stands, the desktop's background shows, tiled
// from the root's origin: the wallpaper a setter published, else the root's own background. A
// published number that does not hold up as a wallpaper (a window, the left-out one included; a
// pixmap of another depth; nothing; a pixmap freed since) is not drawn.
TEST_F(DisplayCaptureTest, TheDesktopsBackgroundShowsUnderALeftOutWindow)
{
    ASSERT_TRUE(capture->canLeaveOutWindows()) << "Xvfb without Composite";
    Painter painter;
    const xcb_pixmap_t pattern = painter.checker(kSquare, kFirst, kSecond);
    const xcb_pixmap_t published = painter.checker(kSquare, kSecond, kFirst);
    const xcb_pixmap_t bitmap = painter.checker(kSquare, 1, 0, 1);
    const xcb_window_t marked = painter.window(200, 150, 200, 100, 0xff0000);
    ASSERT_TRUE(setWindowNotShared(marked, true));

    // Taken at an origin that is no multiple of the squares, so a tile laid from the picture's
    // corner would show.
    const PixelRect rect{37, 21, 600, 400};
    const PixelRect hole{200 - rect.x, 150 - rect.y, 200, 100};
    auto pool = capture->createPool(rect.width, rect.height);
    auto shoot = [&] {
        auto buffer = pool->createPixelBuffer();
        std::string failure;
        EXPECT_TRUE(capture->capture({rect}, buffer, &failure)) << failure;
        return buffer;
    };
    enum class Shows { RootPattern, Published, Plain };
    auto colourAt = [](Shows shows) -> std::function<std::uint32_t(int, int)> {
        switch (shows) {
        case Shows::RootPattern:
            return [](int x, int y) { return Painter::checkerAt(kSquare, kFirst, kSecond, x, y); };
        case Shows::Published:
            return [](int x, int y) { return Painter::checkerAt(kSquare, kSecond, kFirst, x, y); };
        case Shows::Plain:
            break;
        }
        return [](int, int) { return 0xff000000u | kPlain; };
    };
    struct Case {
        const char* what;
        bool rootPattern;    // else the plain colour
        const char* property; // published in, or none
        std::uint32_t id;
        Shows shows;
    };
    const Case cases[] = {
        {"the root's background pixmap (a bare server, xsetroot)", true, nullptr, 0, Shows::RootPattern},
        {"the root's colour, changed while windows are kept off screen", false, nullptr, 0, Shows::Plain},
        {"a wallpaper published in _XROOTPMAP_ID", false, "_XROOTPMAP_ID", published, Shows::Published},
        {"one published in ESETROOT_PMAP_ID alone", false, "ESETROOT_PMAP_ID", published, Shows::Published},
        {"_XROOTPMAP_ID naming the left-out window", false, "_XROOTPMAP_ID", marked, Shows::Plain},
        {"_XROOTPMAP_ID naming a pixmap of one bit", false, "_XROOTPMAP_ID", bitmap, Shows::Plain},
        {"_XROOTPMAP_ID naming nothing", false, "_XROOTPMAP_ID", 0x1ffffff0, Shows::Plain},
        {"the root's pattern again, nothing published", true, nullptr, 0, Shows::RootPattern},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.rootPattern)
            painter.rootBackground(pattern);
        else
            painter.rootBackgroundColour(kPlain);
        for (const char* property : {"_XROOTPMAP_ID", "ESETROOT_PMAP_ID"})
            painter.publishWallpaper(property, c.property && std::strcmp(c.property, property) == 0 ? c.id : XCB_NONE);
        const auto picture = shoot();
        EXPECT_FALSE(anyPixelIs(picture, hole, kRed)) << "the marked window is in the picture";
        EXPECT_EQ(unlike(picture, hole, rect, colourAt(c.shows)), std::vector<std::string>{});
        EXPECT_TRUE(capture->keepsWindowsOffScreen());
    }

    // A wallpaper its setter freed (replacing it): the root's own background again.
    painter.rootBackgroundColour(kPlain);
    const xcb_pixmap_t replaced = painter.checker(kSquare, kSecond, kFirst);
    painter.publishWallpaper("_XROOTPMAP_ID", replaced);
    EXPECT_EQ(unlike(shoot(), hole, rect, colourAt(Shows::Published)), std::vector<std::string>{});
    painter.freePixmap(replaced);
    const auto picture = shoot();
    EXPECT_EQ(unlike(picture, hole, rect, colourAt(Shows::Plain)), std::vector<std::string>{});
    EXPECT_FALSE(anyPixelIs(picture, hole, kRed));
}

// A root without a background (an X server started with -background none) gives nothing to show
// under a left-out window: black there, never the screen as it was, the window included.
TEST(DisplayCaptureWithoutRootBackground, LeavesTheHoleBlack)
{
    XvfbDisplay xvfb;
    ASSERT_TRUE(xvfb.start({"-screen", "0", "800x600x24", "-noreset", "-background", "none"}));
    auto capture = DisplayCapture::open();
    ASSERT_NE(capture, nullptr);
    ASSERT_TRUE(capture->canLeaveOutWindows()) << "Xvfb without Composite";
    Painter painter;
    const xcb_window_t red = painter.window(100, 100, 200, 200, 0xff0000);
    ASSERT_TRUE(setWindowNotShared(red, true));
    auto pool = capture->createPool(800, 600);
    for (int i = 0; i < 3; ++i) {
        auto buffer = pool->createPixelBuffer();
        std::string failure;
        ASSERT_TRUE(capture->capture({{0, 0, 800, 600}}, buffer, &failure)) << failure;
        EXPECT_FALSE(anyPixelIs(buffer, {100, 100, 200, 200}, kRed)) << "picture " << i;
        EXPECT_EQ(pixelAt(buffer, 200, 200), kBlack);
    }
}

// Windows are kept off screen only while a left-out window overlaps the picture: with the
// program's window on the other monitor the server draws nothing twice, and the picture is right
// either way; moved back and forth, the window is left out each time it is over the monitor.
TEST_F(DisplayCaptureTest, WindowsAreKeptOffScreenOnlyWhileALeftOutWindowOverlapsThePicture)
{
    ASSERT_TRUE(capture->canLeaveOutWindows()) << "Xvfb without Composite";
    Painter painter;
    painter.rootBackground(painter.checker(kSquare, kFirst, kSecond));
    const PixelRect left{0, 0, 1920, 1080}; // the captured monitor; the other is at x 1920
    painter.window(100, 100, 600, 400, 0x00ff00); // green, on the captured monitor
    const std::vector<xcb_window_t> before = painter.rootChildren();
    const xcb_window_t blue = painter.window(2200, 300, 300, 200, 0x0000ff);
    ASSERT_TRUE(setWindowNotShared(blue, true));
    const std::vector<xcb_window_t> withTheWindow = painter.rootChildren();

    auto pool = capture->createPool(left.width, left.height);
    auto shoot = [&](bool leaveOut = true) {
        auto buffer = pool->createPixelBuffer();
        std::string failure;
        EXPECT_TRUE(capture->capture({left, leaveOut, XCB_WINDOW_NONE}, buffer, &failure)) << failure;
        return buffer;
    };
    auto background = [](int x, int y) { return Painter::checkerAt(kSquare, kFirst, kSecond, x, y); };
    struct Case {
        const char* what;
        int x, y;          // the window's place on the root
        bool offScreen;    // windows kept off screen
        PixelRect beneath; // part of its area on the captured monitor (picture coordinates) over the background
    };
    const Case cases[] = {
        {"on the other monitor", 2200, 300, false, {}},
        {"over the green window and the background", 600, 300, true, {700, 300, 200, 200}},
        {"straddling the two monitors", 1800, 700, true, {1800, 700, 120, 200}},
        {"back on the other monitor", 2400, 100, false, {}},
        {"over the background alone", 1000, 600, true, {1000, 600, 300, 200}},
        {"on the other monitor again", 2200, 300, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        painter.move(blue, c.x, c.y);
        const auto picture = shoot();
        EXPECT_EQ(capture->keepsWindowsOffScreen(), c.offScreen);
        EXPECT_FALSE(anyPixelIs(picture, left, kBlue)) << "the marked window is in the picture";
        EXPECT_EQ(pixelAt(picture, 150, 150), kGreen) << "the green window as shown";
        EXPECT_EQ(unlike(picture, {1300, 100, 200, 200}, left, background), std::vector<std::string>{});
        if (!c.beneath.isEmpty()) {
            EXPECT_EQ(unlike(picture, c.beneath, left, background), std::vector<std::string>{});
        }
        if (c.x == 600) {
            EXPECT_EQ(pixelAt(picture, 650, 350), kGreen) << "the green window under it";
        }
        if (!c.offScreen) {
            EXPECT_EQ(painter.rootChildren(), withTheWindow) << "a window of the capture's is left on the root";
        }
    }

    // Masking off: nothing left out, nothing kept off screen.
    painter.move(blue, 600, 300);
    EXPECT_NE(pixelAt(shoot(), 700, 400), kBlue) << "left out";
    EXPECT_TRUE(capture->keepsWindowsOffScreen());
    EXPECT_EQ(pixelAt(shoot(false), 700, 400), kBlue);
    EXPECT_FALSE(capture->keepsWindowsOffScreen());
    painter.destroy(blue);
    EXPECT_EQ(painter.rootChildren(), before);
}
