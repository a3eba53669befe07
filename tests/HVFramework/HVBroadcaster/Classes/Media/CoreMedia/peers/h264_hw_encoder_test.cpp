// The compression-session encoder: synthetic pictures through it into an FLV file, read back by
// ffprobe and decoded by ffmpeg; its frames, key-frame spacing, bit-rate and size changes, what a
// stall of its thread costs, and how it takes bad input and an encoder that cannot open.

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFFrameProcessors.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFFrameSinks.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFH264HWEncoder.h"
#include "encoder_test_support.h"
#include "tests/HVFramework/HVBroadcaster/Classes/Media/CoreMedia/media_test_support.h"
#include "tests/support/peers.h"
#include "tests/support/pump.h"
#include "platform/videotoolbox/encoder_list.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

using namespace encoder_test;

namespace {

platform::MediaTime at(int index, int fps)
{
    // Capture times run on a clock that does not start at 0.
    return platform::MediaTime::make(90000LL * 7 + std::int64_t(index) * 90000 / fps, 90000);
}

class HardwareFaultListener : public platform::Object, public IMFH264EncoderListener {
    PLATFORM_OBJECT(HardwareFaultListener, platform::Object)
public:
    static std::shared_ptr<HardwareFaultListener> create() { return platform::makeObject<HardwareFaultListener>(); }
    void videoEncoderDidFaultWithError(IMFH264Encoder&, const platform::ErrorRef& error) override
    {
        errors.push_back(error);
    }
    std::vector<platform::ErrorRef> errors;
};

// An output that holds the encoder's thread in its first picture until released: the encoder is
// stalled on that picture (the configuration frame passes).
class StalledOutput : public MFFrameDestinationInterface {
public:
    void pushFrame(const MFFrameRef& frame) override
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (frame->videoFrameType != MFFrame::kVideoConfiguration && holding_) {
            stalled_ = true;
            changed_.wait(lock, [&] { return !holding_; });
        }
        frames_.push_back(frame);
    }
    bool stalled() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return stalled_;
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        holding_ = false;
        changed_.notify_all();
    }
    std::vector<MFFrameRef> frames() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool holding_ = true;
    bool stalled_ = false;
    std::vector<MFFrameRef> frames_;
};

// Releases the stalled output when a case ends early, before its encoder (declared before this)
// waits for its thread.
struct ReleasedAtEnd {
    std::shared_ptr<StalledOutput> output;
    ~ReleasedAtEnd() { output->release(); }
};

struct Fixture {
    std::shared_ptr<MFH264HWEncoder> encoder = MFH264HWEncoder::create();
    std::shared_ptr<media_test::Collector> frames = std::make_shared<media_test::Collector>();
    std::shared_ptr<HardwareFaultListener> listener = HardwareFaultListener::create();
    Fixture()
    {
        encoder->setOutput(frames);
        encoder->addListener(listener);
    }
    // Submits pictures one after the other as the encoder takes them (a source faster than the
    // encoder would see pictures dropped, which these tests do not want).
    void encode(int from, int to, int width, int height, int fps = 30, int noise = 0)
    {
        for (int i = from; i < to; ++i) {
            std::size_t before = pictures().size();
            ASSERT_TRUE(encoder->encodePixelBuffer(makePicture(width, height, i, noise), at(i, fps)));
            ASSERT_TRUE(testing_support::pumpUntil([&] { return pictures().size() > before; }));
        }
    }
    // Waits until every queued picture came out.
    void drain()
    {
        encoder->stop(nullptr);
    }
    std::vector<MFFrameRef> pictures() const
    {
        std::vector<MFFrameRef> out;
        for (const auto& f : frames->frames())
            if (f->videoFrameType != MFFrame::kVideoConfiguration)
                out.push_back(f);
        return out;
    }
};

} // namespace

