#pragma once
// Converting pictures between layouts with libswscale: a converter keeps one scaling context for
// the last source size and format and reuses it.
//
// Threads: one converter is used by one thread at a time.

#include "platform/coremedia/pixel_buffer.h"

#include <cstdint>

struct SwsContext;

namespace platform {

class PixelTransfer {
public:
    PixelTransfer() = default;
    ~PixelTransfer();
    PixelTransfer(const PixelTransfer&) = delete;
    PixelTransfer& operator=(const PixelTransfer&) = delete;

    // Converts a BGRA picture of the destination's size into planar I420 planes (Y, U, V with their
    // strides), BT.601 limited range. False for sizes that do not match or an unknown format.
    bool bgraToI420(const PixelBuffer& source, std::uint8_t* const planes[3], const int strides[3]);
    // The same into one Y plane and one interleaved UV plane (NV12, for VA-API).
    bool bgraToNV12(const PixelBuffer& source, std::uint8_t* const planes[2], const int strides[2]);

private:
    bool convert(const PixelBuffer& source, int targetFormat, std::uint8_t* const* planes, const int* strides);
    SwsContext* context_ = nullptr;
    int width_ = 0, height_ = 0, target_ = -1;
};

} // namespace platform
