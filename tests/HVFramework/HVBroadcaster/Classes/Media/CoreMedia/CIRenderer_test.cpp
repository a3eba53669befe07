// The image renderer's geometry, checked on pixels of what it draws: fill and fit, the rounding
// of fitted sizes, y-up frames, drawing cut to the target buffer, in-place composition and the
// Lanczos path; the renderer's own scale passes against QPainter and against each other. Pixels
// are read at least 2 away from every edge of a region, so bilinear edges do not matter.

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/CIRenderer.h"
#include "platform/coreimage/opaque_scale.h"
#include "tests/support/pictures.h"

#include <gtest/gtest.h>

using namespace testing_support;
using platform::Image;
using platform::PixelBuffer;
using platform::PixelFormat;

namespace {

// 1920x1200: a red band over the top 60 rows, a blue band under the bottom 60, between them green
// on the left half and white on the right.
platform::PixelBufferRef banded1920x1200()
{
    return makePicture(1920, 1200, [](int x, int y) {
        if (y < 60)
            return kRed;
        if (y >= 1140)
            return kBlue;
        return x < 960 ? kGreen : kWhite;
    });
}

struct Probe {
    int x, y;
    std::uint32_t color;
};

void expectPixels(const platform::PixelBufferRef& buffer, const std::vector<Probe>& probes, const char* what)
{
    for (const auto& p : probes)
        EXPECT_EQ(pixelAt(buffer, p.x, p.y), p.color) << what << " at (" << p.x << ", " << p.y << ")";
}

platform::PixelBufferRef output(int width, int height)
{
    return PixelBuffer::create(PixelFormat::BGRA, width, height);
}

} // namespace

TEST(CIRenderer, FillAndFitOfAWiderOutputTable)
{
    auto& renderer = CIRenderer::sharedInstance();
    auto source = Image::withPixelBuffer(banded1920x1200());

    // Fill: the centre 1920x1080 (bands cut off) scaled by 2/3; the halves meet at x = 640.
    auto filled = renderer.resizeImage(source, QSizeF(1280, 720), CIRenderer::ResizeModeFill, 0);
    ASSERT_NE(filled, nullptr);
    EXPECT_EQ(filled->extent(), QRectF(0, 0, 1280, 720));
    auto out = output(1280, 720);
    renderer.renderImage(filled, out);
    expectPixels(out, {{2, 2, kGreen}, {637, 360, kGreen}, {643, 360, kWhite}, {1277, 717, kWhite}, {2, 717, kGreen}},
                 "fill");

    // Fit: scaled by 0.6 to 1152x720 at x = 64, two 64-pixel black bars; the bands are 36 rows.
    auto fitted = renderer.resizeImage(source, QSizeF(1280, 720), CIRenderer::ResizeModeFit, 0);
    ASSERT_NE(fitted, nullptr);
    EXPECT_EQ(fitted->extent(), QRectF(0, 0, 1280, 720));
    renderer.renderImage(fitted, out);
    expectPixels(out,
                 {{2, 360, kBlack}, {61, 360, kBlack}, {66, 360, kGreen}, {637, 360, kGreen}, {643, 360, kWhite},
                  {1213, 360, kWhite}, {1218, 360, kBlack}, {1277, 360, kBlack}, {600, 2, kRed}, {600, 33, kRed},
                  {600, 38, kGreen}, {600, 681, kGreen}, {600, 686, kBlue}, {600, 717, kBlue}},
                 "fit");
}

TEST(CIRenderer, SameSizeScaleOneAndUnknownModes)
{
    auto& renderer = CIRenderer::sharedInstance();
    auto image = Image::withPixelBuffer(solidPicture(1280, 720, kRed));
    for (int mode : {0, 1, 2})
        for (int quality : {0, 1})
            EXPECT_EQ(renderer.resizeImage(image, QSizeF(1280, 720), mode, quality), image);
    EXPECT_EQ(renderer.resizeImage(image, QSizeF(640, 360), 2, 0), nullptr);
    EXPECT_EQ(renderer.scaleImage(image, 1.0, 0), image);
    EXPECT_EQ(renderer.scaleImage(image, 1.0, 1), image);
    EXPECT_EQ(renderer.scaleImage(image, 0.5, 7), image);

    // 1920x1080 to 1280x720 scales by 2/3 in either mode: no crop, no bars.
    auto wide = Image::withPixelBuffer(makePicture(1920, 1080, [](int x, int) { return x < 960 ? kGreen : kBlue; }));
    auto out = output(1280, 720);
    for (int mode : {0, 1}) {
        renderer.renderImage(renderer.resizeImage(wide, QSizeF(1280, 720), mode, 0), out);
        expectPixels(out, {{2, 2, kGreen}, {637, 717, kGreen}, {643, 2, kBlue}, {1277, 717, kBlue}}, "2/3");
    }
}

