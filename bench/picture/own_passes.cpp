// The picture road's own BGRA to I420/NV12 conversion before it moved to libyuv (one pass, BT.601
// limited range, 16-bit fixed point), kept here so the benchmark compares the two side by side.

#include "bench/picture/own_passes.h"


namespace picture_bench {

namespace {

// BT.601 limited range in 16-bit fixed point. Luma is taken per pixel; chroma from the sum of a
// 2x2 block (its mean), so the two extra bits of the sum widen the shift.
constexpr int kYR = 16829, kYG = 33039, kYB = 6416;
constexpr int kUR = -9714, kUG = -19071, kUB = 28784;
constexpr int kVR = 28784, kVG = -24103, kVB = -4681;
constexpr int kYOffset = (16 << 16) + (1 << 15);
constexpr int kCOffset = (128 << 18) + (1 << 17);

// Luma of one row; no branches, so the compiler vectorises it.
void lumaRow(const std::uint8_t* __restrict p, std::uint8_t* __restrict y, int width)
{
    for (int i = 0; i < width; ++i)
        y[i] = std::uint8_t((kYR * p[4 * i + 2] + kYG * p[4 * i + 1] + kYB * p[4 * i] + kYOffset) >> 16);
}

// Chroma of `pairs` whole 2x2 blocks of rows a and b, into separate U and V rows.
void chromaPlanar(const std::uint8_t* __restrict a, const std::uint8_t* __restrict b, std::uint8_t* __restrict u,
                  std::uint8_t* __restrict v, int pairs)
{
    for (int i = 0; i < pairs; ++i) {
        const int bs = a[8 * i] + a[8 * i + 4] + b[8 * i] + b[8 * i + 4];
        const int gs = a[8 * i + 1] + a[8 * i + 5] + b[8 * i + 1] + b[8 * i + 5];
        const int rs = a[8 * i + 2] + a[8 * i + 6] + b[8 * i + 2] + b[8 * i + 6];
        u[i] = std::uint8_t((kUR * rs + kUG * gs + kUB * bs + kCOffset) >> 18);
        v[i] = std::uint8_t((kVR * rs + kVG * gs + kVB * bs + kCOffset) >> 18);
    }
}

// The same with U and V interleaved in one row (U at even, V at odd bytes).
void chromaInterleaved(const std::uint8_t* __restrict a, const std::uint8_t* __restrict b,
                       std::uint8_t* __restrict uv, int pairs)
{
    for (int i = 0; i < pairs; ++i) {
        const int bs = a[8 * i] + a[8 * i + 4] + b[8 * i] + b[8 * i + 4];
        const int gs = a[8 * i + 1] + a[8 * i + 5] + b[8 * i + 1] + b[8 * i + 5];
        const int rs = a[8 * i + 2] + a[8 * i + 6] + b[8 * i + 2] + b[8 * i + 6];
        uv[2 * i] = std::uint8_t((kUR * rs + kUG * gs + kUB * bs + kCOffset) >> 18);
        uv[2 * i + 1] = std::uint8_t((kVR * rs + kVG * gs + kVB * bs + kCOffset) >> 18);
    }
}

} // namespace

// One pass over the picture, two rows at a time: four luma samples and one chroma pair per 2x2
// block. An odd last row or column pairs with itself. Chroma lands in separate U and V rows
// (`v` non-null) or interleaved in one (`v` null: U at even, V at odd bytes). The coefficients
// keep every result inside 16..240, so nothing needs clamping.
void ownBgraToYuv(const std::uint8_t* base, std::size_t stride, int width, int height, std::uint8_t* yPlane,
                  int yStride, std::uint8_t* u, int uStride, std::uint8_t* v, int vStride)
{
    const int pairs = width / 2;
    for (int y = 0; y < height; y += 2) {
        const std::uint8_t* r0 = base + std::size_t(y) * stride;
        const std::uint8_t* r1 = y + 1 < height ? r0 + stride : r0;
        std::uint8_t* y0 = yPlane + std::ptrdiff_t(y) * yStride;
        lumaRow(r0, y0, width);
        if (y + 1 < height)
            lumaRow(r1, y0 + yStride, width);
        std::uint8_t* uRow = u + std::ptrdiff_t(y / 2) * uStride;
        std::uint8_t* vRow = v ? v + std::ptrdiff_t(y / 2) * vStride : nullptr;
        if (vRow)
            chromaPlanar(r0, r1, uRow, vRow, pairs);
        else
            chromaInterleaved(r0, r1, uRow, pairs);
        if (width % 2) {
            // The last column pairs with itself.
            const std::uint8_t* a = r0 + 4 * (width - 1);
            const std::uint8_t* b = r1 + 4 * (width - 1);
            const int bs = 2 * (a[0] + b[0]), gs = 2 * (a[1] + b[1]), rs = 2 * (a[2] + b[2]);
            const auto cu = std::uint8_t((kUR * rs + kUG * gs + kUB * bs + kCOffset) >> 18);
            const auto cv = std::uint8_t((kVR * rs + kVG * gs + kVB * bs + kCOffset) >> 18);
            if (vRow) {
                uRow[pairs] = cu;
                vRow[pairs] = cv;
            } else {
                uRow[2 * pairs] = cu;
                uRow[2 * pairs + 1] = cv;
            }
        }
    }
}


} // namespace picture_bench
