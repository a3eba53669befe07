#include "platform/videotoolbox/pixel_transfer.h"

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace platform {

namespace {

// BT.601 limited range in 16-bit fixed point. Luma is taken per pixel; chroma from the sum of a
// 2x2 block (its mean), so the two extra bits of the sum widen the shift.
constexpr int kYR = 16829, kYG = 33039, kYB = 6416;
constexpr int kUR = -9714, kUG = -19071, kUB = 28784;
constexpr int kVR = 28784, kVG = -24103, kVB = -4681;
constexpr int kYOffset = (16 << 16) + (1 << 15);
constexpr int kCOffset = (128 << 18) + (1 << 17);

inline std::uint8_t luma(const std::uint8_t* p)
{
    return std::uint8_t((kYR * p[2] + kYG * p[1] + kYB * p[0] + kYOffset) >> 16);
}

inline std::uint8_t clampByte(int v) { return std::uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

// One pass over the picture, two rows at a time: four luma samples and one chroma pair per 2x2
// block. An odd last row or column pairs with itself. Chroma lands in separate U and V rows
// (`v` non-null, step 1) or interleaved in one (`v` null: U at even, V at odd bytes).
void convertBgra(const PixelBuffer& source, std::uint8_t* yPlane, int yStride, std::uint8_t* u, int uStride,
                 std::uint8_t* v, int vStride)
{
    const int width = source.width(), height = source.height();
    const std::uint8_t* base = source.baseAddress(0);
    const std::size_t stride = source.bytesPerRow(0);
    for (int y = 0; y < height; y += 2) {
        const std::uint8_t* r0 = base + std::size_t(y) * stride;
        const std::uint8_t* r1 = y + 1 < height ? r0 + stride : r0;
        std::uint8_t* y0 = yPlane + std::ptrdiff_t(y) * yStride;
        std::uint8_t* y1 = y + 1 < height ? y0 + yStride : nullptr;
        std::uint8_t* uRow = u + std::ptrdiff_t(y / 2) * uStride;
        std::uint8_t* vRow = v ? v + std::ptrdiff_t(y / 2) * vStride : nullptr;
        for (int x = 0; x < width; x += 2) {
            const int x1 = x + 1 < width ? x + 1 : x;
            const std::uint8_t* a = r0 + 4 * x;
            const std::uint8_t* b = r0 + 4 * x1;
            const std::uint8_t* c = r1 + 4 * x;
            const std::uint8_t* d = r1 + 4 * x1;
            y0[x] = luma(a);
            if (x1 != x)
                y0[x1] = luma(b);
            if (y1) {
                y1[x] = luma(c);
                if (x1 != x)
                    y1[x1] = luma(d);
            }
            const int bs = a[0] + b[0] + c[0] + d[0];
            const int gs = a[1] + b[1] + c[1] + d[1];
            const int rs = a[2] + b[2] + c[2] + d[2];
            const std::uint8_t cu = clampByte((kUR * rs + kUG * gs + kUB * bs + kCOffset) >> 18);
            const std::uint8_t cv = clampByte((kVR * rs + kVG * gs + kVB * bs + kCOffset) >> 18);
            if (vRow) {
                uRow[x / 2] = cu;
                vRow[x / 2] = cv;
            } else {
                uRow[x] = cu;
                uRow[x + 1] = cv;
            }
        }
    }
}

} // namespace

PixelTransfer::~PixelTransfer() = default;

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
    if (!source.baseAddress(0))
        return false;
    if (targetFormat == AV_PIX_FMT_YUV420P)
        convertBgra(source, planes[0], strides[0], planes[1], strides[1], planes[2], strides[2]);
    else if (targetFormat == AV_PIX_FMT_NV12)
        convertBgra(source, planes[0], strides[0], planes[1], strides[1], nullptr, 0);
    else
        return false;
    return true;
}

} // namespace platform
