/*
 * Paints a horizontal QSlider as a flat two-colour bar under the style's knob. paintEvent takes
 * the bar rectangle, fills it up to the value's fraction and then the rest, and has the style draw
 * only the handle over it.
 */
#include "app/ui/SliderCell.h"

#include "app/ui/NSColorHex.h"

#include <QPainter>
#include <QStyle>
#include <QStyleOptionSlider>

SliderCell::SliderCell(QWidget* parent) : QSlider(Qt::Horizontal, parent) {}

QRectF SliderCell::barRectFlipped(bool) const { return {2.0, height() * 0.5 - 2.0, width() - 4.0, 4.0}; }

double SliderCell::filledFraction() const
{
    if (maximum() == minimum())
        return 0.0;
    // Example: range 0 to 200 with value 50 gives 0.25, so a 96-point bar is blue for 24 points
    // and grey for 72.
    return double(value() - minimum()) / double(maximum() - minimum());
}

void SliderCell::drawBarInside(QPainter& painter, const QRectF& bar, bool) const
{
    const double f = filledFraction();
    painter.fillRect(QRectF(bar.x(), bar.y(), f * bar.width(), bar.height()), colorWithHexColorString("539eec"));
    painter.fillRect(QRectF(bar.x() + f * bar.width(), bar.y(), (1 - f) * bar.width(), bar.height()),
                     colorWithHexColorString("2c3c4c"));
}

void SliderCell::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    drawBarInside(painter, barRectFlipped(true), true);
    QStyleOptionSlider option;
    initStyleOption(&option);
    // Only the handle is requested, so the style's groove never covers the custom bar.
    option.subControls = QStyle::SC_SliderHandle;
    style()->drawComplexControl(QStyle::CC_Slider, &option, &painter, this);
}
