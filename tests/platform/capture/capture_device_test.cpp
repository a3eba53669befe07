// Synthetic cameras: offered only when asked for, after the real ones; their test pattern moves.
// The formats a device names: a V4L2 driver's answers (scripted: the build machines have no
// camera), hostile ones included, and the synthetic cameras' own.

#include "platform/capture/capture_device.h"

#include <gtest/gtest.h>

#include <linux/videodev2.h>

#include <cstdlib>
#include <functional>
#include <optional>

using platform::CaptureMediaType;

// A count of -1 clears the setting so the environment variable decides; the cases show that only a
// whole non-negative number is taken ("-3" and "2x" give 0), and 99 is capped at 16.
TEST(CaptureDevices, SyntheticCamerasOnlyWhenAskedFor)
{
    ::unsetenv("TESSARINE_SYNTHETIC_CAMERAS");
    platform::setSyntheticCameraCount(-1);
    auto countSynthetic = [] {
        int n = 0;
        for (const auto& d : platform::captureDevices(CaptureMediaType::Video))
            n += d->kind() == platform::CaptureDevice::Kind::SyntheticCamera;
        return n;
    };
    EXPECT_EQ(countSynthetic(), 0);
    struct Case {
        const char* env;
        int count;
    };
    for (auto c : {Case{"2", 2}, Case{"0", 0}, Case{"-3", 0}, Case{"2x", 0}, Case{"99", 16}}) {
        ::setenv("TESSARINE_SYNTHETIC_CAMERAS", c.env, 1);
        EXPECT_EQ(countSynthetic(), c.count) << c.env;
    }
    // With three synthetic cameras the last listed is numbered 2, since they are numbered from 0.
    platform::setSyntheticCameraCount(3); // the setting wins over the environment
    auto cameras = platform::captureDevices(CaptureMediaType::Video);
    ASSERT_GE(cameras.size(), 3u);
    const auto& last = cameras.back();
    EXPECT_EQ(last->uniqueID(), "synthetic:2");
    EXPECT_TRUE(last->hasMediaType(CaptureMediaType::Video));
    EXPECT_FALSE(last->hasMediaType(CaptureMediaType::Audio));
    EXPECT_FALSE(last->controls().focus || last->controls().torch);
    // No device offers muxed media, synthetic cameras included.
    EXPECT_TRUE(platform::captureDevices(CaptureMediaType::Muxed).empty());
    platform::setSyntheticCameraCount(-1);
    ::unsetenv("TESSARINE_SYNTHETIC_CAMERAS");
}

// drawTestPattern takes the buffer, a camera number and a picture number: the picture number
// places the bar's x position, and the camera number changes the other bars.
TEST(CaptureDevices, TestPatternMovesAndDiffersPerCamera)
{
    auto a = platform::PixelBuffer::create(platform::PixelFormat::BGRA, 64, 8);
    auto b = platform::PixelBuffer::create(platform::PixelFormat::BGRA, 64, 8);
    auto pixel = [](platform::PixelBuffer& p, int x) {
        // Reads one 32-bit BGRA pixel from the first row.
        return reinterpret_cast<const std::uint32_t*>(p.baseAddress(0))[x];
    };
    platform::drawTestPattern(*a, 0, 0);
    platform::drawTestPattern(*b, 0, 10);
    EXPECT_EQ(pixel(*a, 0), 0xff808080u);  // the moving bar at x = picture number
    EXPECT_EQ(pixel(*b, 10), 0xff808080u);
    EXPECT_NE(pixel(*b, 0), 0xff808080u);
    platform::drawTestPattern(*b, 1, 0);
    EXPECT_NE(pixel(*a, 20), pixel(*b, 20)); // another camera, other bars
}

// ---- formats ---------------------------------------------------------------------------------

namespace {

// A V4L2 driver's answers as a table: its formats, each with its sizes, each size with its
// intervals. `endless` answers every index (a driver that never says "no more").
struct ScriptedDriver {
    struct Size {
        v4l2_frmsizeenum size;
        std::vector<v4l2_frmivalenum> intervals;
    };
    struct Format {
        std::uint32_t pixelFormat;
        std::vector<Size> sizes;
    };
    std::vector<Format> formats;
    bool endless = false;
    std::optional<v4l2_pix_format> current;
    int calls = 0;

