/*
 * Scales, centres, places and rotates images, then hands them to the single image context for
 * drawing into pixel buffers. resizeImage chooses fill, which crops the centre at the larger axis
 * scale, or fit, which uses the smaller scale, centres the picture and lays it over black; both
 * paths go through scaleImage and alignImageToCenter. compositeWithBackgroundImage resizes a
 * foreground with the affine quality before placing it. The render methods build images from
 * buffers and always end in renderImage. The only state is the context, made once by
 * sharedInstance.
 */
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/CIRenderer.h"

#include "platform/dispatch/dispatch_queue.h"

#include <QColor>
#include <QTransform>

#include <algorithm>
#include <cmath>

using platform::Image;
using platform::ImageRef;

namespace {
platform::OnceToken sharedToken;
CIRenderer* sharedRenderer = nullptr;

// A null image measures 0x0, so callers can compare sizes before checking for null.
QSizeF sizeOf(const ImageRef& image) { return image ? image->extent().size() : QSizeF(0, 0); }
} // namespace

CIRenderer::CIRenderer() : context_(std::make_unique<platform::ImageContext>()) {}

CIRenderer& CIRenderer::sharedInstance()
{
    // Lives for the whole process: capture queues may still render while statics go away.
    platform::once(sharedToken, [] { sharedRenderer = new CIRenderer; });
    return *sharedRenderer;
}

ImageRef CIRenderer::resizeImage(const ImageRef& image, QSizeF outputSize, int resizeMode, int resizeQuality)
{
    const QSizeF size = sizeOf(image);
    const double w = size.width(), h = size.height();
    // Comes before the null check, so a null image asked for 0x0, or a sized image already at the
    // output size, is returned as it is.
    if (w == outputSize.width() && h == outputSize.height())
        return image;
    if (!image || w <= 0 || h <= 0)
        return nullptr;
    const double sx = outputSize.width() / w;
    const double sy = outputSize.height() / h;
    // Fill example, 1920x1080 into 1280x1280: sx 0.667, sy 1.185, s 1.185. The crop is 1080x1080
    // at x 420, y 0, it is moved to the origin, and then it is scaled up to 1280x1280.
    if (resizeMode == ResizeModeFill) {
        const double s = std::max(sx, sy);
        const QSizeF crop(outputSize.width() / s, outputSize.height() / s);
        const QRectF cropRect(QPointF((w - crop.width()) / 2, (h - crop.height()) / 2), crop);
        ImageRef centre = image->cropped(cropRect)->translated(-cropRect.x(), -cropRect.y());
        if (resizeQuality == ResizeQualityAffine) {
            // Straight to the output size: the crop may be fractional, the result is not.
            return centre->transformed(
                QTransform::fromScale(outputSize.width() / crop.width(), outputSize.height() / crop.height()));
        }
        return scaleImage(centre, s, resizeQuality);
    }
    // Fit example, 1920x1080 into 1280x1280: s 0.667 gives 1280x720. It is centred 280 up and
    // composited over a black 1280x1280, because sx and sy differ.
    if (resizeMode == ResizeModeFit) {
        const double s = std::min(sx, sy);
        ImageRef fitted = scaleImage(image, s, resizeQuality);
        fitted = alignImageToCenter(fitted, QRectF(QPointF(0, 0), outputSize));
        if (sx != sy) {
            ImageRef black = Image::withColor(QColor(0, 0, 0))->cropped(QRectF(QPointF(0, 0), outputSize));
            fitted = fitted->composited(black);
        }
        return fitted;
    }
    return nullptr;
}

