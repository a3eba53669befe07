#include "platform/coreimage/image_context.h"

#include "platform/coreimage/opaque_scale.h"

#include <QPainter>

#include <cmath>
#include <cstdint>
#include <vector>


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

// True when the layer paints every pixel of the target opaquely, so nothing below it shows.
bool coversOpaquely(const Image::Layer& layer, const QTransform& imageToDevice, const QRect& target)
{
    if (layerClip(layer, imageToDevice, target) != target)
        return false;
    if (layer.color)
        return layer.color->alpha() == 255;
    if (!layer.buffer || !layer.buffer->isOpaque())
        return false; // pictures may hold alpha
    const QTransform sourceFlip(1, 0, 0, -1, 0, layer.buffer->height());
    const QTransform sourceToDevice = sourceFlip * layer.placement * imageToDevice;
    if (!isPlainScale(sourceToDevice))
        return false;
    return sourceToDevice.mapRect(QRectF(0, 0, layer.buffer->width(), layer.buffer->height())).contains(QRectF(target));
}

// True when `v` is a whole number (within rounding noise).
bool isWhole(double v) { return std::abs(v - std::round(v)) < 1e-6; }

} // namespace

QImage ImageContext::wrap(const PixelBufferRef& buffer)
{
    // An opaque buffer is drawn as one without alpha, which QPainter copies instead of blending.
    return QImage(buffer->baseAddress(0), buffer->width(), buffer->height(), qsizetype(buffer->bytesPerRow(0)),
                  buffer->isOpaque() ? QImage::Format_RGB32 : QImage::Format_ARGB32_Premultiplied);
}

bool ImageContext::render(const ImageRef& image, const PixelBufferRef& buffer)
{
    if (!buffer || buffer->format() != PixelFormat::BGRA)
        return false;
    const QRect bounds(0, 0, buffer->width(), buffer->height());
    // Image space is y-up with the buffer's bottom row at y = 0.
    const QTransform imageToDevice(1, 0, 0, -1, 0, buffer->height());

    const auto& layers = image ? image->layers() : std::vector<Image::Layer>{};
    // An image whose bottom layer is the target itself, unmoved, is drawn over it in place.
    const bool inPlace = !layers.empty() && layers[0].buffer == buffer && layers[0].placement.isIdentity();
    // Drawing starts at the topmost layer that hides everything below it.
    std::size_t first = inPlace ? 1 : 0;
    bool covered = false;
    for (std::size_t i = layers.size(); i-- > first;) {
        if (coversOpaquely(layers[i], imageToDevice, bounds)) {
            first = i;
            covered = true;
            break;
        }
    }
    QImage target(buffer->baseAddress(0), buffer->width(), buffer->height(), qsizetype(buffer->bytesPerRow(0)),
                  QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&target);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    if (!covered && !inPlace) {
        // Pixels no layer paints are transparent black, as a fresh render leaves them.
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.fillRect(bounds, Qt::transparent);
    }
    // The first layer drawn covers everything, or lies over cleared pixels: it may replace them.
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    const bool targetOpaque = covered || (inPlace && buffer->isOpaque());
    buffer->setOpaque(targetOpaque);

    // Opaque buffers carry no alpha; where one lands on a target that is not opaque as a whole,
    // its pixels are made opaque afterwards.
    std::vector<QRect> opaqueAreas;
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
        if (layer.buffer && layer.buffer->isOpaque() && isPlainScale(sourceToDevice)) {
            const QRectF placed = sourceToDevice.mapRect(sourceRect);
            if (isWhole(placed.left()) && isWhole(placed.top()) && isWhole(placed.right()) &&
                isWhole(placed.bottom()) && placed.width() >= 1 && placed.height() >= 1) {
                // An opaque buffer on whole pixels replaces what lies below: our own bilinear
                // pass, on this thread, into the target.
                const QRect dest = wholePixels(placed);
                const QRect area = dest.intersected(clip);
                if (!area.isEmpty()) {
                    painter.end();
                    const bool drawn =
                        scaleOpaque(*layer.buffer, dest, area, buffer->baseAddress(0), buffer->bytesPerRow(0));
                    painter.begin(&target);
                    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
                    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
                    if (!drawn) {
                        // Sizes libyuv refuses (a picture wider than its limits): QPainter draws it.
                        painter.setClipRect(clip);
                        painter.setTransform(QTransform());
                        painter.drawImage(placed, source, sourceRect);
                    }
                }
                continue;
            }
        }
        if (isPlainScale(sourceToDevice)) {
            painter.setTransform(QTransform());
            painter.drawImage(sourceToDevice.mapRect(sourceRect), source, sourceRect);
        } else {
            painter.setTransform(sourceToDevice);
            painter.drawImage(QPointF(0, 0), source);
        }
        if (!targetOpaque && layer.buffer && layer.buffer->isOpaque())
            opaqueAreas.push_back(wholePixels(sourceToDevice.mapRect(sourceRect)).intersected(clip));
    }
    painter.end();
    for (const QRect& area : opaqueAreas) {
        for (int y = area.top(); y <= area.bottom(); ++y) {
            auto* row = reinterpret_cast<std::uint32_t*>(target.scanLine(y));
            for (int x = area.left(); x <= area.right(); ++x)
                row[x] |= 0xff000000u;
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
    output->setOpaque(source->isOpaque());
    return Image::withPixelBuffer(output)->translated(extent.x() * scale, extent.y() * scale);
}

} // namespace platform
