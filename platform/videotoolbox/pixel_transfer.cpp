#include "platform/videotoolbox/pixel_transfer.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace platform {

PixelTransfer::~PixelTransfer()
{
    sws_freeContext(context_);
}

bool PixelTransfer::bgraToI420(const PixelBuffer& source, std::uint8_t* const planes[3], const int strides[3])
{
    return convert(source, AV_PIX_FMT_YUV420P, planes, strides);
}

bool PixelTransfer::bgraToNV12(const PixelBuffer& source, std::uint8_t* const planes[2], const int strides[2])
{
    return convert(source, AV_PIX_FMT_NV12, planes, strides);
}

bool PixelTransfer::convert(const PixelBuffer& source, int targetFormat, std::uint8_t* const* planes, const int* strides)
{
    if (source.format() != PixelFormat::BGRA || source.width() <= 0 || source.height() <= 0)
        return false;
    if (!context_ || width_ != source.width() || height_ != source.height() || target_ != targetFormat) {
        sws_freeContext(context_);
        // Same size in and out: only the chroma is subsampled, where a plain bilinear filter is as
        // good as the costlier ones.
        context_ = sws_getContext(source.width(), source.height(), AV_PIX_FMT_BGRA, source.width(), source.height(),
                                  AVPixelFormat(targetFormat), SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
        width_ = source.width();
        height_ = source.height();
        target_ = targetFormat;
        if (!context_)
            return false;
    }
    const std::uint8_t* src[1] = {source.baseAddress(0)};
    const int srcStride[1] = {int(source.bytesPerRow(0))};
    return sws_scale(context_, src, srcStride, 0, source.height(), planes, strides) == source.height();
}

} // namespace platform
