/*
 * Paints the dark panels and keeps a popover's backing panel in step with its window. The coloured
 * views fill only the damaged area and accept presses and releases, so these never reach the
 * widgets beneath. PopoverBackgroundView watches its own reparenting, moves and resizes, and its
 * window's resizes, to keep a RoundedView behind the window's content.
 */
#include "app/ui/ColoredView.h"

#include "app/ui/NSColorHex.h"

#include <QEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>

ColoredView::ColoredView(QWidget* parent) : QWidget(parent) {}

void ColoredView::setBackgroundColor(std::optional<QColor> colour)
{
    backgroundColor_ = std::move(colour);
    update();
}

void ColoredView::paintEvent(QPaintEvent* event)
{
    QPainter painter(this);
    painter.fillRect(event->rect(), backgroundColor_ ? *backgroundColor_ : QColor(33, 46, 59));
}

void ColoredView::mousePressEvent(QMouseEvent* event) { event->accept(); }
void ColoredView::mouseReleaseEvent(QMouseEvent* event) { event->accept(); }

RoundedView::RoundedView(QWidget* parent) : QWidget(parent) {}

void RoundedView::paintEvent(QPaintEvent* event)
{
    QPainter painter(this);
    painter.fillRect(event->rect(), colorWithHexColorString("212e3b"));
}

void RoundedView::mousePressEvent(QMouseEvent* event) { event->accept(); }
void RoundedView::mouseReleaseEvent(QMouseEvent* event) { event->accept(); }

PopoverBackgroundView::PopoverBackgroundView(QWidget* parent) : QWidget(parent)
{
    // A view built with a parent attaches to that window at once instead of waiting for a later
    // reparent.
    if (parent)
        viewDidMoveToWindow();
}

bool PopoverBackgroundView::event(QEvent* event)
{
    switch (event->type()) {
    case QEvent::ParentChange:
        viewDidMoveToWindow();
        break;
    case QEvent::Move:
    case QEvent::Resize:
        // Once the view itself has moved or resized, the flag stays set, so every later layout
        // adds the arrow allowance.
        frameChanged_ = true;
        layOutPanel();
        break;
    default:
        break;
    }
    return QWidget::event(event);
}

bool PopoverBackgroundView::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == frameView_ && event->type() == QEvent::Resize)
        layOutPanel();
    return QWidget::eventFilter(watched, event);
}

void PopoverBackgroundView::viewDidMoveToWindow()
{
    QWidget* frame = window();
    // A top-level view, whose window() is itself, gets no panel. Entering the same window again
    // keeps the existing panel rather than stacking a second one.
    if (frame == this || frame == frameView_)
        return;
    if (frameView_)
        frameView_->removeEventFilter(this);
    delete backgroundView_.data();
    frameView_ = frame;
    frameView_->installEventFilter(this);
    backgroundView_ = new RoundedView(frame);
    backgroundView_->setGeometry(frame->rect());
    backgroundView_->lower();
    backgroundView_->show();
}

void PopoverBackgroundView::layOutPanel()
{
    if (!backgroundView_ || !frameView_)
        return;
    // For a 200 by 100 window after a frame change, the panel becomes (0, -30, 200, 130).
    const double extra = frameChanged_ ? kArrowAllowance : 0.0;
    // The panel's frame in the window, turned over from a bottom-left origin: it keeps its
    // bottom edge and grows upwards.
    backgroundView_->setGeometry(0, -int(extra), frameView_->width(), frameView_->height() + int(extra));
}
