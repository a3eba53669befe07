// The UI driver's judgement of what another of the program's windows covers: Qt on xcb against a
// private Xvfb (started before the test main makes the QApplication), no window manager, so the
// X server's stacking is the one the program asked for.

#include "app/uidriver/ui_driver.h"

#include "tests/support/peers.h"
#include "tests/support/pump.h"
#include "tests/support/test_sources.h"
#include "tests/support/ui_driver_client.h"
#include "tests/support/xvfb.h"

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QToolTip>
#include <QWidget>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>

using testing_support::JsonValue;
using testing_support::UiDriverClient;

namespace {

// Before main: the QApplication of the test main must find the display and the xcb platform.
std::unique_ptr<testing_support::XvfbDisplay> startDisplay()
{
    auto display = std::make_unique<testing_support::XvfbDisplay>();
    if (testing_support::runsCasesOf("ui_driver_windows_test.cpp") &&
        display->start({"-screen", "0", "1280x800x24", "-noreset", "-nolisten", "tcp"}))
        setenv("QT_QPA_PLATFORM", "xcb", 1);
    return display;
}
const std::unique_ptr<testing_support::XvfbDisplay> display = startDisplay();

template <class Call> auto answeredOnTheMainLoop(Call call)
{
    auto answer = std::async(std::launch::async, call);
    EXPECT_TRUE(testing_support::pumpUntil(
        [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, std::chrono::seconds(30)));
    return answer.get();
}

// A window that draws only a block in its top-left corner, the rest of it see-through.
class CornerWindow : public QWidget {
public:
    CornerWindow() : QWidget(nullptr, Qt::FramelessWindowHint) { setAttribute(Qt::WA_TranslucentBackground); }

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(0, 0, 30, 30, Qt::red); }
};

// Another of the program's windows over the main window's Go live hides it where the X server
// stacks it above the main window, and only there: raised over it, a pop-up menu open over it, a
// translucent window drawing there hide it; the main window raised again, a window that lets clicks
// through (the overlay's banner), a translucent window drawing elsewhere, a tool tip over it, or a
// window beside it do not. Windows themselves stay shown.
TEST(UiDriverWindows, AnotherWindowAboveTheWidgetsCentreHidesIt)
{
    ASSERT_FALSE(display->name().empty()) << "no Xvfb";
    testing_support::TempDir folder;
    UiDriverClient client{folder.path()};
    ::setenv(ui_driver::kSocketVariable, client.socketPath().c_str(), 1);
    ASSERT_TRUE(ui_driver::startIfRequested());

    QWidget main;
    main.setObjectName("mainWindow");
    main.setGeometry(100, 100, 300, 250);
    main.setAutoFillBackground(true);
    auto* goLive = new QPushButton("Go live", &main);
    goLive->setObjectName("broadcastRecordButton");
    goLive->setGeometry(150, 180, 100, 40); // its centre at (300, 300) on the screen
    main.show();

    QWidget other(nullptr, Qt::FramelessWindowHint);
    other.setObjectName("preferencesWindow");
    other.setAutoFillBackground(true);
    other.setGeometry(250, 250, 200, 200);
    CornerWindow corner;
    corner.setObjectName("cornerWindow");
    corner.setGeometry(250, 250, 200, 200);
    QWidget through(nullptr, Qt::FramelessWindowHint | Qt::WindowTransparentForInput);
    through.setObjectName("overlayWindow");
    through.setAutoFillBackground(true);
    through.setGeometry(250, 250, 200, 200);
    QMenu menu;
    menu.setObjectName("dropdownMenu");
    menu.addAction("Preferences");
    menu.addAction("Quit");

    const auto hideAll = [&] {
        other.hide();
        corner.hide();
        through.hide();
        menu.hide();
        QToolTip::hideText();
    };
    const QPoint centre(300, 300);
    // A window of that class shown over Go live's centre.
    const auto shownOverIt = [&](const char* className) {
        return [&, className] {
            for (QWidget* top : QApplication::topLevelWidgets())
                if (top->isVisible() && top->inherits(className) && top->frameGeometry().contains(centre))
                    return true;
            return false;
        };
    };
    struct Case {
        const char* what;
        std::function<void()> arrange;
        bool shown;
        const char* coveredBy;
        std::function<bool()> ready = [] { return true; };
    };
    const Case cases[] = {
        {"alone", [] {}, true, ""},
        {"another window raised over it", [&] { other.show(); other.raise(); }, false, "under window preferencesWindow"},
        {"the main window raised over that one", [&] { main.raise(); }, true, ""},
        {"that one raised again", [&] { other.raise(); }, false, "under window preferencesWindow"},
        {"that one moved beside it", [&] { other.move(500, 100); }, true, ""},
        {"a window that lets clicks through",
         [&] { hideAll(); through.show(); through.raise(); }, true, ""},
        {"a translucent window drawing elsewhere",
         [&] { hideAll(); corner.show(); corner.raise(); }, true, ""},
        {"a translucent window drawing there",
         [&] { corner.move(280, 280); corner.raise(); }, false, "under window cornerWindow"},
        {"a pop-up menu open over it",
         [&] { hideAll(); menu.popup(QPoint(280, 280)); }, false, "under window dropdownMenu", shownOverIt("QMenu")},
        {"a tool tip over it",
         [&] { hideAll(); QToolTip::showText(QPoint(270, 280), "Start the broadcast with a long tip over it", &main); }, true, "", shownOverIt("QLabel")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        ASSERT_TRUE(testing_support::pumpUntil(c.ready, std::chrono::seconds(10)));
        // The X server has the windows where the program asked for them (no window manager).
        JsonValue answer;
        testing_support::pumpUntil(
            [&] {
                answer = answeredOnTheMainLoop([&] { return client.widget("broadcastRecordButton"); });
                return answer["visible"].asBool() == c.shown;
            },
            std::chrono::seconds(5));
        EXPECT_EQ(answer["visible"].asBool(), c.shown) << answer.dump();
        EXPECT_TRUE(answer["qtVisible"].asBool()) << answer.dump();
        EXPECT_EQ(answer["coveredBy"].asString(), c.coveredBy) << answer.dump();
        EXPECT_TRUE(answeredOnTheMainLoop([&] { return client.widget("mainWindow"); })["visible"].asBool());
    }
    hideAll();
    ui_driver::stop();
    ::unsetenv(ui_driver::kSocketVariable);
}

} // namespace
