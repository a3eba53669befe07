// The movie writer's states on a real file: the first picture only starts the session, pictures
// whose time does not move on are written 1/100 s after the last one, and the finished movie is
// read back by ffprobe. Pictures and a tone written together: an H.264 and an AAC track as long as
// what was written, decoded back by ffmpeg (the tone, or silence when the sound is dropped), and
// later pictures moved by the drift between the sound's clock and the sound written.

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFMovWriter.h"
#include "encoder_test_support.h"
#include "tests/support/peers.h"
#include "tests/support/pump.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace {

class FinishListener : public platform::Object, public IMFMovWriterListener {
    PLATFORM_OBJECT(FinishListener, platform::Object)
public:
    static std::shared_ptr<FinishListener> create() { return platform::makeObject<FinishListener>(); }
    void movWriterDidStartRecordingToOutputURL(MFMovWriter&, const std::string&) override { ++started; }
    void movWriterDidFinishRecordingToOutputURL(MFMovWriter&, const std::string& path) override
    {
        finishedPath = path;
        ++finished;
    }
    std::atomic<int> started{0}, finished{0};
    std::string finishedPath;
};

constexpr int kWidth = 160, kHeight = 120;
constexpr std::int64_t kSecond = 1000000000;                 // pictures and sound on the host clock
constexpr std::int64_t kStart = 5000 * kSecond;              // some uptime
// Picture i at i/30 s, exactly.
constexpr std::int64_t frameTime(int i) { return std::int64_t(i) * kSecond / 30; }
constexpr std::size_t kChunk = 441;                          // 10 ms of sound a buffer
constexpr std::int64_t kChunkTime = kSecond * kChunk / 44100;

platform::MediaTime hostTime(std::int64_t ns) { return platform::MediaTime::make(ns, 1000000000); }

platform::AudioSampleBufferRef tone(const platform::AudioStreamDescription& format, std::size_t chunk, std::int64_t time)
{
    return platform::AudioSampleBuffer::createPCM(format, encoder_test::sine(format, chunk * kChunk, kChunk, 1000.0),
                                                  hostTime(time));
}

// A writer whose session started at kStart (by a picture that is not written) and records.
std::shared_ptr<MFMovWriter> recordingWriter(const std::string& path, const std::shared_ptr<FinishListener>& listener,
                                             bool withAudio = false, bool dropAudio = false)
{
    auto writer = MFMovWriter::create(0, kWidth, kHeight);
    writer->addListener(listener);
    writer->setWithAudio(withAudio);
    writer->setDropAudio(dropAudio);
    writer->startRecordingToOutputFileURL(path);
    if (!testing_support::pumpUntil([&] { return writer->state() == MFMovWriter::kReady; }))
        return nullptr;
    if (writer->writePixelBuffer(encoder_test::makePicture(kWidth, kHeight, 0), hostTime(kStart)))
        return nullptr; // the first picture only starts the session
    if (!testing_support::pumpUntil([&] { return writer->recording(); }))
        return nullptr;
    return writer;
}

bool finish(MFMovWriter& writer, FinishListener& listener)
{
    writer.stopRecording();
    return testing_support::pumpUntil([&] { return listener.finished.load() == 1; });
}

// "codec_name,codec_type,duration" of every stream, one a line.
std::vector<std::string> streams(const std::string& path)
{
    std::string out = testing_support::runAndCapture({"ffprobe", "-v", "error", "-show_entries",
                                                      "stream=codec_type,codec_name,duration", "-of", "csv=p=0", path});
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.push_back(encoder_test::trim(line));
    return lines;
}

double durationOf(const std::vector<std::string>& lines, const std::string& type)
{
    for (const auto& line : lines)
        if (line.rfind(type + ",", 0) == 0)
            return std::atof(line.substr(line.rfind(',') + 1).c_str());
    return -1;
}

} // namespace

