#include "platform/coreimage/opaque_scale.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <emmintrin.h>
#include <immintrin.h>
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

namespace {

// One output pixel of the two-thirds pass: output column d samples source column 1.5 d + 0.25,
// that is 3/4 of one source pixel and 1/4 of its neighbour (the heavy one first for even d, last
// for odd d); rows alike.
std::uint32_t twoThirdsPixel(const std::uint8_t* heavyRow, const std::uint8_t* lightRow, int d)
{
    const int left = 3 * (d >> 1) + (d & 1);
    const int heavy = (d & 1) ? left + 1 : left, light = (d & 1) ? left : left + 1;
    std::uint32_t pixel = 0xff000000u;
    for (int c = 0; c < 3; ++c) {
        const int h = 3 * heavyRow[heavy * 4 + c] + lightRow[heavy * 4 + c];
        const int l = 3 * heavyRow[light * 4 + c] + lightRow[light * 4 + c];
        pixel |= std::uint32_t((3 * h + l + 8) >> 4) << (8 * c);
    }
    return pixel;
}

// Two source groups of three pixels (and the spare fourth of each) as one register: the group at
// `first` in the low lane, the next in the high lane.
__attribute__((target("avx2"))) inline __m256i twoGroups(const std::uint8_t* row, int first)
{
    const auto* p = row + std::size_t(first) * 4;
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12)), 1);
}

// Four output pixels (as 16-bit channels, two a lane) from six source pixels starting at `first`:
// the vertical blend 3 heavy + light (one multiply-add of the interleaved rows' bytes), then
// [p0, p2] * 3 + [p1, p1] gives each group's pair, (sum + 8) >> 4.
__attribute__((target("avx2"))) inline __m256i twoThirdsFour(const std::uint8_t* heavyRow, const std::uint8_t* lightRow,
                                                             int first)
{
    const __m256i weights = _mm256_set1_epi16(0x0103); // 3 for the heavy row's byte, 1 for the light one's
    const __m256i h = twoGroups(heavyRow, first), l = twoGroups(lightRow, first);
    // Each at most 4 * 255: [p0, p1] and [p2, p3] of each lane.
    const __m256i low = _mm256_maddubs_epi16(_mm256_unpacklo_epi8(h, l), weights);
    const __m256i high = _mm256_maddubs_epi16(_mm256_unpackhi_epi8(h, l), weights);
    const __m256i outer = _mm256_unpacklo_epi64(low, high); // [p0, p2]
    const __m256i middle = _mm256_unpackhi_epi64(low, low); // [p1, p1]
    const __m256i sum = _mm256_add_epi16(_mm256_add_epi16(outer, _mm256_slli_epi16(outer, 1)),
                                         _mm256_add_epi16(middle, _mm256_set1_epi16(8)));
    return _mm256_srli_epi16(sum, 4); // at most 16 * 255 + 8 before the shift: no overflow
}

// Output pixels [from, to) of one row, in dest columns; eight at a time while the spare pixel
// read past each group stays inside the source row of `sourceWidth` pixels.
__attribute__((target("avx2"))) void twoThirdsRowAvx2(const std::uint8_t* heavyRow, const std::uint8_t* lightRow,
                                                      int from, int to, int sourceWidth, std::uint32_t* out)
{
    const __m256i alpha = _mm256_set1_epi32(int(0xff000000u));
    int d = from;
    if (d & 1)
        *out++ = twoThirdsPixel(heavyRow, lightRow, d++);
    for (; d + 8 <= to && 3 * (d >> 1) + 12 < sourceWidth; d += 8, out += 8) {
        const int first = 3 * (d >> 1);
        // Lanes: [o0 o1 | o2 o3] and [o4 o5 | o6 o7]; packed lane by lane, then the quarters in order.
        const __m256i packed = _mm256_packus_epi16(twoThirdsFour(heavyRow, lightRow, first),
                                                   twoThirdsFour(heavyRow, lightRow, first + 6));
        const __m256i ordered = _mm256_permute4x64_epi64(packed, _MM_SHUFFLE(3, 1, 2, 0));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_or_si256(ordered, alpha));
    }
    for (; d < to; ++d, ++out)
        *out = twoThirdsPixel(heavyRow, lightRow, d);
}

bool hasAvx2()
{
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

bool isTwoThirds(const PixelBuffer& source, const QRect& dest)
{
    return dest.width() * 3 == source.width() * 2 && dest.height() * 3 == source.height() * 2;
}

} // namespace

void scaleOpaqueTwoThirds(const PixelBuffer& source, const QRect& dest, const QRect& area, std::uint8_t* target,
                          std::size_t targetStride)
{
    const std::uint8_t* src = source.baseAddress(0);
    const std::size_t srcStride = source.bytesPerRow(0);
    const bool avx2 = hasAvx2();
    const int from = area.left() - dest.left(), to = area.right() + 1 - dest.left();
    for (int y = area.top(); y <= area.bottom(); ++y) {
        // Output row r blends source rows 3 (r / 2) and the next for even r (3/4 on the upper),
        // 3 (r / 2) + 1 and the next for odd r (3/4 on the lower).
        const int r = y - dest.top();
        const std::uint8_t* upper = src + std::size_t(3 * (r >> 1) + (r & 1)) * srcStride;
        const std::uint8_t* lower = upper + srcStride;
        const std::uint8_t* heavy = (r & 1) ? lower : upper;
        const std::uint8_t* light = (r & 1) ? upper : lower;
        auto* out = reinterpret_cast<std::uint32_t*>(target + std::size_t(y) * targetStride) + area.left();
        if (avx2) {
            twoThirdsRowAvx2(heavy, light, from, to, source.width(), out);
        } else {
            for (int d = from; d < to; ++d)
                *out++ = twoThirdsPixel(heavy, light, d);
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
    // The usual live road (a 1920x1080 screen into the 1280x720 row): fixed weights, one pass.
    if (isTwoThirds(source, dest)) {
        scaleOpaqueTwoThirds(source, dest, area, target, targetStride);
        return true;
    }
    return scaleOpaqueLibyuv(source, dest, area, target, targetStride);
}

} // namespace platform