TEST(CIRenderer, ForegroundFramesAreYUpAndFittedSizesRounded)
{
    auto& renderer = CIRenderer::sharedInstance();
    auto background = Image::withColor(QColor(0, 0, 0))->cropped(QRectF(0, 0, 1280, 720));
    // A 100x100 red square placed at y = 20 from the bottom: rows 600..699 from the top.
    auto square = Image::withPixelBuffer(solidPicture(100, 100, kRed));
    auto out = output(1280, 720);
    renderer.renderImage(renderer.compositeWithBackgroundImage(background, square, QRectF(10, 20, 100, 100)), out);
    expectPixels(out, {{12, 602, kRed}, {107, 697, kRed}, {60, 597, kBlack}, {60, 702, kBlack}, {60, 50, kBlack}},
                 "square");

    // A 3:1 picture fitted into a 100x100 frame: 100x33 (33.33 rounded), offset floor(33.5) = 33
    // from the frame's bottom, so rows 134..166 of a 200-high target with the frame at (0, 0).
    auto strip = Image::withPixelBuffer(solidPicture(300, 100, kGreen));
    auto small = output(100, 200);
    renderer.renderImage(
        renderer.compositeWithBackgroundImage(Image::withColor(QColor(0, 0, 0))->cropped(QRectF(0, 0, 100, 200)),
                                              strip, QRectF(0, 0, 100, 100)),
        small);
    expectPixels(small, {{50, 131, kBlack}, {50, 136, kGreen}, {50, 164, kGreen}, {50, 169, kBlack}}, "strip");
}

TEST(CIRenderer, DrawingStaysInsideTheTargetBuffer)
{
    // The target is a window into a larger block: what lies around it must not change.
    const int width = 100, height = 50, guard = 4096;
    std::vector<std::uint8_t> block(guard * 2 + PixelBuffer::storageSize(PixelFormat::BGRA, width, height), 0xab);
    auto target = PixelBuffer::createWithExternalStorage(PixelFormat::BGRA, width, height, block.data() + guard,
                                                         block.size() - 2 * guard, [] {});
    auto huge = Image::withPixelBuffer(solidPicture(3000, 2000, kBlue))->translated(-500, -700);
    CIRenderer::sharedInstance().renderImage(huge, target);
    for (int i = 0; i < guard; ++i) {
        ASSERT_EQ(block[i], 0xab) << "before the buffer, byte " << i;
        ASSERT_EQ(block[block.size() - 1 - i], 0xab) << "after the buffer, byte " << i;
    }
    expectPixels(target, {{0, 0, kBlue}, {99, 49, kBlue}}, "covered");

    // Only BGRA buffers are written.
    auto planar = PixelBuffer::create(PixelFormat::I420, 64, 64);
    std::memset(planar->baseAddress(0), 0x11, planar->dataSize());
    CIRenderer::sharedInstance().renderImage(huge, planar);
    EXPECT_EQ(planar->baseAddress(0)[0], 0x11);
    EXPECT_EQ(planar->baseAddress(2)[0], 0x11);
}

TEST(CIRenderer, InPlaceCompositionAndRenderingAPixelBuffer)
{
    auto& renderer = CIRenderer::sharedInstance();
    auto background = solidPicture(200, 100, kWhite);
    renderer.renderCompositionWithBackgroundPixelBuffer(background, solidPicture(40, 40, kRed), QRectF(10, 10, 20, 20));
    expectPixels(background, {{12, 72, kRed}, {27, 87, kRed}, {5, 5, kWhite}, {100, 50, kWhite}, {33, 80, kWhite}},
                 "in place");

    auto out = output(1280, 720);
    auto image = renderer.renderPixelBuffer(banded1920x1200(), out, QSizeF(1280, 720), 0);
    ASSERT_NE(image, nullptr);
    expectPixels(out, {{2, 2, kGreen}, {1277, 717, kWhite}}, "fill into output");
}

