/*
 * Draws the progress bars and busy indicators. Both bars paint a rounded track first. The plain
 * bar then fills from the left, while the gradient bar paints a full-width gradient and covers the
 * part right of the value with the track colour. The dots and the spinner derive their frame from
 * the time on platform::clock() since construction. tickWhileAlive keeps repainting them by
 * rescheduling itself on platform::scheduler() for as long as a shared bool owned by the widget
 * stays true. The widget's destructor clears that bool, so a tick already queued returns without
 * touching the widget.
 */
#include "app/ui/ProgressViews.h"

#include "app/ui/KitDrawing.h"
#include "app/ui/NSColorHex.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <chrono>
#include <cmath>

namespace {

QPainterPath roundedBounds(const QWidget& view, double radius)
{
    QPainterPath path;
    path.addRoundedRect(QRectF(view.rect()), radius, radius);
    return path;
}

// Repaints a widget on platform::scheduler() ticks while `alive` holds (the tick holds it weakly).
void tickWhileAlive(QWidget* widget, std::weak_ptr<bool> alive, std::chrono::milliseconds interval)
{
    // The lambda captures the widget as a raw pointer. It is dereferenced only after the flag has
    // been checked, which is what makes the destructor's reset sufficient.
    platform::scheduler().schedule(interval, [widget, alive, interval] {
        auto flag = alive.lock();
        // The chain ends when the owner is gone or the flag was set false. Either way no further
        // tick is scheduled.
        if (!flag || !*flag)
            return;
        widget->update();
        // Each tick schedules the next one, so one call keeps the widget repainting every interval
        // until the flag turns false.
        tickWhileAlive(widget, alive, interval);
    });
}

// The program's spinning indicator: twelve spokes, the bright one going round once a period.
class SpinningIndicator : public QWidget {
public:
    explicit SpinningIndicator(QWidget* parent) : QWidget(parent), startNs_(platform::clock().hostTimeNanoseconds()) {}
    ~SpinningIndicator() override { *alive_ = false; }

    void start()
    {
        // Prevents a second chain of ticks while one is already running.
        if (*alive_)
            return;
        // Starting again gets a new flag. A chain left over from an earlier start still holds the
        // old flag, which stop() set false, so it stays dead instead of running alongside the new
        // one.
        alive_ = std::make_shared<bool>(true);
        tickWhileAlive(this, alive_, std::chrono::milliseconds(83));
        update();
    }
    void stop()
    {
        *alive_ = false;
        update();
    }
    bool running() const { return *alive_; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const double seconds = double(platform::clock().hostTimeNanoseconds() - startNs_) / 1e9;
        // The lit spoke is the elapsed fraction of a period times 12, rounded down. For example,
        // 2.25 s into a 1 s period gives a fraction of 0.25 and spoke 3. When stopped, spoke 0
        // (the top) stays lit.
        const int lit = running() ? int(std::fmod(seconds / ProgressView::kSpinnerPeriod, 1.0) * 12) : 0;
        const QPointF centre = QRectF(rect()).center();
        // Spokes run from half of `outer` to `outer`, with a pen one sixth of `outer` wide. For
        // the 100×100 indicator, outer is 30, so the spokes run from 15 to 30 px and the pen is 5
        // px.
        const double outer = std::min(width(), height()) / 2.0 * 0.6;
        for (int k = 0; k < 12; ++k) {
            // Age counts how many steps ago spoke k was lit. The lit spoke has age 0 and alpha 1.
            // The spoke just after it has age 11 and alpha 1 − 11/14 ≈ 0.21, giving a fading trail
            // behind the lit spoke.
            const int age = (lit - k + 12) % 12;
            QColor colour(80, 80, 80);
            colour.setAlphaF(float(1.0 - age / 14.0));
            painter.setPen(QPen(colour, outer / 6.0, Qt::SolidLine, Qt::RoundCap));
            // Spokes are 30° apart. k = 0 points straight up (sin 0, −cos 0), and rising k turns
            // clockwise on screen.
            const double angle = k * M_PI / 6.0;
            const QPointF direction(std::sin(angle), -std::cos(angle));
            painter.drawLine(centre + direction * outer * 0.5, centre + direction * outer);
        }
    }

private:
    std::int64_t startNs_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(false);
};

} // namespace

