// Quality regulation over a real socket: the fake service's ingest stops reading, the send buffer
// fills, and the first regulation tick that sees more than 1,572,864 bytes waiting (under 85 %
// of the 10 MiB limit free) sets the encoder to max(102400, 0.8 x measured) with that rate's
// 1280x720 row; once the fake reads again and fewer than 104,857 bytes wait (over 99 % free), a
// tick raises the rate toward 2,252,800. The assertions are on the ticks' decisions; the ticks
// themselves run on the real 2 s period.
//
// The fill and drain are measured against what the encoder makes in real time: the rest of the
// regulation tests are in broadcaster_regulation_test.cpp. Under a sanitizer (label realtime) the
// waits for the fill and the drain are widened by TESSARINE_REAL_TIME_SLACK; the decisions are not.

#include "tests/HVFramework/HVBroadcaster/Broadcast/peers/broadcaster_test_support.h"
#include "tests/RTMPC/support/rtmpc_test_support.h"
#include "tests/support/fake_service.h"
#include "tests/support/pump.h"
#include "tests/support/real_time.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

using namespace broadcaster_test;
using testing_support::pumpUntil;
using testing_support::realTimeBound;
using namespace std::chrono_literals;

namespace {
const char kRateIngestAddress[] = "127.0.0.181";
} // namespace

