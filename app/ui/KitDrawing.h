#pragma once
// Small drawing helpers shared by the kit's views.
//
// The plain views (meter, graph, bars, dots, menu item view, coloured and popover views) lay their
// shapes out with the origin at the bottom left, y growing upwards; widgets have it at the top
// left. Each such rectangle or point is turned over once, here, against the view's height H:
// y' = H - y - h.

#include <QPointF>
#include <QRectF>

class QWidget;

namespace kit {

inline QRectF flipped(const QRectF& rect, double height)
{
    return {rect.x(), height - rect.y() - rect.height(), rect.width(), rect.height()};
}

inline QPointF flipped(const QPointF& point, double height) { return {point.x(), height - point.y()}; }

} // namespace kit
