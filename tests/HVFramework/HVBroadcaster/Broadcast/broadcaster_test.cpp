// The broadcaster's decisions without a network: the regulation step as a table, the regulation
// ticker on the manual clock (every 2 s, with the send buffer read at the tick), what a streaming
// configuration does to the encoder, the first configuration of frame sending, the sorter's bound
// for a lone track, the recorder base's sample routing, and the account of a broadcast's pictures
// with the times the capture's tick missed.

#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCBroadcaster.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFH264HWEncoder.h"
#include "HVFramework/Lumeq/LQListenable.h"
#include "RTMPC/core/databuffer.h"
#include "RTMPC/core/util.h"
#include "tests/HVFramework/HVBroadcaster/Classes/Media/CoreMedia/media_test_support.h"
#include "platform/foundation/clock.h"
#include "tests/support/pump.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// An H.264 encoder that only remembers what it was told.
class FakeEncoder : public IMFH264Encoder {
    PLATFORM_OBJECT(FakeEncoder, IMFH264Encoder)
public:
    struct Output {
        std::int32_t width, height;
        std::int64_t bitrate;
        bool operator==(const Output&) const = default;
    };
    std::vector<Output> outputs;
    int resets = 0, stops = 0, keyRequests = 0, pictures = 0;
    bool stopped = false; // as the real one: refuses pictures from its stop to its next reset
    MFFrameDestinationRef output_;
    std::int64_t bitrate_ = 0;
    MFFrameRef config; // once set, the audio encoder starts with the next picture

    void reset() override
    {
        ++resets;
        stopped = false;
    }
    void stop(std::function<void()> completion) override
    {
        ++stops;
        stopped = true;
        if (completion)
            platform::DispatchQueue::main()->async(completion);
    }
    bool encodePixelBuffer(const platform::PixelBufferRef&, platform::MediaTime) override
    {
        if (stopped)
            return false;
        ++pictures;
        return true;
    }
    void setOutputResolution(std::int32_t width, std::int32_t height, std::int64_t bitrate) override
    {
        outputs.push_back({width, height, bitrate});
        bitrate_ = bitrate;
    }
    MFFrameDestinationRef output() const override { return output_; }
    void setOutput(MFFrameDestinationRef output) override { output_ = std::move(output); }
    MFFrameRef configFrame() const override { return config; }
    std::int32_t outputWidth() const override { return outputs.empty() ? 0 : outputs.back().width; }
    std::int32_t outputHeight() const override { return outputs.empty() ? 0 : outputs.back().height; }
    std::int64_t bitrate() const override { return bitrate_; }
    void setBitrate(std::int64_t bitrate) override { bitrate_ = bitrate; }
    void requestKeyFrame() override { ++keyRequests; }
    platform::PixelBufferRef getPixelBufferWithTime(platform::MediaTime) override { return nullptr; }
};

BCStreamingConfigRef row(double framerate, int width, int height, double required, double ideal)
{
    return BCStreamingConfig::create(framerate, BCResolutionMake(width, height), required, ideal);
}

} // namespace