TEST(MFMovWriter, TimesThatDoNotMoveOnAreWrittenAHundredthOfASecondLater)
{
    testing_support::TempDir dir;
    std::string path = (dir.path() / "writer.mov").string();
    auto writer = MFMovWriter::create(0, 160, 120);
    auto listener = FinishListener::create();
    writer->addListener(listener);
    writer->startRecordingToOutputFileURL(path);
    EXPECT_EQ(listener->started.load(), 1) << "told at once, before the file exists";
    ASSERT_TRUE(testing_support::pumpUntil([&] { return writer->state() == MFMovWriter::kReady; }));
    auto picture = encoder_test::makePicture(160, 120, 0);
    EXPECT_FALSE(writer->writePixelBuffer(picture, platform::MediaTime::make(1000, 1000))) << "starts the session only";
    ASSERT_TRUE(testing_support::pumpUntil([&] { return writer->recording(); }));
    EXPECT_NE(writer->getPixelBufferWithTime(platform::MediaTime::make(1000, 1000)), nullptr);
    // 1.000, 1.100, 1.100 again, 1.050 (earlier), 1.200
    for (std::int64_t ms : {1000, 1100, 1100, 1050, 1200})
        EXPECT_TRUE(writer->writePixelBuffer(picture, platform::MediaTime::make(ms, 1000))) << ms;
    writer->stopRecording();
    ASSERT_TRUE(testing_support::pumpUntil([&] { return listener->finished.load() == 1; }));
    EXPECT_EQ(listener->finishedPath, path);
    EXPECT_EQ(writer->state(), MFMovWriter::kIdle);

    EXPECT_NE(encoder_test::probeVideo(path).find("Baseline,160,120"), std::string::npos) << encoder_test::probeVideo(path);
    auto packets = encoder_test::packets(path);
    ASSERT_EQ(packets.size(), 5u);
    const double expected[] = {0.0, 0.1, 0.11, 0.12, 0.2};
    for (std::size_t i = 0; i < packets.size(); ++i)
        EXPECT_NEAR(packets[i].time, expected[i], 0.0015) << i;
}

TEST(MFMovWriter, PicturesAndAToneFromTwoQueuesMakeAnH264AndAnAacTrackAsLongAsWritten)
{
    // Sound as the microphone gives it (stereo 16-bit) and as a float source does; the later runs
    // drop the sound, which must decode to silence of the same length.
    struct Case {
        const char* name;
        platform::AudioStreamDescription format;
        bool dropAudio;
    };
    platform::AudioStreamDescription unsigned8{platform::AudioFormatID::LinearPCM, 44100, 1, 8, false, false, 1};
    const Case cases[] = {{"stereo 16-bit", platform::AudioStreamDescription::pcm16(44100, 2), false},
                          {"mono float, dropped", platform::AudioStreamDescription::pcmFloat(44100, 1), true},
                          {"unsigned 8-bit, dropped: silence is 0x80", unsigned8, true}};
    constexpr int kPictures = 60;         // 2 s at 30 a second
    constexpr std::size_t kChunks = 200;  // 2 s of sound
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::TempDir dir;
        std::string path = (dir.path() / "av.mov").string();
        auto listener = FinishListener::create();
        auto writer = recordingWriter(path, listener, false, c.dropAudio);
        ASSERT_NE(writer, nullptr);
        // Sound on its own thread while pictures are written here, as the audio and composer
        // queues do: the one muxer must come out whole.
        std::atomic<int> soundRefused{0};
        std::thread audioQueue([&] {
            for (std::size_t k = 0; k < kChunks; ++k)
                if (!writer->writeSampleBuffer(tone(c.format, k, kStart + std::int64_t(k) * kChunkTime)))
                    ++soundRefused;
        });
        int picturesRefused = 0;
        for (int i = 0; i < kPictures; ++i) {
            auto sample = platform::SampleBuffer::createWithImage(encoder_test::makePicture(kWidth, kHeight, i),
                                                                  hostTime(kStart + frameTime(i)));
            if (!writer->writeSampleBuffer(sample))
                ++picturesRefused;
        }
        audioQueue.join();
        EXPECT_EQ(picturesRefused, 0);
        EXPECT_EQ(soundRefused.load(), 0);
        EXPECT_TRUE(writer->audioFrameWritten());
        EXPECT_NEAR(writer->audioSampleTime().seconds(), 2.0, 1e-9);
        EXPECT_NEAR(writer->adjustmentTime().seconds(), 0.0, 1e-6) << "the sound kept its clock";
        ASSERT_TRUE(finish(*writer, *listener));

        auto lines = streams(path);
        ASSERT_EQ(lines.size(), 2u) << testing_support::runAndCapture({"ffprobe", "-v", "error", "-show_streams", path});
        EXPECT_EQ(lines[0].substr(0, 11), "h264,video,");
        EXPECT_EQ(lines[1].substr(0, 10), "aac,audio,");
        EXPECT_NEAR(durationOf(lines, "h264,video"), 2.0, 1.0 / 30) << lines[0];
        EXPECT_NEAR(durationOf(lines, "aac,audio"), 2.0, 1.0 / 30) << lines[1];

        // Every picture decodes, with its colours.
        std::string rgb = encoder_test::decodeRgb(path, kWidth, kHeight);
        ASSERT_EQ(rgb.size(), std::size_t(kPictures * kWidth * kHeight * 3));
        EXPECT_TRUE(encoder_test::near(encoder_test::patchColour(rgb, kWidth, kHeight, kPictures - 1, 2),
                                       encoder_test::kPatches[2], 24));
        // The sound decodes to the tone without a seam, or to silence; as long as was written.
        auto sound = encoder_test::decodeAudio(path);
        EXPECT_NEAR(double(sound.size()), 2.0 * 44100, 1024) << "at most the last part block more";
        ASSERT_GT(sound.size(), 80000u);
        if (c.dropAudio) {
            float loudest = 0;
            for (float v : sound)
                loudest = std::max(loudest, std::abs(v));
            EXPECT_LT(loudest, 1e-3f);
        } else {
            EXPECT_NEAR(encoder_test::peakFrequency(sound, 20000), 1000, 5);
            EXPECT_LT(encoder_test::largestJump(sound, 2048, sound.size() - 2048), 0.05);
        }
    }
}

