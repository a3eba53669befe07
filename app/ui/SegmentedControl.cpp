/*
 * Draws the segmented switches through a replaceable cell and passes pointer events to it. The
 * control hides its base's segment buttons on polish, layout, show and every paint, then paints
 * through a cached look keyed by the cell's type, the selection and each segment's label and label
 * colour, so a drawing is reused until one of those changes. Mouse moves store the hovered segment
 * in the cell and request a paint, and leaving resets it to -1. A press finds the segment by
 * dividing x by the even segment width and performs that segment's click.
 */
#include "app/ui/SegmentedControl.h"

#include "app/ui/NSColorHex.h"
#include "platform/appkit/fonts.h"

#include <QChildEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStringList>
#include <QToolButton>

#include <cmath>
#include <typeinfo>

void SegmentedCell::updateHoverState(double x, const SegmentedControl& control)
{
    // With no segments or no width it returns early, keeping the previous hover.
    const int n = control.segmentCount();
    if (n <= 0 || control.width() <= 0)
        return;
    const double segmentWidth = double(control.width()) / n;
    // Example: width 300 and 3 segments give 100 per segment, so x 250 gives floor(2.5) = 2; x -1
    // gives -1 and x 300 gives 3, which match no segment.
    hoveredSegment_ = static_cast<std::int64_t>(std::floor(x / segmentWidth));
}

QRectF SegmentedCell::segmentFrame(int segment, const SegmentedControl& control)
{
    const int n = control.segmentCount();
    if (n <= 0)
        return {};
    const double segmentWidth = double(control.width()) / n;
    const QRectF bounds = control.rect();
    // Example: width 300 and 3 segments put segment 1 at x 100 to 200, at the control's full
    // height.
    return QRectF(segment * segmentWidth, bounds.y(), segmentWidth, bounds.height());
}

QRectF SegmentedCell::labelRect(const QRectF& segmentFrame)
{
    // Example: a 30-point segment at y 0 gets its 20-point label band at y 5.
    return QRectF(segmentFrame.x(), segmentFrame.y() + (segmentFrame.height() - 20.0) / 2.0, segmentFrame.width(), 20.0);
}

QFont SegmentedCell::labelFont() { return platform::fontNamed("Open Sans Bold", 11.0); }

void SegmentedCell::drawWithFrame(QPainter& painter, const QRectF& frame, const SegmentedControl& control) const
{
    // The segments are filled first, so the outline lies over their rounded ends.
    for (int i = 0; i < control.segmentCount(); ++i)
        drawSegment(painter, i, segmentFrame(i, control), control);
    // The outline: a pill, clipped to itself, so only the inner half of the 2-point line shows.
    const double r = frame.height() / 2.0;
    QPainterPath pill;
    pill.addRoundedRect(frame, r, r);
    painter.save();
    painter.setClipPath(pill);
    painter.setPen(QPen(outlineColor(), 2.0));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(pill);
    painter.restore();
}

void SegmentedCell::drawSegment(QPainter& painter, int s, const QRectF& f, const SegmentedControl& control) const
{
    const int n = control.segmentCount();
    const double x = f.x(), y = f.y(), w = f.width(), h = f.height(), r = h / 2.0;
    QPainterPath shape;
    // A lone segment (n == 1) takes this branch, so it is rounded only on the left.
    if (s == 0) {
        // Rounded left end, square right end.
        shape.moveTo(x + r, y);
        shape.lineTo(x + w, y);
        shape.lineTo(x + w, y + h);
        shape.lineTo(x + r, y + h);
        // Starting at 270 degrees (the bottom of the left circle, where the path stands) and
        // sweeping -180 traces the left half back up to the top.
        shape.arcTo(QRectF(x, y, 2 * r, 2 * r), 270, -180);
        shape.closeSubpath();
    } else if (s > 0 && s < n - 1) {
        shape.addRect(f);
    } else if (s == n - 1 && s > 0) {
        // Rounded right end.
        shape.moveTo(x + w - r, y);
        shape.lineTo(x, y);
        shape.lineTo(x, y + h);
        shape.lineTo(x + w - r, y + h);
        // From the bottom of the right circle, +180 degrees traces the right half up to the top.
        shape.arcTo(QRectF(x + w - 2 * r, y, 2 * r, 2 * r), 270, 180);
        shape.closeSubpath();
    }
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const bool selected = control.selectedSegment() == s;
    if (!shape.isEmpty())
        painter.fillPath(shape, selected ? selectedFill() : otherFill());
    // The divider sits on this segment's right edge only when both it and its right neighbour are
    // unselected. Example: 3 segments with 0 selected draw one divider, between 1 and 2; with 1
    // selected, none.
    if (drawsDividers() && !selected && control.selectedSegment() != s + 1 && s + 1 < n) {
        painter.setPen(QPen(colorWithHexColorString("2d3d49"), 2.0));
        painter.drawLine(QPointF(x + w, y), QPointF(x + w, y + h));
    }
    painter.setFont(labelFont());
    painter.setPen(labelColor(s, control));
    painter.drawText(labelRect(f), Qt::AlignCenter | Qt::TextSingleLine, control.label(s));
    painter.restore();
}