    // Answers as a V4L2 ioctl would, 0 for an answer and -1 for "no more" or an unknown request,
    // and counts every request it is asked.
    int operator()(unsigned long request, void* argument)
    {
        ++calls;
        if (request == VIDIOC_ENUM_FMT) {
            auto* d = static_cast<v4l2_fmtdesc*>(argument);
            if (endless) {
                d->pixelformat = V4L2_PIX_FMT_YUYV;
                return 0;
            }
            // Format indexes past the table end the enumeration.
            if (d->index >= formats.size())
                return -1;
            d->pixelformat = formats[d->index].pixelFormat;
            return 0;
        }
        if (request == VIDIOC_ENUM_FRAMESIZES) {
            auto* s = static_cast<v4l2_frmsizeenum*>(argument);
            if (endless) {
                s->type = V4L2_FRMSIZE_TYPE_DISCRETE;
                s->discrete = {640, 480};
                return 0;
            }
            for (const auto& f : formats)
                if (f.pixelFormat == s->pixel_format && s->index < f.sizes.size()) {
                    const std::uint32_t index = s->index;
                    *s = f.sizes[index].size;
                    s->index = index;
                    return 0;
                }
            return -1;
        }
        if (request == VIDIOC_ENUM_FRAMEINTERVALS) {
            auto* i = static_cast<v4l2_frmivalenum*>(argument);
            if (endless) {
                i->type = V4L2_FRMIVAL_TYPE_DISCRETE;
                i->discrete = {1, 30};
                return 0;
            }
            for (const auto& f : formats)
                for (const auto& size : f.sizes)
                    if (f.pixelFormat == i->pixel_format && i->index < size.intervals.size() &&
                        (size.size.type != V4L2_FRMSIZE_TYPE_DISCRETE ||
                         (size.size.discrete.width == i->width && size.size.discrete.height == i->height))) {
                        const std::uint32_t index = i->index;
                        *i = size.intervals[index];
                        i->index = index;
                        return 0;
                    }
            return -1;
        }
        // Without a current format, G_FMT fails like any unknown request, so no format is active.
        if (request == VIDIOC_G_FMT && current) {
            static_cast<v4l2_format*>(argument)->fmt.pix = *current;
            return 0;
        }
        return -1;
    }
};

v4l2_frmsizeenum discrete(std::uint32_t width, std::uint32_t height)
{
    v4l2_frmsizeenum size{};
    size.type = V4L2_FRMSIZE_TYPE_DISCRETE;
    size.discrete = {width, height};
    return size;
}

v4l2_frmsizeenum stepwise(std::uint32_t minWidth, std::uint32_t minHeight, std::uint32_t maxWidth, std::uint32_t maxHeight)
{
    v4l2_frmsizeenum size{};
    size.type = V4L2_FRMSIZE_TYPE_STEPWISE;
    // Width and height both step by 8 between their minimum and maximum.
    size.stepwise = {minWidth, maxWidth, 8, minHeight, maxHeight, 8};
    return size;
}

v4l2_frmivalenum every(std::uint32_t numerator, std::uint32_t denominator)
{
    v4l2_frmivalenum interval{};
    interval.type = V4L2_FRMIVAL_TYPE_DISCRETE;
    interval.discrete = {numerator, denominator};
    return interval;
}

v4l2_frmivalenum between(v4l2_fract shortest, v4l2_fract longest)
{
    v4l2_frmivalenum interval{};
    interval.type = V4L2_FRMIVAL_TYPE_CONTINUOUS;
    // The interval may be any value from shortest to longest, in steps of one second.
    interval.stepwise = {shortest, longest, {1, 1}};
    return interval;
}

std::vector<std::string> described(const std::vector<platform::CaptureDeviceFormat>& formats)
{
    std::vector<std::string> lines;
    for (const auto& f : formats)
        lines.push_back(f.description());
    return lines;
}

} // namespace