TEST(QualityRegulation, StepDecisions)
{
    const auto low720 = row(25, 1280, 720, 102400, 153600);
    const auto high720 = row(25, 1280, 720, 1843200, 2252800);
    struct Case {
        const char* what;
        double free, bw;
        std::int64_t bitrate;
        std::optional<double> target;
    };
    const std::vector<Case> cases = {
        {"half the buffer used: half the measured rate", 40, 1000000, 2252800, 500000},
        {"under 50 %, nothing measured: the lowest row", 10, 0, 2252800, 102400},
        {"exactly 50 % free is the milder decrease", 50, 1000000, 2252800, 800000},
        {"under 85 %: 0.8 of the measured rate", 80, 1000000, 2252800, 800000},
        {"under 85 %, stalled link: the lowest row's need", 84, 1000, 2252800, 102400},
        {"a decrease above the current rate is not taken", 80, 3000000, 2252800, std::nullopt},
        {"already at the lowest need: no decrease", 40, 100000, 102400, std::nullopt},
        {"85 to 95 % never changes", 85, 1000000, 2252800, std::nullopt},
        {"85 to 95 % never changes", 95, 5000000, 1000000, std::nullopt},
        {"over 95 %: 0.9 of the measured rate", 97, 2000000, 1536000, 1800000},
        {"over 95 %: change under 5 % skipped", 97, 1600000, 1420000, std::nullopt},
        {"over 99 %: 1.1 of the measured rate", 99.5, 1000000, 102400, 1100000},
        {"over 99 %: capped at the highest row's ideal", 100, 5000000, 1536000, 2252800},
        {"no sample yet: the increase target 0 is refused", 100, 0, 2252800, std::nullopt},
        {"at the highest ideal: no increase", 100, 5000000, 2252800, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto target = BCQualityRegulationTarget(c.free, c.bw, c.bitrate, *low720, *high720);
        ASSERT_EQ(target.has_value(), c.target.has_value()) << c.what;
        if (target) {
            EXPECT_NEAR(*target, *c.target, 0.5) << c.what;
        }
    }
}

class BroadcasterUnit : public ::testing::Test {
protected:
    platform::ManualClockScope clock;
    BCBroadcasterRef broadcaster = BCBroadcaster::create(false);
    std::shared_ptr<FakeEncoder> encoder = platform::makeObject<FakeEncoder>();
    BCBroadcaster::SendBufferReading reading;
    std::vector<BCRegulationStep> steps;

    void SetUp() override
    {
        broadcaster->setSendBufferProbe([this] { return std::optional<BCBroadcaster::SendBufferReading>(reading); });
        broadcaster->setRegulationObserver([this](const BCRegulationStep& step) { steps.push_back(step); });
    }
    void TearDown() override { broadcaster->stopQualityRegulationTimer(); }
};

TEST_F(BroadcasterUnit, WithoutConnectionNothingIsMeasuredOrStarted)
{
    auto fresh = BCBroadcaster::create(false);
    EXPECT_EQ(fresh->bandwidthData(), nullptr);
    EXPECT_DOUBLE_EQ(fresh->freeBufferPercent(), 100.0);
    EXPECT_EQ(fresh->startBroadcast(), nullptr);
    EXPECT_EQ(fresh->recordManager(), nullptr);
    EXPECT_EQ(fresh->captureMode(), 2);
    // The starting configuration is the table's highest row at its ideal rate.
    ASSERT_TRUE(fresh->streamingConfig());
    EXPECT_EQ(fresh->streamingConfig()->resolution.width, 1280);
    EXPECT_DOUBLE_EQ(fresh->bitrate(), 2252800);
    EXPECT_DOUBLE_EQ(fresh->bufferLimit(), 10485760);
    EXPECT_DOUBLE_EQ(fresh->qualityRegulationPeriod(), 2.0);
}

TEST_F(BroadcasterUnit, StreamingConfigurationReachesTheEncoder)
{
    broadcaster->setEncoder(encoder);
    struct Case {
        BCStreamingConfigRef config;
        std::optional<double> bitrate;
        FakeEncoder::Output expected;
        double framerate;
    };
    const std::vector<Case> cases = {
        {row(25, 1280, 720, 1843200, 2252800), std::nullopt, {1280, 720, 2252800}, 25},
        {row(20, 640, 360, 307200, 409600), 350000.9, {640, 360, 350000}, 20},
        {row(10, 192, 108, 102400, 153600), 102400, {192, 108, 102400}, 10},
    };
    for (const auto& c : cases) {
        if (c.bitrate)
            broadcaster->setStreamingConfig(c.config, *c.bitrate);
        else
            broadcaster->setStreamingConfig(c.config);
        ASSERT_FALSE(encoder->outputs.empty());
        EXPECT_EQ(encoder->outputs.back(), c.expected);
        EXPECT_EQ(broadcaster->streamingConfig(), c.config);
        EXPECT_EQ(broadcaster->frameWidth(), c.expected.width);
        EXPECT_EQ(broadcaster->frameHeight(), c.expected.height);
        EXPECT_DOUBLE_EQ(broadcaster->bitrate(), c.bitrate.value_or(c.config->idealBandwidth));
        // A new adjuster at the row's rate, its credit back at 0.
        EXPECT_DOUBLE_EQ(broadcaster->framerateAdjuster().outputFramerate(), c.framerate);
        EXPECT_DOUBLE_EQ(broadcaster->framerateAdjuster().remainder(), 0);
    }
}

// The configuration's line in the log names the frame rate the stream really carries: ten seconds
// of the composer's 30 pictures a second go through the broadcaster, and what reaches the encoder
// is counted against the logged rate.
TEST_F(BroadcasterUnit, TheLoggedFrameRateIsTheOneTheStreamCarries)
{
    struct Case {
        double configured;
        const char* logged;
    };
    const std::vector<Case> cases = {
        {25, "framerate = 30.000000"}, // every composed picture
        {30, "framerate = 30.000000"},
        {20, "framerate = 24.000000"},
        {10, "framerate = 12.000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.configured);
        auto subject = BCBroadcaster::create(false);
        auto fake = platform::makeObject<FakeEncoder>();
        subject->setEncoder(fake);
        auto log = media_test::RecordingLogHandler::install();
        subject->setStreamingConfig(row(c.configured, 1280, 720, 1843200, 2252800));
        log->uninstall();
        std::string line;
        for (const auto& record : log->records())
            if (record->message().find("Setting steaming config:") != std::string::npos)
                line = record->message();
        EXPECT_NE(line.find(c.logged), std::string::npos) << line;
        const double logged = std::stod(line.substr(line.find("framerate = ") + 12));
        for (std::int64_t picture = 0; picture < 300; ++picture)
            subject->recordVideoSample(nullptr, platform::MediaTime::make(1000000 + picture * kMFComposerPeriodNs / 1000000, 1000));
        EXPECT_NEAR(fake->pictures / 10.0, logged, 0.11) << "pictures a second that reached the encoder";
    }
}

TEST_F(BroadcasterUnit, FrameSendingStartsOnceWithTheAdaptationRow)
{
    broadcaster->setEncoder(encoder);
    broadcaster->setBwAdaptation(true);
    broadcaster->setBwAdaptationFixResolution(true);
    broadcaster->startSendingFrames();
    EXPECT_TRUE(broadcaster->isFrameSendingStarted());
    EXPECT_TRUE(broadcaster->recording());
    EXPECT_TRUE(broadcaster->qualityRegulationTimerRunning());
    // The row for 3,072,000 bit/s at 1280x720: 2,252,800 bit/s, 25 pictures a second.
    ASSERT_FALSE(encoder->outputs.empty());
    EXPECT_EQ(encoder->outputs.back(), (FakeEncoder::Output{1280, 720, 2252800}));
    EXPECT_DOUBLE_EQ(broadcaster->streamingConfig()->framerate, 25);
    EXPECT_EQ(encoder->resets, 1);
    const auto told = encoder->outputs.size();
    broadcaster->startSendingFrames();
    EXPECT_EQ(encoder->outputs.size(), told);
    EXPECT_EQ(encoder->resets, 1);
}

TEST_F(BroadcasterUnit, TheTimeBufferCountsFromTheFirstPicturesCapture)
{
    // Its frame reaches the time buffer only after sound of its time went through the audio time
    // line and the merge; the lag counts from when it was captured, 40 ms before it was handed over.
    broadcaster->setEncoder(encoder);
    const auto& buffer = broadcaster->equalizer();
    buffer->anchorReference(0); // what a previous stream left: a new one counts from its own picture
    broadcaster->startSendingFrames();
    EXPECT_FALSE(buffer->anchored());
    auto capturedAgo = [](std::int64_t ms) {
        return platform::MediaTime::make(platform::clock().hostTimeNanoseconds() - ms * 1000000, 1000000000);
    };
    const auto before = std::int64_t(util_time_ms());
    broadcaster->recordVideoSample(nullptr, capturedAgo(40));
    const auto after = std::int64_t(util_time_ms());
    ASSERT_TRUE(buffer->anchored());
    EXPECT_GE(buffer->refTime(), before - 40);
    EXPECT_LE(buffer->refTime(), after - 40);
    // Later pictures and the frames stamped 0 arriving leave it where it is.
    const auto anchoredAt = buffer->refTime();
    clock.advance(300ms);
    broadcaster->recordVideoSample(nullptr, capturedAgo(0));
    auto frame = MFFrame::create();
    frame->type = MFFrame::kTypeVideo;
    frame->timestamp = 0;
    buffer->pushFrame(frame);
    EXPECT_EQ(buffer->refTime(), anchoredAt);
    buffer->flush();
}

TEST_F(BroadcasterUnit, FrameSendingWithoutAdaptationTakesTheEncodersRow)
{
    broadcaster->setEncoder(encoder);
    broadcaster->setBwAdaptation(false);
    broadcaster->startSendingFrames();
    const bool hardware = MFH264HWEncoder::isHWEncoderPresent();
    ASSERT_FALSE(encoder->outputs.empty());
    EXPECT_EQ(encoder->outputs.back(), hardware ? (FakeEncoder::Output{1280, 720, 2252800})
                                                : (FakeEncoder::Output{640, 360, 819200}));
}

TEST_F(BroadcasterUnit, RegulationTicksEveryTwoSecondsOnTheSendBufferAsItIsAtTheTick)
{
    broadcaster->setEncoder(encoder);
    broadcaster->setBwAdaptation(true);
    broadcaster->setBwAdaptationFixResolution(true);
    broadcaster->startSendingFrames();
    encoder->outputs.clear();

    // Healthy: nothing changes, the drop processor is on.
    reading = {1000000, 1000000, 2000000};
    clock.advance(1999ms);
    EXPECT_TRUE(steps.empty());
    clock.advance(1ms);
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_FALSE(steps[0].target);
    EXPECT_FALSE(broadcaster->bandwidthFilter()->disabled());
    EXPECT_TRUE(encoder->outputs.empty());

    // More than 1,572,864 bytes wait (free under 85 %): 0.8 of what was measured, with that
    // rate's 1280x720 row, and the drop processor off while the encoder changes.
    reading = {5000000, 5000000 - 1600000, 1000000};
    clock.advance(2s);
    ASSERT_EQ(steps.size(), 2u);
    ASSERT_TRUE(steps[1].target);
    EXPECT_NEAR(steps[1].bytesWaiting, 1600000, 0.5);
    EXPECT_DOUBLE_EQ(*steps[1].target, 800000);
    ASSERT_EQ(encoder->outputs.size(), 1u);
    EXPECT_EQ(encoder->outputs.back(), (FakeEncoder::Output{1280, 720, 800000}));
    EXPECT_EQ(broadcaster->streamingConfig()->idealBandwidth, 716800); // the 512,000 bit/s row
    EXPECT_TRUE(broadcaster->bandwidthFilter()->disabled());

    // Drained below 104,857 bytes (over 99 % free): up toward 2,252,800.
    reading = {9000000, 9000000 - 100000, 1800000};
    clock.advance(2s);
    ASSERT_EQ(steps.size(), 3u);
    ASSERT_TRUE(steps[2].target);
    EXPECT_NEAR(*steps[2].target, 1980000, 0.5);
    EXPECT_EQ(encoder->outputs.back(), (FakeEncoder::Output{1280, 720, 1980000}));
    EXPECT_EQ(broadcaster->streamingConfig()->idealBandwidth, 2252800);

    // A disconnect stops the ticker.
    broadcaster->stopQualityRegulationTimer();
    clock.advance(10s);
    EXPECT_EQ(steps.size(), 3u);
}

namespace {

struct TimelineSink : MFFrameDestinationInterface {
    std::vector<std::uint64_t> times;
    void pushFrame(const MFFrameRef& f) override { times.push_back(f->timestamp); }
};

MFFrameRef aacFrame(std::int64_t ms)
{
    auto f = MFFrame::create();
    f->type = MFFrame::kTypeAudio;
    f->timestamp = std::uint64_t(ms);
    const std::uint8_t bytes[] = {0xAF, 0x01, 0x21};
    f->setRawData(databuffer_new_with_bytes(bytes, 3));
    return f;
}

// The encoder's clock of the k-th AAC frame of sound made in real time from `start`.
std::int64_t liveAt(std::int64_t start, std::int64_t k) { return start + k * 1024 * 1000 / 44100; }

} // namespace

TEST(AudioTimeline, CountsFramesFollowsTheClockAcrossGapsAndBacklogs)
{
    // Each case: the clock of every frame pushed; then what left (after a flush), the gaps found
    // and the sound dropped as stale. Without an origin "now" is the newest frame's clock.
    struct Case {
        const char* name;
        std::vector<std::int64_t> clocks;
        std::size_t released;
        std::uint64_t gaps;
        std::int64_t staleAtLeast, staleAtMost;
        std::int64_t lastAt; // the last frame's time on the time line
    };
    std::vector<Case> cases;
    {
        Case c{"steady sound: times from the count", {}, 100, 0, 0, 0, liveAt(1000, 99)};
        for (int k = 0; k < 100; ++k)
            c.clocks.push_back(liveAt(1000, k) + (k % 3) * 7); // the clock jitters, the count does not
        cases.push_back(c);
    }
    {
        Case c{"a 2 s hole: the count starts again at the clock", {}, 80, 1, 0, 0, liveAt(3000, 39)};
        for (int k = 0; k < 40; ++k)
            c.clocks.push_back(liveAt(0, k));
        for (int k = 0; k < 40; ++k)
            c.clocks.push_back(liveAt(3000, k));
        cases.push_back(c);
    }
    {
        // 40 frames live, then 200 (4.6 s) handed over at once, then live again from there.
        Case c{"a backlog: the oldest is dropped, the live sound keeps its own time", {}, 0, 0, 3000, 4700,
               liveAt(1000 + 40 * 23 + 10, 59)};
        for (int k = 0; k < 40; ++k)
            c.clocks.push_back(liveAt(1000, k));
        for (int k = 0; k < 200; ++k)
            c.clocks.push_back(1000 + 40 * 23 + 10);
        for (int k = 1; k < 60; ++k)
            c.clocks.push_back(liveAt(1000 + 40 * 23 + 10, k));
        cases.push_back(c);
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sink = std::make_shared<TimelineSink>();
        auto timeline = BCAudioTimeline::create(sink);
        for (auto clock : c.clocks)
            timeline->pushFrame(aacFrame(clock));
        timeline->flush();
        if (c.released) {
            EXPECT_EQ(sink->times.size(), c.released);
        }
        EXPECT_EQ(timeline->gaps(), c.gaps);
        EXPECT_GE(timeline->droppedStaleMs(), c.staleAtLeast);
        EXPECT_LE(timeline->droppedStaleMs(), c.staleAtMost);
        ASSERT_FALSE(sink->times.empty());
        // Each frame starts once the one before it has ended (1024 samples: 23 ms).
        for (std::size_t i = 1; i < sink->times.size(); ++i)
            ASSERT_GE(sink->times[i], sink->times[i - 1] + 23) << "frame " << i;
        EXPECT_NEAR(double(sink->times.back()), double(c.lastAt), double(BCAudioTimeline::kLeadMs));
    }
}

TEST(AudioTimeline, SoundOlderThanTheTimeBufferOnTheHostClockIsDropped)
{
    platform::ManualClockScope clock;
    auto sink = std::make_shared<TimelineSink>();
    auto timeline = BCAudioTimeline::create(sink);
    // The audio encoder's first buffer came 5 s before the first picture, dated right by the
    // capture side: 5 s of backlog, of which only the last second may stay.
    const std::int64_t origin = clock.clock().hostTimeNanoseconds();
    timeline->startAt(-5000, origin);
    for (int k = 0; k < 300; ++k)
        timeline->pushFrame(aacFrame(liveAt(0, k)));
    timeline->flush();
    ASSERT_FALSE(sink->times.empty());
    EXPECT_GE(timeline->droppedStaleMs(), 5000 - BCAudioTimeline::kStaleMs - 30);
    EXPECT_LE(timeline->droppedStaleMs(), 5000);
    // Nothing from before the origin reached the time line (times are unsigned: none wrapped).
    EXPECT_LT(sink->times.back(), 3000u);
    EXPECT_EQ(timeline->gaps(), 0u);
}

TEST(FrameSorterBound, ALoneTrackKeepsAtMost300FramesAndVideoStaysDecodable)
{
    struct Sink : MFFrameDestinationInterface {
        std::vector<MFFrameRef> frames;
        void pushFrame(const MFFrameRef& f) override { frames.push_back(f); }
    };
    auto sink = std::make_shared<Sink>();
    auto sorter = MFFrameSorter::create(sink);
    auto video = [](std::uint64_t ts, std::int32_t kind) {
        auto f = MFFrame::create();
        f->type = MFFrame::kTypeVideo;
        f->videoFrameType = kind;
        f->timestamp = ts;
        return f;
    };
    // A configuration (not at 0, so it queues), then pictures with a key picture every 90.
    sorter->pushFrame(video(1, MFFrame::kVideoConfiguration));
    for (std::uint64_t i = 0; i < 400; ++i)
        sorter->pushFrame(video(10 + i, i % 90 == 0 ? MFFrame::kVideoKeyFrame : MFFrame::kVideoInterFrame));
    EXPECT_LE(sorter->videoQueue()->size(), MFFrameSorter::kMaxWaitingFrames);
    EXPECT_GT(sorter->droppedFrames(), 0u);
    // What waits still starts with the configuration, then a key picture.
    sorter->flush();
    ASSERT_GE(sink->frames.size(), 2u);
    EXPECT_EQ(sink->frames[0]->videoFrameType, MFFrame::kVideoConfiguration);
    EXPECT_EQ(sink->frames[1]->videoFrameType, MFFrame::kVideoKeyFrame);

    // Audio alone: the oldest frames go.
    auto audioSorter = MFFrameSorter::create(sink);
    for (std::uint64_t i = 0; i < 350; ++i) {
        auto f = MFFrame::create();
        f->type = MFFrame::kTypeAudio;
        f->timestamp = i;
        audioSorter->pushFrame(f);
    }
    EXPECT_EQ(audioSorter->audioQueue()->size(), MFFrameSorter::kMaxWaitingFrames);
    EXPECT_EQ(audioSorter->audioQueue()->nextFrame()->timestamp, 50u);
}

TEST_F(BroadcasterUnit, WhenNothingIsBroadcastOrRecordedAnyMoreTheEncoderAndRegulationStop)
{
    struct Events : platform::Object, BCBroadcasterListener {
        int disconnected = 0;
        void broadcasterDisconnected(BCBroadcaster&) override { ++disconnected; }
    };
    auto events = std::make_shared<Events>();
    broadcaster->addListener(events);
    broadcaster->setEncoder(encoder);
    // A manager that never connects (its URL is refused at start): the states are driven by hand,
    // as the record manager drives them when its session manager gives up after the window.
    broadcaster->connectWithRtmpManager(RtmpManager::createWithRtmpUrl("rtmp://host", "key"));
    auto manager = broadcaster->recordManager();
    ASSERT_TRUE(manager);
    EXPECT_EQ(broadcaster->connectionState(), 0);
    manager->setBroadcastState(1);
    broadcaster->startSendingFrames();
    ASSERT_TRUE(broadcaster->isFrameSendingStarted());
    const int stopsBefore = encoder->stops;

    // As the record manager tells its listeners.
    static_cast<IRecordManagerListener&>(*broadcaster).recordManagerDisconnected(*manager);
    EXPECT_EQ(events->disconnected, 1);
    EXPECT_FALSE(broadcaster->qualityRegulationTimerRunning());

    broadcaster->startQualityRegulationTimer();
    manager->setBroadcastState(0);
    EXPECT_EQ(encoder->stops, stopsBefore + 1);
    ASSERT_TRUE(testing_support::pumpUntil([&] { return !broadcaster->isFrameSendingStarted(); }, 5s));
    EXPECT_FALSE(broadcaster->qualityRegulationTimerRunning());
    EXPECT_FALSE(broadcaster->recording());
    EXPECT_FALSE(broadcaster->audioEncoder()->running());
    clock.advance(10s);
    EXPECT_TRUE(steps.empty());
}

// Every way frame sending ends stops taking pictures before it stops the encoder: a picture the
// capture routes between the encoder's stop and the end's completion (which runs later on the main
// queue) is no picture of the broadcast, and is not counted as one the encoder refused. (It was:
// one picture in every other broadcast, whose account then warned of a lost picture.)
TEST_F(BroadcasterUnit, APictureCapturedAsFrameSendingEndsIsNotTakenForTheBroadcast)
{
    // Each ends frame sending and says when the end's completion has run.
    struct Case {
        const char* end;
        std::function<std::function<bool()>(BCBroadcaster&, BCRecordManager&)> run;
    };
    const std::vector<Case> cases = {
        {"nothing broadcast any more",
         [](BCBroadcaster& b, BCRecordManager& m) -> std::function<bool()> {
             m.setBroadcastState(0);
             return [&b] { return !b.isFrameSendingStarted(); };
         }},
        {"the disconnect's stopSession",
         [](BCBroadcaster& b, BCRecordManager&) -> std::function<bool()> {
             auto ended = std::make_shared<bool>(false);
             b.stopSession([ended] { *ended = true; });
             return [ended] { return *ended; };
         }},
        {"stopRecord",
         [](BCBroadcaster& b, BCRecordManager&) -> std::function<bool()> {
             auto ended = std::make_shared<bool>(false);
             b.stopRecord([ended] { *ended = true; });
             return [ended] { return *ended; };
         }},
    };
    const auto capture = MFCaptureManager::instance();
    const auto picture = platform::PixelBuffer::create(platform::PixelFormat::BGRA, 4, 4);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.end);
        auto subject = BCBroadcaster::create(false);
        auto fake = platform::makeObject<FakeEncoder>();
        subject->setEncoder(fake);
        subject->connectWithRtmpManager(RtmpManager::createWithRtmpUrl("rtmp://host", "key"));
        const auto manager = subject->recordManager();
        ASSERT_TRUE(manager);
        manager->setBroadcastState(1);
        subject->startSendingFrames();
        ASSERT_TRUE(subject->recording());
        auto route = [&](std::int64_t ms) {
            static_cast<IMFCaptureMangerListener&>(*subject).captureManagerDidOutputPixelBuffer(
                *capture, picture, platform::MediaTime::make(1000000 + ms, 1000));
        };
        route(0);
        const auto ended = c.run(*subject, *manager);
        route(33); // the encoder is stopped; the end's completion has not run yet
        ASSERT_TRUE(testing_support::pumpUntil(ended, 5s));
        const BCPictureCounts counts = subject->pictureCounts();
        EXPECT_EQ(counts.taken, 1u);
        EXPECT_EQ(counts.refusedByEncoder, 0u);
        EXPECT_EQ(fake->pictures, 1);
        EXPECT_FALSE(subject->recording());
    }
}