TEST(MFH264HWEncoder, PicturesBecomeMainProfileH264ThatDecodesWithTheirColours)
{
    ASSERT_TRUE(MFH264HWEncoder::isEncoderPresent());
    testing_support::TempDir dir;
    auto path = dir.path() / "hw.flv";
    auto writer = MFFlvWriter::createWithFileName(path.string(), false);
    auto encoder = MFH264HWEncoder::create();
    auto frames = std::make_shared<media_test::Collector>();
    auto fork = MFDestinationFrameFork::create(frames, writer);
    // The collector sees each frame before the writer takes its payload.
    encoder->setOutput(fork);
    encoder->setOutputResolution(320, 240, 400000);
    const int count = 45;
    for (int i = 0; i < count; ++i) {
        ASSERT_TRUE(encoder->encodePixelBuffer(makePicture(320, 240, i), at(i, 30)));
        ASSERT_TRUE(testing_support::pumpUntil([&] { return frames->frames().size() >= std::size_t(i + 2); }));
    }
    encoder->stop(nullptr);
    writer->close();

    auto all = frames->frames();
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[0]->videoFrameType, MFFrame::kVideoConfiguration);
    EXPECT_EQ(all[0]->timestamp, 0u);
    EXPECT_EQ(all[1]->videoFrameType, MFFrame::kVideoKeyFrame);
    EXPECT_EQ(all[1]->timestamp, 0u);
    EXPECT_EQ(all[1]->frameIndex, 0u);
    EXPECT_EQ(all.back()->timestamp, std::uint64_t((count - 1) * 1000 / 30));

    EXPECT_EQ(probeVideo(path), "h264,Main,320,240");
    std::string rgb = decodeRgb(path, 320, 240);
    ASSERT_EQ(rgb.size(), std::size_t(count) * 320 * 240 * 3) << "ffmpeg -xerror refused the stream";
    for (int n : {0, count / 2, count - 1})
        for (int p = 0; p < 4; ++p)
            EXPECT_TRUE(near(patchColour(rgb, 320, 240, n, p), kPatches[p], 12)) << "picture " << n << " patch " << p;
}

TEST(MFH264HWEncoder, KeyFramesComeAtMostThreeSecondsApartAndOnRequest)
{
    // At 5 pictures a second a count-based interval would wait far longer than 3 s.
    Fixture f;
    f.encoder->setOutputResolution(160, 120, 100000);
    f.encode(0, 40, 160, 120, 5);
    f.encoder->requestKeyFrame();
    f.encode(40, 42, 160, 120, 5);
    f.drain();
    auto pictures = f.pictures();
    ASSERT_EQ(pictures.size(), 42u);
    std::uint64_t lastKey = 0;
    for (const auto& p : pictures) {
        auto bytes = payload(p);
        ASSERT_GE(bytes.size(), 10u);
        EXPECT_EQ(bytes[0] == 0x17, p->videoFrameType == MFFrame::kVideoKeyFrame);
        EXPECT_EQ(bytes[1], 0x01);
        // No parameter set or delimiter travels with the pictures.
        for (std::size_t pos = 5; pos + 5 <= bytes.size();) {
            std::size_t length = std::size_t(bytes[pos]) << 24 | std::size_t(bytes[pos + 1]) << 16 |
                                 std::size_t(bytes[pos + 2]) << 8 | bytes[pos + 3];
            int type = bytes[pos + 4] & 0x1F;
            EXPECT_TRUE(type != 7 && type != 8 && type != 9) << "unit type " << type;
            pos += 4 + length;
        }
        if (p->videoFrameType == MFFrame::kVideoKeyFrame) {
            EXPECT_LE(p->timestamp - lastKey, 3000u);
            lastKey = p->timestamp;
        }
    }
    EXPECT_GE(pictures.back()->timestamp - lastKey, 0u);
    EXPECT_EQ(pictures[40]->videoFrameType, MFFrame::kVideoKeyFrame) << "requested key frame";
}

