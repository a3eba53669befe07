#pragma once
// Converting BGRA pictures into the encoders' planar layouts with libyuv's kernels (SSSE3/AVX2,
// picked at run time): luma per pixel, chroma from the mean of each 2x2 block, an odd last row or
// column pairing with itself, BT.601 limited range. About 0.35 ms for 1280x720 here, where our own
// one-pass conversion took about 1 ms (bench/picture).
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
    static bool isConvertible(const PixelBuffer& source);
};

} // namespace platform
