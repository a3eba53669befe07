#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/HVDisplayLayer.h"

#include "HVFramework/HVFoundation/Diagnostics.h"
#include "platform/dispatch/dispatch_queue.h"

#include <QColor>
#include <QPainter>
#include <QWidget>

namespace {

// Paints the layer's held buffer: opaque (the picture's alpha is not a mask here), fitted into
// the widget, black around it.
class DisplayLayerView : public QWidget {
public:
    explicit DisplayLayerView(std::weak_ptr<HVDisplayLayer> layer) : layer_(std::move(layer))
    {
        setAttribute(Qt::WA_OpaquePaintEvent);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), Qt::black);
        auto layer = layer_.lock();
        const auto buffer = layer ? layer->pixelBuffer() : nullptr;
        if (!buffer || buffer->format() != platform::PixelFormat::BGRA)
            return;
        const QImage picture(buffer->baseAddress(0), buffer->width(), buffer->height(),
                             qsizetype(buffer->bytesPerRow(0)), QImage::Format_RGB32);
        QSizeF fitted = QSizeF(picture.size()).scaled(QSizeF(size()), Qt::KeepAspectRatio);
        const QRectF target(QPointF((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
        painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
        painter.drawImage(target, picture);
    }

private:
    std::weak_ptr<HVDisplayLayer> layer_;
};

} // namespace

std::shared_ptr<HVDisplayLayer> HVDisplayLayer::create()
{
    auto layer = platform::makeObject<HVDisplayLayer>();
    layer->black_ = platform::Image::withColor(QColor(0, 0, 0))->cropped(QRectF(0, 0, 1, 1));
    return layer;
}

HVDisplayLayer::~HVDisplayLayer()
{
    if (view_ && !view_->parent())
        delete view_.data();
}

platform::ImageRef HVDisplayLayer::image() const
{
    // Made when asked, so the layer's field is the picture's only hold.
    auto image = pixelBuffer_ ? platform::Image::withPixelBuffer(pixelBuffer_) : nullptr;
    return image ? image : black_;
}

void HVDisplayLayer::drawPixelBuffer(const platform::PixelBufferRef& pixelBuffer)
{
    if (platform::isMainThread()) {
        show(pixelBuffer);
        return;
    }
    Diagnostics::recordMainThreadAssert();
    platform::DispatchQueue::main()->async([weakSelf = weakFromThis<HVDisplayLayer>(), pixelBuffer] {
        if (auto self = weakSelf.lock())
            self->show(pixelBuffer);
    });
}

void HVDisplayLayer::show(const platform::PixelBufferRef& pixelBuffer)
{
    // One hold: the previous picture is let go as the new one is taken.
    pixelBuffer_ = pixelBuffer;
    if (view_)
        view_->update();
}

QWidget* HVDisplayLayer::view()
{
    if (!view_)
        view_ = new DisplayLayerView(weakFromThis<HVDisplayLayer>());
    return view_.data();
}
