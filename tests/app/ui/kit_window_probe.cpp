// The kit's floating windows in a program of their own, on the X display it is started on, for
// the window tests to look at from outside: a plain window over the whole screen that reports
// presses, the overlay window over it, and a collapsible window in the top-left corner. When all
// are mapped it prints "ready overlay=<id> collapsible=<id> below=<id>"; each press on the plain
// window prints "pressed below x y".

#include "app/screens/OverlayViewController.h"
#include "app/ui/CollapsibleWindow.h"
#include "app/ui/OverlayWindow.h"

#include <QApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QTimer>

#include <cstdio>

namespace {

class Below : public QWidget {
public:
    Below() : QWidget(nullptr, Qt::FramelessWindowHint) {}

protected:
    void mousePressEvent(QMouseEvent* event) override
    {
        std::printf("pressed below %d %d\n", int(event->globalPosition().x()), int(event->globalPosition().y()));
        std::fflush(stdout);
    }
};

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    Below below;
    below.setGeometry(QGuiApplication::primaryScreen()->geometry());
    below.show();

    auto overlay = OverlayController::create();
    overlay->setContentViewController(OverlayViewController::create());
    overlay->showWindow();

    CollapsibleWindow collapsible;
    collapsible.setGeometry(0, 0, 200, 100);
    collapsible.show();

    QTimer::singleShot(300, [&] {
        std::printf("ready overlay=%llu collapsible=%llu below=%llu\n", (unsigned long long)overlay->window()->winId(),
                    (unsigned long long)collapsible.winId(), (unsigned long long)below.winId());
        std::fflush(stdout);
    });
    return app.exec();
}
