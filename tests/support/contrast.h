#pragma once
// Readability of drawn text: the contrast ratio of two colours as the web's accessibility
// guidelines define it (relative luminance of sRGB, (lighter + 0.05) / (darker + 0.05)), the best
// contrast a label reaches against a background it is given, and what a text's rectangle in a
// picture holds: its background, its ink and their contrast, taken from the pixels alone; and a
// window's picture as the X server shows it.

#include <QColor>
#include <QImage>
#include <QPixmap>
#include <QRect>
#include <QScreen>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <unordered_map>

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

// What the rectangle of a text shows, read from the picture alone (no palette, no style): the
// background is the colour most of its pixels have (a text's strokes cover far less of its line
// than the ground between them), the ink the colour farthest from it in luminance (the glyphs'
// cores, where anti-aliasing has not mixed the two), and the contrast theirs. A rectangle with
// no pixel in the picture, or of one colour only, holds no text that can be read: contrast 1.
// How much ink there is: the pixels that stand apart from the background by more than 1.5:1 (the
// strokes and their anti-aliased edges), so a lone stray pixel is not taken for a text.
struct TextInk {
    QColor background;
    QColor ink;
    double contrast = 1.0;
    int inkPixels = 0;
};

// `picture` as the user sees it: opaque (a grab of a translucent window is first drawn over what
// shows behind it), alpha is not read.
inline TextInk textInk(const QImage& picture, const QRect& area)
{
    TextInk found;
    const QRect inside = area.intersected(picture.rect());
    if (inside.isEmpty())
        return found;
    std::unordered_map<QRgb, int> counts;
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x)
            ++counts[picture.pixel(x, y) | 0xff000000u];
    // The most common colour; of two as common, the lower value, so the answer never depends on
    // the map's order.
    QRgb background = 0;
    int most = 0;
    for (const auto& [colour, count] : counts)
        if (count > most || (count == most && colour < background)) {
            background = colour;
            most = count;
        }
    found.background = QColor::fromRgb(background);
    found.ink = found.background;
    const double ground = relativeLuminance(found.background);
    double farthest = 0.0;
    for (const auto& [colour, count] : counts) {
        if (contrastRatio(QColor::fromRgb(colour), found.background) > 1.5)
            found.inkPixels += count;
        const double distance = std::abs(relativeLuminance(QColor::fromRgb(colour)) - ground);
        if (distance > farthest || (distance == farthest && distance > 0.0 && colour < found.ink.rgb())) {
            farthest = distance;
            found.ink = QColor::fromRgb(colour);
        }
    }
    found.contrast = contrastRatio(found.background, found.ink);
    return found;
}

// The window as the X server shows it (what the user sees, not what Qt would draw of it alone),
// opaque; a null picture when the window has no screen.
inline QImage windowOnScreen(QWidget* window)
{
    QScreen* screen = window->screen();
    return screen ? screen->grabWindow(window->winId()).toImage().convertToFormat(QImage::Format_RGB32) : QImage();
}

} // namespace testing_support