// What a driver names becomes one line a size: its pixel format, size or range of sizes and frame
// rates; what it delivers now is the active format, with the rates listed for it.
TEST(CaptureDeviceFormats, DriverAnswersBecomeFormats)
{
    struct Case {
        const char* what;
        ScriptedDriver driver;
        std::vector<std::string> expected;
        std::string active; // empty: none
    };
    v4l2_pix_format yuyv720{};
    yuyv720.pixelformat = V4L2_PIX_FMT_YUYV;
    yuyv720.width = 1280;
    yuyv720.height = 720;
    v4l2_pix_format zero{};
    zero.pixelformat = V4L2_PIX_FMT_YUYV;
    // Rates come from intervals: 1/10 s is 10 fps and 2/15 s is 7.5 fps, so the 1280x720 line
    // reads "{7.5-10 fps}". The active format is the listed line matching the driver's current
    // format, here YUYV 1280x720.
    std::vector<Case> cases = {
        {"a webcam: raw sizes with their rates, JPEG at one size",
         {{{V4L2_PIX_FMT_YUYV, {{discrete(640, 480), {every(1, 30), every(1, 15), every(1, 5)}},
                                 {discrete(1280, 720), {every(1, 10), every(2, 15)}}}},
           {V4L2_PIX_FMT_MJPEG, {{discrete(1920, 1080), {every(1, 30)}}}}},
          false, yuyv720},
         {"'vide'/'YUYV' 640x480, {5-30 fps}", "'vide'/'YUYV' 1280x720, {7.5-10 fps}", "'vide'/'MJPG' 1920x1080, {30 fps}"},
         "'vide'/'YUYV' 1280x720, {7.5-10 fps}"},
        {"a range of sizes and of intervals",
         {{{V4L2_PIX_FMT_NV12, {{stepwise(160, 120, 1920, 1080), {between({1, 60}, {1, 1})}}}}}, false, std::nullopt},
         {"'vide'/'NV12' 160x120-1920x1080, {1-60 fps}"},
         ""},
        {"no sizes and no rates named: the format alone",
         {{{V4L2_PIX_FMT_GREY, {}}}, false, std::nullopt},
         {"'vide'/'GREY'"},
         ""},
        {"sizes and intervals no camera has are left out",
         {{{V4L2_PIX_FMT_YUYV, {{discrete(0, 480), {every(1, 30)}},
                                 {discrete(640, 480), {every(0, 30), every(1, 0), every(1, 100000), every(1, 25)}},
                                 {discrete(100000, 100000), {every(1, 30)}}}},
           {V4L2_PIX_FMT_RGB24, {{stepwise(1920, 1080, 160, 120), {every(1, 30)}}}}},
          false, zero},
         {"'vide'/'YUYV' 640x480, {25 fps}", "'vide'/'RGB3'"},
         ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<platform::CaptureDeviceFormat> active;
        // std::ref lets any copy of the driver that the call makes still count on this object.
        auto formats = platform::v4l2Formats(std::ref(c.driver), &active);
        EXPECT_EQ(described(formats), c.expected);
        EXPECT_EQ(active ? active->description() : std::string(), c.active);
    }
}

// A driver that never says "no more" is asked a bounded number of times.
TEST(CaptureDeviceFormats, AnEndlessDriverIsAskedABoundedNumberOfTimes)
{
    ScriptedDriver endless;
    endless.endless = true;
    auto formats = platform::v4l2Formats(std::ref(endless), nullptr);
    // Each format is cut off after kMaxV4L2FrameSizes sizes, and each of those repeated 640x480
    // sizes becomes its own line.
    EXPECT_EQ(formats.size(), std::size_t(platform::kMaxV4L2PixelFormats) * platform::kMaxV4L2FrameSizes);
    // Per format, at most one format request, plus for each size one size request and up to the
    // interval limit of interval requests.
    EXPECT_LE(endless.calls, platform::kMaxV4L2PixelFormats *
                                 (1 + platform::kMaxV4L2FrameSizes * (1 + platform::kMaxV4L2FrameIntervals)));
    EXPECT_EQ(formats.front().description(), "'vide'/'YUYV' 640x480, {30 fps}");
}

// Synthetic cameras declare their formats and deliver 1280x720 at first; microphones are not
// formatted as cameras.
TEST(CaptureDeviceFormats, SyntheticCamerasDeclareTheirs)
{
    platform::setSyntheticCameraCount(1);
    auto cameras = platform::captureDevices(CaptureMediaType::Video);
    ASSERT_FALSE(cameras.empty());
    const auto& camera = cameras.back();
    // Every synthetic format is BGRA at 30 fps, in three sizes.
    EXPECT_EQ(described(camera->formats()),
              (std::vector<std::string>{"'vide'/'BGRA' 640x360, {30 fps}", "'vide'/'BGRA' 1280x720, {30 fps}",
                                        "'vide'/'BGRA' 1920x1080, {30 fps}"}));
    ASSERT_TRUE(camera->activeFormat());
    EXPECT_EQ(camera->activeFormat()->width, 1280);
    EXPECT_EQ(camera->activeFormat()->height, 720);
    platform::setSyntheticCameraCount(-1);

    // An audio format is described by sample rate and channel count, with "channel" singular only
    // for one.
    platform::CaptureDeviceFormat mono;
    mono.mediaSubtype = "lpcm";
    mono.channels = 1;
    mono.sampleRate = 44100;
    EXPECT_EQ(mono.description(), "'soun'/'lpcm' 44100 Hz, 1 channel");
    mono.channels = 2;
    EXPECT_EQ(mono.description(), "'soun'/'lpcm' 44100 Hz, 2 channels");
}
