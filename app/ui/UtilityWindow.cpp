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

// Hears a view brought into sight go (hidden, out of its window, or deleted): once its window has
// nothing left to answer, the window's request for attention is taken back. The user away while a
// question was answered or taken back by the program is not called back to an empty window.
class AnswerWatch : public QObject {
public:
    static constexpr const char* kName = "tessarine.bringIntoSight.watch";

    explicit AnswerWatch(QWidget* view) : QObject(view), view_(view), window_(view->window())
    {
        setObjectName(QLatin1String(kName));
        view->installEventFilter(this);
        QObject::connect(view, &QObject::destroyed, this, [window = window_] { withdrawLater(window); });
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched != view_)
            return false;
        // A spontaneous hide is the window system's (the window minimised): the view still stands.
        if ((event->type() == QEvent::Hide && !event->spontaneous()) || event->type() == QEvent::ParentChange) {
            withdrawLater(window_);
            window_ = view_->window();
        } else if (event->type() == QEvent::Show) {
            window_ = view_->window();
        }
        return false;
    }

private:
    // On a later turn: a screen replacing another hides the old one before the new one shows.
    static void withdrawLater(QPointer<QWidget> window)
    {
        QMetaObject::invokeMethod(qApp, [window] {
            if (window && !presentsSomethingToAnswer(window))
                platform::withdrawAttentionRequest(window);
        }, Qt::QueuedConnection);
    }

    QPointer<QWidget> view_;
    QPointer<QWidget> window_;
};

} // namespace

void bringIntoSight(QWidget* view)
{
    if (!view)
        return;
    auto& views = broughtIntoSight();
    views.erase(std::remove_if(views.begin(), views.end(), [](const QPointer<QWidget>& v) { return !v; }), views.end());
    if (std::find(views.begin(), views.end(), view) == views.end())
        views.emplace_back(view);
    if (!view->findChild<QObject*>(QLatin1String(AnswerWatch::kName), Qt::FindDirectChildrenOnly))
        new AnswerWatch(view);
    QWidget* window = view->window();
    if (!window || !window->isVisible())
        return;
    // Where the user has the program: the keyboard goes with the question. Read from the X
    // server's focus, exact at once (Qt's active window stays for 0.4 s after the user left), and
    // before a utility window steps aside (its close may give the keyboard on by itself).
    const bool programHasTheKeyboard = platform::programHoldsKeyboardFocus();
    const QRect frame = window->frameGeometry();
    for (QWidget* topLevel : QApplication::topLevelWidgets()) {
        auto* utility = dynamic_cast<UtilityWindow*>(topLevel);
        if (utility && utility != window && utility->isVisible() && utility->frameGeometry().intersects(frame))
            utility->stepAside();
    }
    if (programHasTheKeyboard && !window->isMinimized()) {
        // Raised only with the keyboard: the window the user types into is the one in front.
        window->raise();
        window->activateWindow();
        return;
    }
    // The user is elsewhere: the keyboard is not taken from them, nor the window raised over the
    // window they work in, nor a minimised window restored over their work (an activation would
    // do all three). The window manager marks the window until the user comes back to it, or the
    // window has nothing left to answer.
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
