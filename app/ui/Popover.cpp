/*
 * Shows a popover in a frameless Qt::Popup window beside a control. showRelativeToView only marks
 * it pending, and present runs on a later turn of the main queue. present sizes the window, places
 * it below the anchor (or above it), and reparents the content view into it. Every close (close(),
 * Escape or the popup being dismissed) reaches windowHidden, which clears shown, lets go of the
 * content on a later turn and calls the close block. pending_, shown_ and closing_ keep each step
 * from running twice.
 */
#include "app/ui/Popover.h"

#include "app/ui/ColoredView.h"
#include "app/ui/KitWindowSharing.h"
#include "platform/dispatch/dispatch_queue.h"

#include <QCursor>
#include <QGuiApplication>
#include <QHideEvent>
#include <QKeyEvent>
#include <QScreen>
#include <QWidget>

#include <algorithm>

class Popover::Window : public QWidget {
public:
    // The owner is held weakly, so a window that outlives its popover never calls into it.
    explicit Window(Popover& owner) : QWidget(nullptr, Qt::Popup | Qt::FramelessWindowHint), owner_(owner.weakFromThis<Popover>())
    {
        // The press that closes the popover is not delivered again to what lies under it.
        setAttribute(Qt::WA_NoMouseReplay);
        setObjectName("popoverWindow");
    }

protected:
    void hideEvent(QHideEvent* event) override
    {
        QWidget::hideEvent(event);
        // The isDeallocating check keeps the hide done in willDealloc from calling back into a
        // popover being torn down.
        if (auto owner = owner_.lock(); owner && !owner->isDeallocating())
            owner->windowHidden();
    }

    void keyPressEvent(QKeyEvent* event) override
    {
        if (event->key() == Qt::Key_Escape) {
            close();
            return;
        }
        QWidget::keyPressEvent(event);
    }

private:
    std::weak_ptr<Popover> owner_;
};

std::shared_ptr<Popover> Popover::create() { return platform::makeObject<Popover>(); }

void Popover::declareClass(platform::ClassDeclaration<Popover>& d) { d.property("shown", &Popover::isShown); }

Popover::~Popover() = default;

void Popover::willDealloc()
{
    // The close block is dropped first, so tearing down never calls it.
    didClose_ = nullptr;
    if (window_) {
        QWidget* w = window_;
        window_.clear();
        if (content_ && content_->isViewLoaded())
            content_->removeViewFromSuperview();
        w->hide();
        delete w;
    }
    content_.reset();
    Object::willDealloc();
}

QWidget* Popover::window()
{
    if (!window_) {
        window_ = new Window(*this);
        kit::setSharingTypeNone(window_);
        background_ = new PopoverBackgroundView(window_);
        background_->setObjectName("popoverBackgroundView");
    }
    return window_;
}

void Popover::setContentViewController(const std::shared_ptr<platform::ViewController>& controller)
{
    // The content can change only while the popover is neither shown nor waiting to be presented.
    if (shown_ || pending_ || controller == content_)
        return;
    content_ = controller;
}

void Popover::setContentSize(const QSize& size)
{
    contentSize_ = size;
    // Before the popover shows, the size is only stored for present to use.
    if (!window_ || !shown_)
        return;
    // Grows or shrinks from the anchored edge: the top under the control, the bottom above it.
    QRect frame = window_->geometry();
    const bool above = anchor_ && frame.bottom() < anchor_->mapToGlobal(QPoint(0, 0)).y();
    if (above)
        frame.setTop(frame.bottom() + 1 - size.height());
    else
        frame.setHeight(size.height());
    const int centre = frame.center().x();
    frame.setWidth(size.width());
    frame.moveLeft(centre - size.width() / 2);
    // Still inside the screen: a selector that widens under a control near an edge (the windows
    // tab, 578 points) would reach past it.
    if (QScreen* screen = anchor_ ? anchor_->screen() : window_->screen())
        frame.moveLeft(keptInside(frame.left(), size.width(), screen->availableGeometry()));
    window_->setGeometry(frame);
    background_->setGeometry(window_->rect());
    if (content_ && content_->isViewLoaded())
        content_->view()->setGeometry(window_->rect());
}