// A change of the capture manager's microphone reaches listeners as broadcasterAudioIndexChanged on
// the main thread (also when the selection was made on another thread), and "audioIdx" is
// observable with it. No sound server lists microphones here: the selected one has index -1.
TEST_F(BroadcasterUnit, MicrophoneChangesReachListenersAsAudioIndexChanges)
{
    struct Events : platform::Object, BCBroadcasterListener {
        std::vector<std::int64_t> indexes;
        bool offMain = false;
        void broadcasterAudioIndexChanged(BCBroadcaster&, std::int64_t index) override
        {
            offMain = offMain || !platform::isMainThread();
            indexes.push_back(index);
        }
    };
    auto events = std::make_shared<Events>();
    broadcaster->addListener(events);
    auto captureManager = broadcaster->captureManager();
    ASSERT_TRUE(captureManager);
    int audioIdxNotices = 0;
    auto observation = broadcaster->addObserver(
        "audioIdx", platform::KeyValueObservingOptions::New,
        [&](const std::string&, platform::Object&, const platform::KeyValueChange& change) {
            ++audioIdxNotices;
            EXPECT_EQ(change.newValue.integerValue(), -1);
        });

    const auto mic = platform::CaptureDevice::make(platform::CaptureDevice::Kind::Microphone, "mic-b", "Mic B", {}, 2,
                                                   48000);
    ASSERT_TRUE(captureManager->selectAudioSource(mic));
    ASSERT_TRUE(testing_support::pumpUntil([&] { return events->indexes.size() == 1; }, 5s));
    EXPECT_EQ(events->indexes[0], -1);
    EXPECT_EQ(broadcaster->audioIdx(), -1);
    EXPECT_EQ(broadcaster->currentAudioInput(), mic);
    EXPECT_EQ(audioIdxNotices, 1);

    // From a background thread: the notice still reaches listeners on the main thread.
    std::thread([&] { captureManager->selectAudioSource(nullptr); }).join();
    ASSERT_TRUE(testing_support::pumpUntil([&] { return events->indexes.size() == 2; }, 5s));
    EXPECT_FALSE(events->offMain);
    EXPECT_EQ(broadcaster->currentAudioInput(), nullptr);
    // An index with no microphone behind it selects nothing and says nothing.
    broadcaster->setAudioIdx(0);
    broadcaster->setAudioIdx(-1);
    testing_support::pumpEvents();
    EXPECT_EQ(events->indexes.size(), 2u);
}

