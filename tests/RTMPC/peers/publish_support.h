#pragma once
// Publishing canned media through the test owner, shared by the peer tests.

#include "tests/RTMPC/support/flv_reader.h"
#include "tests/RTMPC/support/test_owner.h"
#include "tests/support/pump.h"
#include "tests/support/rtmp_peers.h"

#include <gtest/gtest.h>

namespace rtmpc_test {

// Queues every audio and video tag of the file from a sender thread of its own, as the frame
// senders do, then waits until all of it has been written to the socket.
inline int publishTags(TestRtmpOwner& owner, const std::vector<FlvTag>& tags)
{
    int queued = 0;
    std::thread sender([&] {
        for (const auto& t : tags) {
            DataBuffer* b = databuffer_new_with_bytes(t.body.data(), int32_t(t.body.size()));
            if (owner.queueFrame(t.type, b, t.timestamp))
                ++queued;
        }
    });
    sender.join();
    testing_support::pumpUntil([&] { return owner.bytesSent() == owner.bytesQueued(); }, std::chrono::seconds(20));
    return queued;
}

inline const std::vector<FlvTag>& cannedTags()
{
    static testing_support::TempDir dir;
    static std::vector<FlvTag> tags = [] {
        auto file = dir.path() / "canned.flv";
        if (!testing_support::makeTestFlv(file, 3.0))
            return std::vector<FlvTag>{};
        return readFlvTags(file.string());
    }();
    return tags;
}

inline void expectRecordedMedia(const testing_support::ProbeResult& probe, const std::vector<FlvTag>& tags)
{
    // Coded frames only: no sequence headers or end-of-sequence markers.
    int video = 0, audio = 0;
    for (const auto& t : tags)
        if (t.body.size() > 1 && t.body[1] == 1)
            (t.type == 9 ? video : audio)++;
    EXPECT_TRUE(probe.ok);
    EXPECT_EQ(probe.videoCodec, "h264");
    EXPECT_EQ(probe.audioCodec, "aac");
    EXPECT_EQ(probe.width, 320);
    EXPECT_EQ(probe.height, 240);
    EXPECT_NEAR(probe.duration, 3.0, 0.3);
    EXPECT_TRUE(probe.monotonic);
    // Every coded frame arrived.
    EXPECT_GE(probe.videoPackets, video);
    EXPECT_GE(probe.audioPackets, audio);
}

} // namespace rtmpc_test
