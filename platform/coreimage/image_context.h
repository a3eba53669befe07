#pragma once
// Draws images into BGRA pixel buffers. Live-road scaling is bilinear, read straight from each
// source buffer into the target: an opaque buffer placed on whole pixels (a screen picture) with
// one pass of our own on the calling thread (2 to 3 ms for 1920x1080 to 1280x720, bound by memory),
// anything else with QPainter's smooth transform (which may spread over Qt's thread pool); the
// Lanczos scale is libswscale into a pooled scratch buffer (about 26 ms a 1080p picture: never
// on the live road).
//
// Threads: any thread; one context may be used by several threads at once (the scratch pools lock
// themselves). A target buffer is written by one thread at a time.

#include "platform/coreimage/image.h"

#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace platform {

class ImageContext {
public:
    ImageContext() = default;
    ImageContext(const ImageContext&) = delete;
    ImageContext& operator=(const ImageContext&) = delete;

    // Draws the part (0, 0, width, height) of the image over the whole buffer; where the image
    // has nothing the buffer becomes transparent black. Only 32-bit BGRA buffers are written. An
    // image whose bottom layer is the target buffer itself, unmoved, is drawn over it in place.
    // Returns whether the buffer was written.
    bool render(const ImageRef& image, const PixelBufferRef& buffer);

    // The image scaled by `scale` with a Lanczos filter to (round(w * scale), round(h * scale)),
    // in a buffer of a scratch pool; nullptr for an empty image or result.
    ImageRef lanczosScaled(const ImageRef& image, double scale);

    // How BGRA buffers are seen by QPainter (premultiplied ARGB over the buffer's memory).
    static QImage wrap(const PixelBufferRef& buffer);

private:
    std::shared_ptr<PixelBufferPool> scratchPool(int width, int height);

    std::mutex mutex_;
    std::map<std::pair<int, int>, std::shared_ptr<PixelBufferPool>> scratchPools_;
};

} // namespace platform
