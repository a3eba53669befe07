#include "app/ui/UtilityWindow.h"

#include "app/ui/KitWindowSharing.h"
#include "app/ui/NSColorHex.h"
#include "platform/appkit/window_traits.h"

#include <QApplication>
#include <QPalette>
#include <QWindow>

UtilityWindow::UtilityWindow(QWidget* parent) : QWidget(parent, Qt::Window | Qt::FramelessWindowHint)
{
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, colorWithHexColorString("212e3b"));
    setPalette(palette);
    setAutoFillBackground(true);
    platform::setFloating(this, true);
    platform::setOnAllDesktops(this, true);
    kit::setSharingTypeNone(this);
}

void UtilityWindow::setTransientParentWindow(QWidget* window)
{
    transientParent_ = window ? window->window() : nullptr;
    if (windowHandle())
        applyTransientParent();
}

void UtilityWindow::showEvent(QShowEvent* event)
{
    applyTransientParent();
    QWidget::showEvent(event);
}

void UtilityWindow::applyTransientParent()
{
    QWindow* handle = windowHandle();
    if (!handle)
        return;
    // A parent window that has no native window yet, or none at all, leaves this one on its own.
    QWindow* parent = transientParent_ ? transientParent_->windowHandle() : nullptr;
    if (handle->transientParent() != parent)
        handle->setTransientParent(parent);
}

void UtilityWindow::stepAside()
{
    if (stepAside_)
        stepAside_();
    else
        hide();
}

void bringIntoSight(QWidget* view)
{
    QWidget* window = view ? view->window() : nullptr;
    if (!window || !window->isVisible())
        return;
    // Where the user has the program: the keyboard goes with the question. Read before a utility
    // window steps aside (its close may give the keyboard on by itself).
    const bool programHasTheKeyboard = QApplication::activeWindow() != nullptr;
    const QRect frame = window->frameGeometry();
    for (QWidget* topLevel : QApplication::topLevelWidgets()) {
        auto* utility = dynamic_cast<UtilityWindow*>(topLevel);
        if (utility && utility != window && utility->isVisible() && utility->frameGeometry().intersects(frame))
            utility->stepAside();
    }
    window->raise();
    if (programHasTheKeyboard)
        window->activateWindow();
}
