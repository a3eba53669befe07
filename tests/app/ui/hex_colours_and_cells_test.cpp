/*
 * Checks the hex-colour parser and several custom-drawn widgets: most tests grab the widget's
 * rendered image and compare single pixels, or the contrast measured over the title text, against
 * colours from colorWithHexColorString. The later tests use that parser to build their expected
 * colours, so a change in how it reads strings shows up in the widget tests too.
 */
#include "app/ui/ColoredView.h"
#include "app/ui/NSColorHex.h"
#include "app/ui/PopUpButton.h"
#include "app/ui/SliderCell.h"
#include "app/ui/TextFieldCell.h"
#include "kit_test_support.h"
#include "tests/support/contrast.h"

#include <QEnterEvent>
#include <QApplication>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QPalette>

#include <gtest/gtest.h>

using kit_test::grab;

TEST(HexColour, StringsReadAsTheirNumbersLowBitsAreTheColour)
{
    struct Case {
        std::optional<std::string_view> hex;
        int r, g, b;
    };
    // Rows worked from the table: "ff00ff00" keeps only its low 24 bits, 00ff00, so green is 255;
    // "12g456" stops reading at the g, leaving 0x12 in the blue byte; "#539eec" stops at the '#'
    // and gives black; leading spaces in "  ff" are skipped.
    const Case table[] = {
        {"539eec", 83, 158, 236},   {"7c8c9c", 124, 140, 156}, {"7C8C9C", 124, 140, 156}, {std::nullopt, 0, 0, 0},
        {"0x212e3b", 33, 46, 59},   {"212e3b", 33, 46, 59},    {"ff00ff00", 0, 255, 0},   {"#539eec", 0, 0, 0},
        {"", 0, 0, 0},              {"zz", 0, 0, 0},           {"12g456", 0, 0, 0x12},    {"  ff", 0, 0, 255},
        {"123456789", 255, 255, 255}, // beyond 32 bits: all ones
    };
    for (const auto& c : table) {
        const QColor colour = colorWithHexColorString(c.hex);
        const std::string name = c.hex ? std::string(*c.hex) : "nil";
        EXPECT_EQ(colour.red(), c.r) << name;
        EXPECT_EQ(colour.green(), c.g) << name;
        EXPECT_EQ(colour.blue(), c.b) << name;
        // Without an alpha argument every colour comes out fully opaque, including those from
        // empty, nil or unreadable strings.
        EXPECT_EQ(colour.alphaF(), 1.0f) << name;
    }
    EXPECT_NEAR(colorWithHexColorString("539eec", 0.7).alphaF(), 0.7, 1e-3);
}

TEST(ColoredView, FillsWithItsColourOrThePanelColourAndSwallowsClicks)
{
    QWidget parent;
    parent.resize(40, 40);
    auto* view = new ColoredView(&parent);
    view->setGeometry(0, 0, 20, 20);
    // Before any setBackgroundColor call the view fills with the panel colour, 33, 46, 59.
    EXPECT_PIXEL(grab(*view), 10, 10, QColor(33, 46, 59));
    view->setBackgroundColor(colorWithHexColorString("ff604c"));
    EXPECT_PIXEL(grab(*view), 10, 10, QColor(255, 96, 76));

    QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    // The event is ignored first, so a true isAccepted() afterwards can only come from the view
    // taking the click.
    press.ignore();
    QApplication::sendEvent(view, &press);
    EXPECT_TRUE(press.isAccepted());
}

TEST(SliderCell, TheBarIsFilledUpToTheValue)
{
    SliderCell slider;
    slider.resize(104, 20);
    slider.setRange(0, 100);
    // The 104-pixel-wide slider gives a 100-pixel bar starting at x = 2, so at value 50 the fill
    // ends near x = 52: column 15 is filled and column 90 is empty.
    EXPECT_EQ(slider.barRectFlipped(false), QRectF(2, 8, 100, 4));
    const QColor filled = colorWithHexColorString("539eec");
    const QColor empty = colorWithHexColorString("2c3c4c");
    struct Case {
        int value;
        int x;
        QColor colour;
    };
    // Columns far from the knob (which the style draws over the bar at the value).
    const Case table[] = {{0, 95, empty}, {0, 60, empty}, {100, 5, filled}, {100, 40, filled}, {50, 15, filled}, {50, 90, empty}};
    for (const auto& c : table) {
        slider.setValue(c.value);
        const QImage image = grab(slider);
        // Row 9 lies inside the bar's rows 8 to 11, and each chosen column is far from the knob at
        // the current value.
        EXPECT_PIXEL(image, c.x, 9, c.colour);
    }
    // No range: the bar is drawn empty.
    slider.setRange(5, 5);
    // A range of zero width would divide by zero, so the filled fraction is 0.
    EXPECT_EQ(slider.filledFraction(), 0.0);
}

