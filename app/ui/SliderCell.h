#pragma once
// The flat slider: a bar 4 points high across the control (2 points of margin at each end),
// filled in "539eec" up to the value and "2c3c4c" after it; the knob is the style's.
//
// Threads: the main thread.

#include <QSlider>

class SliderCell : public QSlider {
public:
    explicit SliderCell(QWidget* parent = nullptr);

    // (2, H/2 - 2, W - 4, 4) for the control's bounds; the flag is not consulted.
    QRectF barRectFlipped(bool flipped) const;
    // The filled fraction; 0 when the minimum equals the maximum (the bar is drawn empty).
    double filledFraction() const;
    void drawBarInside(QPainter& painter, const QRectF& bar, bool flipped) const;

protected:
    void paintEvent(QPaintEvent* event) override;
};