int Popover::keptInside(int x, int width, const QRect& screen)
{
    // Clamps x so that [x, x + width) lies inside the screen, with the left edge winning when the
    // width is too large. Screen 0..1919, width 300, x 1800 gives 1620.
    return std::max(screen.left(), std::min(x, screen.right() + 1 - width));
}

QRect Popover::placement(const QRect& anchor, const QSize& size, const QRect& screen)
{
    // Centred under the anchor; it goes above only when below would pass the screen's bottom and
    // above still fits. Anchor x 100..199, width 50: the centre is 149, so x = 149 + 1 - 25 = 125.
    const int x = keptInside(anchor.center().x() + 1 - size.width() / 2, size.width(), screen);
    int y = anchor.bottom() + 1;
    if (y + size.height() > screen.bottom() + 1 && anchor.top() - size.height() >= screen.top())
        y = anchor.top() - size.height();
    return QRect(QPoint(x, y), size);
}

void Popover::showRelativeToView(QWidget* view)
{
    if (shown_ || pending_)
        return;
    // A close() before the queued present runs only clears pending_, so nothing is shown.
    pending_ = true;
    anchor_ = view;
    platform::DispatchQueue::main()->async([weak = weakFromThis<Popover>()] {
        if (auto self = weak.lock(); self && !self->isDeallocating())
            self->present();
    });
}

void Popover::present()
{
    if (!pending_)
        return;
    pending_ = false;
    QWidget* w = window();
    QWidget* contentView = content_ ? content_->view() : nullptr;
    QSize size = contentSize_;
    // The size comes from setContentSize first, then from the content view's own size, and is at
    // least 1x1. It is stored for later setContentSize calls.
    if (size.isEmpty() && contentView)
        size = contentView->size();
    if (size.isEmpty())
        size = QSize(1, 1);
    contentSize_ = size;

    QRect anchor;
    QScreen* screen = nullptr;
    if (anchor_) {
        anchor = QRect(anchor_->mapToGlobal(QPoint(0, 0)), anchor_->size());
        screen = anchor_->screen();
    } else {
        anchor = QRect(QCursor::pos(), QSize(0, 0));
        screen = QGuiApplication::screenAt(anchor.topLeft());
    }
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    // With no screen at all, the area is the popover's own rectangle at the anchor, so placement
    // puts the popover at the anchor's left edge, just below it.
    const QRect area = screen ? screen->availableGeometry() : QRect(anchor.topLeft(), size);

    w->setGeometry(placement(anchor, size, area));
    background_->setGeometry(w->rect());
    if (contentView) {
        contentView->setParent(w);
        contentView->setGeometry(w->rect());
        contentView->raise();
        contentView->show();
    }
    willChangeValueForKey("shown");
    shown_ = true;
    didChangeValueForKey("shown");
    w->show();
    w->raise();
}

void Popover::close()
{
    if (pending_) {
        pending_ = false;
        return;
    }
    // A visible window closes through hideEvent. A popover still marked shown whose window is
    // already hidden is cleared directly.
    if (window_ && window_->isVisible())
        window_->close(); // hideEvent does the rest
    else if (shown_)
        windowHidden();
}

void Popover::windowHidden()
{
    if (!shown_ || closing_)
        return;
    closing_ = true;
    willChangeValueForKey("shown");
    shown_ = false;
    auto content = std::move(content_);
    content_.reset();
    if (content && content->isViewLoaded())
        content->removeViewFromSuperview();
    didChangeValueForKey("shown");
    // The close may come from inside the content's own handlers: it goes on a later turn.
    if (content)
        platform::DispatchQueue::main()->async([content = std::move(content)]() mutable { content.reset(); });
    closing_ = false;
    // The block is copied first, so it can replace or clear didClose_ while it runs.
    if (auto block = didClose_)
        block();
}
