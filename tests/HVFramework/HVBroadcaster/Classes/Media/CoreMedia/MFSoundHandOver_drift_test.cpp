// A microphone whose clock runs apart from the host's, on a manual clock for an hour: a 440 Hz
// tone of a source 1000 ppm slow, exact, or 1000 ppm fast, through the road its sound takes to the
// hand-over: either dated by its arrival every 20 ms (later than its capture by up to 35 ms, a
// loaded machine's reads), or in one-second blocks (each arriving up to 35 ms late) through the
// block pacer, as a block source's is. The silence timer runs every 20 ms as the capture manager's.
//
// Every source frame carries its index (a ramp in the right channel), so each sample handed on
// tells which frame it is. Over the hour: no silence inserted and no frame skipped (the index runs
// on by the resampling ratio, sample after sample), each sample handed on within a bound of its
// capture (the line keeps its place against the pictures), and the pitch (source frames per
// sample handed on) the source's own, off by no more than the ratio's clamp in any minute. And a
// step of 300 ms lost sound is placed at the chunk where it happened.

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFSoundHandOver.h"
#include "platform/coreaudio/audio_block_pacer.h"
#include "platform/foundation/clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace sound_drift_test {
namespace {

using namespace std::chrono_literals;

constexpr double kPi = 3.14159265358979323846;
constexpr std::int64_t kMs = 1000000;
constexpr double kRate = 44100;
constexpr std::int64_t kChunkFrames = 882;
constexpr std::int64_t kRamp = 65536;

float rampOf(std::int64_t frame) { return float(double(frame % kRamp) / double(kRamp) * 0.8 - 0.4); }

// Later by 0 to 35 ms: half the reads within 5 ms, the rest anywhere.
std::int64_t jitterNs(std::int64_t index)
{
    std::uint64_t x = std::uint64_t(index) * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull;
    x ^= x >> 31;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 29;
    const double u = double(x % 1000000) / 1e6;
    return std::llround(u * ((x >> 40) % 2 == 0 ? 5.0 : 35.0) * double(kMs));
}

struct Source {
    double ppm = 0;
    std::int64_t startNs = 0;
    std::int64_t lostFrom = -1, lostFrames = 0; // frames the server lost
    double captureNs(std::int64_t frame) const
    {
        return double(startNs) + double(frame) * 1e9 / kRate * (1.0 + ppm * 1e-6);
    }
    std::vector<std::uint8_t> frames(std::int64_t from, std::int64_t count) const
    {
        std::vector<float> s(std::size_t(count) * 2);
        for (std::int64_t i = 0; i < count; ++i) {
            const std::int64_t n = from + i;
            s[std::size_t(2 * i)] = float(0.5 * std::sin(2 * kPi * 440.0 * double(n % 44100) / kRate));
            s[std::size_t(2 * i + 1)] = rampOf(n);
        }
        std::vector<std::uint8_t> bytes(s.size() * 4);
        std::memcpy(bytes.data(), s.data(), bytes.size());
        return bytes;
    }
};

// What came out, checked sample by sample as it comes (an hour is not kept).
struct Output {
    const Source* source = nullptr;
    double latencyNs = 0; // how long after its capture the road hands a frame on, about
    std::int64_t samples = 0;
    std::int64_t firstSound = -1;
    std::int64_t silentRunSamples = 0, silentSamples = 0;
    std::int64_t jumps = 0;
    std::string firstJump;
    bool havePrevious = false;
    std::int64_t previousPosition = 0, previousFrame = 0;
    // Where each sample was captured against when it was handed on, after the first minute.
    double leastOffNs = 1e18, mostOffNs = -1e18;
    double worstPitchError = 0;
    std::int64_t minuteStartPosition = -1, minuteStartFrame = 0;
    std::int64_t decoded = 0;
    std::int64_t lastFrame = 0;
    std::int64_t lostFirstSample = -1; // where the first frame after the lost sound was handed on

