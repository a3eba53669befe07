// The kit's floating windows in a program of their own, on the X display it is started on, for
// the window tests to look at from outside: a green window over the whole screen that reports
// presses, the overlay window over it (its banner titled as the first argument, if any, once
// shown), a collapsible window with red content at (0, 0, 200, 100)
// and a plain red window at (300, 0, 200, 100). Once every window has painted and the X server has
// carried out what that sent (a round trip after the paint), it prints
// "ready overlay=<id> collapsible=<id> below=<id> plain=<id>"; each press on the green window
// prints "pressed below x y", each later expose of it (once drawn again) "exposed below".

#include "app/screens/OverlayViewController.h"
#include "app/ui/CollapsibleWindow.h"
#include "app/ui/OverlayWindow.h"

#include <QApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>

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

// Sees every paint and expose event: ready() once a widget of each of the windows has painted (a
// window is exposed, so mapped, before it paints), then belowExposed() for each later expose of
// the window below (the display capture's first leaving out makes the server expose it again;
// the window's backing store is put on it again in the same pass, without a paint).
class Paints : public QObject {
public:
    Paints(std::set<const QWidget*> windows, const QWidget* below, std::function<void()> ready,
           std::function<void()> belowExposed)
        : waiting_(std::move(windows)), below_(below), ready_(std::move(ready)), belowExposed_(std::move(belowExposed))
    {
    }

protected:
    bool eventFilter(QObject* object, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && object->isWidgetType() && !waiting_.empty()) {
            waiting_.erase(static_cast<QWidget*>(object)->window());
            if (waiting_.empty())
                ready_();
        } else if (event->type() == QEvent::Expose && waiting_.empty() && object == static_cast<QObject*>(below_->windowHandle())) {
            belowExposed_();
        }
        return false;
    }

private:
    std::set<const QWidget*> waiting_;
    const QWidget* below_;
    std::function<void()> ready_, belowExposed_;
};

// Runs then() once the server has carried out what this program sent so far: a paint is followed
// by the backing store's flush in the same pass, which the queued call comes after, and the round
// trip returns once the server has drawn what came before it.
void afterServerDrew(QApplication& app, std::function<void()> then)
{
    QTimer::singleShot(0, [&app, then = std::move(then)] {
        if (auto* x11 = app.nativeInterface<QNativeInterface::QX11Application>()) {
            xcb_connection_t* c = x11->connection();
            std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        }
        then();
    });
}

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
    auto banner = OverlayViewController::create();
    overlay->setContentViewController(banner);
    overlay->showWindow();
    // A title given: the banner retitled once shown, as a message arriving while it shows does.
    if (argc > 1)
        banner->overlayView()->setTitle(QString::fromUtf8(argv[1]));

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

    Paints paints(
        {&below, overlay->window(), &collapsible, &plain}, &below,
        [&] {
            afterServerDrew(app, [&] {
                std::printf("ready overlay=%llu collapsible=%llu below=%llu plain=%llu\n",
                            (unsigned long long)overlay->window()->winId(), (unsigned long long)collapsible.winId(),
                            (unsigned long long)below.winId(), (unsigned long long)plain.winId());
                std::fflush(stdout);
            });
        },
        [&] {
            afterServerDrew(app, [] {
                std::printf("exposed below\n");
                std::fflush(stdout);
            });
        });
    app.installEventFilter(&paints);
    return app.exec();
}
