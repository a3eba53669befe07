#include "app/ui/UtilityWindow.h"

#include "app/ui/KitWindowSharing.h"
#include "app/ui/NSColorHex.h"
#include "platform/appkit/window_traits.h"

#include <QApplication>
#include <QPalette>
#include <QWindow>

#include <algorithm>
#include <vector>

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

namespace {

// The views brought into sight so far; a view gone, hidden or out of its window asks no more.
std::vector<QPointer<QWidget>>& broughtIntoSight()
{
    static std::vector<QPointer<QWidget>> views;
    return views;
}

} // namespace

void bringIntoSight(QWidget* view)
{
    if (!view)
        return;
    auto& views = broughtIntoSight();
    views.erase(std::remove_if(views.begin(), views.end(), [](const QPointer<QWidget>& v) { return !v; }), views.end());
    if (std::find(views.begin(), views.end(), view) == views.end())
        views.emplace_back(view);
    QWidget* window = view->window();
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
    if (programHasTheKeyboard && !window->isMinimized()) {
        window->activateWindow();
        return;
    }
    // The user is elsewhere: the keyboard is not taken from them, nor a minimised window restored
    // over their work (an activation would do both). The window manager marks the window until
    // the user comes back to it.
    platform::requestAttention(window);
}

bool presentsSomethingToAnswer(const QWidget* window)
{
    if (!window)
        return false;
    for (const QPointer<QWidget>& view : broughtIntoSight())
        if (view && view->window() == window && view->isVisible())
            return true;
    return false;
}
