// Canned H.264/AAC frames (made by ffmpeg) written through the recorder with a live clock's
// timestamps: ffprobe must accept the files with the right codecs and duration, and ffmpeg must
// decode every frame back without an error.

#include "tests/RTMPC/flv/flv_support.h"
#include "tests/RTMPC/support/flv_reader.h"
#include "tests/RTMPC/support/rtmpc_test_support.h"
#include "tests/support/peers.h"
#include "tests/support/rtmp_peers.h"

#include <gtest/gtest.h>

#include <fstream>

using testing_support::TempDir;

namespace {

const std::vector<rtmpc_test::FlvTag>& canned()
{
    static TempDir dir;
    static std::vector<rtmpc_test::FlvTag> tags = [] {
        auto file = dir.path() / "canned.flv";
        if (!testing_support::makeTestFlv(file, 3.0))
            return std::vector<rtmpc_test::FlvTag>{};
        return rtmpc_test::readFlvTags(file.string());
    }();
    return tags;
}

// ffmpeg's decoder log for the whole file; empty when every frame decoded cleanly.
std::string decodeErrors(const std::filesystem::path& file, int* status)
{
    TempDir logDir;
    testing_support::ChildProcess p;
    auto log = logDir.path() / "decode.log";
    if (!p.start({"ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-i", file.string(), "-f", "null", "-"}, log)) {
        *status = -1;
        return "cannot start ffmpeg";
    }
    *status = p.wait(std::chrono::seconds(60));
    std::ifstream in(log);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Recorded {
    std::filesystem::path path;
    int pushed = 0;
};

// Pushes the canned tags as a live capture would: timestamps on a clock that started long before.
Recorded record(const TempDir& dir, const char* name, bool withAudio, uint32_t clockOffset)
{
    Recorded out;
    out.path = dir.path() / name;
    FlvRecorder* r = flv_test::recorderFor(out.path.string(), withAudio ? 10 : 0);
    if (!flv_recorder_open(r)) {
        flv_recorder_free(r);
        return out;
    }
    for (const auto& t : canned()) {
        if (t.type != 8 && t.type != 9)
            continue;
        if (t.type == 8 && !withAudio)
            continue;
        flv_recorder_push_tag(r, flv_test::mediaTag(t.type, t.timestamp + clockOffset, t.body));
        ++out.pushed;
    }
    flv_recorder_close(r);
    flv_recorder_free(r);
    return out;
}

TEST(FlvRecorderWithFfprobe, AudioAndVideoRecordingIsAcceptedAndDecodes)
{
    ASSERT_FALSE(canned().empty());
    TempDir dir;
    auto rec = record(dir, "av.flv", true, 5000);
    auto probe = testing_support::probeMedia(rec.path);
    ASSERT_TRUE(probe.ok);
    EXPECT_EQ(probe.videoCodec, "h264");
    EXPECT_EQ(probe.audioCodec, "aac");
    EXPECT_EQ(probe.width, 320);
    EXPECT_EQ(probe.height, 240);
    EXPECT_NEAR(probe.duration, 3.0, 0.1);
    EXPECT_TRUE(probe.monotonic);
    EXPECT_NEAR(flv_test::metaNumber(rec.path.c_str(), "duration"), 3.0, 0.1);
    int status = 0;
    EXPECT_EQ(decodeErrors(rec.path, &status), "");
    EXPECT_EQ(status, 0);
}

TEST(FlvRecorderWithFfprobe, VideoOnlyRecordingKeepsItsFrameTimes)
{
    ASSERT_FALSE(canned().empty());
    TempDir dir;
    auto rec = record(dir, "v.flv", false, 120000);
    auto probe = testing_support::probeMedia(rec.path);
    ASSERT_TRUE(probe.ok);
    EXPECT_EQ(probe.videoCodec, "h264");
    EXPECT_EQ(probe.audioCodec, "");
    EXPECT_NEAR(probe.duration, 3.0, 0.1);
    EXPECT_TRUE(probe.monotonic);
    // Frames keep their spacing: 30 per second, not all at 0.
    auto media = flv_test::mediaOf(rec.path.c_str());
    ASSERT_GT(media.size(), 60u);
    EXPECT_NEAR(double(media.back().timestamp), 2967.0, 40.0);
    int status = 0;
    EXPECT_EQ(decodeErrors(rec.path, &status), "");
    EXPECT_EQ(status, 0);
}

TEST(FlvRecorderWithFfprobe, RepairedRecordingIsAccepted)
{
    ASSERT_FALSE(canned().empty());
    TempDir dir;
    auto rec = record(dir, "r.flv", true, 0);
    // Cut the file in the middle of a tag, as after a crash (its meta tag still says 3 s).
    auto size = std::filesystem::file_size(rec.path);
    std::filesystem::resize_file(rec.path, size * 2 / 3 + 5);
    FlvRecorder* r = flv_recorder_new();
    ASSERT_EQ(flv_recorder_repair(r, rec.path.c_str()), 1);
    flv_recorder_free(r);
    auto probe = testing_support::probeMedia(rec.path);
    ASSERT_TRUE(probe.ok);
    EXPECT_EQ(probe.videoCodec, "h264");
    EXPECT_EQ(probe.audioCodec, "aac");
    EXPECT_NEAR(probe.duration, 2.0, 0.3);
    EXPECT_NEAR(flv_test::metaNumber(rec.path.c_str(), "duration"), probe.duration, 0.1);
    int status = 0;
    EXPECT_EQ(decodeErrors(rec.path, &status), "");
}

} // namespace
