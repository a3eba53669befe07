// The measure of a text's readability from its pixels (textInk): small pictures drawn pixel by
// pixel, each a text's rectangle as a grab gives it, and whether the measure finds its ink and
// background, whether the ink is a whole text's, and whether it lets the text pass at 4.5:1.

#include "tests/support/contrast.h"

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QPoint>
#include <QRect>

#include <string>
#include <vector>

namespace {

// A 24 x 12 picture of one colour with "strokes" of another: two stems, a bar and their
// anti-aliased edges (the two colours mixed half and half), about a fifth of the pixels.
QImage glyphs(const QColor& background, const QColor& ink)
{
    QImage picture(24, 12, QImage::Format_RGB32);
    picture.fill(background);
    const QColor edge((background.red() + ink.red()) / 2, (background.green() + ink.green()) / 2,
                      (background.blue() + ink.blue()) / 2);
    for (int y = 2; y <= 9; ++y) {
        picture.setPixelColor(4, y, ink);
        picture.setPixelColor(5, y, edge);
        picture.setPixelColor(14, y, ink);
        picture.setPixelColor(15, y, edge);
    }
    for (int x = 6; x <= 13; ++x)
        picture.setPixelColor(x, 6, ink);
    return picture;
}

// A 48 x 12 line of eight stems (a stroke and its anti-aliased edge each, six columns apart), of
// which the first `drawn` are drawn: a longer text, or what is left of it.
QImage strokes(const QColor& background, const QColor& ink, int drawn)
{
    QImage picture(48, 12, QImage::Format_RGB32);
    picture.fill(background);
    const QColor edge((background.red() + ink.red()) / 2, (background.green() + ink.green()) / 2,
                      (background.blue() + ink.blue()) / 2);
    for (int stem = 0; stem < drawn; ++stem)
        for (int y = 2; y <= 9; ++y) {
            picture.setPixelColor(3 + 6 * stem, y, ink);
            picture.setPixelColor(4 + 6 * stem, y, edge);
        }
    return picture;
}

TEST(TextInk, TheInkOfATextAgainstItsBackgroundFromThePixelsAlone)
{
    struct Case {
        const char* what;
        QImage picture;
        QRect area;
        bool whole; // the ink covers its share of the rectangle, all along it
        bool readable;
        const char* background; // "" where no pixel is measured
        const char* ink;
    };
    // The ink's strokes starting at the rectangle's first pixel: the background is what most
    // pixels show, not what the corner shows.
    QImage cornerInk = glyphs(QColor("#2f6db5"), Qt::white);
    for (int y = 0; y < 12; ++y)
        cornerInk.setPixelColor(0, y, Qt::white);
    // Two inks: the one farthest in luminance from the grey ground counts, here the darker (5.3:1;
    // the lighter is 1.5:1).
    QImage twoInks = glyphs(QColor("#808080"), QColor("#a0a0a0"));
    twoInks.setPixelColor(20, 4, Qt::black);
    // White strokes on a dark ground, over a light band outside the rectangle.
    QImage banded(24, 24, QImage::Format_RGB32);
    banded.fill(Qt::white);
    const QImage inner = glyphs(QColor("#202020"), Qt::white);
    for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 24; ++x)
            banded.setPixel(x, y + 12, inner.pixel(x, y));

    // One pixel of good ink in a text's rectangle of the background's colour (a stray pixel, a
    // cursor's dot): the contrast is the pixel's, but no text is there.
    QImage onePixel = glyphs(QColor("#2f6db5"), QColor("#2f6db5"));
    onePixel.setPixelColor(10, 6, Qt::white);
    // A frame's line across a line of text 16 pixels high, and nothing else.
    QImage line(24, 16, QImage::Format_RGB32);
    line.fill(QColor("#2f6db5"));
    for (int x = 0; x < 24; ++x)
        line.setPixelColor(x, 8, Qt::white);

    const std::vector<Case> cases = {
        {"black on black (every pixel 0,0,0)", glyphs(Qt::black, Qt::black), QRect(0, 0, 24, 12), false, false, "#000000", "#000000"},
        {"white on 2F6DB5", glyphs(QColor("#2f6db5"), Qt::white), QRect(0, 0, 24, 12), true, true, "#2f6db5", "#ffffff"},
        {"white on 2F6DB5, ink at the corner", cornerInk, QRect(0, 0, 24, 12), true, true, "#2f6db5", "#ffffff"},
        {"grey on grey", glyphs(QColor("#666666"), QColor("#8a8a8a")), QRect(0, 0, 24, 12), true, false, "#666666", "#8a8a8a"},
        {"light grey on the window's dark blue", glyphs(QColor("#212e3b"), QColor("#9aa4ae")), QRect(0, 0, 24, 12), true, true,
         "#212e3b", "#9aa4ae"},
        {"the farther of two inks", twoInks, QRect(0, 0, 24, 12), true, true, "#808080", "#000000"},
        {"only the rectangle's pixels", banded, QRect(0, 12, 24, 12), true, true, "#202020", "#ffffff"},
        {"a rectangle of the light band alone", banded, QRect(0, 0, 24, 12), false, false, "#ffffff", "#ffffff"},
        {"many strokes", strokes(QColor("#2f6db5"), Qt::white, 8), QRect(0, 0, 48, 12), true, true, "#2f6db5", "#ffffff"},
        {"one stroke of many", strokes(QColor("#2f6db5"), Qt::white, 1), QRect(0, 0, 48, 12), false, false, "#2f6db5", "#ffffff"},
        // The first half drawn: as much ink as a sparse text has, but none along the second half.
        {"a text half cut away", strokes(QColor("#2f6db5"), Qt::white, 4), QRect(0, 0, 48, 12), false, false, "#2f6db5", "#ffffff"},
        {"one pixel of good ink", onePixel, QRect(0, 0, 24, 12), false, false, "#2f6db5", "#ffffff"},
        {"a frame's line alone", line, QRect(0, 0, 24, 16), false, false, "#2f6db5", "#ffffff"},
        {"an empty rectangle", glyphs(QColor("#2f6db5"), Qt::white), QRect(), false, false, "", ""},
        {"a rectangle outside the picture", glyphs(QColor("#2f6db5"), Qt::white), QRect(30, 0, 10, 10), false, false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const testing_support::TextInk found = testing_support::textInk(c.picture, c.area);
        EXPECT_EQ(found.missing().empty(), c.whole) << found.missing();
        EXPECT_EQ(found.readable(4.5), c.readable) << found.contrast << ":1, " << found.missing();
        if (*c.background) {
            EXPECT_EQ(found.background.name().toStdString(), c.background);
            EXPECT_EQ(found.ink.name().toStdString(), c.ink);
        } else {
            EXPECT_EQ(found.contrast, 1.0);
        }
    }
    // How much ink: the strokes and their edges (40 pixels), none where all is one colour.
    EXPECT_EQ(testing_support::textInk(glyphs(QColor("#2f6db5"), Qt::white), QRect(0, 0, 24, 12)).inkPixels, 40);
    EXPECT_EQ(testing_support::textInk(glyphs(Qt::black, Qt::black), QRect(0, 0, 24, 12)).inkPixels, 0);
    // The ratio itself, at its ends: black on white is 21:1, a colour on itself 1:1.
    EXPECT_NEAR(testing_support::textInk(glyphs(Qt::white, Qt::black), QRect(0, 0, 24, 12)).contrast, 21.0, 1e-9);
    EXPECT_NEAR(testing_support::textInk(glyphs(QColor("#2f6db5"), Qt::white), QRect(0, 0, 24, 12)).contrast, 5.28, 0.01);
}

} // namespace
