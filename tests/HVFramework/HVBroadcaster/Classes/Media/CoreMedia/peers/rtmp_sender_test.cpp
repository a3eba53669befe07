// The RTMP sender publishing canned H.264 frames to nginx's RTMP module, which records them;
// ffprobe reads the recording back.

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFFrameSinks.h"
#include "tests/RTMPC/support/rtmpc_test_support.h"
#include "tests/RTMPC/support/test_owner.h"
#include "tests/support/pump.h"
#include "tests/support/rtmp_peers.h"

#include <gtest/gtest.h>

#include <thread>

using testing_support::pumpUntil;

namespace {
const char kAddress[] = "127.0.0.61";
} // namespace

TEST(MFRtmpSenderPeer, CannedFramesReachNginxAndAreRecorded)
{
    rtmpc_test::InstanceScope instance;
    testing_support::NginxRtmpServer nginx;
    ASSERT_TRUE(nginx.start(kAddress)) << nginx.errorLogText();
    rtmpc_test::TestRtmpOwner owner;
    owner.recreateOnDelete = false;
    ASSERT_TRUE(owner.connect(std::string("rtmp://") + kAddress + "/live", "canned"));
    ASSERT_TRUE(pumpUntil([&] { return owner.published > 0 || owner.errorKind >= 0; }, std::chrono::seconds(10)));
    ASSERT_EQ(owner.published, 1) << nginx.errorLogText();

    auto source = MFMockH264FrameSource::create();
    int pictures = int(source->recordCount()) - 1;
    ASSERT_GT(pictures, 0);
    auto sender = MFRtmpSender::createWithRtmpClient(owner.client());
    // One sender thread, as the frame chain has; the owner's client stays until disconnect().
    int handedOver = 0;
    std::thread senderThread([&] {
        for (int i = 0; i < 2 * pictures + 1; ++i) {
            auto frame = source->getFrame();
            sender->pushFrame(frame);
            if (!frame->rawData())
                ++handedOver;
        }
    });
    senderThread.join();
    EXPECT_EQ(handedOver, 2 * pictures + 1);
    ASSERT_TRUE(pumpUntil([&] { return owner.bytesSent() == owner.bytesQueued(); }, std::chrono::seconds(20)));
    owner.stopStream();
    ASSERT_TRUE(pumpUntil([&] { return owner.deleted > 0; }));
    owner.disconnect();

    auto recorded = nginx.recordDir() / "canned.flv";
    testing_support::ProbeResult probe;
    ASSERT_TRUE(pumpUntil([&] {
        probe = testing_support::probeMedia(recorded);
        return probe.ok && probe.videoPackets > 0;
    }, std::chrono::seconds(10)));
    EXPECT_EQ(probe.videoCodec, "h264");
    EXPECT_EQ(probe.width, 640);
    EXPECT_EQ(probe.height, 480);
    EXPECT_TRUE(probe.monotonic);
    EXPECT_EQ(probe.videoPackets, 2 * pictures);
    // Pictures are 30 ms apart: two rounds of the loop span 2 * pictures - 1 intervals after the
    // first picture.
    EXPECT_NEAR(probe.duration, 0.030 * (2 * pictures), 0.1);
}
