// The software H.264 path: pictures written into a movie file that a reader follows while it grows,
// the pictures cut out of it compared with what libavformat demuxes from the finished file (non-picture
// units taken out), for whole reads and for reads split into 1 byte, prime sizes and random sizes.

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFH264Encoder.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFH264HWEncoder.h"
#include "encoder_test_support.h"
#include "platform/avfoundation/asset_writer.h"
#include "platform/videotoolbox/encoder_list.h"
#include "tests/HVFramework/HVBroadcaster/Classes/Media/CoreMedia/media_test_support.h"
#include "tests/support/peers.h"
#include "tests/support/pump.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <fstream>
#include <iterator>
#include <random>
#include <thread>

using namespace encoder_test;

namespace {

// A demuxed picture: its slice units keep their 4-byte big-endian length prefixes, so they compare
// byte for byte with a parsed frame's payload once the frame's 5-byte header is skipped.
struct Picture {
    std::vector<std::uint8_t> units; // length-prefixed slices only
    bool key = false;
};

// Every packet of the file's video track with its non-picture units (SEI, SPS, PPS) taken out.
std::vector<Picture> demuxPictures(const std::string& path)
{
    std::vector<Picture> pictures;
    AVFormatContext* format = nullptr;
    // If the file cannot be opened the result is empty, and the caller's check for 24 pictures
    // then fails.
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0)
        return pictures;
    AVPacket* packet = av_packet_alloc();
    while (av_read_frame(format, packet) >= 0) {
        Picture picture;
        // Walks the length-prefixed units of one packet; the loop needs the 4 length bytes plus
        // the header byte. Example: bytes 00 00 00 0A 65 give length 10 and type 0x65 & 0x1F = 5,
        // so 14 bytes are copied and pos moves on by 14.
        for (int pos = 0; pos + 4 < packet->size;) {
            std::uint32_t length = std::uint32_t(packet->data[pos]) << 24 | std::uint32_t(packet->data[pos + 1]) << 16 |
                                   std::uint32_t(packet->data[pos + 2]) << 8 | packet->data[pos + 3];
            int type = packet->data[pos + 4] & 0x1F;
            // The muxer flags non-IDR I pictures as sync samples too: key here means IDR.
            picture.key = picture.key || type == 5;
            // Only slices of types 1 and 5 are kept; SEI (6), SPS (7) and PPS (8) are dropped,
            // since parsed frames carry no such units.
            if (type == 1 || type == 5)
                picture.units.insert(picture.units.end(), packet->data + pos, packet->data + pos + 4 + length);
            pos += 4 + int(length);
        }
        // A Picture is pushed for each packet, even one with no slices, so the count always equals
        // the demuxer's packet count.
        pictures.push_back(std::move(picture));
        // The packet is reused by the next av_read_frame, so its buffer is released here first.
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&format);
    return pictures;
}

// Counts units by jumping from one length prefix to the next. Example: units of 100 and 50 bytes
// fill 158 bytes; pos goes 0, 104, 158, so n is 2. Counting stops once fewer than 5 bytes remain.
int sliceCount(const std::vector<std::uint8_t>& units)
{
    int n = 0;
    for (std::size_t pos = 0; pos + 4 < units.size(); ++n)
        pos += 4 + (std::size_t(units[pos]) << 24 | std::size_t(units[pos + 1]) << 16 | std::size_t(units[pos + 2]) << 8 | units[pos + 3]);
    return n;
}

// The frames' payloads match the demuxed pictures one to one (header: 0x17 for key pictures).
void expectSamePictures(const std::vector<MFFrameRef>& frames, const std::vector<Picture>& pictures)
{
    // An ASSERT inside a void helper only returns from the helper, so the caller goes on to its
    // next split.
    ASSERT_EQ(frames.size(), pictures.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        auto bytes = payload(frames[i]);
        // The first five bytes are the FLV-style AVC header: 0x17 is a key AVC picture and 0x27 an
        // inter one. The slices start after these five bytes.
        ASSERT_GE(bytes.size(), 5u);
        EXPECT_EQ(bytes[0], pictures[i].key ? 0x17 : 0x27) << "picture " << i;
        EXPECT_EQ(frames[i]->videoFrameType, pictures[i].key ? MFFrame::kVideoKeyFrame : MFFrame::kVideoInterFrame);
        // The four-iterator std::equal also fails when the lengths differ, so a missing or extra
        // slice is caught.
        EXPECT_TRUE(std::equal(bytes.begin() + 5, bytes.end(), pictures[i].units.begin(), pictures[i].units.end()))
            << "picture " << i;
    }
}

