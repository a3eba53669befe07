// The measure of a text's readability from its pixels (textInk): small pictures drawn pixel by
// pixel, each a text's rectangle as a grab gives it, and whether the measure finds its ink and
// background and lets it pass at 4.5:1.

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

TEST(TextInk, TheInkOfATextAgainstItsBackgroundFromThePixelsAlone)
{
    struct Case {
        const char* what;
        QImage picture;
        QRect area;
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

    const std::vector<Case> cases = {
        {"black on black (every pixel 0,0,0)", glyphs(Qt::black, Qt::black), QRect(0, 0, 24, 12), false, "#000000", "#000000"},
        {"white on 2F6DB5", glyphs(QColor("#2f6db5"), Qt::white), QRect(0, 0, 24, 12), true, "#2f6db5", "#ffffff"},
        {"white on 2F6DB5, ink at the corner", cornerInk, QRect(0, 0, 24, 12), true, "#2f6db5", "#ffffff"},
        {"grey on grey", glyphs(QColor("#666666"), QColor("#8a8a8a")), QRect(0, 0, 24, 12), false, "#666666", "#8a8a8a"},
        {"light grey on the window's dark blue", glyphs(QColor("#212e3b"), QColor("#9aa4ae")), QRect(0, 0, 24, 12), true,
         "#212e3b", "#9aa4ae"},
        {"the farther of two inks", twoInks, QRect(0, 0, 24, 12), true, "#808080", "#000000"},
        {"only the rectangle's pixels", banded, QRect(0, 12, 24, 12), true, "#202020", "#ffffff"},
        {"a rectangle of the light band alone", banded, QRect(0, 0, 24, 12), false, "#ffffff", "#ffffff"},
        {"an empty rectangle", glyphs(QColor("#2f6db5"), Qt::white), QRect(), false, "", ""},
        {"a rectangle outside the picture", glyphs(QColor("#2f6db5"), Qt::white), QRect(30, 0, 10, 10), false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const testing_support::TextInk found = testing_support::textInk(c.picture, c.area);
        EXPECT_EQ(found.contrast >= 4.5, c.readable) << found.contrast;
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
