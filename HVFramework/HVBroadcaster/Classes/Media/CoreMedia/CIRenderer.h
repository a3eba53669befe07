#pragma once
// The process-wide image renderer of the capture road: scales a picture to an output size
// (filling and cropping the centre, or fitting it on black), lays a foreground picture into a
// frame of a background, rotates by quarter turns and renders an image into a BGRA pixel buffer.
// The capture manager scales every screen frame with it; the screen source draws the cursor and
// the picture-in-picture composer lays out display, camera and logo with it.
//
// Geometry is y-up (origin at the bottom-left corner), as images made from pixel buffers cover
// (0, 0, width, height). Scaled sizes are rounded to whole pixels and centring offsets floored,
// so edges fall on pixel boundaries.
//
// Quality 0 (every scale on the live road) is a bilinear draw straight from the source buffer;
// quality 1 is a Lanczos filter into a scratch buffer, far slower, for the capture manager's
// path without a composer only.
//
// Threads: any thread, several at once; the renderer keeps no state but its context.

#include "platform/coreimage/image.h"
#include "platform/coreimage/image_context.h"
#include "platform/coremedia/pixel_buffer.h"

#include <QRectF>
#include <QSizeF>

#include <memory>

class CIRenderer {
public:
    enum ResizeMode { ResizeModeFill = 0, ResizeModeFit = 1 };
    enum ResizeQuality { ResizeQualityAffine = 0, ResizeQualityLanczos = 1 };

    static CIRenderer& sharedInstance();

    platform::ImageContext& context() { return *context_; }

    // The image resized to the size: unchanged when it has that size already; nullptr for no
    // image or a mode other than fill and fit.
    platform::ImageRef resizeImage(const platform::ImageRef& image, QSizeF outputSize, int resizeMode,
                                   int resizeQuality);
    // Scaled by `scale` (unchanged at exactly 1.0, or for an unknown quality).
    platform::ImageRef scaleImage(const platform::ImageRef& image, double scale, int quality);
    // Moved so that it sits in the middle of a frame of that size (origins do not enter).
    platform::ImageRef alignImageToCenter(const platform::ImageRef& image, const QRectF& frame);
    // The foreground resized into the frame (when its size differs), drawn over the background,
    // cut to the background's extent.
    platform::ImageRef compositeWithBackgroundImage(const platform::ImageRef& background,
                                                    const platform::ImageRef& foreground,
                                                    const QRectF& foregroundFrame, int resizeMode = ResizeModeFit);
    void renderCompositionToPixelBuffer(const platform::PixelBufferRef& pixelBuffer,
                                        const platform::ImageRef& background, const platform::ImageRef& foreground,
                                        const QRectF& foregroundFrame);
    // The foreground buffer laid into the background buffer, in place.
    void renderCompositionWithBackgroundPixelBuffer(const platform::PixelBufferRef& background,
                                                    const platform::PixelBufferRef& foreground,
                                                    const QRectF& foregroundFrame);
    // The source filled into the size (rotated by quarter turns when rotation is not 0), rendered
    // into the output when one is given; returns that image.
    platform::ImageRef renderPixelBuffer(const platform::PixelBufferRef& source, const platform::PixelBufferRef& output,
                                         QSizeF outputSize, int outputRotation);
    // Draws the image over (0, 0, buffer width, buffer height), cut to the buffer. Only BGRA
    // buffers are written.
    void renderImage(const platform::ImageRef& image, const platform::PixelBufferRef& pixelBuffer);

private:
    CIRenderer();
    std::unique_ptr<platform::ImageContext> context_;
};
