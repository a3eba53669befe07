/*
 * Runs two libyuv conversions from a single BGRA plane, one to I420 and one to NV12. Each first
 * refuses pictures that isConvertible rejects, then reports success only when libyuv returns zero.
 * The caller's plane pointers and strides are passed on unchecked, so they must hold a picture of
 * the source's width and height.
 */
#include "platform/videotoolbox/pixel_transfer.h"

#include <libyuv/convert_from_argb.h>

namespace platform {

PixelTransfer::~PixelTransfer() = default;

// libyuv's "ARGB" is our BGRA: one 32-bit pixel, blue in the lowest byte.
bool PixelTransfer::bgraToI420(const PixelBuffer& source, std::uint8_t* const planes[3], const int strides[3])
{
    if (!isConvertible(source))
        return false;
    // Only plane 0 of the source is read, and its bytes per row become libyuv's source stride.
    return libyuv::ARGBToI420(source.baseAddress(0), int(source.bytesPerRow(0)), planes[0], strides[0], planes[1],
                              strides[1], planes[2], strides[2], source.width(), source.height()) == 0;
}

bool PixelTransfer::bgraToNV12(const PixelBuffer& source, std::uint8_t* const planes[2], const int strides[2])
{
    if (!isConvertible(source))
        return false;
    return libyuv::ARGBToNV12(source.baseAddress(0), int(source.bytesPerRow(0)), planes[0], strides[0], planes[1],
                              strides[1], source.width(), source.height()) == 0;
}

bool PixelTransfer::isConvertible(const PixelBuffer& source)
{
    return source.format() == PixelFormat::BGRA && source.width() > 0 && source.height() > 0 &&
           source.baseAddress(0) != nullptr;
}

} // namespace platform
