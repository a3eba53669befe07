/*
 * Draws a bandwidth graph from the last dataCount_ samples of the measurements source: a blue line
 * over a gradient area for measured bandwidth, a translucent red area for buffered bytes, up and
 * down arrows where the ideal bandwidth changes, and two value labels for the sample under the
 * pointer. The view draws nothing while alphaValue_ is zero; typing the ten keys of kMagicCode
 * while it has focus sets it to 1. Pointer moves choose highlightedIndex_, which the next paint
 * turns into labels and also records in lastLabels_.
 */
#include "app/ui/MeasurementsView.h"

#include "app/ui/KitDrawing.h"
#include "app/ui/NSColorHex.h"
#include "platform/appkit/fonts.h"

#include <QFontMetricsF>
#include <QKeyEvent>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

const std::array<int, 10> MeasurementsView::kMagicCode = {Qt::Key_D, Qt::Key_D, Qt::Key_R, Qt::Key_R, Qt::Key_F,
                                                          Qt::Key_E, Qt::Key_F, Qt::Key_E, Qt::Key_N, Qt::Key_I};

namespace {

// When hi is below lo, lo wins: with H = 8, clamp(y, 0, H - 10) always gives 0.
double clamp(double v, double lo, double hi) { return std::max(std::min(v, hi), lo); }

} // namespace

MeasurementsView::MeasurementsView(QWidget* parent) : QWidget(parent)
{
    // Strong focus lets the view receive the key presses that the key sequence is matched against.
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(true);
}

QString MeasurementsView::bandwidthLabel(double bandwidth)
{
    // Below 1 MiB the value is shown in whole KiB, otherwise in MiB to one decimal: 512000 gives
    // "BW 500K" and 2097152 gives "BW 2.0M".
    return bandwidth < 1048576 ? QString::asprintf("BW %0.0fK", bandwidth / 1024) : QString::asprintf("BW %0.1fM", bandwidth / 1048576);
}

QString MeasurementsView::bufferLabel(double fill)
{
    return fill < 1048576 ? QString::asprintf("BUF %0.0fK", fill / 1024) : QString::asprintf("BUF %0.1fM", fill / 1048576);
}

void MeasurementsView::keyPressEvent(QKeyEvent* event)
{
    // A key that breaks the sequence is not tried again as its first key.
    if (event->key() == kMagicCode[std::size_t(magicCodePosition_)])
        ++magicCodePosition_;
    else
        magicCodePosition_ = 0;
    if (magicCodePosition_ == std::int64_t(kMagicCode.size())) {
        alphaValue_ = 1.0;
        update();
        magicCodePosition_ = 0;
    }
    event->accept();
}

void MeasurementsView::mouseMoveEvent(QMouseEvent* event)
{
    pointerMovedTo(event->position().x());
    QWidget::mouseMoveEvent(event);
}

void MeasurementsView::pointerMovedTo(double x)
{
    if (x > 0 && x < width()) {
        if (dataCount_ <= 0)
            return;
        // Each sample owns a slot of width / dataCount_: with width 300 and 100 samples, x = 10
        // falls in slot 3. Slot 0 leaves the earlier highlight unchanged.
        const double slot = double(width()) / double(dataCount_);
        const auto index = static_cast<std::int32_t>(std::floor(x / slot));
        if (index >= 1) {
            highlightedIndex_ = index;
            update();
        }
    } else {
        // Outside the view the highlight is cleared, so the next paint draws no labels.
        highlightedIndex_ = -1;
    }
}