TEST(MFH264HWEncoder, BitRateChangeKeepsTheSessionAndTheRateFollows)
{
    Fixture f;
    f.encoder->setOutputResolution(320, 240, 150000);
    f.encode(0, 60, 320, 240, 30, 40);
    f.encoder->setOutputResolution(320, 240, 900000);
    EXPECT_EQ(f.encoder->bitrate(), 900000);
    f.encode(60, 120, 320, 240, 30, 40);
    f.drain();
    auto all = f.frames->frames();
    int configs = 0;
    std::uint64_t before = 0, after = 0;
    for (const auto& frame : all) {
        if (frame->videoFrameType == MFFrame::kVideoConfiguration) {
            ++configs;
            continue;
        }
        // The second half of each period, when the rate control has settled.
        if (frame->timestamp >= 1000 && frame->timestamp < 2000)
            before += frame->dataSize();
        if (frame->timestamp >= 3000)
            after += frame->dataSize();
    }
    EXPECT_EQ(configs, 1);
    auto pictures = f.pictures();
    ASSERT_EQ(pictures.size(), 120u);
    EXPECT_EQ(pictures.back()->frameIndex, 119u);
    // Bits a second in each window (the windows hold 30 and 20 pictures).
    double rateBefore = double(before) * 8, rateAfter = double(after) * 8 * 30 / 20;
    EXPECT_LT(rateBefore, 150000 * 1.6);
    EXPECT_GT(rateAfter, 900000 * 0.5);
    EXPECT_GT(rateAfter, rateBefore * 3);
}

TEST(MFH264HWEncoder, SizeChangeStartsANewConfigurationAndRestartsTheIndex)
{
    Fixture f;
    f.encoder->setOutputResolution(320, 240, 300000);
    f.encode(0, 10, 320, 240);
    f.encoder->setOutputResolution(160, 120, 200000);
    f.encode(10, 20, 160, 120);
    f.drain();
    auto all = f.frames->frames();
    ASSERT_EQ(all.size(), 22u);
    EXPECT_EQ(all[0]->videoFrameType, MFFrame::kVideoConfiguration);
    EXPECT_EQ(all[11]->videoFrameType, MFFrame::kVideoConfiguration);
    EXPECT_EQ(all[11]->width, 160u);
    // Stamped with the first picture of the new session; the pictures' times go on.
    EXPECT_EQ(all[11]->timestamp, std::uint64_t(10 * 1000 / 30));
    EXPECT_EQ(all[12]->frameIndex, 0u);
    EXPECT_EQ(all[12]->timestamp, all[11]->timestamp);
    EXPECT_EQ(all[12]->videoFrameType, MFFrame::kVideoKeyFrame);
    EXPECT_NE(payload(all[0]), payload(all[11]));
}

TEST(MFH264HWEncoder, BadPicturesAreRefusedAndTheNextGoodOneEncodes)
{
    Fixture f;
    EXPECT_FALSE(f.encoder->encodePixelBuffer(makePicture(320, 240, 0), at(0, 30))) << "no size set yet";
    f.encoder->setOutputResolution(320, 240, 300000);
    EXPECT_TRUE(f.encoder->encodePixelBuffer(nullptr, at(0, 30)));
    EXPECT_TRUE(f.encoder->encodePixelBuffer(makePicture(321, 241, 1), at(1, 30)));
    EXPECT_TRUE(f.encoder->encodePixelBuffer(makePicture(320, 240, 2), at(2, 30)));
    f.drain();
    EXPECT_EQ(f.pictures().size(), 1u);
    ASSERT_TRUE(testing_support::pumpUntil([&] { return f.listener->errors.size() >= 2; }));
    for (const auto& error : f.listener->errors) {
        EXPECT_EQ(error->domain(), "VTCompressionSessionEncodeFrame failed");
        EXPECT_EQ(error->code(), platform::kCompressionBadSize);
    }
}