ImageRef CIRenderer::scaleImage(const ImageRef& image, double scale, int quality)
{
    // Lanczos goes through the context. Any quality other than these two leaves the image
    // unscaled.
    if (!image || scale == 1.0)
        return image;
    if (quality == ResizeQualityLanczos)
        return context_->lanczosScaled(image, scale);
    if (quality != ResizeQualityAffine)
        return image;
    // Whole-pixel sizes: the scale of each axis is nudged so the result ends on a pixel edge.
    const QSizeF size = image->extent().size();
    if (image->isInfinite() || size.width() <= 0 || size.height() <= 0)
        return image->transformed(QTransform::fromScale(scale, scale));
    // Example: 1000x500 at scale 0.333 rounds to 333x167, so the axes get 0.333 and 0.334. Each
    // side is at least one pixel.
    const double width = std::max(1.0, std::round(size.width() * scale));
    const double height = std::max(1.0, std::round(size.height() * scale));
    return image->transformed(QTransform::fromScale(width / size.width(), height / size.height()));
}

ImageRef CIRenderer::alignImageToCenter(const ImageRef& image, const QRectF& frame)
{
    if (!image || image->extent() == frame)
        return image;
    const QSizeF size = image->extent().size();
    // Only the frame's size is used, not its origin. Offsets are floored: a 50-wide image in a
    // 101-wide frame moves 25, and a 104-wide one moves -2.
    return image->translated(std::floor((frame.width() - size.width()) / 2),
                             std::floor((frame.height() - size.height()) / 2));
}

ImageRef CIRenderer::compositeWithBackgroundImage(const ImageRef& background, const ImageRef& foreground,
                                                  const QRectF& foregroundFrame, int resizeMode)
{
    if (!background)
        return nullptr;
    ImageRef placed = foreground;
    // A foreground already at the frame's size is used unscaled; any other size goes through
    // resizeImage with affine quality.
    if (placed && sizeOf(placed) != foregroundFrame.size())
        placed = resizeImage(placed, foregroundFrame.size(), resizeMode, ResizeQualityAffine);
    // A missing foreground, or one that resizeImage could not produce, leaves the background
    // untouched.
    if (!placed)
        return background;
    placed = placed->translated(foregroundFrame.x(), foregroundFrame.y());
    ImageRef result = placed->composited(background);
    // The crop keeps a foreground that spills past the frame from growing the image beyond the
    // background.
    return background->isInfinite() ? result : result->cropped(background->extent());
}

void CIRenderer::renderCompositionToPixelBuffer(const platform::PixelBufferRef& pixelBuffer, const ImageRef& background,
                                                const ImageRef& foreground, const QRectF& foregroundFrame)
{
    renderImage(compositeWithBackgroundImage(background, foreground, foregroundFrame, ResizeModeFit), pixelBuffer);
}

void CIRenderer::renderCompositionWithBackgroundPixelBuffer(const platform::PixelBufferRef& background,
                                                            const platform::PixelBufferRef& foreground,
                                                            const QRectF& foregroundFrame)
{
    ImageRef backgroundImage = Image::withPixelBuffer(background);
    ImageRef foregroundImage = Image::withPixelBuffer(foreground);
    // Without a background image nothing is drawn, even if the foreground exists.
    if (!backgroundImage)
        return;
    // The context draws over a buffer that is the composite's own unmoved bottom layer in place.
    renderImage(compositeWithBackgroundImage(backgroundImage, foregroundImage, foregroundFrame), background);
}

ImageRef CIRenderer::renderPixelBuffer(const platform::PixelBufferRef& source, const platform::PixelBufferRef& output,
                                       QSizeF outputSize, int outputRotation)
{
    ImageRef image = resizeImage(Image::withPixelBuffer(source), outputSize, ResizeModeFill, ResizeQualityAffine);
    // Each unit of outputRotation is a quarter turn about the origin, applied after the fill
    // resize.
    if (image && outputRotation != 0)
        image = image->transformed(QTransform().rotateRadians(outputRotation * 1.5707963267948966));
    if (output)
        renderImage(image, output);
    return image;
}

void CIRenderer::renderImage(const ImageRef& image, const platform::PixelBufferRef& pixelBuffer)
{
    context_->render(image, pixelBuffer);
}
