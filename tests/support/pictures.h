#pragma once
// Pictures for tests of the capture and drawing road: BGRA buffers painted by a function of the
// pixel, and pixel reads, both with rows top-down and colours as 0xAARRGGBB.

#include "platform/coremedia/pixel_buffer.h"

#include <cstdint>
#include <cstring>
#include <functional>

namespace testing_support {

inline constexpr std::uint32_t kBlack = 0xff000000, kRed = 0xffff0000, kGreen = 0xff00ff00, kBlue = 0xff0000ff,
                               kWhite = 0xffffffff;

inline platform::PixelBufferRef makePicture(int width, int height,
                                            const std::function<std::uint32_t(int x, int y)>& colorAt)
{
    auto buffer = platform::PixelBuffer::create(platform::PixelFormat::BGRA, width, height);
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(buffer->baseAddress(0) + std::size_t(y) * buffer->bytesPerRow(0));
        for (int x = 0; x < width; ++x)
            row[x] = colorAt(x, y);
    }
    return buffer;
}

inline platform::PixelBufferRef solidPicture(int width, int height, std::uint32_t color)
{
    return makePicture(width, height, [color](int, int) { return color; });
}

// x from the left, y from the top; a buffer marked opaque reads with alpha 255, whatever its
// fourth byte holds.
inline std::uint32_t pixelAt(const platform::PixelBufferRef& buffer, int x, int y)
{
    std::uint32_t value;
    std::memcpy(&value, buffer->baseAddress(0) + std::size_t(y) * buffer->bytesPerRow(0) + std::size_t(x) * 4, 4);
    return buffer->isOpaque() ? (value | 0xff000000u) : value;
}

} // namespace testing_support
