#pragma once
// The picture road's own conversion pass, which libyuv replaced; the benchmark measures it beside
// libyuv's kernel on the same pictures.

#include <cstddef>
#include <cstdint>

namespace picture_bench {

// BGRA to I420 (`v` non-null) or NV12 (`v` null: U and V interleaved in `u`), BT.601 limited range.
void ownBgraToYuv(const std::uint8_t* base, std::size_t stride, int width, int height, std::uint8_t* yPlane,
                  int yStride, std::uint8_t* u, int uStride, std::uint8_t* v, int vStride);

} // namespace picture_bench