TEST(CIRenderer, LanczosQualityScalesIntoAScratchBuffer)
{
    auto& renderer = CIRenderer::sharedInstance();
    auto source = Image::withPixelBuffer(makePicture(1920, 1080, [](int x, int) { return x < 960 ? kRed : kBlue; }));
    auto scaled = renderer.scaleImage(source, 2.0 / 3.0, CIRenderer::ResizeQualityLanczos);
    ASSERT_NE(scaled, nullptr);
    EXPECT_EQ(scaled->extent(), QRectF(0, 0, 1280, 720));
    auto out = output(1280, 720);
    renderer.renderImage(scaled, out);
    // Lanczos rings next to an edge; well inside each half the colour is exact.
    expectPixels(out, {{100, 360, kRed}, {1180, 360, kBlue}}, "lanczos");
}

TEST(CIRenderer, OpaqueBuffersWhoseFourthByteIsZeroDrawOpaque)
{
    // As a depth-24 screen image comes: alpha bytes 0, the buffer marked opaque.
    auto screen = solidPicture(200, 100, 0x0000ff00);
    screen->setOpaque(true);
    auto& renderer = CIRenderer::sharedInstance();

    // Over black that covers the target: the output is marked opaque as a whole.
    auto out = output(400, 100);
    renderer.renderImage(renderer.resizeImage(Image::withPixelBuffer(screen), QSizeF(400, 100), 1, 0), out);
    EXPECT_TRUE(out->isOpaque());
    EXPECT_EQ(pixelAt(out, 200, 50), kGreen);
    EXPECT_EQ(pixelAt(out, 10, 50), kBlack);

    // Alone on part of a target: its pixels are opaque, the rest stays transparent.
    auto partial = output(400, 100);
    renderer.renderImage(Image::withPixelBuffer(screen), partial);
    EXPECT_FALSE(partial->isOpaque());
    EXPECT_EQ(pixelAt(partial, 100, 50), kGreen);
    EXPECT_EQ(pixelAt(partial, 300, 50), 0u);
}

TEST(CIRenderer, OpaqueBuffersScaleAsQPainterDrawsThem)
{
    // A buffer marked opaque on whole pixels takes the renderer's own scale (libyuv shrinking,
    // our own pass enlarging); the same pixels unmarked take QPainter's. Both must draw the same picture, every pixel of it within
    // rounding (2 levels a channel), sharp steps included, and opaque.
    auto painted = [](int width, int height, bool opaque) {
        auto picture = makePicture(width, height, [width, height](int x, int y) -> std::uint32_t {
            if (y < height / 4)
                return x < width / 2 ? kRed : kBlue; // a sharp step in the top quarter
            const std::uint32_t r = std::uint32_t(255 * x / (width - 1)), g = std::uint32_t(255 * y / (height - 1));
            return 0xff000000u | r << 16 | g << 8 | ((r + g) / 2);
        });
        picture->setOpaque(opaque);
        return picture;
    };
    struct Case {
        const char* what;
        int sourceWidth, sourceHeight;
        QSizeF output;
        int mode;
        QRectF displayArea; // empty: resized to the whole output
    };
    const Case cases[] = {
        {"2/3 down", 1920, 1080, QSizeF(1280, 720), CIRenderer::ResizeModeFit, {}},
        {"fit with bars", 1920, 1200, QSizeF(1280, 720), CIRenderer::ResizeModeFit, {}},
        {"up", 640, 360, QSizeF(1280, 720), CIRenderer::ResizeModeFill, {}},
        {"odd down", 1366, 768, QSizeF(854, 480), CIRenderer::ResizeModeFit, {}},
        {"picture in picture area", 1920, 1080, QSizeF(1280, 720), CIRenderer::ResizeModeFit, QRectF(0, 0, 1016, 720)},
        // A camera into a corner: a quarter of its size, past where box and bilinear part ways.
        {"camera corner", 1280, 720, QSizeF(1280, 720), CIRenderer::ResizeModeFit, QRectF(960, 540, 320, 180)},
        // Filled and cropped: the placed picture reaches past the top and bottom of the target.
        {"fill crops", 1920, 1200, QSizeF(1280, 720), CIRenderer::ResizeModeFill, {}},
        {"fill crops an area", 1920, 1200, QSizeF(1280, 720), CIRenderer::ResizeModeFill, QRectF(100, 60, 640, 360)},
    };
    auto& renderer = CIRenderer::sharedInstance();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto draw = [&](bool opaque) {
            auto source = Image::withPixelBuffer(painted(c.sourceWidth, c.sourceHeight, opaque));
            const QRectF whole(QPointF(0, 0), c.output);
            auto image = c.displayArea.isEmpty()
                             ? renderer.resizeImage(source, c.output, c.mode, CIRenderer::ResizeQualityAffine)
                             : renderer.compositeWithBackgroundImage(Image::withColor(QColor(0, 0, 0))->cropped(whole),
                                                                     source, c.displayArea, c.mode);
            auto out = output(int(c.output.width()), int(c.output.height()));
            renderer.renderImage(image, out);
            return out;
        };
        const auto ours = draw(true), painter = draw(false);
        int worst = 0;
        for (int y = 0; y < ours->height(); ++y)
            for (int x = 0; x < ours->width(); ++x) {
                const std::uint32_t a = pixelAt(ours, x, y), b = pixelAt(painter, x, y);
                ASSERT_EQ(a >> 24, 0xffu) << "at " << x << ", " << y;
                for (int shift = 0; shift < 24; shift += 8)
                    worst = std::max(worst, std::abs(int((a >> shift) & 0xff) - int((b >> shift) & 0xff)));
            }
        EXPECT_LE(worst, 2) << "largest channel difference";
    }
}

