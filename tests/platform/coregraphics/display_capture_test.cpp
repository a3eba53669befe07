// Capture of a private Xvfb: windows of known colours show where they are; a window marked not
// shared is left out and what lies below shows instead; with masking off it is back; replies
// and requests that do not hold up are refused; the cursor follows an XTest move.

#include "platform/coregraphics/display_capture.h"
#include "platform/coregraphics/window_mark.h"
#include "tests/support/pictures.h"
#include "tests/support/x11_painter.h"
#include "tests/support/xvfb.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace platform;
using namespace testing_support;

namespace {

using Painter = X11Painter;

class DisplayCaptureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(xvfb.start());
        capture = DisplayCapture::open();
        ASSERT_NE(capture, nullptr);
    }
    XvfbDisplay xvfb;
    std::shared_ptr<DisplayCapture> capture;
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