TEST(MFMovWriter, LaterPicturesMoveByTheDriftBetweenTheSoundsClockAndTheSoundWritten)
{
    // One second of pictures and sound; at half a second the sound's clock jumps (buffers lost:
    // the clock is ahead of the sound written) or steps back (late buffers: behind), and goes on
    // from there. Pictures from then on are written that much earlier or later.
    struct Case {
        const char* name;
        std::int64_t drift; // how far the sound's clock moved against the sound written
    };
    const Case cases[] = {{"none", 0}, {"sound ahead", 20 * kSecond / 1000}, {"sound behind", -20 * kSecond / 1000}};
    constexpr int kPictures = 30;
    constexpr std::size_t kChunks = 100;
    constexpr std::size_t kDriftChunk = 50; // at 0.5 s, the time of picture 15
    const auto format = platform::AudioStreamDescription::pcm16(44100, 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::TempDir dir;
        std::string path = (dir.path() / "drift.mov").string();
        auto listener = FinishListener::create();
        auto writer = recordingWriter(path, listener, /*withAudio=*/true);
        ASSERT_NE(writer, nullptr);
        auto picture = encoder_test::makePicture(kWidth, kHeight, 1);
        EXPECT_FALSE(writer->writePixelBuffer(picture, hostTime(kStart))) << "no picture before the first sound";

        std::size_t chunk = 0;
        auto soundTime = [&](std::size_t k) {
            return kStart + std::int64_t(k) * kChunkTime + (k >= kDriftChunk ? c.drift : 0);
        };
        for (int i = 0; i < kPictures; ++i) {
            // The sound up to this picture's time first, as it comes in ahead of the picture.
            for (; chunk < kChunks && std::int64_t(chunk) * kChunkTime <= frameTime(i); ++chunk)
                ASSERT_TRUE(writer->writeSampleBuffer(tone(format, chunk, soundTime(chunk)))) << chunk;
            EXPECT_TRUE(writer->writePixelBuffer(picture, hostTime(kStart + frameTime(i)))) << i;
            if (i == 14) {
                EXPECT_NEAR(writer->adjustmentTime().seconds(), 0.0, 1e-6);
            }
        }
        for (; chunk < kChunks; ++chunk)
            ASSERT_TRUE(writer->writeSampleBuffer(tone(format, chunk, soundTime(chunk))));
        EXPECT_NEAR(writer->adjustmentTime().seconds(), double(c.drift) / kSecond, 1e-6);
        EXPECT_NEAR(writer->audioSampleTime().seconds(), 1.0, 1e-9) << "the sound written, whatever its clock said";
        EXPECT_EQ(writer->lastFrameTimestamp(), hostTime(soundTime(kChunks - 1)));
        ASSERT_TRUE(finish(*writer, *listener));

        auto packets = encoder_test::packets(path);
        ASSERT_EQ(packets.size(), std::size_t(kPictures));
        for (int i = 0; i < kPictures; ++i) {
            double expected = double(frameTime(i) - (i >= 15 ? c.drift : 0)) / kSecond;
            EXPECT_NEAR(packets[std::size_t(i)].time, expected, 0.0005) << "picture " << i;
        }
        EXPECT_NEAR(durationOf(streams(path), "aac,audio"), 1.0, 1.0 / 30);
    }
}
