#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/HVDisplayLayer.h"

#include "HVFramework/HVFoundation/Diagnostics.h"
#include "platform/dispatch/dispatch_queue.h"

#include <QColor>
#include <QImage>
#include <QPainter>
#include <QWidget>

#include <libyuv/scale_argb.h>

#include <cmath>

namespace {

// Paints the layer's held buffer: opaque (the picture's alpha is not a mask here), fitted into
// the widget on whole pixels, black around it. A picture larger than its place (the stream's
// 1280x720 in a preview a third as wide, 30 times a second) is shrunk once, when first painted,
// by libyuv's area-averaging box filter into a picture of the place's size, which later paints
// reuse: the painter's smooth scaling spread each paint over Qt's pooled threads.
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
        if (!buffer || buffer->format() != platform::PixelFormat::BGRA) {
            shrunk_ = QImage();
            return;
        }
        const QImage picture(buffer->baseAddress(0), buffer->width(), buffer->height(),
                             qsizetype(buffer->bytesPerRow(0)), QImage::Format_RGB32);
        const QSizeF fitted = QSizeF(picture.size()).scaled(QSizeF(size()), Qt::KeepAspectRatio);
        const QRect target(int(std::lround((width() - fitted.width()) / 2)),
                           int(std::lround((height() - fitted.height()) / 2)), int(std::lround(fitted.width())),
                           int(std::lround(fitted.height())));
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

private:
    std::weak_ptr<HVDisplayLayer> layer_;
    QImage shrunk_;
    std::uint64_t shrunkPicture_ = 0;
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
    ++pictureCount_;
    if (view_)
        view_->update();
}

QWidget* HVDisplayLayer::view()
{
    if (!view_)
        view_ = new DisplayLayerView(weakFromThis<HVDisplayLayer>());
    return view_.data();
}
