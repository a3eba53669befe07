#pragma once
// The hidden bandwidth graph: the measured bandwidth as a line over a gradient area, the send
// buffer's fill as a translucent red area, arrows where the ideal bandwidth of the stream setting
// went up (green) or down (red), and under the pointer the values of one sample. It draws nothing
// (alpha 0) until the keys D D R R F E F E N I are typed in a row while it has the focus; then it
// stays shown.
//
// The graph shows the last dataCount samples of its measurement source, one slot of
// width / dataCount each, oldest on the left. With dataCount 0 or less, or no scale (a largest
// bandwidth or buffer fill of 0), it draws nothing that would divide by it.
//
// Threads: the main thread.

#include "app/ui/MeasurementsSource.h"

#include <QPointF>
#include <QString>
#include <QWidget>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

class MeasurementsView : public QWidget {
public:
    static const std::array<int, 10> kMagicCode;

    explicit MeasurementsView(QWidget* parent = nullptr);

    const std::shared_ptr<MeasurementsSource>& measurementManager() const { return measurementManager_; }
    void setMeasurementManager(std::shared_ptr<MeasurementsSource> manager) { measurementManager_ = std::move(manager); }
    std::int64_t dataCount() const { return dataCount_; }
    void setDataCount(std::int64_t count) { dataCount_ = count; }
    double minY() const { return minY_; }
    double maxY() const { return maxY_; }
    std::int64_t highlightedIndex() const { return highlightedIndex_; }
    void setHighlightedIndex(std::int64_t index) { highlightedIndex_ = index; }
    std::int64_t magicCodePosition() const { return magicCodePosition_; }
    double alphaValue() const { return alphaValue_; }

    // The texts of the two labels.
    static QString bandwidthLabel(double bandwidth);
    static QString bufferLabel(double fill);

    // Where the last drawing put the labels (bottom-left corners, y up), when a sample was
    // highlighted.
    struct Labels {
        QString bandwidth;
        QPointF bandwidthPoint;
        QString buffer;
        QPointF bufferPoint;
    };
    const std::optional<Labels>& lastLabels() const { return lastLabels_; }

    // The pointer at x (view coordinates).
    void pointerMovedTo(double x);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    std::shared_ptr<MeasurementsSource> measurementManager_;
    std::int64_t dataCount_ = 0;
    double minY_ = 0;
    double maxY_ = 0;
    std::int64_t highlightedIndex_ = 0;
    std::int64_t magicCodePosition_ = 0;
    double alphaValue_ = 0.0;
    std::optional<Labels> lastLabels_;
};
