// The session manager's bandwidth bookkeeping: the last ten reports, their mean, and the
// buffer-empty flag that needs six of them.

#include "HVFramework/HVBroadcaster/Classes/Broadcast/RtmpManager.h"

#include <gtest/gtest.h>

namespace {

TEST(BandwidthSamples, MeanOfTheLastTenAndTheEmptyBufferMajority)
{
    auto manager = RtmpManager::createWithRtmpUrl("rtmp://127.0.0.1/live", "key");
    EXPECT_FALSE(manager->bandwidthData());
    manager->updateWithCurrentBandwidth(1000, true);
    ASSERT_TRUE(manager->bandwidthData());
    EXPECT_EQ(manager->bandwidthData()->bwMeasured, 1000);
    EXPECT_FALSE(manager->bandwidthData()->wasBufferEmpty);
    // Five empty reports are not enough, the sixth is.
    for (int i = 0; i < 4; ++i) {
        manager->updateWithCurrentBandwidth(1000, true);
    }
    EXPECT_FALSE(manager->bandwidthData()->wasBufferEmpty);
    manager->updateWithCurrentBandwidth(4000, true);
    EXPECT_TRUE(manager->bandwidthData()->wasBufferEmpty);
    EXPECT_EQ(manager->bandwidthData()->bwMeasured, 1500);
    // One full-buffer report among ten does not clear it.
    manager->updateWithCurrentBandwidth(1000, false);
    EXPECT_TRUE(manager->bandwidthData()->wasBufferEmpty);
    for (int i = 0; i < 3; ++i) {
        manager->updateWithCurrentBandwidth(2000, false);
    }
    EXPECT_EQ(manager->bwData().size(), 10u);
    // The eleventh report pushes the first out of the mean.
    manager->updateWithCurrentBandwidth(1000, false);
    EXPECT_EQ(manager->bwData().size(), 10u);
    EXPECT_EQ(manager->bandwidthData()->bwMeasured, (4 * 1000 + 4000 + 1000 + 3 * 2000 + 1000) / 10.0);
    EXPECT_FALSE(manager->bandwidthData()->wasBufferEmpty); // 5 empty of 10
    // Without a connection the counters read 0.
    EXPECT_EQ(manager->bandwidthData()->bytesQueued, 0);
    EXPECT_EQ(manager->bandwidthData()->bytesSent, 0);
}

} // namespace
