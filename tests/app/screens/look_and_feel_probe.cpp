// The broadcaster's main window in a program of its own, on the X display it is started on, for
// the tests that look at it from outside as a window manager and a user do: its names, its size
// hints, its title bar taking a press and a drag, and two themed buttons under the pointer.
//
//   look_and_feel_probe
//
// Set up as the broadcaster sets itself up (every window named for every window manager). The
// window (class MainWindow, titled "Tessarine") holds a title bar along its top, 34 high, and the
// start screen's two choices: "Start a broadcast" (filled) and "Record a video" (outlined), each
// 200 x 36, at (50, 100) and (50, 150) in the window. Once it has painted and the server has
// carried that out, it prints "ready window=<X window> x=<x> y=<y>". The key "r" typed into it
// makes the window 82 high (as a collapse does), "m" moves it by (40, 30). A press on a choice
// prints "pressed <its object name>" once the pressed look is on the server.

#include "app/screens/MainWindowController.h"
#include "app/screens/ScreenBindings.h"
#include "app/screens/StatusViews.h"
#include "app/ui/RoundedColoredButton.h"
#include "platform/appkit/window_sharing.h"
#include "platform/appkit/window_traits.h"

#include <QApplication>
#include <QKeyEvent>
#include <QTimer>
#include <QWindow>

#include <cstdio>

namespace {

// The window's own keys: "r" resizes it, "m" moves it.
class KeyWatcher : public QObject {
public:
    explicit KeyWatcher(QWidget* window) : QObject(window), window_(window) { window->installEventFilter(this); }

    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() != QEvent::KeyPress)
            return false;
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_R)
            window_->resize(window_->width(), 82);
        else if (key == Qt::Key_M)
            window_->move(window_->pos() + QPoint(40, 30));
        else
            return false;
        return true;
    }

private:
    QWidget* window_;
};

} // namespace

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    platform::nameWindowsForEveryWindowManager();

    auto* window = new MainWindow;
    window->setWindowTitle(QStringLiteral("Tessarine"));
    QWidget* panel = screens::makePanel();
    panel->resize(screens::kScreenWidth, screens::kScreenHeight);
    auto* titleBar = new TitleBarView(panel);
    titleBar->setGeometry(0, 0, screens::kScreenWidth, 34);
    auto* start = screens::makePillButton(panel, "startABroadcastButton", RoundedColoredButton::ThemeFilled, QSize(200, 36));
    start->move(50, 100);
    start->setText(QStringLiteral("Start a broadcast"));
    auto* record = screens::makePillButton(panel, "recordAVideoButton", RoundedColoredButton::ThemeOutlined, QSize(200, 36));
    record->move(50, 150);
    record->setText(QStringLiteral("Record a video"));
    // A press is told once its look is on the server.
    for (RoundedColoredButton* button : {start, record})
        QObject::connect(button, &QAbstractButton::pressed, button, [button] {
            QGuiApplication::sync();
            std::printf("pressed %s\n", qPrintable(button->objectName()));
            std::fflush(stdout);
        });
    window->setContentView(panel);
    window->resize(screens::kScreenWidth, screens::kScreenHeight);
    window->move(100, 100);
    new KeyWatcher(window);
    window->show();

    // Once exposed: painted, and a round trip so the server has carried the paint out.
    auto* exposure = new QTimer(window);
    QObject::connect(exposure, &QTimer::timeout, window, [window, exposure] {
        if (!window->windowHandle() || !window->windowHandle()->isExposed())
            return;
        exposure->stop();
        window->repaint();
        QGuiApplication::sync();
        const QPoint at = window->geometry().topLeft();
        std::printf("ready window=%u x=%d y=%d\n", platform::windowNumber(window), at.x(), at.y());
        std::fflush(stdout);
    });
    exposure->start(20);
    return application.exec();
}
