#pragma once
// Progress and busy indicators: a flat bar filled from the left, a bar that uncovers a fixed
// three-stop gradient from the left, three dots whose lit dot steps from left to right once per
// cycle, and a translucent light panel with a spinning indicator that swallows presses.
//
// Threads: the main thread; the dots and the spinner are timed on platform::clock().

#include "platform/foundation/clock.h"

#include <QColor>
#include <QLinearGradient>
#include <QPointer>
#include <QWidget>

#include <array>
#include <memory>
#include <optional>

class PlainProgressView : public QWidget {
public:
    explicit PlainProgressView(QWidget* parent = nullptr);
    double value() const { return value_; }
    // Not clamped; requests a redraw.
    void setValue(double value);
    QColor color;           // the filled part, "539eec"
    QColor backgroundColor; // the track, "2c3c4c"

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double value_ = 0;
};

class GradientProgressView : public QWidget {
public:
    explicit GradientProgressView(QWidget* parent = nullptr);
    double value() const { return value_; }
    void setValue(double value);
    QColor color1, color2, color3;
    double location1 = 0.0, location2 = 0.5, location3 = 1.0;
    QColor backgroundColor; // "2c3c4c"
    // Builds the gradient from the three stops (once, at set-up; later changes of the stops do
    // not rebuild it until this is called again).
    void awakeFromNib();
    const QGradientStops& gradient() const { return gradient_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double value_ = 0;
    QGradientStops gradient_;
};

class DotProgressView : public QWidget {
public:
    explicit DotProgressView(QWidget* parent = nullptr);
    ~DotProgressView() override;

    double dotDiameter = 3.0;
    QColor activeColor = Qt::white;
    QColor inactiveColor;  // "7c8c9c"
    double duration = 1.0; // seconds per cycle

    // The three dots' frames in the view (top-left origin).
    std::array<QRectF, 3> dotFrames() const;
    // The colour of dot k at a point of the cycle (0 <= phase < 1): the lit dot blends from the
    // left dot at 0 to the middle at 0.33, the right at 0.66 and the left again at 1.
    QColor dotColor(int k, double phase) const;
    double currentPhase() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void scheduleTick();
    std::int64_t startNs_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class ProgressView : public QWidget {
public:
    static constexpr double kSpinnerPeriod = 1.0;

    explicit ProgressView(QWidget* parent = nullptr);
    void startAnimation();
    void stopAnimation();
    bool isAnimating() const;
    QWidget* progressIndicator() const { return indicator_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QPointer<QWidget> indicator_;
};
