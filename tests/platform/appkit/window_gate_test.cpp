// No new window while new windows are refused: Qt runs on xcb against a private Xvfb (started
// before the test main makes the QApplication), and the test watches the root window for every
// map from a connection of its own. A window shown under the refusal (new, shown again after it
// was closed, a pop-up menu, a dialog) is never mapped and reads as not shown; one already on the
// screen stays there; once the last handle goes, the same windows show as before.

#include "platform/appkit/window_gate.h"
#include "tests/support/pump.h"
#include "tests/support/test_sources.h"
#include "tests/support/x11_root_maps.h"
#include "tests/support/xvfb.h"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QMenu>
#include <QWidget>
#include <QWindow>

#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

// Before main: the QApplication of the test main must find the display and the xcb platform.
std::unique_ptr<XvfbDisplay> startDisplay()
{
    auto display = std::make_unique<XvfbDisplay>();
    if (runsCasesOf("window_gate_test.cpp") && display->start({"-screen", "0", "1280x800x24", "-noreset"}))
        setenv("QT_QPA_PLATFORM", "xcb", 1);
    return display;
}
const std::unique_ptr<XvfbDisplay> display = startDisplay();

xcb_window_t nativeWindow(QWidget& widget)
{
    return xcb_window_t(widget.windowHandle() ? widget.windowHandle()->winId() : widget.winId());
}

} // namespace

TEST(WindowGate, NoNewWindowIsMappedWhileRefusedAndThoseOnTheScreenStay)
{
    ASSERT_FALSE(display->name().empty());
    X11RootMaps maps;
    ASSERT_TRUE(maps.ok());

    QWidget onTheScreen;
    onTheScreen.setGeometry(20, 20, 200, 150);
    onTheScreen.show();
    QWidget closedByTheEnding;
    closedByTheEnding.setGeometry(300, 20, 200, 150);
    closedByTheEnding.show();
    ASSERT_TRUE(pumpUntil([&] { return maps.wasMapped(nativeWindow(onTheScreen)) && maps.wasMapped(nativeWindow(closedByTheEnding)); }, 10s));

    std::vector<QWidget*> reported;
    auto refusal = platform::refuseNewWindows([&](QWidget& window) { reported.push_back(&window); });
    ASSERT_TRUE(refusal);
    EXPECT_TRUE(platform::newWindowsRefused());
    // A second handle (another ending's): the gate stays until both are gone.
    auto second = platform::refuseNewWindows();
    const std::size_t mappedBefore = maps.mapped().size();

    closedByTheEnding.hide();
    QWidget fresh;
    fresh.setObjectName(QStringLiteral("fresh"));
    fresh.setGeometry(40, 300, 200, 150);
    QMenu menu;
    menu.addAction(QStringLiteral("Item"));
    QDialog dialog;
    dialog.resize(200, 100);
    struct Case {
        const char* what;
        QWidget* window;
        std::function<void()> show;
    };
    const std::vector<Case> cases{
        {"a new window", &fresh, [&] { fresh.show(); }},
        {"a window shown again after it was closed", &closedByTheEnding, [&] { closedByTheEnding.show(); }},
        {"a pop-up menu", &menu, [&] { menu.popup(QPoint(60, 60)); }},
        {"a dialog", &dialog, [&] { dialog.show(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reported.clear();
        c.show();
        EXPECT_EQ(reported, std::vector<QWidget*>{c.window}) << "reported once, as it is shown";
        EXPECT_TRUE(pumpUntil([&] { return !c.window->isVisible(); }, 5s)) << "reads as not shown";
    }
    // The one on the screen stays there, and takes a change as before.
    onTheScreen.setWindowTitle(QStringLiteral("still here"));
    onTheScreen.raise();
    EXPECT_TRUE(onTheScreen.isVisible());

    // A window shown after the last handle has gone is mapped: once it is, the X server has
    // handled every request the program made before, the refused windows' shows among them.
    refusal.reset();
    EXPECT_TRUE(platform::newWindowsRefused()) << "the second handle still refuses";
    second.reset();
    EXPECT_FALSE(platform::newWindowsRefused());
    QWidget sentinel;
    sentinel.setGeometry(600, 300, 50, 50);
    sentinel.show();
    ASSERT_TRUE(pumpUntil([&] { return maps.wasMapped(nativeWindow(sentinel)); }, 10s));
    const std::vector<xcb_window_t> whileRefused(maps.mapped().begin() + std::ptrdiff_t(mappedBefore), maps.mapped().end());
    EXPECT_EQ(whileRefused, std::vector<xcb_window_t>{nativeWindow(sentinel)}) << "nothing mapped while refused";
    EXPECT_TRUE(maps.isViewable(nativeWindow(onTheScreen)));

    // The windows refused before show as any other now.
    for (QWidget* window : {static_cast<QWidget*>(&fresh), &closedByTheEnding}) {
        window->show();
        EXPECT_TRUE(pumpUntil([&] { return maps.isViewable(nativeWindow(*window)); }, 10s)) << window->objectName().toStdString();
        EXPECT_TRUE(window->isVisible());
    }
}