// Key pictures stay within 3 s of stream time when pictures come irregularly: pictures every
// 33 ms, and once a second a stall of 150 ms (skipped composer ticks), at every phase against the
// groups (so one falls just before a group's 3 s boundary). The stalls seen earlier in a group
// widen the margin, so the key picture is asked for before the late one.
TEST_F(BroadcasterUnit, KeyPicturesStayWithinThreeSecondsWhenPicturesComeIrregularly)
{
    for (std::int64_t phase = 0; phase < 1000; phase += 10) {
        SCOPED_TRACE(phase);
        auto subject = BCBroadcaster::create(false);
        auto fake = platform::makeObject<FakeEncoder>();
        subject->setEncoder(fake);
        std::vector<std::int64_t> keys{0}; // the first picture is a key picture of its own
        std::int64_t last = 0;
        std::int64_t t = 0;
        for (std::int64_t nextStall = phase; t < 12000;) {
            const int before = fake->keyRequests;
            subject->recordVideoSample(nullptr, platform::MediaTime::make(1000000 + t, 1000));
            if (fake->keyRequests > before)
                keys.push_back(t);
            last = t;
            if (t >= nextStall) {
                t += 150;
                nextStall += 1000;
            } else {
                t += 33;
            }
        }
        ASSERT_GT(keys.size(), 3u);
        for (std::size_t i = 1; i < keys.size(); ++i) {
            ASSERT_LE(keys[i] - keys[i - 1], BCBroadcaster::kMaxKeyIntervalMs) << "key " << i << " at " << keys[i];
            // Not needlessly often either: groups keep most of their 3 s.
            ASSERT_GE(keys[i] - keys[i - 1], 2500) << "key " << i << " at " << keys[i];
        }
        ASSERT_LE(last - keys.back(), BCBroadcaster::kMaxKeyIntervalMs);
    }
}

