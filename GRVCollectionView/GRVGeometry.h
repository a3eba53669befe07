#pragma once
// Rectangle arithmetic of the collection view, in document coordinates (y grows downward).
// Rectangles follow rules of our own rather than QRectF's: a zero-sized rectangle is still a
// place (unions include its origin), the "null" rectangle is an empty optional, containment is
// half-open, and two rectangles intersect only when they overlap with a positive area.

#include <QRectF>

#include <algorithm>
#include <optional>

namespace grv {

using OptionalRect = std::optional<QRectF>;

inline QRectF unite(const OptionalRect& a, const QRectF& b)
{
    if (!a)
        return b;
    const double left = std::min(a->left(), b.left()), top = std::min(a->top(), b.top());
    const double right = std::max(a->left() + a->width(), b.left() + b.width());
    const double bottom = std::max(a->top() + a->height(), b.top() + b.height());
    return QRectF(left, top, right - left, bottom - top);
}

inline bool intersects(const QRectF& a, const QRectF& b)
{
    if (a.width() <= 0 || a.height() <= 0 || b.width() <= 0 || b.height() <= 0)
        return false;
    return a.left() < b.left() + b.width() && b.left() < a.left() + a.width() && a.top() < b.top() + b.height() &&
           b.top() < a.top() + a.height();
}

inline bool contains(const QRectF& r, const QPointF& p)
{
    return r.width() > 0 && r.height() > 0 && p.x() >= r.left() && p.x() < r.left() + r.width() && p.y() >= r.top() &&
           p.y() < r.top() + r.height();
}

inline bool isZero(const QRectF& r) { return r.x() == 0 && r.y() == 0 && r.width() == 0 && r.height() == 0; }

} // namespace grv
