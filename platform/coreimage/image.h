#pragma once
// An image as a recipe, not as pixels: pictures (pixel buffers, QImages, plain colours) each with
// the transform that places it and the rectangle it is cut to, drawn bottom to top. Cropping,
// moving, scaling and laying one image over another only edit the recipe; pixels are read once,
// when an ImageContext draws the image into a buffer, straight from the source buffers.
//
// Geometry is y-up: an image made of a pixel buffer of w x h covers (0, 0, w, h) with the buffer's
// first row at the top (y = h). The drawing context turns that into rows once.
//
// Ownership: images are immutable and shared (ImageRef); they hold their source buffers, so a
// buffer stays alive while an image of it does. Threads: any thread; an image never changes.

#include "platform/coremedia/pixel_buffer.h"

#include <QColor>
#include <QImage>
#include <QRectF>
#include <QTransform>

#include <memory>
#include <optional>
#include <vector>

namespace platform {

class Image;
using ImageRef = std::shared_ptr<const Image>;

class Image {
public:
    struct Layer {
        PixelBufferRef buffer;  // a BGRA buffer, or
        QImage picture;         // a picture of our own (premultiplied ARGB), or
        std::optional<QColor> color; // a plain colour without bounds
        QTransform placement;   // from the source's y-up pixel space into the image's space
        std::optional<QRectF> clip; // in the image's space; none: unbounded
        // Width and height of the source in pixels (0 for a colour).
        int sourceWidth() const;
        int sourceHeight() const;
    };

    // An image of a BGRA buffer (nullptr for no buffer or another format).
    static ImageRef withPixelBuffer(PixelBufferRef buffer);
    // An image of a picture (converted to premultiplied ARGB when it is not).
    static ImageRef withPicture(QImage picture);
    // A colour filling the whole plane: crop it before use.
    static ImageRef withColor(QColor color);

    // The rectangle the image covers; unbounded for a plain colour not yet cropped.
    QRectF extent() const { return extent_; }
    bool isInfinite() const { return infinite_; }
    const std::vector<Layer>& layers() const { return layers_; }

    ImageRef cropped(const QRectF& rect) const;
    ImageRef transformed(const QTransform& transform) const;
    ImageRef translated(double dx, double dy) const { return transformed(QTransform::fromTranslate(dx, dy)); }
    // This image drawn source-over on the background.
    ImageRef composited(const ImageRef& background) const;

    // The one buffer this image shows unmoved and uncut, when it is just that.
    PixelBufferRef plainPixelBuffer() const;

private:
    Image() = default;
    QRectF extent_;
    bool infinite_ = false;
    std::vector<Layer> layers_;
};

} // namespace platform