    std::int64_t endPosition = 0; // just after the last sample handed on
    void take(const platform::AudioSampleBufferRef& b)
    {
        endPosition = b->presentationTime().value + std::int64_t(b->frameCount());
        const auto* f = reinterpret_cast<const float*>(b->data().data());
        for (std::size_t i = 0; i < b->frameCount(); ++i, ++samples) {
            const std::int64_t position = b->presentationTime().value + std::int64_t(i);
            const float left = f[2 * i], right = f[2 * i + 1];
            if (left == 0.0f && right == 0.0f) {
                if (firstSound >= 0)
                    ++silentRunSamples;
                continue;
            }
            // Runs of more than a few samples at zero: silence handed on.
            if (silentRunSamples > 4)
                silentSamples += silentRunSamples;
            silentRunSamples = 0;
            if (firstSound < 0)
                firstSound = position;
            const double phase = (double(right) + 0.4) / 0.8 * double(kRamp);
            // Which frame: the ramp, placed by the one before (or by the time handed on).
            const double guess = havePrevious ? double(previousFrame + (position - previousPosition))
                                              : (double(position) * 1e9 / kRate - latencyNs - double(source->startNs)) * kRate / 1e9;
            // Near the ramp's wrap (where this sample is expected, or read), its step rings through
            // the resampler: not read.
            const double expected = std::fmod(guess, double(kRamp));
            if (phase < 2048 || phase > double(kRamp) - 2048 || expected < 2048 || expected > double(kRamp) - 2048)
                continue;
            const double exact = phase + std::round((guess - phase) / double(kRamp)) * double(kRamp);
            const auto frame = std::llround(exact);
            // The tone at that frame in the left channel, or the sample is a fade's.
            if (std::fabs(double(left) - 0.5 * std::sin(2 * kPi * 440.0 * std::fmod(exact, 44100.0) / kRate)) > 0.03)
                continue;
            ++decoded;
            if (havePrevious) {
                // The frames run on by the ratio: within half a percent and two samples.
                const double step = double(frame - previousFrame), by = double(position - previousPosition);
                if (std::fabs(step - by) > 2.0 + 0.005 * by) {
                    if (jumps++ == 0)
                        firstJump = "sample " + std::to_string(position) + ": frame " + std::to_string(frame) +
                                    " after frame " + std::to_string(previousFrame) + " " + std::to_string(by) +
                                    " samples before";
                }
            }
            if (source->lostFrom >= 0 && lostFirstSample < 0 && frame >= source->lostFrom + source->lostFrames)
                lostFirstSample = position;
            const double outNs = double(position) * 1e9 / kRate;
            const double off = outNs - source->captureNs(frame);
            if (outNs - double(source->startNs) > 60e9) {
                leastOffNs = std::min(leastOffNs, off);
                mostOffNs = std::max(mostOffNs, off);
                // The pitch, minute by minute: source frames per sample handed on against the
                // source's own (its frames last 1 + ppm).
                if (minuteStartPosition < 0) {
                    minuteStartPosition = position;
                    minuteStartFrame = frame;
                } else if (position - minuteStartPosition >= std::int64_t(60 * kRate)) {
                    const double framesPerSample = double(frame - minuteStartFrame) / double(position - minuteStartPosition);
                    worstPitchError = std::max(worstPitchError, std::fabs(framesPerSample * (1.0 + source->ppm * 1e-6) - 1.0));
                    minuteStartPosition = position;
                    minuteStartFrame = frame;
                }
            }
            havePrevious = true;
            previousPosition = position;
            previousFrame = frame;
            lastFrame = frame;
        }
    }
};

enum class Road { ArrivalDated, BlockPacer };

struct DriftRun {
    Output out;
    std::vector<std::string> warnings;
    double ratio = 1.0;
    double leastRatio = 1.0, mostRatio = 1.0; // the ratio at every silence tick
    std::int64_t framesDelivered = 0;
    Source source;
};

DriftRun run(Road road, double ppm, std::int64_t lengthNs, std::int64_t lostFrom = -1, std::int64_t lostFrames = 0)
{
    platform::ManualClockScope manual;
    manual.advance(1s);
    DriftRun result;
    Source source;
    source.ppm = ppm;
    source.startNs = platform::clock().hostTimeNanoseconds();
    source.lostFrom = lostFrom;
    source.lostFrames = lostFrames;
    result.out.source = &source;
    result.out.latencyNs = road == Road::BlockPacer ? 1.02e9 : 0.0;

    MFSoundHandOver::Handlers handlers;
    handlers.capturing = [] { return true; };
    handlers.sound = [&](const platform::AudioSampleBufferRef& pcm) { result.out.take(pcm); };
    handlers.log = [&](std::int64_t level, const std::string& message) {
        if (level <= 3)
            result.warnings.push_back(message);
    };
    MFSoundHandOver handOver(std::move(handlers));
    handOver.resetSound();
    handOver.streamStarting(1);
    const auto format = platform::AudioStreamDescription::pcmFloat(kRate, 2);
    const auto deliver = [&](std::vector<std::uint8_t> bytes, std::int64_t timeNs) {
        handOver.handleStreamChunk(1, platform::AudioSampleBuffer::createPCM(format, std::move(bytes),
                                                                             platform::MediaTime::make(timeNs, 1000000000)),
                                   {-6.0});
    };
    constexpr std::int64_t kBlockFrames = 44100;
    platform::AudioBlockPacer pacer(8, int(kRate), 1000000000,
                                    [&](const std::uint8_t* data, std::size_t bytes, std::int64_t timeNs) {
                                        deliver(std::vector<std::uint8_t>(data, data + bytes), timeNs);
                                        return true;
                                    });
    const std::int64_t pieceFrames = road == Road::ArrivalDated ? kChunkFrames : kBlockFrames;
    std::int64_t piece = 0;
    const std::int64_t endNs = source.startNs + lengthNs;
    for (std::int64_t ms = 1; source.startNs + ms * kMs <= endNs; ++ms) {
        manual.advance(1ms);
        const std::int64_t now = platform::clock().hostTimeNanoseconds();
        // Pieces whose sound has been captured and whose read has come.
        while (true) {
            const std::int64_t first = piece * pieceFrames;
            const double capturedNs = source.captureNs(first + pieceFrames);
            const std::int64_t late = jitterNs(piece);
            if (capturedNs + double(late) > double(now))
                break;
            if (road == Road::ArrivalDated) {
                const bool lost = lostFrom >= 0 && first >= lostFrom && first < lostFrom + lostFrames;
                if (!lost)
                    deliver(source.frames(first, pieceFrames), std::llround(source.captureNs(first)) + late);
            } else {
                const auto bytes = source.frames(first, pieceFrames);
                pacer.push(bytes.data(), bytes.size());
            }
            result.framesDelivered = first + pieceFrames;
            ++piece;
        }
        if (road == Road::BlockPacer) {
            const auto due = pacer.nextDueNanoseconds();
            if (due && *due <= now)
                pacer.releaseDue();
        }
        if (ms % 20 == 0) {
            handOver.fillSilence();
            result.leastRatio = std::min(result.leastRatio, handOver.rateRatio());
            result.mostRatio = std::max(result.mostRatio, handOver.rateRatio());
        }
    }
    result.ratio = handOver.rateRatio();
    result.source = source;
    result.out.source = nullptr;
    return result;
}

struct DriftCase {
    std::string name;
    Road road;
    double ppm;
};

class MFSoundHandOverDrift : public ::testing::TestWithParam<DriftCase> {};

TEST_P(MFSoundHandOverDrift, AnHourFollowsTheSourceClockWithoutSilenceOrSkips)
{
    const auto& c = GetParam();
    const DriftRun r = run(c.road, c.ppm, 3600LL * 1000 * kMs);
    const Output& o = r.out;
    std::string warnings;
    for (const auto& w : r.warnings)
        warnings += w + "\n";
    EXPECT_TRUE(r.warnings.empty()) << warnings;
    EXPECT_EQ(o.silentSamples + o.silentRunSamples, 0) << "silent samples handed on after the first sound";
    EXPECT_EQ(o.jumps, 0) << "frames skipped or repeated, the first: " << o.firstJump;
    // Nothing lost: the frames handed on reach those delivered, less what still waits.
    EXPECT_GT(o.lastFrame, r.framesDelivered - std::int64_t(kRate * 1.1));
    EXPECT_GT(o.decoded, std::int64_t(kRate * 3300)); // the ramp's wraps aside
    // Each sample where its frame was captured, after the first minute: within a few ms of one
    // place (the block pacer's latency of a block and its margin is that place for a block
    // source).
    RecordProperty("least_off_ms", std::to_string(o.leastOffNs / 1e6));
    RecordProperty("most_off_ms", std::to_string(o.mostOffNs / 1e6));
    RecordProperty("worst_pitch_ppm", std::to_string(o.worstPitchError * 1e6));
    RecordProperty("ratio_ppm", std::to_string((r.ratio - 1.0) * 1e6));
    const double latency = c.road == Road::BlockPacer ? 1e9 + 20e6 : 0.0;
    EXPECT_GT(o.leastOffNs, latency - 10e6);
    EXPECT_LT(o.mostOffNs, latency + 45e6);
    // The block pacer's own line moves against the capture by its margin's correction (20.5 ms
    // measured at 1000 ppm fast): the hand-over follows it.
    EXPECT_LT(o.mostOffNs - o.leastOffNs, c.road == Road::BlockPacer ? 25e6 : 20e6)
        << "how far the line wandered against the capture";
    // The pitch is the source's own, minute by minute, to the resampling ratio's bound at most.
    EXPECT_LE(o.worstPitchError, MFSoundHandOver::kMaxRatioError);
    EXPECT_LE(o.worstPitchError, 300e-6);
    // The ratio found: the source's clock (through the block pacer, the pacer's own line, whose
    // period carries its margin's correction of up to half a percent at any moment).
    if (c.road == Road::ArrivalDated) {
        EXPECT_NEAR((r.ratio - 1.0) * 1e6, c.ppm, 50.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Clocks, MFSoundHandOverDrift,
                         ::testing::Values(DriftCase{"ArrivalDated1000ppmSlow", Road::ArrivalDated, 1000},
                                           DriftCase{"ArrivalDatedExact", Road::ArrivalDated, 0},
                                           DriftCase{"ArrivalDated1000ppmFast", Road::ArrivalDated, -1000},
                                           DriftCase{"BlockPacer1000ppmSlow", Road::BlockPacer, 1000},
                                           DriftCase{"BlockPacerExact", Road::BlockPacer, 0},
                                           DriftCase{"BlockPacer1000ppmFast", Road::BlockPacer, -1000}),
                         [](const ::testing::TestParamInfo<DriftCase>& info) { return info.param.name; });

// 300 ms of sound the server lost, two minutes in, on a clock 1000 ppm slow with 35 ms of jitter:
// silence takes its place at the chunk where it happened, so the sound after it is handed on
// where it was captured, and nothing after it is trimmed.
TEST(MFSoundHandOverDrift, AStepIsPlacedAtItsChunk)
{
    const std::int64_t lostFrom = 120 * std::int64_t(kRate) / kChunkFrames * kChunkFrames;
    const std::int64_t lostFrames = 15 * kChunkFrames; // 300 ms
    const DriftRun r = run(Road::ArrivalDated, 1000, 240LL * 1000 * kMs, lostFrom, lostFrames);
    const Output& o = r.out;
    ASSERT_GE(o.lostFirstSample, 0);
    const double handedOn = double(o.lostFirstSample) * 1e9 / kRate;
    const double captured = r.source.captureNs(lostFrom + lostFrames);
    EXPECT_NEAR(handedOn - captured, 0.0, 36e6) << "the first sound after the hole, ms after its capture";
    // The silence: the hole, within the jitter of the chunks after it.
    EXPECT_NEAR(double(o.silentSamples + o.silentRunSamples) / kRate * 1e3, 300.0, 36.0);
    // The sound before and after it runs on: the jumps read are the hole's and its two fades'
    // samples (each faded sample reads as another frame), none elsewhere.
    EXPECT_LE(o.jumps, 20) << o.firstJump;
}

// A broken clock, 2 % off (twenty times what the worst microphone seen drifts): the ratio never
// goes past its bound, so the pitch is never bent by more than 0.4 % (under a tenth of a
// semitone); the line keeps its place by steps instead (silence for a clock that slow, trims for
// one that fast): after two minutes it ends where the last sound delivered was captured, within
// the tolerance and a hold.
TEST(MFSoundHandOverDrift, ABrokenClockNeverDrivesTheRatioPastItsBound)
{
    for (const double ppm : {20000.0, -20000.0}) {
        const DriftRun r = run(Road::ArrivalDated, ppm, 120LL * 1000 * kMs);
        EXPECT_GE(r.leastRatio, 1.0 - MFSoundHandOver::kMaxRatioError) << ppm << " ppm";
        EXPECT_LE(r.mostRatio, 1.0 + MFSoundHandOver::kMaxRatioError) << ppm << " ppm";
        const double lineEndNs = double(r.out.endPosition) * 1e9 / kRate;
        const double offNs = lineEndNs - r.source.captureNs(r.framesDelivered);
        RecordProperty(ppm > 0 ? "slow_line_end_off_ms" : "fast_line_end_off_ms", std::to_string(offNs / 1e6));
        EXPECT_LT(std::fabs(offNs), double(MFSoundHandOver::kDriftToleranceNs + MFSoundHandOver::kHoldNs))
            << ppm << " ppm: the line ends " << offNs / 1e6 << " ms off the last sound's capture";
    }
}

} // namespace
} // namespace sound_drift_test
