// Camera frames as webcams give them, made by ffmpeg from one picture: YUYV, UYVY, NV12, I420 and
// RGB24 raw frames and an MJPEG frame become BGRA pictures that match ffmpeg's own decoding of the
// same bytes (and, more loosely, the picture they came from); short, cut, damaged and resized
// frames are dropped with their reason.

#include "platform/capture/camera_stream.h"
#include "tests/support/peers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>

namespace {

using testing_support::ChildProcess;
using testing_support::TempDir;

constexpr int kWidth = 64, kHeight = 48;

std::vector<std::uint8_t> readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

bool runFfmpeg(std::vector<std::string> args, const std::filesystem::path& log)
{
    args.insert(args.begin(), {"ffmpeg", "-nostdin", "-loglevel", "error", "-y"});
    ChildProcess child;
    return child.start(args, log) && child.wait(std::chrono::seconds(60)) == 0;
}

// Mean and largest absolute difference over the colour bytes of two BGRA pictures.
struct Difference {
    double mean = 1e9;
    int largest = 255;
};
Difference compare(const platform::PixelBuffer& picture, const std::vector<std::uint8_t>& bgra)
{
    Difference d;
    if (bgra.size() != std::size_t(kWidth * kHeight * 4))
        return d;
    double sum = 0;
    int largest = 0;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            for (int c = 0; c < 3; ++c) {
                const int a = picture.baseAddress(0)[std::size_t(y) * picture.bytesPerRow(0) + std::size_t(x) * 4 + c];
                const int b = bgra[(std::size_t(y) * kWidth + std::size_t(x)) * 4 + std::size_t(c)];
                sum += std::abs(a - b);
                largest = std::max(largest, std::abs(a - b));
            }
    d.mean = sum / double(kWidth * kHeight * 3);
    d.largest = largest;
    return d;
}

struct CameraConversion : ::testing::Test {
    static void SetUpTestSuite()
    {
        if (!testing_support::programExists("ffmpeg"))
            return;
        dir = new TempDir;
        const auto log = dir->path() / "ffmpeg.log";
        const auto source = (dir->path() / "source.png").string();
        // Colour bars with a moving-test-pattern look: edges, gradients and saturated colours.
        ready = runFfmpeg({"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=1", "-frames:v", "1", source}, log) &&
                runFfmpeg({"-i", source, "-pix_fmt", "bgra", "-f", "rawvideo", (dir->path() / "source.bgra").string()}, log);
        for (const auto& [name, pixFmt] : std::vector<std::pair<std::string, std::string>>{
                 {"yuyv", "yuyv422"}, {"uyvy", "uyvy422"}, {"nv12", "nv12"}, {"i420", "yuv420p"}, {"rgb24", "rgb24"}}) {
            const auto raw = (dir->path() / name).string();
            ready = ready && runFfmpeg({"-i", source, "-pix_fmt", pixFmt, "-f", "rawvideo", raw}, log) &&
                    runFfmpeg({"-f", "rawvideo", "-pix_fmt", pixFmt, "-s", "64x48", "-i", raw, "-pix_fmt", "bgra", "-f",
                               "rawvideo", raw + ".bgra"},
                              log);
        }
        // A webcam's MJPEG frame: 4:2:2, full range; and one of another size.
        const auto jpeg = (dir->path() / "mjpeg").string();
        ready = ready &&
                runFfmpeg({"-i", source, "-pix_fmt", "yuvj422p", "-c:v", "mjpeg", "-q:v", "3", "-f", "mjpeg", jpeg}, log) &&
                runFfmpeg({"-i", jpeg, "-pix_fmt", "bgra", "-f", "rawvideo", jpeg + ".bgra"}, log) &&
                runFfmpeg({"-i", source, "-s", "32x24", "-pix_fmt", "yuvj422p", "-c:v", "mjpeg", "-f", "mjpeg",
                           (dir->path() / "small.mjpeg").string()},
                          log);
    }
    static void TearDownTestSuite()
    {
        delete dir;
        dir = nullptr;
    }
    void SetUp() override
    {
        if (!testing_support::programExists("ffmpeg"))
            GTEST_SKIP() << "ffmpeg is not installed";
        ASSERT_TRUE(ready) << "ffmpeg could not make the frames";
    }
    static std::vector<std::uint8_t> file(const std::string& name) { return readFile(dir->path() / name); }
    static inline TempDir* dir = nullptr;
    static inline bool ready = false;
};

struct RawCase {
    const char* name;
    std::uint32_t fourcc;
    std::size_t frameSize;
};
const RawCase kRaw[] = {
    {"yuyv", platform::kCameraFormatYUYV, kWidth * kHeight * 2},
    {"uyvy", platform::kCameraFormatUYVY, kWidth * kHeight * 2},
    {"nv12", platform::kCameraFormatNV12, kWidth * kHeight * 3 / 2},
    {"i420", platform::kCameraFormatYU12, kWidth * kHeight * 3 / 2},
    {"rgb24", platform::kCameraFormatRGB24, kWidth * kHeight * 3},
};

} // namespace