void MeasurementsView::paintEvent(QPaintEvent*)
{
    // Cleared first so that an early return leaves no labels from an earlier paint.
    lastLabels_.reset();
    if (alphaValue_ == 0.0 || dataCount_ <= 0)
        return;
    const double W = width();
    const double H = height();
    const double S = W / double(dataCount_);
    using Sample = MeasurementsSource::Sample;
    const auto samples = measurementManager_ ? measurementManager_->lastSamples(std::uint64_t(dataCount_))
                                             : std::vector<Sample>();
    auto bandwidthOf = [](const Sample& m) { return m.bandwidthData ? m.bandwidthData->bwMeasured : 0.0; };
    auto fillOf = [](const Sample& m) {
        return m.bandwidthData ? m.bandwidthData->bytesQueued - m.bandwidthData->bytesSent : 0.0;
    };
    auto idealOf = [](const Sample& m) { return m.streamingConfig ? m.streamingConfig->idealBandwidth : 0.0; };

    // Both scales come from the samples shown: the largest bandwidth and the largest number of
    // queued but unsent bytes, each mapped to the full height.
    double maxFill = 1.0;
    if (!samples.empty()) {
        minY_ = maxY_ = bandwidthOf(samples.front());
        maxFill = fillOf(samples.front());
    }
    for (const auto& sample : samples) {
        minY_ = std::min(minY_, bandwidthOf(sample));
        maxY_ = std::max(maxY_, bandwidthOf(sample));
        maxFill = std::max(maxFill, fillOf(sample));
    }
    if (samples.empty())
        return;

    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const auto up = [H](double x, double y) { return kit::flipped(QPointF(x, y), H); };
    const std::size_t n = samples.size();
    const bool bandwidthScale = maxY_ > 0;
    const bool bufferScale = maxFill > 0;
    // Both filled paths start at the bottom left and run to the bottom right at n * S. The loop
    // then walks from the newest sample back to the oldest, and closing the path returns to the
    // start.
    QPainterPath area(up(0, 0)), line, buffer(up(0, 0));
    area.lineTo(up(double(n) * S, 0));
    buffer.lineTo(up(double(n) * S, 0));

    std::optional<Labels> labels;
    for (std::size_t k = n; k-- > 0;) {
        const auto& sample = samples[k];
        const double x = S * double(k);
        const QPointF p(x, bandwidthScale ? bandwidthOf(sample) / maxY_ * H : 0.0);
        const QPointF q(x, bufferScale ? fillOf(sample) / maxFill * H : 0.0);
        area.lineTo(up(p.x(), p.y()));
        buffer.lineTo(up(q.x(), q.y()));
        // The line starts at the newest point and is drawn back towards the oldest.
        if (k == n - 1)
            line.moveTo(up(p.x(), p.y()));
        else
            line.lineTo(up(p.x(), p.y()));
        if (std::int64_t(k) == highlightedIndex_) {
            const double yb = clamp(p.y() + 10, 0, H - 10);
            double yq = clamp(q.y() + 10, 0, H - 10);
            // A buffer label that would lie within 12 of the bandwidth label is moved 12 below it,
            // so the two never overlap.
            if (std::abs(yq - yb) < 12.0)
                yq = yb - 12.0;
            labels = Labels{bandwidthLabel(bandwidthOf(sample)), QPointF(clamp(p.x() - 10, 0, W - 20), yb),
                            bufferLabel(fillOf(sample)), QPointF(clamp(q.x() - 10, 0, W - 20), yq)};
        }
        // The arrow sits at the earlier of two samples whose ideal bandwidth differs: green and
        // pointing up when it rises, red and pointing down when it falls. Markers are drawn inside
        // the loop, before the fills, so the fills lie over them.
        if (k + 1 < n && idealOf(samples[k + 1]) != idealOf(sample)) {
            QPainterPath marker;
            QColor colour;
            if (idealOf(samples[k + 1]) > idealOf(sample)) {
                colour = colorWithHexColorString("00ff00");
                marker.moveTo(up(x, 0));
                marker.lineTo(up(x, H));
                marker.moveTo(up(x, H));
                marker.lineTo(up(x - 3, H - 5));
                marker.lineTo(up(x + 3, H - 5));
                marker.lineTo(up(x, H));
            } else {
                colour = colorWithHexColorString("ff0000");
                marker.moveTo(up(x, H));
                marker.lineTo(up(x, 0));
                marker.moveTo(up(x, 0));
                marker.lineTo(up(x - 3, 5));
                marker.lineTo(up(x + 3, 5));
                marker.lineTo(up(x, 0));
            }
            painter.setPen(QPen(colour, 1.0));
            painter.setBrush(colour);
            painter.drawPath(marker);
        }
    }

    // Closed areas need at least two points. The gradient fill comes after the stroke, so it tints
    // the line as well.
    if (n >= 2) {
        area.closeSubpath();
        buffer.closeSubpath();
        if (bufferScale)
            painter.fillPath(buffer, colorWithHexColorString("ff2200", 0.5));
        if (bandwidthScale) {
            painter.strokePath(line, QPen(colorWithHexColorString("539eec", 0.7), 1.0));
            QLinearGradient gradient(QPointF(0, H), QPointF(0, 0));
            gradient.setColorAt(0.0, QColor(0, 0, 0, 0));
            gradient.setColorAt(1.0, colorWithHexColorString("539eec", 0.6));
            painter.fillPath(area, gradient);
        }
    }

    if (labels) {
        const QFont font = platform::fontNamed("Open Sans", 8.0);
        const QFontMetricsF metrics(font);
        painter.setFont(font);
        auto draw = [&](const QString& text, const QPointF& at, const QColor& colour) {
            const QSizeF size = metrics.size(Qt::TextSingleLine, text);
            painter.setPen(colour);
            painter.drawText(kit::flipped(QRectF(at, size), H), Qt::AlignHCenter | Qt::AlignTop, text);
        };
        draw(labels->bandwidth, labels->bandwidthPoint, colorWithHexColorString("9999ff"));
        draw(labels->buffer, labels->bufferPoint, colorWithHexColorString("ff9999"));
        lastLabels_ = labels;
    }
}
