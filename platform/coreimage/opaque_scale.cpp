#include "platform/coreimage/opaque_scale.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <emmintrin.h>
#include <libyuv/scale_argb.h>

namespace platform {

bool scaleOpaqueLibyuv(const PixelBuffer& source, const QRect& dest, const QRect& area, std::uint8_t* target,
                       std::size_t targetStride)
{
    // libyuv takes the whole destination rectangle and the part of it to write; `dest` may reach
    // past the target (a picture cropped to fill), so its corner is found as an address without
    // forming a pointer outside the buffer.
    const auto corner = reinterpret_cast<std::uintptr_t>(target) + std::uintptr_t(std::intptr_t(dest.top()) *
                        std::intptr_t(targetStride) + std::intptr_t(dest.left()) * 4);
    constexpr int kStripRows = 32; // 32 rows of 1280 pixels: 160 KiB, inside the core's own cache
    for (int top = area.top(); top <= area.bottom(); top += kStripRows) {
        const int rows = std::min(kStripRows, area.bottom() + 1 - top);
        if (libyuv::ARGBScaleClip(source.baseAddress(0), int(source.bytesPerRow(0)), source.width(), source.height(),
                                  reinterpret_cast<std::uint8_t*>(corner), int(targetStride), dest.width(),
                                  dest.height(), area.left() - dest.left(), top - dest.top(), area.width(), rows,
                                  libyuv::kFilterBilinear) != 0)
            return false;
        // The width in a local: pixels are unsigned ints, which may alias QRect's ints, and a
        // bound read again after every store keeps the loop from being vectorised.
        const int width = area.width();
        for (int y = top; y < top + rows; ++y) {
            auto* row = reinterpret_cast<std::uint32_t*>(target + std::size_t(y) * targetStride) + area.left();
            for (int x = 0; x < width; ++x)
                row[x] |= 0xff000000u;
        }
    }
    return true;
}

void scaleOpaqueOwnBilinear(const PixelBuffer& source, const QRect& dest, const QRect& area, std::uint8_t* target,
                            std::size_t targetStride)
{
    constexpr int kBits = 7, kOne = 1 << kBits;
    const int sw = source.width(), sh = source.height();
    const std::uint8_t* src = source.baseAddress(0);
    const std::size_t srcStride = source.bytesPerRow(0);
    const double fx = double(sw) / dest.width(), fy = double(sh) / dest.height();
    // Where device pixel `d` samples, with a 7-bit fraction: (d + 0.5 - origin) * f - 0.5, clamped.
    auto sample = [](int d, int origin, double f, int size, int* whole, int* fraction) {
        const double s = (d + 0.5 - origin) * f - 0.5;
        const auto pos = std::int64_t(std::floor(s * kOne + 0.5));
        *whole = int(pos >> kBits);
        *fraction = int(pos & (kOne - 1));
        if (*whole < 0)
            *whole = 0, *fraction = 0;
        if (*whole >= size - 1)
            *whole = size - 1, *fraction = 0;
    };

    const int cols = area.width();
    if (cols <= 0)
        return;
    const auto n = static_cast<std::size_t>(cols);
    std::vector<int> left(n);
    std::vector<std::int32_t> weights(n); // (fraction << 16) | (kOne - fraction): pairs for madd
    int minCol = sw, maxCol = 0;
    for (std::size_t i = 0; i < n; ++i) {
        int whole, fraction;
        sample(area.left() + int(i), dest.left(), fx, sw, &whole, &fraction);
        left[i] = whole;
        weights[i] = std::int32_t((std::uint32_t(fraction) << 16) | std::uint32_t(kOne - fraction));
        minCol = std::min(minCol, whole);
        maxCol = std::max(maxCol, std::min(whole + 1, sw - 1));
    }
    // One spare pixel past the last column: the right neighbour of the last one reads it with weight 0.
    std::vector<std::int16_t> row((std::size_t(sw) + 1) * 4, 0);
    const std::size_t from = std::size_t(minCol) * 4, to = std::size_t(maxCol + 1) * 4;
    const __m128i round = _mm_set1_epi32(1 << (2 * kBits - 1));
    const __m128i alpha = _mm_set1_epi32(int(0xff000000u));
    for (int y = area.top(); y <= area.bottom(); ++y) {
        int top, fraction;
        sample(y, dest.top(), fy, sh, &top, &fraction);
        const std::uint8_t* a = src + std::size_t(top) * srcStride;
        const std::uint8_t* b = fraction ? a + srcStride : a;
        const int wa = kOne - fraction, wb = fraction;
        std::int16_t* r = row.data();
        for (std::size_t k = from; k < to; ++k)
            r[k] = std::int16_t(a[k] * wa + b[k] * wb); // at most 255 * 128
        auto* out = reinterpret_cast<std::uint32_t*>(target + std::size_t(y) * targetStride) + area.left();
        for (std::size_t i = 0; i < n; ++i) {
            const std::int16_t* p = r + std::size_t(left[i]) * 4;
            const __m128i pair = _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                                                    _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 4)));
            __m128i sum = _mm_madd_epi16(pair, _mm_set1_epi32(weights[i]));
            sum = _mm_srai_epi32(_mm_add_epi32(sum, round), 2 * kBits);
            sum = _mm_packs_epi32(sum, sum);
            sum = _mm_or_si128(_mm_packus_epi16(sum, sum), alpha);
            out[i] = std::uint32_t(_mm_cvtsi128_si32(sum));
        }
    }
}

bool scaleOpaque(const PixelBuffer& source, const QRect& dest, const QRect& area, std::uint8_t* target,
                 std::size_t targetStride)
{
    if (area.isEmpty())
        return true;
    // libyuv aligns the first and last pixels' edges when it enlarges (a shift of up to half a
    // source pixel against the centre-aligned formula, 30 levels at a sharp edge): pictures that
    // grow on either axis take our own pass, although libyuv's is faster there. Enlarging is off
    // the usual live road (a screen smaller than the stream).
    if (dest.width() > source.width() || dest.height() > source.height()) {
        scaleOpaqueOwnBilinear(source, dest, area, target, targetStride);
        return true;
    }
    return scaleOpaqueLibyuv(source, dest, area, target, targetStride);
}

} // namespace platform
