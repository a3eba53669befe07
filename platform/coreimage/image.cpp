/*
 * Builds and edits image recipes. Each constructor makes a one-layer image; the editing methods
 * copy the whole image, layers included, and change only the copy's extent, clips or placements,
 * so the original never changes. Crops intersect every layer's clip, transforms compose onto every
 * placement, and compositing appends this image's layers above a copy of the background's.
 * plainPixelBuffer recognises a recipe that is exactly one buffer shown as it is.
 */
#include "platform/coreimage/image.h"

namespace platform {

int Image::Layer::sourceWidth() const
{
    if (buffer)
        return buffer->width();
    return color ? 0 : picture.width();
}

int Image::Layer::sourceHeight() const
{
    if (buffer)
        return buffer->height();
    return color ? 0 : picture.height();
}

ImageRef Image::withPixelBuffer(PixelBufferRef buffer)
{
    if (!buffer || buffer->format() != PixelFormat::BGRA)
        return nullptr;
    std::shared_ptr<Image> image(new Image);
    image->extent_ = QRectF(0, 0, buffer->width(), buffer->height());
    Layer layer;
    layer.buffer = std::move(buffer);
    image->layers_.push_back(std::move(layer));
    return image;
}

ImageRef Image::withPicture(QImage picture)
{
    if (picture.isNull())
        return nullptr;
    if (picture.format() != QImage::Format_ARGB32_Premultiplied)
        picture = picture.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    std::shared_ptr<Image> image(new Image);
    image->extent_ = QRectF(0, 0, picture.width(), picture.height());
    Layer layer;
    layer.picture = std::move(picture);
    image->layers_.push_back(std::move(layer));
    return image;
}

ImageRef Image::withColor(QColor color)
{
    std::shared_ptr<Image> image(new Image);
    image->infinite_ = true;
    Layer layer;
    layer.color = color;
    image->layers_.push_back(std::move(layer));
    return image;
}

ImageRef Image::cropped(const QRectF& rect) const
{
    std::shared_ptr<Image> image(new Image(*this));
    // Cropping an unbounded colour gives exactly the crop rectangle; a bounded image keeps only
    // the overlap, so a crop lying outside it leaves an empty extent.
    image->extent_ = infinite_ ? rect : extent_.intersected(rect);
    image->infinite_ = false;
    for (auto& layer : image->layers_)
        layer.clip = layer.clip ? layer.clip->intersected(rect) : rect;
    return image;
}

ImageRef Image::transformed(const QTransform& transform) const
{
    std::shared_ptr<Image> image(new Image(*this));
    if (!infinite_)
        image->extent_ = transform.mapRect(extent_);
    for (auto& layer : image->layers_) {
        // The existing placement applies first, then the new transform: placement translate(10, 0)
        // followed by a scale of 2 maps source x = 1 to 22.
        layer.placement = layer.placement * transform;
        if (layer.clip)
            layer.clip = transform.mapRect(*layer.clip);
    }
    return image;
}

ImageRef Image::composited(const ImageRef& background) const
{
    if (!background)
        return std::shared_ptr<const Image>(new Image(*this));
    std::shared_ptr<Image> image(new Image(*background));
    image->infinite_ = infinite_ || background->infinite_;
    // An unbounded result keeps an empty extent; otherwise the union, e.g. a background at (0, 0,
    // 100, 100) under an image at (50, 50, 100, 100) gives (0, 0, 150, 150).
    image->extent_ = image->infinite_ ? QRectF() : background->extent_.united(extent_);
    image->layers_.insert(image->layers_.end(), layers_.begin(), layers_.end());
    return image;
}

PixelBufferRef Image::plainPixelBuffer() const
{
    if (layers_.size() != 1 || !layers_[0].buffer || !layers_[0].placement.isIdentity())
        return nullptr;
    const auto& layer = layers_[0];
    // A clip that still contains the whole buffer does not count as a cut; a narrower clip does,
    // and the buffer is not handed out.
    if (layer.clip && !layer.clip->contains(QRectF(0, 0, layer.buffer->width(), layer.buffer->height())))
        return nullptr;
    return layer.buffer;
}

} // namespace platform
