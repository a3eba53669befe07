// The canned H.264 frames through the FLV writer and the per-frame dump, read back by ffprobe and
// decoded by ffmpeg; and a real H.264 + AAC stream through the sorter into the FLV writer.

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFFrameSinks.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFFrameSorter.h"
#include "tests/RTMPC/support/flv_reader.h"
#include "tests/support/rtmp_peers.h"

#include <gtest/gtest.h>

#include <sstream>

using testing_support::runAndCapture;

namespace {

// Decodes every picture of the file's video stream: "<codec>,<profile>,<width>,<height>,<frames>".
std::string decodeVideo(const std::filesystem::path& file)
{
    std::string out = runAndCapture({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                                     "stream=codec_name,profile,width,height,nb_read_frames", "-of", "csv=p=0",
                                     file.string()});
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

// Pictures ffmpeg decodes from the file (one framemd5 line each); -1 when it decodes nothing.
int ffmpegDecodedPictures(const std::filesystem::path& file)
{
    std::string out = runAndCapture({"ffmpeg", "-v", "error", "-nostdin", "-i", file.string(), "-map", "0:v:0", "-f",
                                     "framemd5", "-"});
    if (out.empty())
        return -1;
    int pictures = 0;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#')
            ++pictures;
    return pictures;
}

// Packet timestamps in ms of the file's video stream.
std::vector<long> videoPacketTimes(const std::filesystem::path& file)
{
    std::string out = runAndCapture({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts",
                                     "-of", "csv=p=0", file.string()});
    std::vector<long> times;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            times.push_back(std::stol(line));
    return times;
}

// The first n canned frames (configuration plus n - 1 pictures) pushed into the destination.
void pushCanned(const MFFrameDestinationRef& destination, int n)
{
    auto source = MFMockH264FrameSource::create();
    for (int i = 0; i < n; ++i)
        destination->pushFrame(source->getFrame());
}

} // namespace

TEST(MediaSinkFiles, CannedFramesInAVideoOnlyFlvFileDecodeWithTheirTimes)
{
    testing_support::TempDir dir;
    auto path = dir.path() / "canned.flv";
    auto source = MFMockH264FrameSource::create();
    ASSERT_GT(source->recordCount(), 1u);
    int pictures = int(source->recordCount()) - 1;
    auto writer = MFFlvWriter::createWithFileName(path.string(), false);
    ASSERT_TRUE(writer->isOpen());
    pushCanned(writer, pictures + 1);
    writer->close();

    EXPECT_EQ(decodeVideo(path), "h264,Main,640,480," + std::to_string(pictures));
    EXPECT_EQ(ffmpegDecodedPictures(path), pictures);
    auto times = videoPacketTimes(path);
    ASSERT_EQ(int(times.size()), pictures);
    for (int i = 0; i < pictures; ++i)
        EXPECT_EQ(times[std::size_t(i)], 30L * (i + 1)) << i; // the configuration at 0 is the time base
    auto probe = testing_support::probeMedia(path);
    EXPECT_NEAR(probe.duration, 30.0 * pictures / 1000.0, 0.05);
}

TEST(MediaSinkFiles, PerFrameDumpOfLoopedCannedFramesDecodes)
{
    testing_support::TempDir dir;
    auto path = dir.path() / "dump.flv";
    auto source = MFMockH264FrameSource::create();
    int pictures = int(source->recordCount()) - 1;
    auto writer = MFDiffWriter::createWithFileName(path.string());
    // Twice round the loop: the configuration once, then the pictures again from the key frame.
    pushCanned(writer, 2 * pictures + 1);
    writer->close();
    EXPECT_EQ(writer->frameCounter(), 2 * pictures + 1);

    EXPECT_EQ(decodeVideo(path), "h264,Main,640,480," + std::to_string(2 * pictures));
    EXPECT_EQ(ffmpegDecodedPictures(path), 2 * pictures);
    auto times = videoPacketTimes(path);
    ASSERT_EQ(int(times.size()), 2 * pictures);
    EXPECT_EQ(times.front(), 30);
    EXPECT_EQ(times.back(), 30L * 2 * pictures);
}

TEST(MediaSinkFiles, AudioAndVideoThroughTheSorterMakeOneFileWithBothTracks)
{
    testing_support::TempDir dir;
    auto input = dir.path() / "input.flv";
    ASSERT_TRUE(testing_support::makeTestFlv(input, 2.0));
    auto tags = rtmpc_test::readFlvTags(input.string());
    ASSERT_FALSE(tags.empty());

    auto output = dir.path() / "sorted.flv";
    auto writer = MFFlvWriter::createWithFileName(output.string());
    auto sorter = MFFrameSorter::create(writer);
    // Each track arrives in its own order, the video track first, as two encoders would deliver.
    for (int pass : {9, 8})
        for (const auto& t : tags) {
            if (int(t.type) != pass)
                continue;
            auto frame = MFFrame::create();
            frame->type = int(t.type);
            frame->codec = pass == 9 ? MFFrame::kCodecAVC : MFFrame::kCodecAAC;
            frame->videoFrameType = pass == 9 ? (t.body.size() > 1 && t.body[1] == 0 ? 0x50 : (t.body[0] >> 4) << 4) : 0;
            frame->timestamp = t.timestamp;
            frame->setRawData(databuffer_new_with_bytes(t.body.data(), std::int32_t(t.body.size())));
            sorter->pushFrame(frame);
        }
    sorter->flush();
    writer->close();

    auto probe = testing_support::probeMedia(output);
    EXPECT_TRUE(probe.ok);
    EXPECT_EQ(probe.videoCodec, "h264");
    EXPECT_EQ(probe.audioCodec, "aac");
    EXPECT_TRUE(probe.monotonic);
    EXPECT_NEAR(probe.duration, 2.0, 0.2);
    EXPECT_EQ(decodeVideo(output).substr(0, 17), "h264,Main,320,240");
}
