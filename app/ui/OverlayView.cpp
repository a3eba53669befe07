#include "app/ui/OverlayView.h"

#include "platform/appkit/fonts.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QWindow>

#include <algorithm>
#include <cmath>

OverlayView::OverlayView(QWidget* parent) : ColoredView(parent), label_(new QLabel(this))
{
    label_->setAlignment(Qt::AlignCenter);
    label_->setStyleSheet(QStringLiteral("color: white; background: transparent"));
    setTitle(QStringLiteral("test title"));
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
    // The overlay window spans the display but shows the banner alone: its shape is the banner's
    // frame. Where no compositor blends the window's clear pixels (a bare X server) they would
    // cover the display in black.
    QWidget* top = window();
    if (top && top != this)
        top->setMask(QRegion(QRect(mapTo(top, QPoint(0, 0)), size())));
}

void OverlayView::paintEvent(QPaintEvent*)
{
    // The layer's corner radius is half the banner's height: fully rounded ends.
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath pill;
    pill.addRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
    painter.fillPath(pill, backgroundColor() ? *backgroundColor() : QColor(33, 46, 59));
}
