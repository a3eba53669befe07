// The kit's floating windows in a program of their own, on the X display it is started on, for
// the window tests to look at from outside: a green window over the whole screen that reports
// presses, the overlay window over it, a collapsible window with red content at (0, 0, 200, 100)
// and a plain red window at (300, 0, 200, 100). When all are mapped it prints
// "ready overlay=<id> collapsible=<id> below=<id> plain=<id>"; each press on the green window
// prints "pressed below x y".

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
    QPalette green = below.palette();
    green.setColor(QPalette::Window, QColor(0, 255, 0));
    below.setPalette(green);
    below.setAutoFillBackground(true);
    below.show();

    auto overlay = OverlayController::create();
    overlay->setContentViewController(OverlayViewController::create());
    overlay->showWindow();

    QPalette red;
    red.setColor(QPalette::Window, QColor(255, 0, 0));
    CollapsibleWindow collapsible;
    auto* content = new QWidget;
    content->setPalette(red);
    content->setAutoFillBackground(true);
    collapsible.setContentView(content);
    collapsible.setGeometry(0, 0, 200, 100);
    collapsible.show();

    QWidget plain(nullptr, Qt::FramelessWindowHint);
    plain.setPalette(red);
    plain.setAutoFillBackground(true);
    plain.setGeometry(300, 0, 200, 100);
    plain.show();

    QTimer::singleShot(300, [&] {
        std::printf("ready overlay=%llu collapsible=%llu below=%llu plain=%llu\n",
                    (unsigned long long)overlay->window()->winId(), (unsigned long long)collapsible.winId(),
                    (unsigned long long)below.winId(), (unsigned long long)plain.winId());
        std::fflush(stdout);
    });
    return app.exec();
}
