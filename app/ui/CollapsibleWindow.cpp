/*
 * Runs the window's size-state machine and pointer tracking. Enter and leave events go through
 * mouseEntered and mouseExited, which switch between the two collapsed states and update hovered,
 * while the owner expands and collapses it with toggleSizeState. Every change passes through
 * setSizeState, which reports it to the delegate. Drags use an offset taken at the press, and an
 * event filter reshapes the content view's mask on each resize.
 */
#include "app/ui/CollapsibleWindow.h"

#include "app/ui/KitWindowSharing.h"
#include "platform/appkit/window_traits.h"

#include <QEvent>
#include <QMouseEvent>
#include <QPainterPath>
#include <QRegion>
#include <QVBoxLayout>

CollapsibleWindow::CollapsibleWindow(QWidget* parent) : QWidget(parent, Qt::Window | Qt::FramelessWindowHint)
{
    setAttribute(Qt::WA_TranslucentBackground);
    setMouseTracking(true);
    setSizeState(0);
    setCollapsible(true);
    platform::setOnAllDesktops(this, true);
    kit::setSharingTypeNone(this);
}

void CollapsibleWindow::setSizeState(std::uint64_t state)
{
    // A window that cannot collapse always stores Expanded, whatever was asked, and the delegate
    // is then told sizeState(): setCollapsible(false) reports 0.
    sizeState_ = collapsible_ ? WindowSizeState(state) : WindowSizeState::Expanded;
    if (state > std::uint64_t(WindowSizeState::CollapsedPointerOutside))
        return;
    // The delegate is told on every call, even when the state did not change. An expired delegate,
    // or one that is not a CollapsibleWindowDelegate, is skipped without notice.
    auto delegate = delegate_.lock();
    if (auto* listener = dynamic_cast<CollapsibleWindowDelegate*>(delegate.get()))
        listener->collapsibleWindowDidChangedSizeState(*this, sizeState());
}

void CollapsibleWindow::toggleSizeState()
{
    if (!collapsible_)
        return;
    const bool collapsed = sizeState_ == WindowSizeState::CollapsedPointerInside
                           || sizeState_ == WindowSizeState::CollapsedPointerOutside;
    // Either collapsed state expands; an expanded window goes to state 1, pointer inside.
    setSizeState(collapsed ? WindowSizeState::Expanded : WindowSizeState::CollapsedPointerInside);
}

void CollapsibleWindow::setCollapsible(bool collapsible)
{
    collapsible_ = collapsible;
    if (!collapsible)
        setSizeState(WindowSizeState::Expanded);
}

void CollapsibleWindow::setHovered(bool hovered)
{
    if (hovered_ == hovered)
        return;
    hovered_ = hovered;
    Q_EMIT hoveredChanged();
}

void CollapsibleWindow::mouseEntered()
{
    if (collapsible_ && sizeState_ != WindowSizeState::Expanded) {
        // A set resizing flag swallows one enter while collapsed: the flag is cleared and neither
        // the state nor hovered changes. With resizing true and state 2, after the enter the state
        // stays 2, hovered stays false and resizing is false.
        if (resizing_) {
            resizing_ = false;
            return;
        }
        if (sizeState_ == WindowSizeState::CollapsedPointerOutside)
            setSizeState(WindowSizeState::CollapsedPointerInside);
    }
    setHovered(true);
}

void CollapsibleWindow::mouseExited()
{
    if (collapsible_ && sizeState_ == WindowSizeState::CollapsedPointerInside)
        setSizeState(WindowSizeState::CollapsedPointerOutside);
    setHovered(false);
}

void CollapsibleWindow::enterEvent(QEnterEvent* event)
{
    mouseEntered();
    QWidget::enterEvent(event);
}

void CollapsibleWindow::leaveEvent(QEvent* event)
{
    mouseExited();
    QWidget::leaveEvent(event);
}

void CollapsibleWindow::mousePressEvent(QMouseEvent* event)
{
    // Dragging the background moves the window; the press itself does nothing else.
    dragOffset_ = event->globalPosition().toPoint() - frameGeometry().topLeft();
    event->accept();
}

void CollapsibleWindow::mouseMoveEvent(QMouseEvent* event)
{
    // Mouse tracking also delivers moves with no button held, and those leave the window where it
    // is.
    if (event->buttons() & Qt::LeftButton)
        move(event->globalPosition().toPoint() - dragOffset_);
    event->accept();
}

void CollapsibleWindow::setContentView(QWidget* view)
{
    // Only the old view's filter is dropped. The layout is made once, with no margins, so the view
    // fills the window.
    if (contentView_)
        contentView_->removeEventFilter(this);
    contentView_ = view;
    auto* layout = qobject_cast<QVBoxLayout*>(this->layout());
    if (!layout) {
        layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
    }
    layout->addWidget(view);
    view->installEventFilter(this);
}

bool CollapsibleWindow::eventFilter(QObject* watched, QEvent* event)
{
    // The content is clipped to a rounded rectangle as it resizes.
    if (watched == contentView_ && event->type() == QEvent::Resize) {
        QPainterPath rounded;
        rounded.addRoundedRect(QRectF(contentView_->rect()), kContentCornerRadius, kContentCornerRadius);
        contentView_->setMask(QRegion(rounded.toFillPolygon().toPolygon()));
    }
    return QWidget::eventFilter(watched, event);
}
