// The picture road's steps on this machine, each by libyuv and by the pass of our own, on the same
// pictures: the screen's 1920x1080 BGRA scaled to the stream's 1280x720, a 1280x720 camera scaled
// into its picture-in-picture corner (384x216), a 640x360 picture enlarged to 1280x720, and
// 1280x720 BGRA converted to I420 and NV12. The road keeps the faster kernel of each step. Bytes per second count what a step reads plus what it writes;
// a plain memcpy of the same sizes gives the machine's copy rate, so a step near it is bound by
// memory, not by arithmetic. The road's own entry points (ImageContext, PixelTransfer) are measured
// too, so their overhead over the bare kernels shows.

#include "bench/picture/own_passes.h"
#include "platform/coreimage/image.h"
#include "platform/coreimage/image_context.h"
#include "platform/coreimage/opaque_scale.h"
#include "platform/videotoolbox/pixel_transfer.h"

#include <benchmark/benchmark.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

struct Picture {
    int width, height;
    std::vector<std::uint8_t> bytes;
    std::size_t stride() const { return std::size_t(width) * 4; }
};

// A busy picture (text-like noise over gradients), so no kernel meets only flat areas.
Picture makePicture(int width, int height)
{
    Picture picture{width, height, std::vector<std::uint8_t>(std::size_t(width) * std::size_t(height) * 4)};
    std::mt19937 random(42);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            std::uint8_t* p = &picture.bytes[(std::size_t(y) * std::size_t(width) + std::size_t(x)) * 4];
            const std::uint8_t noise = std::uint8_t(random() & 0x3f);
            p[0] = std::uint8_t(x * 255 / width) ^ noise;
            p[1] = std::uint8_t(y * 255 / height) + noise;
            p[2] = std::uint8_t((x + y) & 0xff);
            p[3] = 0xff;
        }
    return picture;
}

const Picture& screen()
{
    static const Picture picture = makePicture(1920, 1080);
    return picture;
}

const Picture& stream()
{
    static const Picture picture = makePicture(1280, 720);
    return picture;
}

constexpr int kStreamWidth = 1280, kStreamHeight = 720;
constexpr int kCornerWidth = 384, kCornerHeight = 216;

void countBytes(benchmark::State& state, std::size_t read, std::size_t written)
{
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(read + written));
}

// ---- the machine's copy rate ---------------------------------------------------------------------

void BM_Memcpy(benchmark::State& state)
{
    const auto size = std::size_t(state.range(0));
    std::vector<std::uint8_t> from(size, 1), to(size, 0);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), size);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    countBytes(state, size, size);
}
// The screen picture (1920x1080 BGRA) and the stream picture (1280x720 BGRA).
BENCHMARK(BM_Memcpy)->Arg(1920 * 1080 * 4)->Arg(1280 * 720 * 4);

// ---- scaling -------------------------------------------------------------------------------------

platform::PixelBufferRef bufferOf(const Picture& picture)
{
    auto buffer = platform::PixelBuffer::create(platform::PixelFormat::BGRA, picture.width, picture.height);
    for (int y = 0; y < picture.height; ++y)
        std::memcpy(buffer->baseAddress(0) + std::size_t(y) * buffer->bytesPerRow(0),
                    picture.bytes.data() + std::size_t(y) * picture.stride(), picture.stride());
    buffer->setOpaque(true);
    return buffer;
}

enum class Kernel { Own, LibyuvBilinear, LibyuvBox, TwoThirds };

// `copies` sources of the same picture taken in turn: with enough of them (past the last-level
// cache) every pass reads its source cold from memory, as the composer reads the screen picture
// the X server has just written.
void scaleBench(benchmark::State& state, const Picture& picture, int width, int height, Kernel kernel, int copies = 1)
{
    std::vector<platform::PixelBufferRef> sources;
    for (int i = 0; i < copies; ++i)
        sources.push_back(bufferOf(picture));
    std::size_t turn = 0;
    std::vector<std::uint8_t> target(std::size_t(width) * std::size_t(height) * 4);
    const QRect whole(0, 0, width, height);
    const std::size_t stride = std::size_t(width) * 4;
    for (auto _ : state) {
        const auto& source = sources[turn++ % sources.size()];
        switch (kernel) {
        case Kernel::Own: platform::scaleOpaqueOwnBilinear(*source, whole, whole, target.data(), stride); break;
        case Kernel::TwoThirds: platform::scaleOpaqueTwoThirds(*source, whole, whole, target.data(), stride); break;
        case Kernel::LibyuvBilinear: platform::scaleOpaqueLibyuv(*source, whole, whole, target.data(), stride); break;
        case Kernel::LibyuvBox:
            // The bare kernel with the other filter (the road makes rows opaque besides).
            libyuv::ARGBScale(source->baseAddress(0), int(source->bytesPerRow(0)), picture.width, picture.height,
                              target.data(), width * 4, width, height, libyuv::kFilterBox);
            break;
        }
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    countBytes(state, picture.bytes.size(), target.size());
}

const Picture& small()
{
    static const Picture picture = makePicture(640, 360);
    return picture;
}

void BM_ScaleScreenOwnBilinear(benchmark::State& s) { scaleBench(s, screen(), kStreamWidth, kStreamHeight, Kernel::Own); }
void BM_ScaleScreenLibyuvBilinear(benchmark::State& s)
{
    scaleBench(s, screen(), kStreamWidth, kStreamHeight, Kernel::LibyuvBilinear);
}
void BM_ScaleScreenLibyuvBox(benchmark::State& s) { scaleBench(s, screen(), kStreamWidth, kStreamHeight, Kernel::LibyuvBox); }
void BM_ScaleScreenTwoThirds(benchmark::State& s) { scaleBench(s, screen(), kStreamWidth, kStreamHeight, Kernel::TwoThirds); }
// The screen picture cold: twelve copies (100 MB) taken in turn.
constexpr int kColdCopies = 12;
void BM_ScaleColdScreenLibyuvBilinear(benchmark::State& s)
{
    scaleBench(s, screen(), kStreamWidth, kStreamHeight, Kernel::LibyuvBilinear, kColdCopies);
}
void BM_ScaleColdScreenTwoThirds(benchmark::State& s)
{
    scaleBench(s, screen(), kStreamWidth, kStreamHeight, Kernel::TwoThirds, kColdCopies);
}
void BM_ScaleCameraOwnBilinear(benchmark::State& s) { scaleBench(s, stream(), kCornerWidth, kCornerHeight, Kernel::Own); }
void BM_ScaleCameraLibyuvBilinear(benchmark::State& s)
{
    scaleBench(s, stream(), kCornerWidth, kCornerHeight, Kernel::LibyuvBilinear);
}
void BM_ScaleCameraLibyuvBox(benchmark::State& s) { scaleBench(s, stream(), kCornerWidth, kCornerHeight, Kernel::LibyuvBox); }
// A small screen enlarged to the stream's size: the one case our own pass keeps.
void BM_ScaleUpOwnBilinear(benchmark::State& s) { scaleBench(s, small(), kStreamWidth, kStreamHeight, Kernel::Own); }
void BM_ScaleUpLibyuvBilinear(benchmark::State& s)
{
    scaleBench(s, small(), kStreamWidth, kStreamHeight, Kernel::LibyuvBilinear);
}
BENCHMARK(BM_ScaleScreenOwnBilinear)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScaleScreenLibyuvBilinear)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScaleScreenLibyuvBox)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScaleScreenTwoThirds)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScaleColdScreenLibyuvBilinear)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScaleColdScreenTwoThirds)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScaleCameraOwnBilinear)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScaleCameraLibyuvBilinear)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScaleCameraLibyuvBox)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScaleUpOwnBilinear)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScaleUpLibyuvBilinear)->Unit(benchmark::kMillisecond);

