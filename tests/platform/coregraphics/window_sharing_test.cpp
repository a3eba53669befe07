// The not-shared mark on a real widget: Qt runs on xcb against a private Xvfb (started before the
// test main makes the QApplication), the widget is marked and unmarked, and capture leaves it out
// and takes it back.

#include "platform/appkit/window_sharing.h"
#include "platform/coregraphics/display_capture.h"
#include "tests/support/pictures.h"
#include "tests/support/pump.h"
#include "tests/support/x11_painter.h"
#include "tests/support/xvfb.h"

#include <QPalette>
#include <QWidget>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

using namespace testing_support;

namespace {

// Before main: the QApplication of the test main must find the display and the xcb platform.
std::unique_ptr<XvfbDisplay> startDisplay()
{
    auto display = std::make_unique<XvfbDisplay>();
    if (display->start())
        setenv("QT_QPA_PLATFORM", "xcb", 1);
    return display;
}
const std::unique_ptr<XvfbDisplay> display = startDisplay();

} // namespace

TEST(WindowSharing, AMarkedWidgetIsLeftOutOfCapture)
{
    ASSERT_FALSE(display->name().empty());
    X11Painter painter;
    painter.window(0, 0, 800, 600, 0x00ff00);

    QWidget widget(nullptr, Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint);
    QPalette palette;
    palette.setColor(QPalette::Window, Qt::red);
    widget.setPalette(palette);
    widget.setAutoFillBackground(true);
    widget.setGeometry(100, 100, 300, 200);
    platform::setWindowSharingNone(&widget, true); // before the window is shown
    EXPECT_TRUE(platform::isWindowSharingNone(&widget));
    EXPECT_NE(platform::windowNumber(&widget), 0u);
    widget.show();

    auto capture = platform::DisplayCapture::open();
    ASSERT_NE(capture, nullptr);
    auto pool = capture->createPool(800, 600);
    std::string failure;
    auto centre = [&](bool leaveOut) {
        auto buffer = pool->createPixelBuffer();
        EXPECT_TRUE(capture->capture({{0, 0, 800, 600}, leaveOut, XCB_WINDOW_NONE}, buffer, &failure)) << failure;
        return pixelAt(buffer, 250, 200);
    };
    // Shown and painted: in the picture when nothing is left out, gone when marks count.
    EXPECT_TRUE(pumpUntil([&] { return centre(false) == kRed; }));
    EXPECT_EQ(centre(true), kGreen);

    platform::setWindowSharingNone(&widget, false);
    EXPECT_FALSE(platform::isWindowSharingNone(&widget));
    EXPECT_EQ(centre(true), kRed);
}