TEST(CIRenderer, TwoThirdsPassDrawsWhatTheGeneralBilinearPassDraws)
{
    // The live road's shrink by exactly two thirds takes a pass of fixed weights; its pixels must
    // be the general centre-aligned bilinear pass's, bit for bit (both round the same exact sum),
    // wherever the written area starts and ends: odd first columns, tails shorter than its
    // eight-pixel step, the last source column (read past by the step), cropped destinations.
    // Alpha bytes of 0 in the source, as a depth-24 screen gives them.
    std::uint32_t seed = 12345;
    auto noise = [&seed](int, int) {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8; // the top byte (alpha) 0
    };
    struct Case {
        const char* what;
        int sourceWidth, sourceHeight;
        QRect dest, area;
        int targetWidth, targetHeight;
    };
    const Case cases[] = {
        {"screen to stream", 1920, 1080, QRect(0, 0, 1280, 720), QRect(0, 0, 1280, 720), 1280, 720},
        {"odd columns and rows", 1920, 1080, QRect(0, 0, 1280, 720), QRect(3, 5, 1251, 701), 1280, 720},
        {"narrower than a step", 96, 54, QRect(0, 0, 64, 36), QRect(1, 1, 5, 3), 64, 36},
        {"width not a multiple of the step", 39, 27, QRect(0, 0, 26, 18), QRect(0, 0, 26, 18), 26, 18},
        {"placed off the origin", 300, 150, QRect(40, 20, 200, 100), QRect(41, 20, 199, 100), 260, 130},
        {"cropped on every side", 1920, 1200, QRect(-7, -40, 1280, 800), QRect(0, 0, 1266, 720), 1266, 720},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto source = makePicture(c.sourceWidth, c.sourceHeight, noise);
        source->setOpaque(true);
        auto fast = output(c.targetWidth, c.targetHeight), general = output(c.targetWidth, c.targetHeight);
        platform::scaleOpaqueTwoThirds(*source, c.dest, c.area, fast->baseAddress(0), fast->bytesPerRow(0));
        platform::scaleOpaqueOwnBilinear(*source, c.dest, c.area, general->baseAddress(0), general->bytesPerRow(0));
        int differing = 0;
        for (int y = 0; y < c.targetHeight; ++y)
            for (int x = 0; x < c.targetWidth; ++x) {
                if (pixelAt(fast, x, y) != pixelAt(general, x, y) && differing++ < 5) {
                    ADD_FAILURE() << "at " << x << ", " << y << ": " << std::hex << pixelAt(fast, x, y) << " against "
                                  << pixelAt(general, x, y);
                }
            }
        EXPECT_EQ(differing, 0);
        // Outside the area nothing is written.
        if (c.area.left() > 0) {
            EXPECT_EQ(pixelAt(fast, c.area.left() - 1, c.area.top()), 0u);
        }
    }
}
