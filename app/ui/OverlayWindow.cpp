/*
 * Sets up the overlay window and keeps it over one display. OverlayWindow is a frameless tool
 * window kept on top and left out of capture, and its content fills it through a margin-free
 * layout. windowDidLoad makes the window translucent, click-through and override-redirect,
 * connects display changes to shouldRepositionWindow and places the window once.
 * shouldRepositionWindow then gives it a whole display's geometry.
 */
#include "app/ui/OverlayWindow.h"

#include "app/ui/KitWindowSharing.h"
#include "platform/appkit/window_traits.h"

#include <QApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QVBoxLayout>
#include <QWindow>

OverlayWindow::OverlayWindow(QWidget* parent) : QWidget(parent, Qt::FramelessWindowHint | Qt::Tool)
{
    // The highest level there is: above every other window; never in a captured picture.
    platform::setFloating(this, true);
    kit::setSharingTypeNone(this);
}

void OverlayWindow::setContentView(QWidget* view)
{
    auto* layout = qobject_cast<QVBoxLayout*>(this->layout());
    // The first call creates the layout; later calls add their view to the same one, below the
    // earlier views.
    if (!layout) {
        layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
    }
    layout->addWidget(view);
}

void OverlayWindow::releaseSurface()
{
    // Only a hidden window that has a native window is destroyed. The QWidget itself stays, so a
    // later show() creates the native window again.
    if (!isVisible() && testAttribute(Qt::WA_WState_Created))
        destroy();
}

void OverlayController::windowDidLoad()
{
    platform::WindowController::windowDidLoad();
    QWidget* overlay = window();
    overlay->setAttribute(Qt::WA_TranslucentBackground);
    overlay->setAttribute(Qt::WA_NoSystemBackground);
    platform::setFloating(overlay, true);
    platform::setClickThrough(overlay, true);
    platform::setOverrideRedirect(overlay, true);

    // Follow the display of the application's main window; with none, any window's change of
    // display repositions the overlay.
    std::weak_ptr<OverlayController> weak = weakFromThis<OverlayController>();
    auto reposition = [weak] {
        if (auto self = weak.lock())
            self->shouldRepositionWindow();
    };
    QWidget* main = QApplication::activeWindow();
    if (main && main != overlay && main->windowHandle()) {
        QObject::connect(main->windowHandle(), &QWindow::screenChanged, overlay, reposition);
    } else {
        for (QWindow* w : QGuiApplication::topLevelWindows())
            if (w != overlay->windowHandle())
                QObject::connect(w, &QWindow::screenChanged, overlay, reposition);
    }
    shouldRepositionWindow();
}

void OverlayController::shouldRepositionWindow()
{
    QWidget* overlay = window();
    QScreen* screen = nullptr;
    // The first listed top-level widget other than the overlay decides the display. With none, the
    // primary display is used, and with no display at all the geometry is left as it was.
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w == overlay || !w->isWindow())
            continue;
        screen = w->screen();
        break;
    }
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (screen)
        overlay->setGeometry(screen->geometry());
}