PlainProgressView::PlainProgressView(QWidget* parent)
    : QWidget(parent), color(colorWithHexColorString("539eec")), backgroundColor(colorWithHexColorString("2c3c4c"))
{
}

void PlainProgressView::setValue(double value)
{
    value_ = value;
    update();
}

void PlainProgressView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double W = width();
    const double H = height();
    // The value is not clamped. For example, W = 200 and value 0.25 give a filled width of 50.
    const double w = W * value_;
    const QPainterPath track = roundedBounds(*this, 2.0);
    painter.fillPath(track, backgroundColor);
    // While the fill is shorter than the track, the right end of the fill stays square. Once value
    // reaches 1, the whole rounded track is filled instead.
    if (W > w) {
        // A bar from the left edge to w: left corners rounded, right end square (y up, turned over).
        auto up = [H](double x, double y) { return kit::flipped(QPointF(x, y), H); };
        QPainterPath filled(up(w, H));
        filled.lineTo(up(w, 0));
        filled.lineTo(up(2, 0));
        filled.cubicTo(up(0, 0), up(0, 0), up(0, 2));
        filled.lineTo(up(0, H - 2));
        filled.cubicTo(up(0, H), up(0, H), up(2, H));
        filled.closeSubpath();
        painter.fillPath(filled, color);
    } else {
        painter.fillPath(track, color);
    }
}

GradientProgressView::GradientProgressView(QWidget* parent)
    : QWidget(parent), color1(colorWithHexColorString("a3cc14")), color2(colorWithHexColorString("fcb315")),
      color3(colorWithHexColorString("ff604c")), backgroundColor(colorWithHexColorString("2c3c4c"))
{
    // Builds the gradient stops from the default locations 0, 0.5 and 1 and the three constructor
    // colours.
    awakeFromNib();
}

void GradientProgressView::awakeFromNib()
{
    gradient_ = {{location1, color1}, {location2, color2}, {location3, color3}};
}

void GradientProgressView::setValue(double value)
{
    value_ = value;
    update();
}

void GradientProgressView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double W = width();
    const double H = height();
    const double w = W * value_;
    const QPainterPath track = roundedBounds(*this, 3.0);
    painter.fillPath(track, backgroundColor);
    // The gradient spans the full width. Each colour stays at its own x however far the bar is
    // filled.
    QLinearGradient gradient(QPointF(0, 0), QPointF(W, 0));
    gradient.setStops(gradient_);
    // The whole track is painted with the gradient first. The cover drawn next hides everything
    // right of the value.
    painter.fillPath(track, gradient);
    if (w > 0) {
        // The track from w to the right edge, right corners rounded: the gradient is uncovered from
        // the left and keeps its colours in place.
        auto up = [H](double x, double y) { return kit::flipped(QPointF(x, y), H); };
        QPainterPath cover(up(w, H));
        cover.lineTo(up(w, 0));
        cover.lineTo(up(W - 3, 0));
        cover.cubicTo(up(W, 0), up(W, 0), up(W, 3));
        cover.lineTo(up(W, H - 3));
        cover.cubicTo(up(W, H), up(W, H), up(W - 3, H));
        cover.closeSubpath();
        painter.fillPath(cover, backgroundColor);
    } else {
        // A zero or negative value covers the entire track, so no gradient shows.
        painter.fillPath(track, backgroundColor);
    }
}

// Starts the 33 ms repaint chain tied to alive_, which the destructor clears.
DotProgressView::DotProgressView(QWidget* parent)
    : QWidget(parent), inactiveColor(colorWithHexColorString("7c8c9c")), startNs_(platform::clock().hostTimeNanoseconds())
{
    // The animation starts at once and never stops while the view exists.
    tickWhileAlive(this, alive_, std::chrono::milliseconds(33));
}

DotProgressView::~DotProgressView() { *alive_ = false; }

