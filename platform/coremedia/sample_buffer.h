#pragma once
// One captured sample as sources hand it on: a picture (pixel buffer) with its presentation time
// and duration. Reference counted; not changed after it was made.
//
// Threads: made by a source on its queue, read by whoever it is handed to.

#include "platform/coremedia/media_time.h"
#include "platform/coremedia/pixel_buffer.h"

#include <memory>

namespace platform {

class SampleBuffer;
using SampleBufferRef = std::shared_ptr<const SampleBuffer>;

class SampleBuffer {
public:
    static SampleBufferRef createWithImage(PixelBufferRef image, MediaTime presentationTime,
                                           MediaTime duration = MediaTime::invalid())
    {
        return SampleBufferRef(new SampleBuffer(std::move(image), presentationTime, duration));
    }

    const PixelBufferRef& imageBuffer() const { return image_; }
    MediaTime presentationTime() const { return presentationTime_; }
    MediaTime duration() const { return duration_; }

private:
    SampleBuffer(PixelBufferRef image, MediaTime presentationTime, MediaTime duration)
        : image_(std::move(image)), presentationTime_(presentationTime), duration_(duration)
    {
    }

    PixelBufferRef image_;
    MediaTime presentationTime_;
    MediaTime duration_;
};

} // namespace platform
