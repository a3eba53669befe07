// Time in the chain: the time buffer's release rule and its ticker, and the bandwidth meter's
// one-second samples.

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFBandwidthMeter.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFTimeBuffer.h"
#include "platform/foundation/clock.h"
#include "tests/HVFramework/HVBroadcaster/Classes/Media/CoreMedia/media_test_support.h"

#include <gtest/gtest.h>

using namespace media_test;
using Trace = std::vector<std::string>;

TEST(MFTimeBuffer, ReleasesFramesOnceTheyAreLagOldInTimestampOrder)
{
    platform::ManualClockScope manual; // keeps the ticker still: the test ticks by hand
    TestClock clock;
    clock.set(5000);
    auto collector = std::make_shared<Collector>();
    auto buffer = MFTimeBuffer::createWithDesiredLag(1000, clock.function());
    buffer->setDestination(collector);
    for (std::uint64_t t : {0, 33, 66, 100, 500})
        buffer->pushFrame(video(t));
    EXPECT_EQ(buffer->refTime(), 5000);

    struct Step {
        std::uint64_t now;
        Trace released; // all released so far
    };
    const Step steps[] = {
        {5000, {}},
        {5999, {}},                     // within the lag: nothing leaves
        {6000, {"v0"}},                 // the reference frame is exactly lag old
        {6065, {"v0", "v33"}},          // 66 is not yet due
        {6100, {"v0", "v33", "v66", "v100"}},
        {6499, {"v0", "v33", "v66", "v100"}},
    };
    for (const auto& s : steps) {
        clock.set(s.now);
        buffer->tick();
        EXPECT_EQ(collector->trace(), s.released) << s.now;
    }

    // flush releases what is not yet due.
    buffer->pushFrame(video(700));
    buffer->flush();
    EXPECT_EQ(collector->trace(), (Trace{"v0", "v33", "v66", "v100", "v500", "v700"}));
    EXPECT_TRUE(buffer->queue()->isEmpty());

    // A new frame stamped 0 (a restart) moves the reference time.
    clock.set(9000);
    buffer->pushFrame(audio(0));
    EXPECT_EQ(buffer->refTime(), 9000);
    clock.set(9500);
    buffer->tick();
    EXPECT_EQ(collector->frames().size(), 6u);
}

TEST(MFTimeBuffer, AnAnchoredReferenceCountsFromTheMomentStampedZeroNotFromItsArrival)
{
    platform::ManualClockScope manual;
    TestClock clock;
    clock.set(5000);
    auto collector = std::make_shared<Collector>();
    auto buffer = MFTimeBuffer::createWithDesiredLag(1000, clock.function());
    buffer->setDestination(collector);
    // The picture stamped 0 was captured 40 ms ago; its frame arrives 300 ms later, after the
    // sound it waited for.
    buffer->anchorReference(40);
    EXPECT_EQ(buffer->refTime(), 4960);
    clock.set(5300);
    buffer->pushFrame(audio(0));
    buffer->pushFrame(video(0));
    buffer->pushFrame(video(33));
    EXPECT_EQ(buffer->refTime(), 4960);
    clock.set(5959);
    buffer->tick();
    EXPECT_EQ(collector->trace(), Trace{});
    clock.set(5993);
    buffer->tick();
    EXPECT_EQ(collector->trace(), (Trace{"a0", "v0", "v33"}));

    // Ages outside 0 to the lag are taken at the nearest end.
    struct Case {
        std::int64_t age;
        std::int64_t refTime;
    };
    for (const Case& c : {Case{-20, 6000}, Case{0, 6000}, Case{999, 5001}, Case{5000, 5000}}) {
        clock.set(6000);
        buffer->anchorReference(c.age);
        EXPECT_EQ(buffer->refTime(), c.refTime) << c.age;
    }

    // A new stream: frames stamped 0 set the reference again.
    buffer->clearAnchor();
    EXPECT_FALSE(buffer->anchored());
    clock.set(9000);
    buffer->pushFrame(video(0));
    EXPECT_EQ(buffer->refTime(), 9000);
}

TEST(MFTimeBuffer, TickerReleasesOnTheCreatingThreadsLoopAndStopsWithTheBuffer)
{
    platform::ManualClockScope manual;
    auto* clock = dynamic_cast<platform::ManualClock*>(&platform::clock());
    ASSERT_NE(clock, nullptr);
    // The buffer reads the same manual time the ticker runs on.
    auto millis = [] { return std::uint64_t(platform::clock().hostTimeNanoseconds() / 1'000'000); };
    auto collector = std::make_shared<Collector>();
    auto buffer = MFTimeBuffer::createWithDesiredLag(1000, millis);
    buffer->setDestination(collector);
    buffer->pushFrame(video(0));
    buffer->pushFrame(video(200));
    clock->advance(std::chrono::milliseconds(990));
    EXPECT_TRUE(collector->frames().empty());
    clock->advance(std::chrono::milliseconds(50)); // a tick falls after the 1000 ms mark
    EXPECT_EQ(collector->trace(), (Trace{"v0"}));
    clock->advance(std::chrono::milliseconds(200));
    EXPECT_EQ(collector->trace(), (Trace{"v0", "v200"}));

    std::size_t pendingWhileAlive = clock->pendingCount();
    EXPECT_GE(pendingWhileAlive, 1u);
    std::weak_ptr<MFTimeBuffer> weak = buffer;
    buffer.reset();
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(clock->pendingCount(), pendingWhileAlive - 1);
}

TEST(MFBandwidthMeter, SamplesOncePerSecondAndAveragesTheWindow)
{
    TestClock clock;
    clock.set(1000);
    auto collector = std::make_shared<Collector>();
    // Created while the clock runs: a first sample of 0 enters the window.
    auto meter = MFBandwidthMeter::createWithFrameDestination(collector, clock.function());
    EXPECT_EQ(meter->bps(), 0.f);

    // 125000 payload bytes within one second: a sample of 1000000 bits per second; the initial 0
    // is still in the window, so the mean is half of it.
    meter->pushFrame(video(0, 100000));
    meter->pushFrame(audio(0, 25000));
    clock.set(2000);
    meter->pushFrame(video(1, 10));
    EXPECT_EQ(meter->totalSize(), 10);
    EXPECT_EQ(meter->bps(), 500000.f);
    EXPECT_EQ(meter->Bps(), 62500.f);

    // Later seconds: the integer mean of the samples the window holds (0, 1000000, 400000).
    meter->pushFrame(video(2, 49990)); // 50000 bytes in the second → 400000 bit/s
    clock.set(3000);
    meter->pushFrame(makeFrame(MFFrame::kTypeVideo, 3)); // no payload: forwarded, counts nothing
    EXPECT_EQ(meter->bps(), 466666.f);
    EXPECT_EQ(meter->totalSize(), 0);

    // Disabled: no counting, every frame still forwarded.
    meter->setDisabled(true);
    meter->pushFrame(video(4, 1000));
    EXPECT_EQ(meter->totalSize(), 0);
    EXPECT_EQ(collector->frames().size(), 6u);

    // Two resets in the same millisecond take no sample (there is no time to divide by).
    meter->reset();
    float before = meter->bps();
    meter->reset();
    EXPECT_EQ(meter->bps(), before);
}

TEST(MFBandwidthMeter, TakesNoSampleWhileTheClockReadsZero)
{
    TestClock clock;
    auto meter = MFBandwidthMeter::create(clock.function());
    meter->pushFrame(video(0, 500));
    meter->reset();
    EXPECT_EQ(meter->totalSize(), 500);
    EXPECT_EQ(meter->bps(), 0.f);
}
