/*
 * Builds the camera caption from a label and an icon button, both transparent to the mouse, so the
 * pointer over either counts as over this widget, which handles every enter, move, leave and
 * release itself. layOut() places the two from expandImageWidth_ and labelTrailing_, and runs
 * after construction, text changes, icon toggles and resizes. Hover recolours the label and
 * forwards made-up enter and leave events to the icon. A release hands the action to the main
 * queue.
 */
#include "app/screens/CameraSelectorView.h"

#include "app/ui/IconButton.h"
#include "app/ui/NSColorHex.h"
#include "platform/appkit/fonts.h"
#include "platform/dispatch/dispatch_queue.h"

#include <QApplication>
#include <QEnterEvent>
#include <QLabel>
#include <QPointer>

namespace {

// Changes only the WindowText role of a copy of the label's palette; the other roles keep their
// values.
void setTextColor(QLabel* label, const QColor& colour)
{
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
}

} // namespace

CameraSelectorView::CameraSelectorView(QWidget* parent) : QWidget(parent)
{
    setMouseTracking(true);
    label_ = new QLabel(this);
    label_->setObjectName("label");
    label_->setAttribute(Qt::WA_TransparentForMouseEvents);
    setTextColor(label_, colorWithHexColorString("dae1e6"));
    expandImage_ = new IconButton(this);
    expandImage_->setObjectName("expandImage");
    expandImage_->setAttribute(Qt::WA_TransparentForMouseEvents);
    layOut();
}

void CameraSelectorView::setLabelText(const QString& text)
{
    label_->setText(text);
    label_->setFont(platform::fontNamed("Open Sans Bold", 11.0));
    layOut();
    update();
}

void CameraSelectorView::expandImageVisibility(bool visible)
{
    expandImage_->setVisible(visible);
    expandImageWidth_ = visible ? kExpandImageWidth : 0;
    labelTrailing_ = visible ? -3 : 5;
    layOut();
}

QColor CameraSelectorView::labelColor() const { return label_->palette().color(QPalette::WindowText); }

void CameraSelectorView::layOut()
{
    // The icon at the right edge; the label up to it, its trailing gap negative (overlapping the
    // icon's transparent margin) while the icon shows.
    const int iconX = width() - expandImageWidth_;
    expandImage_->setGeometry(iconX, 0, expandImageWidth_, height());
    // For a width of 200 with the icon shown, iconX is 164 and the label is 167 wide; with the
    // icon hidden, iconX is 200 and the label is 195 wide. max(0, ...) keeps a narrow view from
    // giving the label a negative width.
    label_->setGeometry(0, 0, std::max(0, iconX - labelTrailing_), height());
}

void CameraSelectorView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    layOut();
}

void CameraSelectorView::hover(bool inside)
{
    if (expandImage_->isHidden())
        return;
    if (inside) {
        const QPointF origin(0, 0);
        // The icon takes no mouse events itself, so it is sent a made-up enter at its origin to
        // show its hover look.
        QEnterEvent enter(origin, origin, origin);
        QApplication::sendEvent(expandImage_, &enter);
        setTextColor(label_, Qt::white);
    } else {
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(expandImage_, &leave);
        setTextColor(label_, colorWithHexColorString("dae1e6"));
    }
    update();
}

void CameraSelectorView::enterEvent(QEnterEvent* event)
{
    QWidget::enterEvent(event);
    hover(true);
}

void CameraSelectorView::mouseMoveEvent(QMouseEvent* event)
{
    QWidget::mouseMoveEvent(event);
    hover(true);
}

void CameraSelectorView::leaveEvent(QEvent* event)
{
    QWidget::leaveEvent(event);
    hover(false);
}

void CameraSelectorView::mouseReleaseEvent(QMouseEvent* event)
{
    QWidget::mouseReleaseEvent(event);
    if (!action_)
        return;
    // On the next turn of the main loop: the click has finished by then.
    platform::DispatchQueue::main()->async([self = QPointer<CameraSelectorView>(this)] {
        // The QPointer is null when the view was deleted before this turn; action_ is read again
        // here because it may have been cleared since the release.
        if (self && self->action_)
            self->action_(*self);
    });
}