// The account of a broadcast's pictures says what a viewer misses: the capture's tick, on the
// manual clock, gives no picture for some of its times (ticks skipped behind a held composer
// queue, a composition that drew nothing), and those times count as dropped ("missed by the
// capture"), from the broadcast's first picture to the end of its frame sending; times missed
// before or after are no part of the stream.
TEST_F(BroadcasterUnit, PictureTimesTheCaptureMissedAreCountedAsDropped)
{
    struct Composer : IVideoFrameComposer {
        std::atomic<bool> draws{false};
        std::atomic<int> compositions{0};
        void didOutputPixelBuffer(const platform::PixelBufferRef&, const std::shared_ptr<platform::Object>&,
                                  platform::MediaTime) override
        {
        }
        bool requestToRenderVideoFrameInPixelBuffer(const platform::PixelBufferRef&) override
        {
            ++compositions;
            return draws;
        }
    };
    const auto capture = broadcaster->captureManager();
    ASSERT_TRUE(capture);
    // The broadcaster listens as its session start makes it.
    LQ::addListener(*capture, broadcaster);
    auto composer = std::make_shared<Composer>();
    const std::chrono::nanoseconds period(kMFComposerPeriodNs);
    auto log = media_test::RecordingLogHandler::install();
    struct Cleanup {
        std::shared_ptr<MFDesktopCaptureManager> capture;
        BCBroadcasterRef broadcaster;
        std::shared_ptr<media_test::RecordingLogHandler> log;
        ~Cleanup()
        {
            capture->setVideoFrameComposer(nullptr);
            LQ::removeListener(*capture, *broadcaster);
            log->uninstall();
        }
    } cleanup{capture, broadcaster, log};
    // One period, and its composition done (a tick that came while the previous composition still
    // waited would be skipped).
    auto tick = [&] {
        const int before = composer->compositions;
        clock.advance(period);
        ASSERT_TRUE(testing_support::pumpUntil([&] { return composer->compositions == before + 1; }, 5s));
        capture->composerQueue()->sync([] {});
    };

    // Before the broadcast: two times without a picture.
    const std::uint64_t missedBefore = capture->missedPictureTimes();
    capture->setVideoFrameComposer(composer);
    ASSERT_TRUE(testing_support::pumpUntil([&] { return composer->compositions == 1; }, 5s));
    capture->composerQueue()->sync([] {});
    ASSERT_NO_FATAL_FAILURE(tick());
    EXPECT_EQ(capture->missedPictureTimes(), missedBefore + 2);

    broadcaster->setEncoder(encoder);
    broadcaster->connectWithRtmpManager(RtmpManager::createWithRtmpUrl("rtmp://host", "key"));
    const auto manager = broadcaster->recordManager();
    ASSERT_TRUE(manager);
    manager->setBroadcastState(1);
    broadcaster->startSendingFrames();
    composer->draws = true;
    ASSERT_NO_FATAL_FAILURE(tick());
    EXPECT_EQ(broadcaster->pictureCounts().taken, 1u);
    // Three times behind a held composer queue: one picture, two times missed (the timer thread
    // takes the three at once or one by one; either way the picture after them is at the fourth).
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    capture->composerQueue()->async([gate] { gate.wait(); });
    const std::uint64_t skipped = capture->skippedTicks();
    const int composed = composer->compositions;
    clock.advance(3 * period);
    const bool held = testing_support::pumpUntil([&] { return capture->skippedTicks() == skipped + 2; }, 5s);
    release.set_value();
    ASSERT_TRUE(held);
    ASSERT_TRUE(testing_support::pumpUntil([&] { return composer->compositions == composed + 1; }, 5s));
    capture->composerQueue()->sync([] {});
    ASSERT_NO_FATAL_FAILURE(tick());
    EXPECT_EQ(broadcaster->pictureCounts().taken, 3u);
    // A composition that draws nothing, then a picture.
    composer->draws = false;
    ASSERT_NO_FATAL_FAILURE(tick());
    composer->draws = true;
    ASSERT_NO_FATAL_FAILURE(tick());
    EXPECT_EQ(broadcaster->pictureCounts().taken, 4u);

    manager->setBroadcastState(0);
    ASSERT_TRUE(testing_support::pumpUntil([&] { return !broadcaster->isFrameSendingStarted(); }, 5s));
    // After the end: no part of the broadcast.
    composer->draws = false;
    ASSERT_NO_FATAL_FAILURE(tick());

    const BCPictureCounts counts = broadcaster->pictureCounts();
    EXPECT_EQ(counts.taken, 4u);
    EXPECT_EQ(counts.missedByCapture, 3u);
    EXPECT_EQ(counts.longestMissedRun, 2u) << "two behind the held queue, then one apart";
    EXPECT_EQ(counts.due(), 7u);
    EXPECT_EQ(counts.dropped(), 3u + counts.skippedForRate);
    std::vector<HVLogRecordRef> accounts;
    for (const auto& record : log->records())
        if (record->message().find("pictures of the broadcast: ") != std::string::npos)
            accounts.push_back(record);
    ASSERT_EQ(accounts.size(), 1u);
    EXPECT_NE(accounts[0]->message().find("pictures of the broadcast: 7 due, 4 taken, "), std::string::npos)
        << accounts[0]->message();
    EXPECT_NE(accounts[0]->message().find(" dropped (3 missed by the capture, "), std::string::npos)
        << accounts[0]->message();
    EXPECT_EQ(accounts[0]->level(), 3) << "a viewer missed pictures: a warning";
}

