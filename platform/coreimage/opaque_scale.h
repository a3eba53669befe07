#pragma once
// Scaling an opaque BGRA buffer onto a whole-pixel rectangle of a target, bilinear, straight into
// the target's memory: the live road's scale (the screen picture into the stream's size, a camera
// into its picture-in-picture corner). Pictures that shrink go through libyuv's kernels (SSE/AVX2,
// picked at run time; about 1.4 ms for 1920x1080 to 1280x720 here, 1.9 ms by our own pass),
// pictures that grow through a pass of our own that keeps pixel centres aligned (libyuv aligns
// the edges when it enlarges). bench/picture compares the two.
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

// The two kernels behind it, apart for the benchmark.
bool scaleOpaqueLibyuv(const PixelBuffer& source, const QRect& dest, const QRect& area, std::uint8_t* target,
                       std::size_t targetStride);
void scaleOpaqueOwnBilinear(const PixelBuffer& source, const QRect& dest, const QRect& area, std::uint8_t* target,
                            std::size_t targetStride);

} // namespace platform
