#pragma once
// Scaling an opaque BGRA buffer onto a whole-pixel rectangle of a target, bilinear, straight into
// the target's memory: the live road's scale (the screen picture into the stream's size, a camera
// into its picture-in-picture corner). A picture shrunk to exactly two thirds on both axes (a
// 1920x1080 screen into the 1280x720 row) takes a pass of fixed weights of our own (AVX2 where
// the processor has it): each output pair reads one group of three source pixels, with no row
// buffer and no per-pixel fractions. Other pictures that shrink go through libyuv's kernels
// (SSE/AVX2, picked at run time), pictures that grow through a pass of our own that keeps pixel
// centres aligned (libyuv aligns the edges when it enlarges). bench/picture compares them.
//
// Threads: any thread; the target's rows in `area` are written by the calling thread.

#include "platform/coremedia/pixel_buffer.h"

#include <QRect>

#include <cstddef>
#include <cstdint>

namespace platform {

// Draws `source` scaled (no mirror) onto device rectangle `dest` of the target, writing only the
// device pixels of `area` (inside `dest` and the target; `dest` may reach past the target). Each
// device pixel centre maps back into the source, edges repeat; written pixels are opaque. False
// when the kernel refuses the sizes (nothing or part of `area` written).
bool scaleOpaque(const PixelBuffer& source, const QRect& dest, const QRect& area, std::uint8_t* target,
                 std::size_t targetStride);

// The kernels behind it, apart for the benchmark and the tests. The two-thirds pass takes a
// `dest` of exactly two thirds of the source on both axes.
bool scaleOpaqueLibyuv(const PixelBuffer& source, const QRect& dest, const QRect& area, std::uint8_t* target,
                       std::size_t targetStride);
void scaleOpaqueOwnBilinear(const PixelBuffer& source, const QRect& dest, const QRect& area, std::uint8_t* target,
                            std::size_t targetStride);
void scaleOpaqueTwoThirds(const PixelBuffer& source, const QRect& dest, const QRect& area, std::uint8_t* target,
                          std::size_t targetStride);

} // namespace platform