TEST(MFH264HWEncoder, AnEncoderThatCannotOpenReportsAndRefusesUntilTheNextSize)
{
    Fixture f;
    auto log = media_test::RecordingLogHandler::install();
    f.encoder->setOutputResolution(321, 241, 300000); // 4:2:0 needs even sizes
    EXPECT_FALSE(f.encoder->hasSession());
    EXPECT_FALSE(f.encoder->encodePixelBuffer(makePicture(321, 241, 0), at(0, 30)));
    ASSERT_TRUE(testing_support::pumpUntil([&] { return !f.listener->errors.empty(); }));
    EXPECT_EQ(f.listener->errors[0]->domain(), "VTCompressionSessionCreate failed");
    bool logged = false;
    for (const auto& record : log->records())
        logged = logged || (record->level() == 1 && record->message().rfind("VTCompressionSessionCreate failed, error: ", 0) == 0);
    EXPECT_TRUE(logged);
    log->uninstall();

    f.encoder->setOutputResolution(320, 240, 300000);
    EXPECT_TRUE(f.encoder->encodePixelBuffer(makePicture(320, 240, 1), at(1, 30)));
    f.drain();
    EXPECT_EQ(f.pictures().size(), 1u);
}

TEST(MFH264HWEncoder, EncoderListOverridesForceEitherBranch)
{
    platform::setEncoderListOverrides({});
    EXPECT_TRUE(MFH264HWEncoder::isEncoderPresent());
    EXPECT_TRUE(MFH264HWEncoder::isHWEncoderPresent());
    platform::setEncoderListOverrides({true, false});
    EXPECT_TRUE(MFH264HWEncoder::isEncoderPresent());
    EXPECT_FALSE(MFH264HWEncoder::isHWEncoderPresent());
    platform::setEncoderListOverrides({false, true});
    EXPECT_FALSE(MFH264HWEncoder::isEncoderPresent());
    EXPECT_FALSE(MFH264HWEncoder::isHWEncoderPresent());
    platform::setEncoderListOverrides({});
    setenv("TESSARINE_NO_HW_ENCODER", "1", 1);
    EXPECT_FALSE(MFH264HWEncoder::isHWEncoderPresent());
    unsetenv("TESSARINE_NO_HW_ENCODER");
    EXPECT_TRUE(MFH264HWEncoder::isHWEncoderPresent());
}

// The encoder stalled on one picture while more arrive at 30 a second, as libx264 stalls on the
// first pictures of a session (66 to 110 ms each on a loaded machine, against 8 ms later) and
// whenever the machine does not give it a processor for a while. Those that arrive meanwhile wait
// for it, a third of a second's worth; beyond that the oldest waiting ones are dropped and
// counted, and the newest never is. Whatever the stall cost, every picture handed over comes out
// or is counted, in the order of its time.
TEST(MFH264HWEncoder, PicturesWaitOutAStallOfAThirdOfASecondAndBeyondItTheOldestAreDropped)
{
    struct Case {
        int arrivingDuringTheStall;
        std::vector<int> out; // the pictures that come out, by index
    };
    auto range = [](int from, int to) {
        std::vector<int> indexes{0};
        for (int i = from; i <= to; ++i)
            indexes.push_back(i);
        return indexes;
    };
    const std::vector<Case> cases = {
        {10, range(1, 10)}, // a third of a second: nothing lost
        {15, range(6, 15)}, // half a second: the five oldest waiting are dropped
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.arrivingDuringTheStall) + " pictures during the stall");
        auto output = std::make_shared<StalledOutput>();
        auto encoder = MFH264HWEncoder::create();
        const ReleasedAtEnd released{output};
        encoder->setOutput(output);
        encoder->setOutputResolution(320, 240, 400000);
        ASSERT_TRUE(encoder->encodePixelBuffer(makePicture(320, 240, 0), at(0, 30)));
        ASSERT_TRUE(testing_support::pumpUntil([&] { return output->stalled(); }));
        for (int i = 1; i <= c.arrivingDuringTheStall; ++i)
            ASSERT_TRUE(encoder->encodePixelBuffer(makePicture(320, 240, i), at(i, 30)));
        EXPECT_EQ(encoder->droppedPictures(), std::uint64_t(c.arrivingDuringTheStall + 1) - c.out.size());
        output->release();
        encoder->stop(nullptr);
        std::vector<int> out;
        for (const auto& frame : output->frames())
            if (frame->videoFrameType != MFFrame::kVideoConfiguration)
                out.push_back(int(std::lround(double(frame->timestamp) * 30 / 1000)));
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(encoder->droppedPictures() + out.size(), std::uint64_t(c.arrivingDuringTheStall + 1));
    }
}