QColor PreviewInfoSegmentedCell::labelColor(int s, const SegmentedControl& control) const
{
    if (control.selectedSegment() == s || hoveredSegment() == s)
        return Qt::white;
    return colorWithHexColorString("9cacbc");
}

QColor PreviewInfoSegmentedCell::outlineColor() const { return colorWithHexColorString("3c4b58"); }
QColor PreviewInfoSegmentedCell::selectedFill() const { return colorWithHexColorString("3c4b58"); }
QColor PreviewInfoSegmentedCell::otherFill() const { return colorWithHexColorString("212e3b", 0.8); }

QColor ResolutionSegmentedCell::labelColor(int s, const SegmentedControl& control) const
{
    // The widget's own enabled state decides the disabled look.
    const bool enabled = control.QWidget::isEnabled();
    // A selected label stays white, at 0.3 alpha when disabled; hover lights a label only while
    // enabled.
    if (control.selectedSegment() == s) {
        QColor white(Qt::white);
        white.setAlphaF(enabled ? 1.0f : 0.3f);
        return white;
    }
    if (enabled && hoveredSegment() == s)
        return Qt::white;
    return colorWithHexColorString("9cacbc", enabled ? 1.0 : 0.3);
}

QColor ResolutionSegmentedCell::outlineColor() const { return colorWithHexColorString("2d3d49"); }
QColor ResolutionSegmentedCell::selectedFill() const { return colorWithHexColorString("17232e"); }
QColor ResolutionSegmentedCell::otherFill() const { return colorWithHexColorString("212e3b"); }

SegmentedControl::SegmentedControl(int segmentCount, std::unique_ptr<SegmentedCell> cell, QWidget* parent)
    : ODSegmentedControl(segmentCount, parent),
      cell_(cell ? std::move(cell) : std::make_unique<PreviewInfoSegmentedCell>())
{
    // Tracking delivers moves without a pressed button, which keeps the hovered segment current.
    setMouseTracking(true);
    setAttribute(Qt::WA_Hover);
    hideSegmentButtons();
}

void SegmentedControl::setCell(std::unique_ptr<SegmentedCell> cell)
{
    // A null cell is ignored, keeping cell_ usable by paint and lookKey; a repaint is requested
    // either way.
    if (cell)
        cell_ = std::move(cell);
    update();
}

void SegmentedControl::hideSegmentButtons()
{
    // The base's segment buttons keep the segments' labels, images and states; the cell draws.
    for (int i = 0; i < segmentCount(); ++i)
        if (QToolButton* b = button(i); b && !b->isHidden())
            b->hide();
}

bool SegmentedControl::event(QEvent* event)
{
    // Hiding again on these events and on each paint keeps any base button that became visible
    // from drawing over the cell.
    if (event->type() == QEvent::ChildPolished || event->type() == QEvent::LayoutRequest || event->type() == QEvent::Show)
        hideSegmentButtons();
    return ODSegmentedControl::event(event);
}

QString SegmentedControl::lookKey() const
{
    // What the cell draws from besides the size: its kind (the fills, outline and dividers), the
    // selection, and each segment's label and label colour (hover and enabled state).
    QStringList key {QString::fromLatin1(typeid(*cell_).name()), QString::number(selectedSegment())};
    for (int i = 0; i < segmentCount(); ++i)
        key << label(i) << QString::number(static_cast<quint64>(cell_->labelColor(i, *this).rgba64()), 16);
    // The parts are joined with the 0x1f control character as the separator.
    return key.join(QChar(0x1f));
}

void SegmentedControl::paintEvent(QPaintEvent*)
{
    hideSegmentButtons();
    // The lambda draws only when a fresh drawing is needed; otherwise the cached look is reused.
    look_.paint(*this, lookKey(), [this](QPainter& painter) {
        painter.setRenderHint(QPainter::Antialiasing);
        cell_->drawWithFrame(painter, QRectF(rect()), *this);
    });
}

void SegmentedControl::mouseMoveEvent(QMouseEvent* event)
{
    // The hover is stored before update(), so the next paint's key carries the new label colours.
    cell_->updateHoverState(event->position().x(), *this);
    update();
    ODSegmentedControl::mouseMoveEvent(event);
}

void SegmentedControl::enterEvent(QEnterEvent* event)
{
    // Entering only repaints; the hovered segment is set by the next move.
    update();
    ODSegmentedControl::enterEvent(event);
}

void SegmentedControl::leaveEvent(QEvent* event)
{
    // Resetting to -1 leaves no label lit once the pointer is gone.
    cell_->invalidateHoverState();
    update();
    ODSegmentedControl::leaveEvent(event);
}

void SegmentedControl::mousePressEvent(QMouseEvent* event)
{
    const int n = segmentCount();
    if (n > 0 && width() > 0) {
        const int segment = int(std::floor(event->position().x() / (double(width()) / n)));
        // Presses at x < 0 or x ≥ width (x 300 on a 300-point control gives 3) are dropped.
        if (segment >= 0 && segment < n)
            performClick(segment);
    }
    // The press is always accepted and never passed to the base.
    event->accept();
}