// The road's own entry point: the screen picture placed over the whole output buffer.
void BM_ScaleScreenThroughImageContext(benchmark::State& state)
{
    const Picture& source = screen();
    const auto input = bufferOf(source);
    auto output = platform::PixelBuffer::create(platform::PixelFormat::BGRA, kStreamWidth, kStreamHeight);
    const auto image = platform::Image::withPixelBuffer(input)->transformed(
        QTransform::fromScale(double(kStreamWidth) / source.width, double(kStreamHeight) / source.height));
    platform::ImageContext context;
    for (auto _ : state) {
        context.render(image, output);
        benchmark::ClobberMemory();
    }
    countBytes(state, source.bytes.size(), std::size_t(kStreamWidth) * kStreamHeight * 4);
}
BENCHMARK(BM_ScaleScreenThroughImageContext)->Unit(benchmark::kMillisecond);

// ---- conversion ----------------------------------------------------------------------------------

struct Planes {
    std::vector<std::uint8_t> y, u, v;
    Planes() : y(std::size_t(kStreamWidth) * kStreamHeight), u(y.size() / 2), v(y.size() / 4) {}
};

void convertBench(benchmark::State& state, bool planar, bool libyuvKernel)
{
    const Picture& source = stream();
    Planes planes;
    const int cw = kStreamWidth / 2;
    for (auto _ : state) {
        if (libyuvKernel && planar)
            libyuv::ARGBToI420(source.bytes.data(), int(source.stride()), planes.y.data(), kStreamWidth,
                               planes.u.data(), cw, planes.v.data(), cw, kStreamWidth, kStreamHeight);
        else if (libyuvKernel)
            libyuv::ARGBToNV12(source.bytes.data(), int(source.stride()), planes.y.data(), kStreamWidth,
                               planes.u.data(), kStreamWidth, kStreamWidth, kStreamHeight);
        else
            picture_bench::ownBgraToYuv(source.bytes.data(), source.stride(), kStreamWidth, kStreamHeight,
                                        planes.y.data(), kStreamWidth, planes.u.data(), planar ? cw : kStreamWidth,
                                        planar ? planes.v.data() : nullptr, cw);
        benchmark::DoNotOptimize(planes.y.data());
        benchmark::ClobberMemory();
    }
    countBytes(state, source.bytes.size(), std::size_t(kStreamWidth) * kStreamHeight * 3 / 2);
}

void BM_ToI420Own(benchmark::State& s) { convertBench(s, true, false); }
void BM_ToI420Libyuv(benchmark::State& s) { convertBench(s, true, true); }
void BM_ToNV12Own(benchmark::State& s) { convertBench(s, false, false); }
void BM_ToNV12Libyuv(benchmark::State& s) { convertBench(s, false, true); }
BENCHMARK(BM_ToI420Own)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToI420Libyuv)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToNV12Own)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToNV12Libyuv)->Unit(benchmark::kMillisecond);

// The road's own entry point, into planes the size of an encoder's frame.
void BM_ToI420ThroughPixelTransfer(benchmark::State& state)
{
    const Picture& source = stream();
    const auto input = bufferOf(source);
    Planes planes;
    std::uint8_t* const targets[3] = {planes.y.data(), planes.u.data(), planes.v.data()};
    const int strides[3] = {kStreamWidth, kStreamWidth / 2, kStreamWidth / 2};
    platform::PixelTransfer transfer;
    for (auto _ : state) {
        transfer.bgraToI420(*input, targets, strides);
        benchmark::ClobberMemory();
    }
    countBytes(state, source.bytes.size(), std::size_t(kStreamWidth) * kStreamHeight * 3 / 2);
}
BENCHMARK(BM_ToI420ThroughPixelTransfer)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
