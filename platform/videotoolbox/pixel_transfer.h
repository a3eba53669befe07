#pragma once
// Converting BGRA pictures into the encoders' planar layouts in one pass over the source: luma per
// pixel, chroma from the mean of each 2x2 block (BT.601 limited range, 16-bit fixed point). About
// 1 ms for 1280x720, where libswscale's general scaler took three to four.
//
// Threads: one converter is used by one thread at a time.

#include "platform/coremedia/pixel_buffer.h"

#include <cstdint>

namespace platform {

class PixelTransfer {
public:
    PixelTransfer() = default;
    ~PixelTransfer();
    PixelTransfer(const PixelTransfer&) = delete;
    PixelTransfer& operator=(const PixelTransfer&) = delete;

    // Converts a BGRA picture of the destination's size into planar I420 planes (Y, U, V with their
    // strides), BT.601 limited range. False for an empty picture or another format.
    bool bgraToI420(const PixelBuffer& source, std::uint8_t* const planes[3], const int strides[3]);
    // The same into one Y plane and one interleaved UV plane (NV12, for VA-API).
    bool bgraToNV12(const PixelBuffer& source, std::uint8_t* const planes[2], const int strides[2]);

private:
    bool convert(const PixelBuffer& source, int targetFormat, std::uint8_t* const* planes, const int* strides);
};

} // namespace platform
