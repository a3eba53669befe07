#include "app/ui/OverlayView.h"

#include "platform/appkit/compositing.h"
#include "platform/appkit/fonts.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <vector>

OverlayView::OverlayView(QWidget* parent) : ColoredView(parent), label_(new QLabel(this))
{
    label_->setAlignment(Qt::AlignCenter);
    label_->setStyleSheet(QStringLiteral("color: white; background: transparent"));
    setTitle(QStringLiteral("test title"));
    // A compositing manager that starts or stops while a banner shows changes how the window
    // must be shaped and drawn.
    platform::watchCompositingManager(this, [this](bool) {
        shapeWindow();
        update();
    });
}

QRegion OverlayView::pillRegion(const QSize& size)
{
    // Row by row, the pixels whose middle lies inside the pill (ends of radius height / 2), as a
    // binary shape rounds the drawn edge.
    const double radius = size.height() / 2.0;
    std::vector<QRect> rows;
    rows.reserve(std::size_t(std::max(0, size.height())));
    for (int y = 0; y < size.height(); ++y) {
        const double dy = y + 0.5 - radius;
        const double half = std::sqrt(std::max(0.0, radius * radius - dy * dy));
        const int left = int(std::lround(radius - half));
        const int right = int(std::lround(size.width() - radius + half));
        if (right > left)
            rows.emplace_back(left, y, right - left, 1);
    }
    QRegion region;
    region.setRects(rows.data(), int(rows.size()));
    return region;
}

void OverlayView::setTitle(const QString& title)
{
    title_ = title;
    // A line of the banner's line height: the text is centred within it.
    label_->setText(title);
    label_->setFixedHeight(int(std::lround(lineHeight())));
    layoutBanner();
}

void OverlayView::updateConstraints()
{
    const QScreen* screen = window() ? window()->screen() : nullptr;
    height_ = screen ? 0.05 * screen->geometry().height() : 0.0;
    leading_ = trailing_ = height_ / 2.0;
}

void OverlayView::layoutBanner()
{
    QFont font = platform::fontNamed("Open Sans Semibold", height_ / 2.5);
    label_->setFont(font);
    const QFontMetricsF metrics(font);
    const double textWidth = std::ceil(metrics.horizontalAdvance(title_));
    // The label is at least as high as the font's line: at half the banner's height it was a few
    // points lower, and the label cut the line's top and bottom off. Centred in the banner either
    // way.
    const double labelHeight = std::max(lineHeight(), std::ceil(metrics.height()));
    label_->setFixedHeight(int(std::lround(labelHeight)));
    label_->setGeometry(int(std::lround(leading_)), int(std::lround((height_ - labelHeight) / 2.0)), int(textWidth),
                        int(std::lround(labelHeight)));
    resize(int(std::lround(leading_ + textWidth + trailing_)), int(std::lround(height_)));
    update();
}

void OverlayView::resizeEvent(QResizeEvent* event)
{
    ColoredView::resizeEvent(event);
    shapeWindow();
}

void OverlayView::moveEvent(QMoveEvent* event)
{
    ColoredView::moveEvent(event);
    shapeWindow();
}

void OverlayView::shapeWindow()
{
    // The overlay window spans the display but shows the banner alone. Where a compositing manager
    // blends the window, its shape is the banner's frame and the pill's rounded, smoothed edge is
    // drawn in alpha. Without one the X server would show the clear pixels around the pill black
    // (the whole display, and the banner's corners): the shape is the pill itself.
    QWidget* top = window();
    if (!top || top == this)
        return;
    const QPoint origin = mapTo(top, QPoint(0, 0));
    top->setMask(platform::hasCompositingManager() ? QRegion(QRect(origin, size())) : pillRegion(size()).translated(origin));
}

void OverlayView::paintEvent(QPaintEvent*)
{
    // The layer's corner radius is half the banner's height: fully rounded ends.
    QPainter painter(this);
    const QColor colour = backgroundColor() ? *backgroundColor() : QColor(33, 46, 59);
    if (!platform::hasCompositingManager()) {
        // The window's shape is the pill: every pixel in it opaque, as the X server shows them
        // unblended (a smoothed edge's half-clear pixels would show dark).
        painter.setClipRegion(pillRegion(size()));
        painter.fillRect(rect(), colour);
        return;
    }
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath pill;
    pill.addRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
    painter.fillPath(pill, colour);
}
