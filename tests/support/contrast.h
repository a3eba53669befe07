#pragma once
// Readability of drawn text: the contrast ratio of two colours as the web's accessibility
// guidelines define it (relative luminance of sRGB, (lighter + 0.05) / (darker + 0.05)), the best
// contrast a label reaches against a background it is given, and what a text's rectangle in a
// picture holds: its background, its ink, their contrast and how much of the rectangle the ink
// covers, taken from the pixels alone, and whether that is a text a reader can read; and a
// window's picture as the X server shows it.

#include <QColor>
#include <QImage>
#include <QPixmap>
#include <QRect>
#include <QScreen>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <string>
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
// How much ink there is, and where: the pixels that stand apart from the background by more than
// 1.5:1 (the strokes and their anti-aliased edges), their share of the rectangle, the columns
// they span and the widest run of columns without any.
struct TextInk {
    QColor background;
    QColor ink;
    double contrast = 1.0;
    int inkPixels = 0;
    QRect area;           // the rectangle measured (what of it lies in the picture)
    int firstInkColumn = -1, lastInkColumn = -1; // in the picture; -1 without ink
    int widestGap = 0;    // adjacent columns of the rectangle without ink, its edges included

    double inkShare() const { return area.isEmpty() ? 0.0 : double(inkPixels) / (double(area.width()) * area.height()); }

    // Whether a reader can read the text the rectangle holds: its ink reaches `least` against the
    // background, covers kLeastInkShare of the rectangle, and spreads over all of it, no stretch
    // of columns without ink wider than a line is high (a word's gap, or a glyph's bearing, is
    // far narrower). One stray pixel of good ink, a frame's line across the rectangle, one stroke
    // left of many or a text half cut away is no text that can be read.
    bool readable(double least) const { return contrast >= least && missing().empty(); }
    // What is missing from the text's ink, in words; empty when nothing is.
    std::string missing() const;
};

// A line of text at the broadcaster's sizes inks a tenth to a quarter of its rectangle with its
// anti-aliased strokes (11 % for the dialogs' two-line descriptions, the sparsest); half of the
// sparsest cut away falls well under this share.
constexpr double kLeastInkShare = 0.08;

inline std::string TextInk::missing() const
{
    if (area.isEmpty())
        return "no pixel measured";
    std::string why;
    if (inkShare() < kLeastInkShare)
        why = "ink over " + std::to_string(int(std::lround(inkShare() * 100))) + " % of the rectangle, less than " +
              std::to_string(int(std::lround(kLeastInkShare * 100))) + " %";
    if (widestGap > area.height())
        why += std::string(why.empty() ? "" : "; ") + std::to_string(widestGap) + " columns without ink side by side, more than the " +
               std::to_string(area.height()) + " a line is high";
    return why;
}

// `picture` as the user sees it: opaque (a grab of a translucent window is first drawn over what
// shows behind it), alpha is not read.
inline TextInk textInk(const QImage& picture, const QRect& area)
{
    TextInk found;
    const QRect inside = area.intersected(picture.rect());
    if (inside.isEmpty())
        return found;
    found.area = inside;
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
    std::unordered_map<QRgb, bool> isInk;
    for (const auto& [colour, count] : counts) {
        const bool inked = contrastRatio(QColor::fromRgb(colour), found.background) > 1.5;
        isInk[colour] = inked;
        if (inked)
            found.inkPixels += count;
        const double distance = std::abs(relativeLuminance(QColor::fromRgb(colour)) - ground);
        if (distance > farthest || (distance == farthest && distance > 0.0 && colour < found.ink.rgb())) {
            farthest = distance;
            found.ink = QColor::fromRgb(colour);
        }
    }
    found.contrast = contrastRatio(found.background, found.ink);
    int gap = 0;
    for (int x = inside.left(); x <= inside.right(); ++x) {
        bool inked = false;
        for (int y = inside.top(); y <= inside.bottom() && !inked; ++y)
            inked = isInk[picture.pixel(x, y) | 0xff000000u];
        if (inked) {
            if (found.firstInkColumn < 0)
                found.firstInkColumn = x;
            found.lastInkColumn = x;
            gap = 0;
        } else {
            found.widestGap = std::max(found.widestGap, ++gap);
        }
    }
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