// Keeps every frame the parser delivers, in delivery order, for comparison with the demuxed
// pictures.
struct Sink : MFH264MovParserDelegate {
    std::vector<MFFrameRef> frames;
    void frameParsedOut(const MFFrameRef& frame) override { frames.push_back(frame); }
};

// Gives 3 s plus index/30 s, in whole ms with integer division: at(1) is 3.033 s, at(2) is 3.066 s
// and at(3) is 3.100 s.
platform::MediaTime at(int index)
{
    return platform::MediaTime::make(3000 + std::int64_t(index) * 1000 / 30, 1000);
}

} // namespace

TEST(MFH264SoftwarePath, ParserCutsTheSamePicturesAsTheDemuxerHoweverTheFileIsRead)
{
    testing_support::TempDir dir;
    std::string path = (dir.path() / "movie.mov").string();
    std::int32_t status = 0;
    // On failure the status code set by create is printed with the assertion.
    auto writer = platform::AssetWriter::create(path, {640, 360, 800000, std::nullopt}, &status);
    ASSERT_TRUE(writer) << status;
    ASSERT_EQ(writer->startWriting(), 0);
    writer->startSession(at(0));
    for (int i = 0; i < 24; ++i)
        ASSERT_EQ(writer->appendPixelBuffer(makePicture(640, 360, i, 25), at(i)), 0);
    ASSERT_EQ(writer->finishWriting(), 0);

    // rfind with position 0 is a prefix test: the probe line must start with "h264,".
    EXPECT_EQ(probeVideo(path).rfind("h264,", 0), 0u);
    EXPECT_NE(probeVideo(path).find("Baseline,640,360"), std::string::npos) << probeVideo(path);
    auto pictures = demuxPictures(path);
    ASSERT_EQ(pictures.size(), 24u);
    // Several slices per picture are only expected when more than one hardware thread can slice
    // the picture.
    if (std::thread::hardware_concurrency() > 1) {
        int most = 0;
        for (const auto& p : pictures)
            most = std::max(most, sliceCount(p.units));
        EXPECT_GT(most, 1) << "sliced threads give several slices per picture";
    }

    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fixed seed makes the random read sizes the same on every run, so a failure can be
    // repeated.
    std::mt19937 random(42);
    // Reads the whole file at once, one byte at a time, the primes from 2 to 23 in turn (100 bytes
    // a round), 100 KiB at a time, and 200 random sizes from 1 to 5000 bytes.
    std::vector<std::vector<std::size_t>> splits = {{file.size()}, {1}, {2, 3, 5, 7, 11, 13, 17, 19, 23}, {102400}};
    std::vector<std::size_t> randomSizes;
    for (int i = 0; i < 200; ++i)
        randomSizes.push_back(std::uniform_int_distribution<std::size_t>(1, 5000)(random));
    splits.push_back(randomSizes);
    for (const auto& split : splits) {
        SCOPED_TRACE("split starting " + std::to_string(split[0]));
        // Each split gets a fresh parser and sink, so nothing left over from one split affects the
        // next.
        auto sink = std::make_shared<Sink>();
        auto parser = MFH264MovParser::createWithDelegate(sink);
        std::size_t pos = 0, i = 0;
        while (pos < file.size()) {
            // The sizes repeat in a cycle, and the last read is cut to the bytes that remain.
            // Example: with the primes, a 1000-byte file takes exactly 10 rounds.
            std::size_t n = std::min(split[i++ % split.size()], file.size() - pos);
            parser->parse(file.data() + pos, n);
            pos += n;
        }
        expectSamePictures(sink->frames, pictures);
    }
    // In the AVC configuration record, byte 0 is the version, which must be 1, and byte 1 is the
    // profile, where 66 means Baseline.
    auto avcc = MFAVCCParser::avccFromMovieBytes(file.data(), file.size());
    ASSERT_TRUE(avcc);
    EXPECT_EQ((*avcc)[0], 1);
    EXPECT_EQ((*avcc)[1], 66) << "Baseline";
}

