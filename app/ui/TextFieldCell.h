#pragma once
// Text fields of the dark look, and a label that centres its text vertically.
//
// Threads: the main thread.

#include <QColor>
#include <QFont>
#include <QLineEdit>
#include <QString>
#include <QWidget>

// An editable field: "2c3c4c" background, "a6b4be" text and insertion point, "Open Sans" 13,
// placeholder in "7c8c9c", no focus ring.
class TextFieldCell : public QLineEdit {
public:
    explicit TextFieldCell(QWidget* parent = nullptr);

    void setPlaceholderString(const QString& placeholder);
    // The editor takes the cell's background, text and insertion-point colours (here the field
    // is its own editor; it is called once at construction).
    void setUpFieldEditorAttributes();

    QColor backgroundColor() const;
    QColor textColor() const;
    QColor placeholderColor() const;
};

// Shows one line of text centred vertically in its bounds.
class VerticallyCenteredTextFieldCell : public QWidget {
public:
    explicit VerticallyCenteredTextFieldCell(QWidget* parent = nullptr);

    QString stringValue() const { return text_; }
    void setStringValue(const QString& text);
    QColor textColor() const { return textColor_; }
    void setTextColor(const QColor& colour);

    // The base title rectangle (the bounds less 2 points each side) with its y replaced by
    // (B.height - text height) * 0.5 + B.y + the font's descender (negative: the title moves up).
    QRectF titleRectForBounds(const QRectF& bounds) const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
    QColor textColor_;
};
