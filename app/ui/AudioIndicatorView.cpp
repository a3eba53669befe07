/*
 * Draws the microphone button and keeps it redrawing on its own. A self-renewing timer on
 * platform::scheduler() asks for a repaint every kRedrawInterval. Each paint reads the current
 * volume and mute state, so changing them needs no explicit update call. The shared alive flag
 * ties the timer's lifetime to the view. Hover state changes the drawing opacity and decides
 * whether a release counts as a click.
 */
#include "app/ui/AudioIndicatorView.h"

#include "app/ui/KitDrawing.h"
#include "app/ui/NSColorHex.h"
#include "platform/appkit/named_images.h"

#include <QMouseEvent>
#include <QPainter>

AudioIndicatorView::AudioIndicatorView(QWidget* parent)
    : QWidget(parent), microphoneImage(platform::imageNamed("icon-microphone")),
      microphoneMutedImage(platform::imageNamed("icon-microphone-mute"))
{
    scheduleTick();
}

AudioIndicatorView::~AudioIndicatorView()
{
    *alive_ = false;
    // Cancel only when the pending timer belongs to the scheduler that is current now. Otherwise
    // the cleared alive flag is what stops a late tick.
    if (tick_ && tickScheduler_ == &platform::scheduler())
        tickScheduler_->cancel(tick_);
}

void AudioIndicatorView::scheduleTick()
{
    // The tick holds the view weakly: one that arrives after the view has gone does nothing.
    std::weak_ptr<bool> alive = alive_;
    tickScheduler_ = &platform::scheduler();
    tick_ = tickScheduler_->schedule(kRedrawInterval, [this, alive] {
        if (auto flag = alive.lock(); !flag || !*flag)
            return;
        // Cleared before rescheduling, so tick_ always names the one timer still pending for the
        // destructor to cancel.
        tick_ = 0;
        ++redrawRequests_;
        update();
        scheduleTick();
    });
}

int AudioIndicatorView::barCount(double volume)
{
    // For example, volume 0.3 gives L = 2.4, and the loop stops at 3 bars. Volume 0 gives 0 bars.
    // Volume 1 or more stops at kMaximumBars.
    const double level = volume * 8.0;
    int bars = 0;
    while (bars < kMaximumBars && level > bars)
        ++bars;
    return bars;
}

void AudioIndicatorView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const double H = height();
    const double alpha = hovered_ ? 0.8 : 1.0;
    auto drawIcon = [&](const QImage& image) {
        if (image.isNull())
            return;
        painter.save();
        painter.setOpacity(alpha);
        painter.drawImage(kit::flipped(QRectF(0, 0, image.width(), image.height()), H), image);
        painter.restore();
    };
    if (muted_) {
        drawIcon(microphoneMutedImage);
        return;
    }
    static const char* const colours[kMaximumBars] = {"A3CC14", "A3CC14", "A3CC14", "FCB315", "FCB315", "FF604C", "FF604C"};
    const int bars = barCount(currentVolume_);
    // Bar j is a 4 by 2 rectangle at y = 6 + 3j, so bar 0 sits at 6 and bar 6 at 24. The
    // microphone icon is drawn afterwards, on top of the bars.
    for (int j = 0; j < bars; ++j)
        painter.fillRect(kit::flipped(QRectF(0, 6.0 + 3.0 * j, 4.0, 2.0), H), colorWithHexColorString(colours[j]));
    drawIcon(microphoneImage);
}

void AudioIndicatorView::enterEvent(QEnterEvent* event)
{
    hovered_ = true;
    update();
    QWidget::enterEvent(event);
}

void AudioIndicatorView::leaveEvent(QEvent* event)
{
    hovered_ = false;
    update();
    QWidget::leaveEvent(event);
}

void AudioIndicatorView::mousePressEvent(QMouseEvent* event) { event->accept(); }

void AudioIndicatorView::mouseReleaseEvent(QMouseEvent* event)
{
    event->accept();
    // Accepting the press makes the release come here. Only a release while the pointer is still
    // over the view sends the action, so dragging off the view cancels the click.
    if (hovered_)
        targetAction_.sendLater(this);
}