TEST(MFH264SoftwarePath, EncoderFollowsItsGrowingMovieAndStampsEveryPicture)
{
    // The absence check runs while the overrides are set, and they are cleared again before the
    // encoder is created.
    platform::setEncoderListOverrides({false, true});
    EXPECT_FALSE(MFH264HWEncoder::isEncoderPresent()) << "software path forced";
    platform::setEncoderListOverrides({});

    auto encoder = MFH264Encoder::create();
    auto frames = std::make_shared<media_test::Collector>();
    encoder->setOutput(frames);
    encoder->setOutputResolution(320, 240, 300000);
    // Keeps only the pictures of one output width, so pictures from before and after the size
    // change are told apart.
    auto pictureFrames = [&](std::uint32_t width) {
        std::vector<MFFrameRef> out;
        for (const auto& f : frames->frames())
            if (f->videoFrameType != MFFrame::kVideoConfiguration && f->width == width)
                out.push_back(f);
        return out;
    };
    // A real-time source: a picture every 1/30 s while the main loop runs.
    int index = 0;
    // Sends one picture per round, then pumps the main loop for 33 ms (the predicate never ends
    // the wait early), for at most 20 s. index is shared by both calls, so times keep rising
    // across the size change.
    auto feedUntil = [&](std::function<bool()> done) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            encoder->encodePixelBuffer(makePicture(encoder->outputWidth(), encoder->outputHeight(), index, 10), at(index));
            ++index;
            testing_support::pumpUntil([] { return false; }, std::chrono::milliseconds(33));
        }
        return done();
    };
    ASSERT_TRUE(feedUntil([&] { return pictureFrames(320).size() >= 20; }));
    // Taken before the size change and compared at the end, to show that the new file reuses the
    // same name.
    std::string path = encoder->writer()->fileURL();
    encoder->setOutputResolution(160, 120, 200000);
    ASSERT_TRUE(feedUntil([&] { return pictureFrames(160).size() >= 10; }));
    bool stopped = false;
    encoder->stop([&] { stopped = true; });
    ASSERT_TRUE(testing_support::pumpUntil([&] { return stopped; }));

    auto all = frames->frames();
    // 20 + 10 pictures plus two configurations is at least 32.
    ASSERT_GE(all.size(), 32u);
    EXPECT_EQ(all[0]->videoFrameType, MFFrame::kVideoConfiguration);
    EXPECT_EQ(all[0]->timestamp, 0u);
    EXPECT_EQ(all[1]->videoFrameType, MFFrame::kVideoKeyFrame);
    int configs = 0;
    std::uint64_t secondConfigTime = 0;
    // The loop starts at 1, so the first configuration (at time 0) is not counted; only the one
    // after the size change is.
    for (std::size_t i = 1; i < all.size(); ++i) {
        EXPECT_GE(all[i]->timestamp, all[i - 1]->timestamp) << i;
        if (all[i]->videoFrameType == MFFrame::kVideoConfiguration) {
            ++configs;
            secondConfigTime = all[i]->timestamp;
            EXPECT_EQ(all[i]->width, 160u);
            EXPECT_EQ(all[i + 1]->videoFrameType, MFFrame::kVideoKeyFrame);
        }
    }
    EXPECT_EQ(configs, 1) << "one new configuration after the size change";
    EXPECT_GT(secondConfigTime, 0u) << "stamped with its picture's time, not 0";

    // The last file (160x120) as libavformat reads it, against the frames cut out of it while it grew.
    auto small = pictureFrames(160);
    EXPECT_EQ(probeVideo(encoder->writer()->fileURL()).rfind("h264,", 0), 0u);
    // Only the 160-wide pictures are compared, because the last file holds only the pictures
    // written after the size change.
    expectSamePictures(small, demuxPictures(encoder->writer()->fileURL()));
    EXPECT_EQ(path, encoder->writer()->fileURL()) << "every file uses the same name";
}

TEST(MFH264SoftwarePath, SizeGivenAfterAResetWithoutOneStartsTheStream)
{
    // As the broadcaster does when it resets an encoder before choosing a configuration: the
    // writer for 0x0 cannot be built, and the size that follows must not wait for it.
    auto log = media_test::RecordingLogHandler::install();
    auto encoder = MFH264Encoder::create();
    auto frames = std::make_shared<media_test::Collector>();
    encoder->setOutput(frames);
    // The reset comes before any size is set; the size given next must still start the stream.
    encoder->reset();
    encoder->setOutputResolution(160, 120, 150000);
    int index = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (frames->frames().size() < 6 && std::chrono::steady_clock::now() < deadline) {
        encoder->encodePixelBuffer(makePicture(160, 120, index, 10), at(index));
        ++index;
        testing_support::pumpUntil([] { return false; }, std::chrono::milliseconds(33));
    }
    // The captured log is dumped only when the stream did not start, to show why.
    if (frames->frames().size() < 6)
        for (const auto& record : log->records())
            ADD_FAILURE() << "log: " << record->message();
    ASSERT_GE(frames->frames().size(), 6u);
    EXPECT_EQ(frames->frames()[0]->videoFrameType, MFFrame::kVideoConfiguration);
    EXPECT_EQ(frames->frames()[1]->width, 160u);
    bool stopped = false;
    encoder->stop([&] { stopped = true; });
    EXPECT_TRUE(testing_support::pumpUntil([&] { return stopped; }));
    // The handler is removed so that later tests do not record into it.
    log->uninstall();
}
