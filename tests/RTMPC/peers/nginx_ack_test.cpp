// A publisher to nginx's RTMP module hears from it while it sends: the client announces its
// acknowledgement window after "connect", and nginx acknowledges by it. Without the announcement
// nginx stays silent towards a publisher and the socket's 40 s silence rule ends the broadcast.

#include "tests/RTMPC/peers/publish_support.h"
#include "tests/RTMPC/support/rtmpc_test_support.h"

#include <gtest/gtest.h>

using namespace rtmpc_test;
using testing_support::pumpUntil;

namespace {
const char kAddress[] = "127.0.0.22";
const std::string kUrl = std::string("rtmp://") + kAddress + "/live";
} // namespace

TEST(NginxAcknowledgements, APublisherIsAcknowledgedByTheWindowItAnnounced)
{
    const auto& canned = cannedTags();
    ASSERT_FALSE(canned.empty());
    // The canned clip again and again, its times running on, until well past two windows.
    std::vector<FlvTag> tags;
    std::size_t bytes = 0;
    for (uint32_t round = 0; bytes < 3 * 250000; ++round) {
        for (FlvTag t : canned) {
            t.timestamp += round * 3100;
            bytes += t.body.size();
            tags.push_back(std::move(t));
        }
    }
    InstanceScope instance;
    LogCapture log;
    testing_support::NginxRtmpServer nginx;
    ASSERT_TRUE(nginx.start(kAddress)) << nginx.errorLogText();
    TestRtmpOwner owner;
    owner.recreateOnDelete = false;
    ASSERT_TRUE(owner.connect(kUrl, "acked"));
    ASSERT_TRUE(pumpUntil([&] { return owner.published > 0 || owner.errorKind >= 0; }, std::chrono::seconds(10)));
    ASSERT_EQ(owner.published, 1) << nginx.errorLogText();
    const uint64_t readAtPublish = owner.client()->stream->bytes_read;

    EXPECT_EQ(publishTags(owner, tags), int(tags.size()));
    // nginx says nothing else to a publisher while it publishes: what arrives now are its
    // acknowledgements (16 bytes each on the wire), at least one for each whole window.
    EXPECT_TRUE(pumpUntil([&] { return owner.client()->stream->bytes_read >= readAtPublish + 2 * 16; },
                          std::chrono::seconds(20)))
        << "read " << owner.client()->stream->bytes_read - readAtPublish << " bytes after publishing "
        << bytes;
    EXPECT_EQ(owner.errorKind, -1);
    owner.stopStream();
    ASSERT_TRUE(pumpUntil([&] { return owner.deleted > 0; }));
    owner.disconnect();
}