TEST_F(CameraConversion, RawFramesBecomeThePictureFfmpegReadsFromThem)
{
    const auto source = file("source.bgra");
    for (const auto& c : kRaw) {
        const auto bytes = file(c.name);
        ASSERT_EQ(bytes.size(), c.frameSize) << c.name;
        platform::CameraFrameConverter converter(c.fourcc, kWidth, kHeight);
        ASSERT_TRUE(converter.usable()) << c.name;
        EXPECT_EQ(converter.frameSize(), c.frameSize) << c.name;
        std::string why;
        auto picture = converter.convert(bytes.data(), bytes.size(), &why);
        ASSERT_TRUE(picture) << c.name << ": " << why;
        EXPECT_EQ(picture->width(), kWidth);
        EXPECT_EQ(picture->height(), kHeight);
        EXPECT_TRUE(picture->isOpaque());
        const auto same = compare(*picture, file(std::string(c.name) + ".bgra"));
        // Chroma is interpolated a little differently at edges (ffmpeg scales bicubic); a wrong
        // plane, stride or range would be off by tens on average.
        EXPECT_LT(same.mean, 4.0) << c.name;
        EXPECT_LE(same.largest, 64) << c.name;
        // Against the picture they came from: chroma subsampling blurs the edges, nothing more.
        EXPECT_LT(compare(*picture, source).mean, 12.0) << c.name;
        // A second frame through the same converter (its scaler and pool are reused).
        auto again = converter.convert(bytes.data(), bytes.size(), &why);
        ASSERT_TRUE(again) << c.name;
        EXPECT_LT(compare(*again, file(std::string(c.name) + ".bgra")).mean, 4.0) << c.name;
    }
}

TEST_F(CameraConversion, RowsWiderThanThePictureAreRead)
{
    // The driver's rows carry 40 bytes of padding each.
    const auto tight = file("yuyv");
    const std::size_t row = kWidth * 2, padded = row + 40;
    std::vector<std::uint8_t> bytes(padded * kHeight, 0xEE);
    for (int y = 0; y < kHeight; ++y)
        std::copy_n(tight.begin() + std::ptrdiff_t(row * std::size_t(y)), row, bytes.begin() + std::ptrdiff_t(padded * std::size_t(y)));
    platform::CameraFrameConverter converter(platform::kCameraFormatYUYV, kWidth, kHeight, padded);
    std::string why;
    auto picture = converter.convert(bytes.data(), bytes.size(), &why);
    ASSERT_TRUE(picture) << why;
    EXPECT_LT(compare(*picture, file("yuyv.bgra")).mean, 2.0);
    // Rows narrower than the width need are not a layout anyone can read.
    EXPECT_FALSE(platform::CameraFrameConverter(platform::kCameraFormatYUYV, kWidth, kHeight, row - 2).usable());
    EXPECT_FALSE(platform::CameraFrameConverter(platform::cameraFourCC('H', '2', '6', '4'), kWidth, kHeight).usable());
}