TEST(PopoverBackgroundView, ThePanelIsThirtyTallerThanTheWindowAfterFrameChanges)
{
    QWidget popover;
    popover.resize(200, 100);
    auto* background = new PopoverBackgroundView(&popover);
    ASSERT_NE(background->backgroundView(), nullptr);
    EXPECT_EQ(background->backgroundView()->geometry(), QRect(0, 0, 200, 100));
    background->setGeometry(0, 0, 200, 100);
    // The expected rect below keeps the popover's 200 x 100 and adds 30 above it, not 180 x 90, so
    // repeated frame changes must not add 30 again.
    background->setGeometry(0, 0, 180, 90);
    popover.show();
    // Growing towards the top (the arrow's side), once, however many frame changes there were.
    EXPECT_EQ(background->backgroundView()->geometry(), QRect(0, -30, 200, 130));
}

// Disabled, the button is drawn at half opacity and does not light up, but its title (what it
// shows: "Microphone unavailable", the channel a broadcast goes to) is still read on the window's
// dark blue: 3:1 or more, 4.5:1 or more enabled.
TEST(PopUpButton, ADisabledButtonIsDrawnAtHalfOpacityDoesNotLightUpAndItsTitleIsStillRead)
{
    QWidget window;
    window.resize(160, 28);
    QPalette ground = window.palette();
    ground.setColor(QPalette::Window, colorWithHexColorString("212e3b"));
    window.setPalette(ground);
    window.setAutoFillBackground(true);
    auto* button = new PopUpButton(&window);
    button->addItem(QStringLiteral("Microphone unavailable"));
    button->resize(160, 28);
    // The contrast is measured only inside the bounding box of the title as the cell lays it out,
    // so the half-opacity background outside the text does not count.
    const QRect title = QFontMetrics(PopUpButtonCell::titleFont())
                            .boundingRect(PopUpButtonCell::titleRect(QRectF(button->rect())).toAlignedRect(),
                                          Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, button->currentText());
    const auto titleContrast = [&] {
        return testing_support::textInk(window.grab().toImage().convertToFormat(QImage::Format_RGB32), title).contrast;
    };
    // The enter event is sent while disabled, so hovered() staying false shows the disabled button
    // ignores the pointer.
    button->setEnabled(false);
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(button, &enter);
    EXPECT_FALSE(button->hovered());
    EXPECT_GE(titleContrast(), 3.0);
    EXPECT_EQ(button->layerOpacity(), 0.5);

    button->setEnabled(true);
    QApplication::sendEvent(button, &enter);
    EXPECT_TRUE(button->hovered());
    EXPECT_GE(titleContrast(), 4.5);
    EXPECT_EQ(button->layerOpacity(), 1.0);
}

TEST(TextFieldCell, TheFieldHasThePaletteColours)
{
    TextFieldCell field;
    field.setPlaceholderString(QStringLiteral("Title"));
    EXPECT_EQ(field.backgroundColor(), colorWithHexColorString("2c3c4c"));
    EXPECT_EQ(field.textColor(), colorWithHexColorString("a6b4be"));
    EXPECT_EQ(field.placeholderColor(), colorWithHexColorString("7c8c9c"));
    EXPECT_EQ(field.font().family(), QStringLiteral("Open Sans"));
    EXPECT_EQ(field.font().pixelSize(), 13);

    VerticallyCenteredTextFieldCell label;
    label.resize(100, 40);
    const QRectF title = label.titleRectForBounds(QRectF(0, 0, 100, 40));
    const QFontMetricsF metrics(label.font());
    // The title rect is centred on the font's full height and then raised by its descent: for a
    // 40-pixel cell it starts at (40 - height) / 2 - descent.
    EXPECT_DOUBLE_EQ(title.y(), (40 - metrics.height()) * 0.5 - metrics.descent());
    EXPECT_DOUBLE_EQ(title.x(), 2.0);
}
