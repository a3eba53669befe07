// Publishing to ffmpeg listening for one RTMP publisher; ffprobe reads what it wrote.

#include "tests/RTMPC/peers/publish_support.h"
#include "tests/RTMPC/support/rtmpc_test_support.h"

#include <gtest/gtest.h>

using namespace rtmpc_test;
using testing_support::pumpUntil;

namespace {
// A loopback address of its own, apart from the ones the nginx tests listen on.
const char kAddress[] = "127.0.0.31";
} // namespace

// ffmpeg listens and writes what it receives to received.flv. The client connects, waits up to 10
// s for publish or an error, then sends every canned tag and disconnects.
TEST(FfmpegPeer, PublishesH264AndAacThatFfmpegWrites)
{
    const auto& tags = cannedTags();
    ASSERT_FALSE(tags.empty());
    InstanceScope instance;
    testing_support::TempDir out;
    auto file = out.path() / "received.flv";
    testing_support::FfmpegRtmpListener ffmpeg;
    ASSERT_TRUE(ffmpeg.start(kAddress, "app", "stream", file)) << ffmpeg.logText();

    TestRtmpOwner owner;
    owner.recreateOnDelete = false;
    ASSERT_TRUE(owner.connect(std::string("rtmp://") + kAddress + "/app", "stream"));
    ASSERT_TRUE(pumpUntil([&] { return owner.published > 0 || owner.errorKind >= 0; }, std::chrono::seconds(10)))
        << ffmpeg.logText();
    ASSERT_EQ(owner.published, 1) << ffmpeg.logText();
    EXPECT_EQ(owner.calls(), (std::vector<std::string>{"RtmpManager::onConnectionSuccess", "RtmpManager::onStreamPublished"}));

    EXPECT_EQ(publishTags(owner, tags), int(tags.size()));
    owner.disconnect();
    // The file is probed only after ffmpeg has exited with status 0 within 30 s, after the
    // disconnect, so nothing is still being written.
    EXPECT_EQ(ffmpeg.waitForExit(std::chrono::seconds(30)), 0) << ffmpeg.logText();
    expectRecordedMedia(testing_support::probeMedia(file), tags);
}
