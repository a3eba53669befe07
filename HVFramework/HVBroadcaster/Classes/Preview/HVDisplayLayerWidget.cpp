#include "HVFramework/HVBroadcaster/Classes/Preview/HVDisplayLayerWidget.h"

#include <QEvent>
#include <QPainter>

#include <libyuv/scale_argb.h>

#include <cmath>

namespace {

// The layer's view: repaints the widget on every picture, and takes an unparented widget with it
// when the layer goes.
class WidgetView : public HVDisplayLayerView {
public:
    explicit WidgetView(HVDisplayLayerWidget* widget) : widget_(widget) {}
    ~WidgetView() override
    {
        if (widget_ && !widget_->parent())
            delete widget_.data();
    }

    HVDisplayLayerWidget* widget() const { return widget_.data(); }
    void displayLayerDidChangePicture() override
    {
        if (widget_)
            widget_->update();
    }

private:
    QPointer<HVDisplayLayerWidget> widget_;
};

// Keeps the picture over the whole of its host as that one changes size.
class HostFitter : public QObject {
public:
    HostFitter(QWidget* picture, QWidget* host) : QObject(picture), picture_(picture), host_(host)
    {
        host->installEventFilter(this);
    }
    ~HostFitter() override
    {
        if (host_)
            host_->removeEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == host_ && (event->type() == QEvent::Resize || event->type() == QEvent::Show) && picture_)
            picture_->setGeometry(host_->rect());
        return false;
    }

private:
    QPointer<QWidget> picture_;
    QPointer<QWidget> host_;
};

} // namespace

HVDisplayLayerWidget::HVDisplayLayerWidget(std::weak_ptr<HVDisplayLayer> layer) : layer_(std::move(layer))
{
    setAttribute(Qt::WA_OpaquePaintEvent);
}

HVDisplayLayerWidget* HVDisplayLayerWidget::forLayer(const std::shared_ptr<HVDisplayLayer>& layer)
{
    if (!layer)
        return nullptr;
    if (auto* view = dynamic_cast<WidgetView*>(layer->view()); view && view->widget())
        return view->widget();
    auto* widget = new HVDisplayLayerWidget(layer);
    layer->setView(std::make_unique<WidgetView>(widget));
    return widget;
}

void HVDisplayLayerWidget::fillHost(QWidget* host)
{
    if (!host)
        return;
    delete hostFitter_.data();
    for (QObject* child : host->children()) {
        auto* widget = qobject_cast<QWidget*>(child);
        if (widget && widget != this && !widget->isWindow())
            widget->hide();
    }
    setParent(host);
    setGeometry(host->rect());
    raise();
    show();
    hostFitter_ = new HostFitter(this, host);
}

// Paints the layer's held buffer: opaque (the picture's alpha is not a mask here), fitted into
// the widget on whole pixels, black around it. A picture larger than its place (the stream's
// 1280x720 in a preview a third as wide, 30 times a second) is shrunk once, when first painted,
// by libyuv's area-averaging box filter into a picture of the place's size, which later paints
// reuse: the painter's smooth scaling spread each paint over Qt's pooled threads.
void HVDisplayLayerWidget::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    auto layer = layer_.lock();
    const auto buffer = layer ? layer->pixelBuffer() : nullptr;
    if (!buffer || buffer->format() != platform::PixelFormat::BGRA) {
        shrunk_ = QImage();
        return;
    }
    const QImage picture(buffer->baseAddress(0), buffer->width(), buffer->height(), qsizetype(buffer->bytesPerRow(0)),
                         QImage::Format_RGB32);
    const QSizeF fitted = QSizeF(picture.size()).scaled(QSizeF(size()), Qt::KeepAspectRatio);
    const QRect target(int(std::lround((width() - fitted.width()) / 2)), int(std::lround((height() - fitted.height()) / 2)),
                       int(std::lround(fitted.width())), int(std::lround(fitted.height())));
    const qreal ratio = devicePixelRatioF();
    const QSize pixels(int(std::lround(target.width() * ratio)), int(std::lround(target.height() * ratio)));
    if (pixels.isEmpty() || pixels.width() >= picture.width() || pixels.height() >= picture.height()) {
        shrunk_ = QImage();
        painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
        painter.drawImage(target, picture);
        return;
    }
    // A pool hands the same buffer back with a new picture in it: the layer's count of
    // pictures, not the buffer, says whether the shrunk one is still the shown one.
    if (shrunk_.isNull() || shrunkPicture_ != layer->pictureCount() || shrunk_.size() != pixels) {
        shrunk_ = QImage(pixels, QImage::Format_RGB32);
        libyuv::ARGBScale(buffer->baseAddress(0), int(buffer->bytesPerRow(0)), buffer->width(), buffer->height(),
                          shrunk_.bits(), int(shrunk_.bytesPerLine()), pixels.width(), pixels.height(),
                          libyuv::kFilterBox);
        shrunk_.setDevicePixelRatio(ratio);
        shrunkPicture_ = layer->pictureCount();
    }
    painter.drawImage(target.topLeft(), shrunk_);
}