TEST_F(CameraConversion, AnMjpegFrameDecodesToThePictureFfmpegReads)
{
    const auto jpeg = file("mjpeg");
    ASSERT_GT(jpeg.size(), 100u);
    platform::CameraFrameConverter converter(platform::kCameraFormatMJPEG, kWidth, kHeight);
    ASSERT_TRUE(converter.usable());
    std::string why;
    auto picture = converter.convert(jpeg.data(), jpeg.size(), &why);
    ASSERT_TRUE(picture) << why;
    EXPECT_LT(compare(*picture, file("mjpeg.bgra")).mean, 2.5);
    EXPECT_LT(compare(*picture, file("source.bgra")).mean, 12.0);
    // Drivers pad the frame after its end marker.
    auto padded = jpeg;
    padded.resize(jpeg.size() + 500, 0);
    EXPECT_TRUE(converter.convert(padded.data(), padded.size(), &why)) << why;
}

TEST_F(CameraConversion, ShortDamagedAndResizedFramesAreDroppedWithTheirReason)
{
    for (const auto& c : kRaw) {
        const auto bytes = file(c.name);
        platform::CameraFrameConverter converter(c.fourcc, kWidth, kHeight);
        std::string why;
        EXPECT_FALSE(converter.convert(bytes.data(), bytes.size() - 1, &why)) << c.name;
        EXPECT_EQ(why, "short buffer: " + std::to_string(bytes.size() - 1) + " of " + std::to_string(bytes.size()) +
                           " bytes")
            << c.name;
        EXPECT_FALSE(converter.convert(bytes.data(), 0, &why)) << c.name;
        EXPECT_EQ(why, "empty buffer") << c.name;
    }

    const auto jpeg = file("mjpeg");
    platform::CameraFrameConverter converter(platform::kCameraFormatMJPEG, kWidth, kHeight);
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        const char* why;
    };
    std::vector<std::uint8_t> notJpeg = jpeg;
    notJpeg[0] = 0;
    // A header that claims a 40000x40000 picture (the frame-size fields of the start-of-frame
    // segment: marker, length, precision, then height and width).
    std::vector<std::uint8_t> huge = jpeg;
    for (std::size_t i = 2; i + 8 < huge.size(); ++i) {
        if (huge[i] == 0xFF && huge[i + 1] == 0xC0) {
            huge[i + 5] = 0x9C, huge[i + 6] = 0x40, huge[i + 7] = 0x9C, huge[i + 8] = 0x40;
            break;
        }
    }
    ASSERT_NE(huge, jpeg);
    const Case cases[] = {
        {"cut in half", std::vector<std::uint8_t>(jpeg.begin(), jpeg.begin() + std::ptrdiff_t(jpeg.size() / 2)),
         "short buffer: the JPEG picture has no end marker"},
        {"no start marker", notJpeg, "not a JPEG picture"},
        {"another size", file("small.mjpeg"), "size changed from 64x48 to 32x24"},
        {"three bytes", {0xFF, 0xD8, 0xFF}, "not a JPEG picture"},
        {"markers only", {0xFF, 0xD8, 0xFF, 0xD9}, "damaged JPEG picture"},
        {"a header claiming a huge picture", huge, "damaged JPEG picture"},
    };
    for (const auto& c : cases) {
        std::string why;
        EXPECT_FALSE(converter.convert(c.bytes.data(), c.bytes.size(), &why)) << c.what;
        EXPECT_EQ(why, c.why) << c.what;
    }
    // Scan data overwritten in many places: whatever the decoder makes of it, a picture that
    // comes out has the agreed size, and the next good frame decodes again.
    for (unsigned seed = 1; seed <= 20; ++seed) {
        auto damaged = jpeg;
        for (std::size_t i = jpeg.size() / 2; i + 2 < jpeg.size(); i += 7 + seed)
            damaged[i] = std::uint8_t(i * seed);
        std::string why;
        if (auto picture = converter.convert(damaged.data(), damaged.size(), &why)) {
            EXPECT_EQ(picture->width(), kWidth);
            EXPECT_EQ(picture->height(), kHeight);
        }
    }
    std::string why;
    EXPECT_TRUE(converter.convert(jpeg.data(), jpeg.size(), &why)) << why;
}