TEST(MFH264HWEncoder, PicturesSentBackToBackEachDecodeAsTheirOwn)
{
    // The session reuses its frames: a frame written for one picture while the encoder still read
    // another would mix them. Whole pictures of three colours in turn, sent without waiting (some
    // are dropped), each decode in the colour of the picture their time names.
    testing_support::TempDir dir;
    auto path = dir.path() / "turns.flv";
    auto writer = MFFlvWriter::createWithFileName(path.string(), false);
    auto encoder = MFH264HWEncoder::create();
    auto frames = std::make_shared<media_test::Collector>();
    encoder->setOutput(MFDestinationFrameFork::create(frames, writer));
    encoder->setOutputResolution(320, 240, 400000);
    const Rgb colours[3] = {kPatches[0], kPatches[1], kPatches[2]};
    auto solid = [](const Rgb& c) {
        auto picture = platform::PixelBuffer::create(platform::PixelFormat::BGRA, 320, 240);
        for (int y = 0; y < 240; ++y)
            for (int x = 0; x < 320; ++x) {
                std::uint8_t* p = picture->baseAddress(0) + std::size_t(y) * picture->bytesPerRow(0) + 4 * x;
                p[0] = std::uint8_t(c.b), p[1] = std::uint8_t(c.g), p[2] = std::uint8_t(c.r), p[3] = 255;
            }
        return picture;
    };
    const platform::PixelBufferRef pictures[3] = {solid(colours[0]), solid(colours[1]), solid(colours[2])};
    auto encodedPictures = [&] {
        std::vector<MFFrameRef> out;
        for (const auto& f : frames->frames())
            if (f->videoFrameType != MFFrame::kVideoConfiguration)
                out.push_back(f);
        return out;
    };
    const int count = 60;
    for (int i = 0; i < count; ++i) {
        ASSERT_TRUE(encoder->encodePixelBuffer(pictures[i % 3], at(i, 30)));
        // Every other picture goes in while the one before is still being encoded.
        if (i % 2) {
            ASSERT_TRUE(testing_support::pumpUntil(
                [&] { return encodedPictures().size() + encoder->droppedPictures() >= std::size_t(i); }));
        }
    }
    ASSERT_TRUE(testing_support::pumpUntil(
        [&] { return encodedPictures().size() + encoder->droppedPictures() == std::size_t(count); }));
    encoder->stop(nullptr);
    writer->close();
    const std::vector<MFFrameRef> encoded = encodedPictures();
    ASSERT_GE(encoded.size(), 3u);
    // Every picture once: the dropped ones leave gaps, which ffmpeg would otherwise fill with copies.
    const std::string rgb = testing_support::runAndCapture({"ffmpeg", "-v", "error", "-xerror", "-nostdin", "-i",
                                                            path.string(), "-map", "0:v:0", "-fps_mode", "passthrough",
                                                            "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    ASSERT_EQ(rgb.size(), encoded.size() * 320 * 240 * 3) << "ffmpeg -xerror refused the stream";
    for (std::size_t n = 0; n < encoded.size(); ++n) {
        const int index = int(std::lround(double(encoded[n]->timestamp) * 30 / 1000));
        for (int p = 0; p < 4; ++p)
            EXPECT_TRUE(near(patchColour(rgb, 320, 240, int(n), p), colours[index % 3], 12))
                << "picture " << index << " (decoded " << n << ") patch " << p;
    }
}

TEST(MFH264HWEncoder, StopRunsItsCompletionLaterOnTheMainQueue)
{
    Fixture f;
    f.encoder->setOutputResolution(160, 120, 100000);
    f.encode(0, 3, 160, 120);
    bool done = false;
    f.encoder->stop([&] { done = true; });
    EXPECT_FALSE(done);
    EXPECT_EQ(f.pictures().size(), 3u) << "stop delivers what was in flight";
    EXPECT_TRUE(testing_support::pumpUntil([&] { return done; }));
    EXPECT_FALSE(f.encoder->encodePixelBuffer(makePicture(160, 120, 3), at(3, 30)));
}
