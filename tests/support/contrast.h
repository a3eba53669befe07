#pragma once
// Readability of drawn text: the contrast ratio of two colours as the web's accessibility
// guidelines define it (relative luminance of sRGB, (lighter + 0.05) / (darker + 0.05)), and the
// best contrast a label reaches against its background in a picture.

#include <QColor>
#include <QImage>
#include <QRect>

#include <algorithm>
#include <cmath>

namespace testing_support {

inline double relativeLuminance(const QColor& colour)
{
    auto linear = [](double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF()) + 0.0722 * linear(colour.blueF());
}

inline double contrastRatio(const QColor& a, const QColor& b)
{
    const double la = relativeLuminance(a), lb = relativeLuminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The highest contrast any pixel of `area` has against `background`: the glyphs' cores, where
// anti-aliasing has not mixed the two.
inline double labelContrast(const QImage& picture, const QRect& area, const QColor& background)
{
    double best = 1.0;
    const QRect inside = area.intersected(picture.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x)
            best = std::max(best, contrastRatio(QColor::fromRgb(picture.pixel(x, y)), background));
    return best;
}

} // namespace testing_support