// Where the account is a warning (the terminal) and where a line of the log file only: a viewer
// sees a run of missed picture times or many of them, and every picture lost on the way; one time
// missed now and then, as a capture at rest does in one recording in five, is no warning.
TEST(PictureAccount, AWarningOnlyWhereAViewerWouldSeeTheLoss)
{
    struct Row {
        const char* what;
        std::uint64_t taken, missed, longestRun, skippedForRate, lostOnTheWay;
        bool seen;
    } rows[] = {
        {"nothing lost", 900, 0, 0, 0, 0, false},
        {"one time missed in a recording at rest", 899, 1, 1, 0, 0, false},
        {"two single times apart", 898, 2, 1, 0, 0, false},
        {"some single times, under 2 % of the due ones", 890, 10, 1, 0, 0, false},
        {"a run of three: a picture stands a tenth of a second", 897, 3, 3, 0, 0, true},
        {"single times over 2 % of the due ones", 860, 40, 1, 0, 0, true},
        {"pictures left out for a lower frame rate only", 900, 0, 0, 450, 0, false},
        {"one picture lost by the sender", 900, 0, 0, 0, 1, true},
    };
    for (const Row& r : rows) {
        BCPictureCounts c;
        c.taken = r.taken;
        c.missedByCapture = r.missed;
        c.longestMissedRun = r.longestRun;
        c.skippedForRate = r.skippedForRate;
        c.droppedBySender = r.lostOnTheWay;
        EXPECT_EQ(BCPictureLossIsSeen(c), r.seen) << r.what;
    }
}

