// The not-shared mark on a real widget: Qt runs on xcb against a private Xvfb (started before the
// test main makes the QApplication), the widget is marked and unmarked, and capture leaves it out
// and takes it back. With the application-wide filter, pop-ups, menus, combo lists, tool tips and
// dialogs are in no picture, their first included, and a destroyed window's mark goes.

#include "platform/appkit/window_sharing.h"
#include "platform/coregraphics/display_capture.h"
#include "platform/coregraphics/window_mark.h"
#include "tests/support/pictures.h"
#include "tests/support/pump.h"
#include "tests/support/test_sources.h"
#include "tests/support/x11_painter.h"
#include "tests/support/xvfb.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QMenu>
#include <QPointer>
#include <QPalette>
#include <QToolTip>
#include <QWidget>
#include <QWindow>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

using namespace testing_support;

namespace {

// Before main: the QApplication of the test main must find the display and the xcb platform.
std::unique_ptr<XvfbDisplay> startDisplay()
{
    auto display = std::make_unique<XvfbDisplay>();
    // The program is shared with other files: the display, and the xcb platform it puts the whole
    // program on, are for a run of this file's cases only.
    if (runsCasesOf("window_sharing_test.cpp") && display->start())
        setenv("QT_QPA_PLATFORM", "xcb", 1);
    return display;
}
const std::unique_ptr<XvfbDisplay> display = startDisplay();

} // namespace

namespace {

// A red window at (100, 100), 300 x 200, over the green the tests paint.
void paintRed(QWidget& widget)
{
    QPalette palette;
    palette.setColor(QPalette::Window, Qt::red);
    widget.setPalette(palette);
    widget.setAutoFillBackground(true);
    widget.setGeometry(100, 100, 300, 200);
}

} // namespace

