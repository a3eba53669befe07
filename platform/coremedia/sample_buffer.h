#pragma once
// One captured sample as sources hand it on: a picture (pixel buffer) with its presentation time
// and duration, and what its source attached to it (the host time of the capture, the source's
// sequence number). Reference counted; not changed after it was made.
//
// Threads: made by a source on its queue, read by whoever it is handed to.

#include "platform/coremedia/media_time.h"
#include "platform/coremedia/pixel_buffer.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace platform {

// Facts a source attaches to a sample; they travel with it down the chain.
struct SampleAttachments {
    std::optional<std::int64_t> hostTimeNanoseconds; // when the picture was taken
    std::optional<std::int64_t> sequenceNumber;      // the source's count of captures
};

class SampleBuffer;
using SampleBufferRef = std::shared_ptr<const SampleBuffer>;

class SampleBuffer {
public:
    static SampleBufferRef createWithImage(PixelBufferRef image, MediaTime presentationTime,
                                           MediaTime duration = MediaTime::invalid())
    {
        return SampleBufferRef(new SampleBuffer(std::move(image), presentationTime, duration, {}));
    }
    static SampleBufferRef createWithImage(PixelBufferRef image, MediaTime presentationTime, MediaTime duration,
                                           SampleAttachments attachments)
    {
        return SampleBufferRef(new SampleBuffer(std::move(image), presentationTime, duration, attachments));
    }

    const PixelBufferRef& imageBuffer() const { return image_; }
    MediaTime presentationTime() const { return presentationTime_; }
    MediaTime duration() const { return duration_; }
    const SampleAttachments& attachments() const { return attachments_; }

private:
    SampleBuffer(PixelBufferRef image, MediaTime presentationTime, MediaTime duration, SampleAttachments attachments)
        : image_(std::move(image)), presentationTime_(presentationTime), duration_(duration), attachments_(attachments)
    {
    }

    PixelBufferRef image_;
    MediaTime presentationTime_;
    MediaTime duration_;
    SampleAttachments attachments_;
};

} // namespace platform