// The end of a record sends what the audio time line and the merge hold once no more sound is
// encoded. Sound keeps coming from the audio queue while the main thread ends the record: here it
// is handed over when the record manager announces the record's stop, which the record's stop did
// after emptying the merge and before stopping the audio encoder. Encoded then, it waited in the
// audio time line, and the end of frame sending that followed handed it to the merge behind
// pictures that had already left: "audio track missing: dropping frames that came too late" at a
// stop where the sound lagged the pictures (after an unplug, behind a sound server that stalled),
// though nothing of the recording was missing.
TEST_F(BroadcasterUnit, SoundHandedOverWhileARecordStopsNeverReachesTheEmptiedMerge)
{
    auto log = media_test::RecordingLogHandler::install();
    struct Uninstall {
        std::shared_ptr<media_test::RecordingLogHandler> log;
        ~Uninstall() { log->uninstall(); }
    } uninstall{log};
    auto video = [](std::uint64_t ms, std::int32_t kind) {
        auto f = MFFrame::create();
        f->type = MFFrame::kTypeVideo;
        f->videoFrameType = kind;
        f->timestamp = ms;
        const std::uint8_t bytes[] = {0x17, 0x01, 0, 0, 0, 0, 0, 0, 1, 0x65};
        f->setRawData(databuffer_new_with_bytes(bytes, sizeof bytes));
        return f;
    };
    const std::int64_t origin = platform::clock().hostTimeNanoseconds();
    // As the capture manager hands sound over: AAC packets of 1024 samples, dated by the capture.
    auto soundFrom = [&](std::int64_t fromMs, std::int64_t toMs) {
        for (std::int64_t k = fromMs * 44100 / 1024000; k * 1024000 / 44100 < toMs; ++k) {
            const std::vector<std::uint8_t> packet = {0x21, 0x10, 0x04, 0x60, 0x8C, 0x1C};
            const auto at = platform::MediaTime::make(origin + k * 1024 * 1000000000LL / 44100, 1000000000);
            broadcaster->recordAudioSample(platform::AudioSampleBuffer::createAAC(
                platform::AudioStreamDescription::aac(44100, 2), packet, {{0, packet.size(), at}}));
        }
    };
    encoder->config = video(0, MFFrame::kVideoConfiguration);
    broadcaster->setEncoder(encoder);
    broadcaster->connectWithRtmpManager(RtmpManager::createWithRtmpUrl("rtmp://host", "key"));
    const auto manager = broadcaster->recordManager();
    ASSERT_TRUE(manager);
    manager->setRecordState(1);
    broadcaster->startSendingFrames();
    // The first picture sets the time origin and starts the audio encoder.
    broadcaster->recordVideoSample(nullptr, platform::MediaTime::make(origin, 1000000000));
    ASSERT_TRUE(broadcaster->audioEncoder()->running());
    // The video encoder gave its pictures up to 600 ms; the sound lags them, up to 400 ms.
    broadcaster->videoDestination()->pushFrame(video(0, MFFrame::kVideoConfiguration));
    for (std::uint64_t ms = 0; ms <= 600; ms += 33)
        broadcaster->videoDestination()->pushFrame(video(ms, ms == 0 ? MFFrame::kVideoKeyFrame : MFFrame::kVideoInterFrame));
    soundFrom(0, 400);
    // The rest of the sound comes while the record ends.
    auto observation = manager->addObserver("recordState", platform::KeyValueObservingOptions::New,
                                            [&](const std::string&, platform::Object&, const platform::KeyValueChange& change) {
                                                if (change.newValue.integerValue() == 2)
                                                    soundFrom(400, 600);
                                            });
    bool stopped = false;
    broadcaster->stopRecord([&] { stopped = true; });
    ASSERT_TRUE(testing_support::pumpUntil([&] { return stopped && manager->recordState() == 2; }, 5s));
    // The record's end: frame sending ends.
    manager->setRecordState(0);
    ASSERT_TRUE(testing_support::pumpUntil([&] { return !broadcaster->isFrameSendingStarted(); }, 5s));

    EXPECT_EQ(broadcaster->frameSorter()->droppedFrames(), 0u);
    for (const auto& record : log->records())
        EXPECT_EQ(record->message().find("track missing"), std::string::npos) << record->message();
    EXPECT_EQ(broadcaster->pictureCounts().droppedInMerge, 0u);
}
