// BGRA to I420 and NV12: every sample within 1 of the BT.601 limited-range formula (luma per pixel,
// chroma from the mean of each 2x2 block, an odd last row or column pairing with itself), on
// sizes even and odd, and NV12 the same samples as I420 with U and V interleaved.

#include "platform/videotoolbox/pixel_transfer.h"
#include "tests/support/pictures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

using namespace testing_support;

namespace {

struct Rgb {
    double r, g, b;
};

Rgb rgbAt(const platform::PixelBufferRef& picture, int x, int y)
{
    const std::uint32_t p = pixelAt(picture, x, y);
    return {double((p >> 16) & 0xff), double((p >> 8) & 0xff), double(p & 0xff)};
}

int expectedY(Rgb c) { return int(std::lround(16 + (65.481 * c.r + 128.553 * c.g + 24.966 * c.b) / 255)); }

// The mean colour of the 2x2 block at chroma sample (cx, cy).
Rgb blockMean(const platform::PixelBufferRef& picture, int cx, int cy)
{
    Rgb sum{0, 0, 0};
    for (int dy = 0; dy < 2; ++dy)
        for (int dx = 0; dx < 2; ++dx) {
            const Rgb c = rgbAt(picture, std::min(2 * cx + dx, picture->width() - 1),
                                std::min(2 * cy + dy, picture->height() - 1));
            sum = {sum.r + c.r / 4, sum.g + c.g / 4, sum.b + c.b / 4};
        }
    return sum;
}

int expectedU(Rgb c) { return int(std::lround(128 + (-37.797 * c.r - 74.203 * c.g + 112.0 * c.b) / 255)); }
int expectedV(Rgb c) { return int(std::lround(128 + (112.0 * c.r - 93.786 * c.g - 18.214 * c.b) / 255)); }

} // namespace

TEST(PixelTransfer, I420AndNV12FollowTheFormulaOnEvenAndOddSizes)
{
    struct Case {
        int width, height;
    };
    for (const Case size : {Case{64, 36}, Case{33, 17}, Case{1, 1}, Case{2, 3}}) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
        // Primaries, black and white in corners, a ramp elsewhere; alpha bytes vary and are ignored.
        auto picture = makePicture(size.width, size.height, [](int x, int y) -> std::uint32_t {
            switch ((x + 3 * y) % 7) {
            case 0: return kRed;
            case 1: return kGreen & 0x00ffffffu;
            case 2: return kBlue;
            case 3: return kWhite;
            case 4: return kBlack;
            default: return 0x80000000u | std::uint32_t((x * 37) & 0xff) << 16 | std::uint32_t((y * 53) & 0xff) << 8 |
                            std::uint32_t((x * y) & 0xff);
            }
        });
        const int cw = (size.width + 1) / 2, ch = (size.height + 1) / 2;
        // Strides wider than the rows, as encoders' frames have them.
        const int yStride = size.width + 16, cStride = cw + 8, uvStride = 2 * cw + 8;
        std::vector<std::uint8_t> y(std::size_t(yStride * size.height)), u(std::size_t(cStride * ch)),
            v(std::size_t(cStride * ch)), y2(y.size()), uv(std::size_t(uvStride * ch));

        platform::PixelTransfer transfer;
        std::uint8_t* const i420[3] = {y.data(), u.data(), v.data()};
        const int i420Strides[3] = {yStride, cStride, cStride};
        ASSERT_TRUE(transfer.bgraToI420(*picture, i420, i420Strides));
        std::uint8_t* const nv12[2] = {y2.data(), uv.data()};
        const int nv12Strides[2] = {yStride, uvStride};
        ASSERT_TRUE(transfer.bgraToNV12(*picture, nv12, nv12Strides));

        for (int row = 0; row < size.height; ++row)
            for (int x = 0; x < size.width; ++x) {
                const std::size_t at = std::size_t(row * yStride + x);
                ASSERT_LE(std::abs(int(y[at]) - expectedY(rgbAt(picture, x, row))), 1) << "Y at " << x << ", " << row;
                ASSERT_EQ(y2[at], y[at]);
            }
        for (int row = 0; row < ch; ++row)
            for (int x = 0; x < cw; ++x) {
                const Rgb mean = blockMean(picture, x, row);
                const std::uint8_t cu = u[std::size_t(row * cStride + x)], cv = v[std::size_t(row * cStride + x)];
                ASSERT_LE(std::abs(int(cu) - expectedU(mean)), 1) << "U at " << x << ", " << row;
                ASSERT_LE(std::abs(int(cv) - expectedV(mean)), 1) << "V at " << x << ", " << row;
                ASSERT_EQ(uv[std::size_t(row * uvStride + 2 * x)], cu);
                ASSERT_EQ(uv[std::size_t(row * uvStride + 2 * x + 1)], cv);
            }
    }
}

TEST(PixelTransfer, OnlyBgraPicturesAreConverted)
{
    auto i420 = platform::PixelBuffer::create(platform::PixelFormat::I420, 4, 4);
    ASSERT_NE(i420, nullptr);
    std::vector<std::uint8_t> plane(64);
    std::uint8_t* const planes[3] = {plane.data(), plane.data() + 16, plane.data() + 32};
    const int strides[3] = {4, 2, 2};
    platform::PixelTransfer transfer;
    EXPECT_FALSE(transfer.bgraToI420(*i420, planes, strides));
}
