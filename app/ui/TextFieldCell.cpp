/*
 * Sets up two dark-look text widgets: a QLineEdit whose colours all live in its palette, and a
 * plain widget that paints one line nudged to the vertical centre. The line edit's getters read
 * back what the constructor and setPlaceholderString wrote. setUpFieldEditorAttributes copies Base
 * and Text into Window and WindowText, so it has to run after those two are set.
 */
#include "app/ui/TextFieldCell.h"

#include "app/ui/NSColorHex.h"
#include "platform/appkit/fonts.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPalette>

TextFieldCell::TextFieldCell(QWidget* parent) : QLineEdit(parent)
{
    QPalette palette = this->palette();
    palette.setColor(QPalette::Base, colorWithHexColorString("2c3c4c"));
    palette.setColor(QPalette::Text, colorWithHexColorString("a6b4be"));
    setPalette(palette);
    setFont(platform::fontNamed("Open Sans", 13.0));
    setFrame(false);
    setAttribute(Qt::WA_MacShowFocusRect, false);
    // Must follow the palette setup above, since it copies the Base and Text colours just set.
    setUpFieldEditorAttributes();
}

void TextFieldCell::setPlaceholderString(const QString& placeholder)
{
    setPlaceholderText(placeholder);
    QPalette palette = this->palette();
    // The placeholder colour is set only here; until a placeholder is given, PlaceholderText keeps
    // the inherited colour.
    palette.setColor(QPalette::PlaceholderText, colorWithHexColorString("7c8c9c"));
    setPalette(palette);
}

void TextFieldCell::setUpFieldEditorAttributes()
{
    // Qt draws the insertion point in the text colour, so the editor's three colours are the
    // field's background and text colours.
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, palette.color(QPalette::Base));
    palette.setColor(QPalette::WindowText, palette.color(QPalette::Text));
    setPalette(palette);
}

QColor TextFieldCell::backgroundColor() const { return palette().color(QPalette::Base); }
QColor TextFieldCell::textColor() const { return palette().color(QPalette::Text); }
QColor TextFieldCell::placeholderColor() const { return palette().color(QPalette::PlaceholderText); }

VerticallyCenteredTextFieldCell::VerticallyCenteredTextFieldCell(QWidget* parent)
    : QWidget(parent), textColor_(colorWithHexColorString("a6b4be"))
{
    setFont(platform::fontNamed("Open Sans", 13.0));
}

void VerticallyCenteredTextFieldCell::setStringValue(const QString& text)
{
    text_ = text;
    update();
}

void VerticallyCenteredTextFieldCell::setTextColor(const QColor& colour)
{
    textColor_ = colour;
    update();
}

QRectF VerticallyCenteredTextFieldCell::titleRectForBounds(const QRectF& bounds) const
{
    const QFontMetricsF metrics(font());
    QRectF title = bounds.adjusted(2.0, 0.0, -2.0, 0.0);
    const double textHeight = metrics.height();
    const double descender = -metrics.descent();
    // moveTop keeps the rectangle's height, so only its top moves. Example: bounds at y 0 and 30
    // high with text 18 high and descent 4 give a top of 6 + 0 - 4 = 2.
    title.moveTop((bounds.height() - textHeight) * 0.5 + bounds.y() + descender);
    return title;
}

void VerticallyCenteredTextFieldCell::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setFont(font());
    painter.setPen(textColor_);
    // Top alignment makes the computed top the text's top, so the centring above takes effect.
    painter.drawText(titleRectForBounds(rect()), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, text_);
}