TEST(WindowSharing, AMarkedWidgetIsLeftOutOfCapture)
{
    ASSERT_FALSE(display->name().empty());
    X11Painter painter;
    painter.window(0, 0, 800, 600, 0x00ff00);

    QWidget widget(nullptr, Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint);
    paintRed(widget);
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

// A flag change on a window whose native window was made but not shown (kept above others, as a
// floating window is) has Qt make it again inside its show, telling nobody; the widget's own
// winId() then names a window that is gone. The mark, and the number the capture is given, follow
// the window shown; a window marked before it is made is made once, with its later flags.
TEST(WindowSharing, TheMarkAndTheNumberFollowTheNativeWindowQtMakesAgain)
{
    ASSERT_FALSE(display->name().empty());
    X11Painter painter;
    painter.window(0, 0, 800, 600, 0x00ff00);
    auto capture = platform::DisplayCapture::open();
    ASSERT_NE(capture, nullptr);
    auto pool = capture->createPool(800, 600);
    std::string failure;
    auto centre = [&](bool leaveOut, xcb_window_t also) {
        auto buffer = pool->createPixelBuffer();
        EXPECT_TRUE(capture->capture({{0, 0, 800, 600}, leaveOut, also}, buffer, &failure)) << failure;
        return pixelAt(buffer, 250, 200);
    };

    struct Case {
        const char* what;
        bool madeBeforeTheMark; // the native window made (its number asked) before the mark
        bool madeAgain;         // so Qt makes it again at the show
    };
    const Case cases[] = {{"marked, then kept above", false, false}, {"made, marked, then kept above", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QWidget widget(nullptr, Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint);
        paintRed(widget);
        const std::uint32_t first = c.madeBeforeTheMark ? platform::windowNumber(&widget) : 0;
        platform::setWindowSharingNone(&widget, true);
        EXPECT_TRUE(platform::isWindowSharingNone(&widget));
        widget.setWindowFlag(Qt::WindowStaysOnTopHint, true);
        widget.show();
        ASSERT_TRUE(pumpUntil([&] { return widget.windowHandle() && widget.windowHandle()->isExposed(); }));

        const std::uint32_t shown = platform::windowNumber(&widget);
        EXPECT_EQ(shown, std::uint32_t(widget.windowHandle()->winId()));
        if (c.madeAgain) {
            EXPECT_NE(shown, first) << "Qt did not make the window again: this case shows nothing";
        } else {
            EXPECT_EQ(widget.internalWinId(), WId(shown)) << "made once";
        }
        EXPECT_TRUE(platform::isWindowSharingNone(&widget));
        const auto marked = platform::windowsMarkedNotSharedHere();
        EXPECT_NE(std::find(marked.begin(), marked.end(), xcb_window_t(shown)), marked.end());
        if (first != 0 && first != shown) {
            EXPECT_EQ(std::find(marked.begin(), marked.end(), xcb_window_t(first)), marked.end()) << "the gone window is forgotten";
        }

        EXPECT_TRUE(pumpUntil([&] { return centre(false, XCB_WINDOW_NONE) == kRed; }));
        EXPECT_TRUE(pumpUntil([&] { return centre(true, XCB_WINDOW_NONE) == kGreen; })) << "marked";
        platform::setWindowSharingNone(&widget, false);
        EXPECT_EQ(centre(true, XCB_WINDOW_NONE), kRed);
        EXPECT_TRUE(pumpUntil([&] { return centre(true, xcb_window_t(shown)) == kGreen; })) << "left out by its number";
    }
}

namespace {

// How many pixels of the picture are exactly that colour.
int countOf(const platform::PixelBufferRef& buffer, std::uint32_t colour)
{
    int count = 0;
    for (int y = 0; y < buffer->height(); ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(buffer->baseAddress(0) + y * buffer->bytesPerRow(0));
        for (int x = 0; x < buffer->width(); ++x)
            count += (row[x] | 0xff000000u) == colour;
    }
    return count;
}

// Takes pictures of the top-left 800 x 600 without a pause on a thread of its own, with marked
// windows left out, and counts those that show a fault: red, unless told otherwise.
class Recorder {
public:
    explicit Recorder(std::function<bool(const platform::PixelBufferRef&)> faulty =
                          [](const platform::PixelBufferRef& picture) { return countOf(picture, kRed) > 0; })
        : capture_(platform::DisplayCapture::open()), pool_(capture_ ? capture_->createPool(800, 600) : nullptr),
          faulty_(std::move(faulty))
    {
        if (capture_)
            thread_ = std::thread([this] { run(); });
    }
    ~Recorder()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    bool running() const { return capture_ != nullptr; }
    int frames() const { return frames_; }
    int redFrames() const { return redFrames_; }
    std::string failure() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return failure_;
    }

private:
    void run()
    {
        while (!stop_) {
            auto buffer = pool_->createPixelBuffer();
            std::string failure;
            if (!capture_->capture({{0, 0, 800, 600}, true, XCB_WINDOW_NONE}, buffer, &failure)) {
                std::lock_guard<std::mutex> lock(mutex_);
                failure_ = failure;
                continue;
            }
            if (faulty_(buffer))
                ++redFrames_;
            ++frames_;
        }
    }

    std::shared_ptr<platform::DisplayCapture> capture_;
    std::shared_ptr<platform::PixelBufferPool> pool_;
    std::function<bool(const platform::PixelBufferRef&)> faulty_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> frames_{0};
    std::atomic<int> redFrames_{0};
    mutable std::mutex mutex_;
    std::string failure_;
};

} // namespace

TEST(WindowSharing, EveryWindowTheProgramShowsIsLeftOutFromItsFirstPicture)
{
    ASSERT_FALSE(display->name().empty());
    platform::keepAllWindowsOutOfCapture();
    X11Painter painter;
    painter.window(0, 0, 800, 600, 0x00ff00);
    qApp->setStyleSheet(QStringLiteral("QMenu, QToolTip, QComboBox QAbstractItemView, QDialog, .RedPopup "
                                       "{ background: #ff0000; color: #ff0000; border: none; }"
                                       "QMenu::item { background: #ff0000; color: #ff0000; }"));

    QWidget owner(nullptr, Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint);
    owner.setGeometry(50, 50, 300, 200);
    auto* combo = new QComboBox(&owner);
    combo->setGeometry(10, 10, 150, 30);
    combo->addItems({QStringLiteral("One"), QStringLiteral("Two"), QStringLiteral("Three")});
    owner.show();

    auto masked = platform::DisplayCapture::open();
    ASSERT_NE(masked, nullptr);
    auto pool = masked->createPool(800, 600);
    std::string failure;
    auto redWithMaskingOff = [&] {
        auto buffer = pool->createPixelBuffer();
        EXPECT_TRUE(masked->capture({{0, 0, 800, 600}, false, XCB_WINDOW_NONE}, buffer, &failure)) << failure;
        return countOf(buffer, kRed);
    };

    Recorder recorder;
    ASSERT_TRUE(recorder.running());
    QMenu menu;
    menu.addAction(QStringLiteral("Logout"));
    menu.addAction(QStringLiteral("Quit"));
    QWidget popup(nullptr, Qt::Popup);
    popup.setProperty("class", QStringLiteral("RedPopup"));
    popup.setAttribute(Qt::WA_StyledBackground);
    popup.resize(200, 120);
    QDialog dialog;
    dialog.resize(240, 160);
    struct Shown {
        const char* what;
        std::function<QWidget*()> show;
        std::function<void()> hide;
    } windows[] = {
        {"pop-up", [&] { popup.move(400, 300); popup.show(); return &popup; }, [&] { popup.close(); }},
        {"menu", [&] { menu.popup(QPoint(420, 100)); return &menu; }, [&] { menu.close(); }},
        {"combo list",
         [&] {
             combo->showPopup();
             return combo->view()->window();
         },
         [&] { combo->hidePopup(); }},
        {"tool tip",
         [&] {
             QToolTip::showText(QPoint(500, 400), QStringLiteral("Share the link"), nullptr, QRect(), 100000);
             for (QWidget* top : QApplication::topLevelWidgets())
                 if (top->inherits("QTipLabel") && top->isVisible())
                     return top;
             return static_cast<QWidget*>(nullptr);
         },
         [&] { QToolTip::hideText(); }},
        {"dialog", [&] { dialog.move(100, 300); dialog.show(); return &dialog; }, [&] { dialog.close(); }},
    };
    for (auto& window : windows) {
        const int redBefore = recorder.redFrames();
        QPointer<QWidget> shown = window.show();
        ASSERT_NE(shown, nullptr) << window.what;
        // Masking off shows it: it is mapped and drawn. A tool tip closes itself (and is deleted)
        // at an activation change, and the previous window's can arrive after it is shown on a
        // loaded machine: one that went is shown again.
        EXPECT_TRUE(pumpUntil([&] {
            if (!shown || !shown->isVisible())
                shown = window.show();
            return redWithMaskingOff() > 50;
        })) << window.what;
        ASSERT_NE(shown, nullptr) << window.what;
        // Marked as the widget knows its window: the window on screen is the one marked at Show.
        EXPECT_TRUE(platform::isWindowSharingNone(shown)) << window.what;
        // A few more pictures with it on screen.
        const int framesThen = recorder.frames();
        EXPECT_TRUE(pumpUntil([&] { return recorder.frames() >= framesThen + 3; })) << recorder.failure();
        EXPECT_EQ(recorder.redFrames(), redBefore) << window.what << " reached a picture";
        window.hide();
        EXPECT_TRUE(pumpUntil([&] { return redWithMaskingOff() == 0; })) << window.what;
    }
    EXPECT_GT(recorder.frames(), 0);
    EXPECT_EQ(recorder.redFrames(), 0);
}

TEST(WindowSharing, ADestroyedWindowsMarkIsForgotten)
{
    ASSERT_FALSE(display->name().empty());
    platform::keepAllWindowsOutOfCapture();
    std::uint32_t number = 0;
    {
        QWidget window(nullptr, Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint);
        window.setGeometry(10, 10, 50, 50);
        window.show();
        number = platform::windowNumber(&window);
        ASSERT_NE(number, 0u);
        EXPECT_TRUE(platform::isWindowSharingNone(&window));
        const auto marked = platform::windowsMarkedNotSharedHere();
        EXPECT_NE(std::find(marked.begin(), marked.end(), number), marked.end());
        // Hidden and shown again: still marked, once.
        window.hide();
        window.show();
        const auto again = platform::windowsMarkedNotSharedHere();
        EXPECT_EQ(std::count(again.begin(), again.end(), number), 1);
    }
    const auto marked = platform::windowsMarkedNotSharedHere();
    EXPECT_EQ(std::find(marked.begin(), marked.end(), number), marked.end());
}

// The program's window and a pop-over reaching out of it, on a desktop whose only picture is the
// root's own background (a bare server, or a window manager that paints the root): every picture
// shows that background where they stand, from the first one they are in.
TEST(WindowSharing, EveryPictureShowsTheDesktopUnderTheProgramsWindows)
{
    ASSERT_FALSE(display->name().empty());
    platform::keepAllWindowsOutOfCapture();
    constexpr int kSquare = 16;
    constexpr std::uint32_t kFirst = 0xd08020, kSecond = 0x2060c0;
    X11Painter painter;
    painter.rootBackground(painter.checker(kSquare, kFirst, kSecond));
    const QRect windowArea(100, 100, 300, 200), popoverArea(300, 250, 220, 160);
    // Every pixel of both areas shows the background, in the picture of the top-left 800 x 600.
    auto desktopHidden = [&](const platform::PixelBufferRef& picture) {
        for (const QRect& area : {windowArea, popoverArea})
            for (int y = area.top(); y <= area.bottom(); ++y)
                for (int x = area.left(); x <= area.right(); ++x)
                    if (pixelAt(picture, x, y) != X11Painter::checkerAt(kSquare, kFirst, kSecond, x, y))
                        return true;
        return false;
    };
    Recorder recorder(desktopHidden);
    ASSERT_TRUE(recorder.running());

    QWidget window(nullptr, Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint);
    paintRed(window);
    window.setGeometry(windowArea);
    window.show();
    QWidget popover(&window, Qt::Popup);
    popover.setProperty("class", QStringLiteral("RedPopup"));
    qApp->setStyleSheet(QStringLiteral(".RedPopup { background: #ff0000; }"));
    popover.setAttribute(Qt::WA_StyledBackground);
    popover.setGeometry(popoverArea);
    popover.show();

    auto masked = platform::DisplayCapture::open();
    ASSERT_NE(masked, nullptr);
    auto pool = masked->createPool(800, 600);
    auto redWithMaskingOff = [&] {
        auto buffer = pool->createPixelBuffer();
        std::string failure;
        EXPECT_TRUE(masked->capture({{0, 0, 800, 600}, false, XCB_WINDOW_NONE}, buffer, &failure)) << failure;
        return pixelAt(buffer, 150, 150) == kRed && pixelAt(buffer, 480, 380) == kRed;
    };
    // Both on screen and drawn, then some pictures more.
    EXPECT_TRUE(pumpUntil(redWithMaskingOff));
    const int framesThen = recorder.frames();
    EXPECT_TRUE(pumpUntil([&] { return recorder.frames() >= framesThen + 10; })) << recorder.failure();
    popover.close();
    window.close();
    EXPECT_GT(recorder.frames(), 0);
    EXPECT_EQ(recorder.redFrames(), 0) << "pictures without the desktop under the windows";
}