std::array<QRectF, 3> DotProgressView::dotFrames() const
{
    // A non-positive diameter falls back to 3.
    const double d = dotDiameter > 0 ? dotDiameter : 3.0;
    const double W = width();
    const double H = height();
    std::array<QRectF, 3> frames;
    for (int k = 0; k < 3; ++k)
        frames[std::size_t(k)] = kit::flipped(QRectF((W - d) * k * 0.5, H - d, d, d), H);
    return frames;
}

QColor DotProgressView::dotColor(int k, double phase) const
{
    // Key times 0, 0.33, 0.66, 1; the lit dot at 0 is the left one, then the middle, the right and
    // the left again; colours blend between key times.
    static const double times[4] = {0.0, 0.33, 0.66, 1.0};
    static const int lit[4] = {0, 1, 2, 0};
    int segment = 0;
    // The segment is the last key time not after phase, capped at 2. For example, phase 0.5 passes
    // 0.33 but not 0.66, giving segment 1.
    while (segment < 2 && phase >= times[segment + 1])
        ++segment;
    // Continuing the example, t = (0.5 − 0.33) / 0.33 ≈ 0.52. The middle dot is then about 48% of
    // the way from active towards inactive, and the right dot about 52% of the way towards active.
    // The clamp keeps t within 0 to 1 for a phase outside 0 to 1.
    const double t = std::clamp((phase - times[segment]) / (times[segment + 1] - times[segment]), 0.0, 1.0);
    const QColor from = lit[segment] == k ? activeColor : inactiveColor;
    const QColor to = lit[segment + 1] == k ? activeColor : inactiveColor;
    auto mix = [t](double a, double b) { return a + (b - a) * t; };
    QColor result;
    result.setRgbF(float(mix(from.redF(), to.redF())), float(mix(from.greenF(), to.greenF())),
                   float(mix(from.blueF(), to.blueF())), float(mix(from.alphaF(), to.alphaF())));
    return result;
}

double DotProgressView::currentPhase() const
{
    // A non-positive duration falls back to one second per cycle.
    const double cycle = duration > 0 ? duration : 1.0;
    const double seconds = double(platform::clock().hostTimeNanoseconds() - startNs_) / 1e9;
    // For example, 2.4 s into a 1 s cycle gives phase 0.4.
    return std::fmod(seconds / cycle, 1.0);
}

void DotProgressView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const double phase = currentPhase();
    const auto frames = dotFrames();
    for (int k = 0; k < 3; ++k) {
        painter.setBrush(dotColor(k, phase));
        painter.drawEllipse(frames[std::size_t(k)]);
    }
}

ProgressView::ProgressView(QWidget* parent) : QWidget(parent), indicator_(new SpinningIndicator(this))
{
    // Centres the indicator using the size the view has at construction. resizeEvent re-centres it
    // whenever the size changes.
    indicator_->setGeometry((width() - 100) / 2, (height() - 100) / 2, 100, 100);
    startAnimation();
}

void ProgressView::startAnimation() { static_cast<SpinningIndicator*>(indicator_.data())->start(); }
void ProgressView::stopAnimation() { static_cast<SpinningIndicator*>(indicator_.data())->stop(); }
bool ProgressView::isAnimating() const { return static_cast<SpinningIndicator*>(indicator_.data())->running(); }

void ProgressView::resizeEvent(QResizeEvent* event)
{
    // The indicator stays 100 x 100 in the middle.
    indicator_->setGeometry((width() - 100) / 2, (height() - 100) / 2, 100, 100);
    QWidget::resizeEvent(event);
}

void ProgressView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    QColor panel;
    // A light grey at 80% opacity, so the content beneath stays faintly visible.
    panel.setRgbF(0.9f, 0.9f, 0.9f, 0.8f);
    painter.fillRect(rect(), panel);
}

// Accepting presses and releases keeps them from reaching the widgets under the panel.
void ProgressView::mousePressEvent(QMouseEvent* event) { event->accept(); }
void ProgressView::mouseReleaseEvent(QMouseEvent* event) { event->accept(); }
