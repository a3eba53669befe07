#include "platform/coreimage/image_context.h"

#include <QPainter>

#include <cmath>

extern "C" {
#include <libswscale/swscale.h>
}

namespace platform {

namespace {

// Rectangles in device space are cut to whole pixels, so clipping never falls back to QPainter's
// slow path for fractional clip edges.
QRect wholePixels(const QRectF& rect)
{
    const int left = int(std::lround(rect.left()));
    const int top = int(std::lround(rect.top()));
    const int right = int(std::lround(rect.right()));
    const int bottom = int(std::lround(rect.bottom()));
    return QRect(QPoint(left, top), QPoint(right - 1, bottom - 1));
}

// Scale and translation only, with no mirror: QPainter's fast scaled-image paths apply.
bool isPlainScale(const QTransform& t)
{
    return t.type() <= QTransform::TxScale && t.m11() > 0 && t.m22() > 0;
}

// The part of the device the layer may paint: its clip (device space) within the target.
QRect layerClip(const Image::Layer& layer, const QTransform& imageToDevice, const QRect& target)
{
    if (!layer.clip)
        return target;
    return wholePixels(imageToDevice.mapRect(*layer.clip)).intersected(target);
}

// True when the layer paints every pixel of the target opaquely (so it may replace, not blend).
bool coversOpaquely(const Image::Layer& layer, const QRect& clip, const QRect& target)
{
    // Pictures and buffers may hold alpha; only a plain opaque colour is known to cover.
    return clip == target && layer.color && layer.color->alpha() == 255;
}

} // namespace

QImage ImageContext::wrap(const PixelBufferRef& buffer)
{
    return QImage(buffer->baseAddress(0), buffer->width(), buffer->height(), qsizetype(buffer->bytesPerRow(0)),
                  QImage::Format_ARGB32_Premultiplied);
}

bool ImageContext::render(const ImageRef& image, const PixelBufferRef& buffer)
{
    if (!buffer || buffer->format() != PixelFormat::BGRA)
        return false;
    QImage target = wrap(buffer);
    const QRect bounds(0, 0, buffer->width(), buffer->height());
    // Image space is y-up with the buffer's bottom row at y = 0.
    const QTransform imageToDevice(1, 0, 0, -1, 0, buffer->height());

    const auto& layers = image ? image->layers() : std::vector<Image::Layer>{};
    std::size_t first = 0;
    QPainter painter(&target);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    // Pixels no layer paints are transparent black, as a fresh render leaves them; a first layer
    // that covers everything opaquely makes the clear unnecessary.
    if (!layers.empty() && layers[0].buffer == buffer && layers[0].placement.isIdentity()) {
        // Drawing over the image's own bottom buffer: its pixels are already in place.
        first = 1;
    } else if (layers.empty() || !coversOpaquely(layers[0], layerClip(layers[0], imageToDevice, bounds), bounds)) {
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.fillRect(bounds, Qt::transparent);
    } else {
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.fillRect(bounds, *layers[0].color);
        first = 1;
    }
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);

    for (std::size_t i = first; i < layers.size(); ++i) {
        const auto& layer = layers[i];
        const QRect clip = layerClip(layer, imageToDevice, bounds);
        if (clip.isEmpty())
            continue;
        if (layer.color) {
            painter.setClipping(false);
            painter.fillRect(clip, *layer.color);
            continue;
        }
        const QImage source = layer.buffer ? wrap(layer.buffer) : layer.picture;
        // Source rows run top-down: its y-up space puts row 0 at y = height.
        const QTransform sourceFlip(1, 0, 0, -1, 0, source.height());
        const QTransform sourceToDevice = sourceFlip * layer.placement * imageToDevice;
        const QRectF sourceRect(0, 0, source.width(), source.height());
        painter.setClipRect(clip);
        if (isPlainScale(sourceToDevice)) {
            painter.setTransform(QTransform());
            painter.drawImage(sourceToDevice.mapRect(sourceRect), source, sourceRect);
        } else {
            painter.setTransform(sourceToDevice);
            painter.drawImage(QPointF(0, 0), source);
        }
    }
    return true;
}

std::shared_ptr<PixelBufferPool> ImageContext::scratchPool(int width, int height)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto& pool = scratchPools_[{width, height}];
    if (!pool) {
        // Sizes seldom change; a context that has seen many keeps only the latest.
        if (scratchPools_.size() > 8) {
            scratchPools_.clear();
            auto& fresh = scratchPools_[{width, height}];
            fresh = PixelBufferPool::create(PixelFormat::BGRA, width, height);
            return fresh;
        }
        pool = PixelBufferPool::create(PixelFormat::BGRA, width, height);
    }
    return pool;
}

ImageRef ImageContext::lanczosScaled(const ImageRef& image, double scale)
{
    if (!image || image->isInfinite())
        return nullptr;
    const QRectF extent = image->extent();
    const int sourceWidth = int(std::lround(extent.width()));
    const int sourceHeight = int(std::lround(extent.height()));
    const int width = int(std::lround(extent.width() * scale));
    const int height = int(std::lround(extent.height() * scale));
    if (sourceWidth <= 0 || sourceHeight <= 0 || width <= 0 || height <= 0)
        return nullptr;

    // The filter reads one plain buffer: draw the image into one unless it is one already.
    PixelBufferRef source = extent.topLeft().isNull() ? image->plainPixelBuffer() : nullptr;
    if (!source) {
        source = scratchPool(sourceWidth, sourceHeight)->createPixelBuffer();
        if (!source || !render(image->translated(-extent.x(), -extent.y()), source))
            return nullptr;
    }
    auto output = scratchPool(width, height)->createPixelBuffer();
    if (!output)
        return nullptr;
    SwsContext* context = sws_getContext(sourceWidth, sourceHeight, AV_PIX_FMT_BGRA, width, height, AV_PIX_FMT_BGRA,
                                         SWS_LANCZOS, nullptr, nullptr, nullptr);
    if (!context)
        return nullptr;
    const uint8_t* sourcePlanes[1] = {source->baseAddress(0)};
    const int sourceStrides[1] = {int(source->bytesPerRow(0))};
    uint8_t* outputPlanes[1] = {output->baseAddress(0)};
    const int outputStrides[1] = {int(output->bytesPerRow(0))};
    sws_scale(context, sourcePlanes, sourceStrides, 0, sourceHeight, outputPlanes, outputStrides);
    sws_freeContext(context);
    return Image::withPixelBuffer(output)->translated(extent.x() * scale, extent.y() * scale);
}

} // namespace platform