TEST(BCBroadcasterRegulationPeer, AFullSendBufferLowersTheRateAndADrainedOneRaisesIt)
{
    ASSERT_TRUE(pulse().ok()) << pulse().error();
    rtmpc_test::InstanceScope instance;
    testing_support::FakeServiceOptions options;
    options.rtmpAddress = kRateIngestAddress;
    options.rtmpPort = 1935;
    options.maxSeconds = int(realTimeBound(200.0));
    testing_support::FakeService fake(options);
    ASSERT_TRUE(fake.start());

    // Noise: the encoder cannot stay under its target, so the link carries the full rate.
    auto composer = std::make_shared<PatternComposer>(true);
    auto listener = platform::makeObject<Listener>();
    auto broadcaster = BCBroadcaster::create(false);
    broadcaster->setBwAdaptation(true);
    broadcaster->setBwAdaptationFixResolution(true);
    broadcaster->addListener(listener);
    broadcaster->setSampleBufferSource(platform::makeObject<ScreenSource>());
    broadcaster->setVideoFrameComposer(composer);
    std::vector<BCRegulationStep> steps;
    broadcaster->setRegulationObserver([&](const BCRegulationStep& step) { steps.push_back(step); });
    // For a failure's message: every tick's reading and decision.
    const auto ticks = [&] {
        std::string said = "\nticks:";
        for (std::size_t i = 0; i < steps.size(); ++i)
            said += fmt::format("\n  {}: waiting {:.0f} ({:.1f} % free), measured {:.0f}, encoder at {}{}", i, steps[i].bytesWaiting,
                                steps[i].freeBufferPercent, steps[i].bwMeasured, steps[i].bitrate,
                                steps[i].target ? fmt::format(", set to {:.0f}", *steps[i].target) : std::string());
        return said;
    };
    broadcaster->startSession();

    broadcaster->connectWithRtmpUrl(std::string("rtmp://") + kRateIngestAddress + "/live", "key-regulation");
    ASSERT_TRUE(pumpUntil([&] { return listener->connected > 0; }, realTimeBound(15s))) << fake.logText();
    ASSERT_TRUE(broadcaster->startBroadcast());
    ASSERT_TRUE(pumpUntil([&] { return listener->broadcastStarted > 0; }, realTimeBound(15s))) << fake.logText();
    // Noise at 720p is the encoder's hardest picture: on a machine loaded with other tests it may
    // take a core's quarter and give a few pictures a second, so the wait is as long as the others.
    ASSERT_TRUE(pumpUntil([&] { return broadcaster->rtmpSender()->framesQueued() >= 60; }, realTimeBound(90s)))
        << broadcaster->rtmpSender()->framesQueued() << " frames queued";

    // The ingest stops reading: a byte every 200 ms.
    auto answer = fake.control(R"({"side": "rtmp", "conn": "last", "actions": [{"action": "slow_read", "bytes": 1, "pause_ms": 200}]})");
    ASSERT_TRUE(answer && (*answer)["ok"].asBool()) << fake.logText();

    const double kFullMark = 1572864;
    auto firstFull = [&]() -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < steps.size(); ++i)
            if (steps[i].bytesWaiting > kFullMark)
                return i;
        return std::nullopt;
    };
    ASSERT_TRUE(pumpUntil([&] { return firstFull().has_value(); }, realTimeBound(90s))) << ticks();
    const BCRegulationStep full = steps[*firstFull()];
    EXPECT_LT(full.freeBufferPercent, 85.0) << ticks();
    EXPECT_GE(full.freeBufferPercent, 50.0) << ticks();
    ASSERT_TRUE(full.target) << ticks();
    const double expected = std::max(102400.0, double(0.8f * float(full.bwMeasured)));
    EXPECT_NEAR(*full.target, expected, 1.0) << ticks();
    ASSERT_TRUE(full.config);
    EXPECT_EQ(full.config, broadcaster->adaptationSettings()->configForBitrate(*full.target, BCResolutionMake(1280, 720))
                               ? broadcaster->adaptationSettings()->configForBitrate(*full.target, BCResolutionMake(1280, 720))
                               : broadcaster->adaptationSettings()->lowestConfigForResolution(BCResolutionMake(1280, 720)));
    EXPECT_EQ(full.config->resolution.width, 1280);
    EXPECT_EQ(full.config->resolution.height, 720);
    // No tick before it lowered the rate.
    for (std::size_t i = 0; i < *firstFull(); ++i)
        EXPECT_FALSE(steps[i].target && *steps[i].target < full.bitrate) << "tick " << i << ticks();
    const std::int64_t lowered = static_cast<std::int64_t>(*full.target);
    EXPECT_EQ(broadcaster->encoder()->bitrate(), lowered) << ticks();

    // The ingest reads again at full speed.
    answer = fake.control(R"({"side": "rtmp", "conn": "last", "actions": [{"action": "slow_read", "bytes": 1048576, "pause_ms": 0}]})");
    ASSERT_TRUE(answer && (*answer)["ok"].asBool()) << fake.logText();
    const std::size_t afterFull = *firstFull() + 1;
    auto firstDrained = [&]() -> std::optional<std::size_t> {
        for (std::size_t i = afterFull; i < steps.size(); ++i)
            if (steps[i].bytesWaiting < 104857)
                return i;
        return std::nullopt;
    };
    ASSERT_TRUE(pumpUntil([&] { return firstDrained().has_value(); }, realTimeBound(60s))) << ticks();
    const BCRegulationStep drained = steps[*firstDrained()];
    EXPECT_GT(drained.freeBufferPercent, 99.0) << ticks();
    ASSERT_TRUE(drained.target) << ticks();
    EXPECT_GT(*drained.target, double(drained.bitrate)) << ticks();
    EXPECT_LE(*drained.target, 2252800.0) << ticks();
    EXPECT_NEAR(*drained.target, std::min(2252800.0, double(1.1f * float(drained.bwMeasured))), 1.0) << ticks();
    EXPECT_EQ(broadcaster->encoder()->bitrate(), static_cast<std::int64_t>(*drained.target)) << ticks();

    broadcaster->stopBroadcast();
    bool done = false;
    broadcaster->disconnect([&] { done = true; });
    ASSERT_TRUE(pumpUntil([&] { return done; }, realTimeBound(20s)));
    broadcaster->stopSession();
    EXPECT_TRUE(fake.faults().empty()) << fake.logText();
}
