// The block source's pacing on a manual clock: a simulated source hands over 2 s blocks of 44.1 kHz
// mono at once (in 64 KiB pieces, as PulseAudio does), its clock slow, exact or fast against the
// host's, for an hour of blocks; each frame carries its own index, so a frame dropped or handed on
// twice shows. What a listener downstream needs: every frame handed on once and in order, chunk
// after chunk on one time line without a hole or an overlap, never before its time and at most a
// little after, and its place against the source's capture bounded (it does not drift). A stall
// (the device stopped) and a backlog (the device held its blocks and gave them at once) are the two
// cases where a hole, or a drop, is the sound answer; each is bounded.

#include "platform/coreaudio/audio_block_pacer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace audio_block_pacer {

constexpr int kRate = 44100;
constexpr double kNominalNs = 1e9 / kRate;
constexpr std::uint32_t kBlockFrames = 88200; // 2 s
constexpr std::uint32_t kPieceFrames = 16384; // 64 KiB of mono float
constexpr std::int64_t kBlockNs = 2'000'000'000;
constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kSecond = 1'000'000'000;

// The device stops at `at`; a held backlog is given at once when it resumes, else the blocks it
// would have captured meanwhile never exist (its capture starts again at the resume).
struct Stall {
    std::int64_t at = 0;
    std::int64_t length = 0;
    bool heldBacklog = false;
};

struct Source {
    double ppm = 0;            // positive: fast (more frames per host second than nominal)
    std::int64_t jitterNs = 0; // each block arrives up to this much after its end
    std::int64_t lengthNs = 3600 * kSecond;
    std::optional<Stall> stall;
};

struct Handed {
    std::int64_t timeNs; // the chunk's date
    std::int64_t atNs;   // when it was handed on
    std::uint32_t first; // its first frame's index
    std::uint32_t frames;
};

struct Paced {
    std::vector<Handed> handed;
    std::vector<std::int64_t> captureNs; // per block: when its first frame was captured
    std::uint64_t pushed = 0;
    std::uint64_t dropped = 0, restarts = 0;
    double sourcePeriodNs = 0;
    double truePeriodNs = 0;

    std::int64_t captured(std::uint32_t frame) const
    {
        return captureNs[frame / kBlockFrames] + std::int64_t(double(frame % kBlockFrames) * truePeriodNs);
    }
};

// Feeds the source's blocks to a pacer on a manual clock, running its timer as the record stream
// does, to the end of the source and until nothing waits.
Paced pace(const Source& source)
{
    platform::ManualClock clock;
    Paced r;
    r.truePeriodNs = kNominalNs / (1.0 + source.ppm * 1e-6);
    platform::AudioBlockPacer pacer(
        sizeof(std::uint32_t), kRate, kBlockNs,
        [&](const std::uint8_t* data, std::size_t bytes, std::int64_t time) {
            std::uint32_t first = 0;
            std::memcpy(&first, data, sizeof first);
            r.handed.push_back({time, clock.hostTimeNanoseconds(), first, std::uint32_t(bytes / sizeof first)});
            return true;
        },
        &clock);

    struct Delivery {
        std::int64_t at;
        std::uint32_t first, frames;
    };
    std::vector<Delivery> deliveries;
    std::mt19937 random(7);
    std::uniform_int_distribution<std::int64_t> jitter(0, source.jitterNs);
    const std::int64_t start = clock.hostTimeNanoseconds();
    std::int64_t shift = 0; // the capture's start moved by a stall that lost the time
    std::vector<std::uint32_t> held;
    for (std::uint32_t block = 0;; ++block) {
        std::int64_t begin = start + shift + std::int64_t(double(block) * kBlockFrames * r.truePeriodNs);
        if (source.stall && !source.stall->heldBacklog && shift == 0 && begin >= start + source.stall->at) {
            shift = source.stall->length;
            begin += shift;
        }
        const std::int64_t end = begin + std::int64_t(double(kBlockFrames) * r.truePeriodNs);
        if (end - start > source.lengthNs)
            break;
        r.captureNs.push_back(begin);
        const bool holding = source.stall && source.stall->heldBacklog && end >= start + source.stall->at &&
                             end < start + source.stall->at + source.stall->length;
        if (holding) {
            held.push_back(block);
            continue;
        }
        std::int64_t at = end + 3 * kMs + jitter(random);
        held.push_back(block);
        for (const std::uint32_t b : held)
            for (std::uint32_t f = 0; f < kBlockFrames; f += kPieceFrames, at += kMs / 2)
                deliveries.push_back({at, b * kBlockFrames + f, std::min(kPieceFrames, kBlockFrames - f)});
        held.clear();
    }
    // Arrivals do not overtake one another.
    for (std::size_t i = 1; i < deliveries.size(); ++i)
        deliveries[i].at = std::max(deliveries[i].at, deliveries[i - 1].at);

    std::vector<std::uint32_t> piece;
    std::size_t next = 0;
    for (;;) {
        const auto due = pacer.nextDueNanoseconds();
        if (next == deliveries.size() && !due)
            break;
        const bool deliver = next < deliveries.size() && (!due || deliveries[next].at <= *due);
        const std::int64_t at = deliver ? deliveries[next].at : *due;
        if (at > clock.hostTimeNanoseconds())
            clock.advance(std::chrono::nanoseconds(at - clock.hostTimeNanoseconds()));
        if (!deliver) {
            pacer.releaseDue();
            continue;
        }
        const Delivery& d = deliveries[next++];
        piece.resize(d.frames);
        for (std::uint32_t i = 0; i < d.frames; ++i)
            piece[i] = d.first + i;
        pacer.push(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size() * sizeof(std::uint32_t));
        r.pushed += d.frames;
    }
    r.dropped = pacer.framesDropped();
    r.restarts = pacer.restarts();
    r.sourcePeriodNs = pacer.sourcePeriodNanoseconds();
    return r;
}

// What the chunks show, from `from` (host ns after the first chunk) on.
struct Seen {
    std::uint64_t handed = 0;
    std::uint64_t missing = 0, repeated = 0;          // frames, by their indices
    std::vector<std::int64_t> steps;                  // date against where the previous chunk ended, beyond 1 ms
    double largestStepNs = 0;                         // the largest within 1 ms
    std::int64_t earliestNs = 0, latestNs = 0;        // handed on against its date (negative: before it)
    std::int64_t leastOffsetNs = 0, mostOffsetNs = 0; // date against the capture of its first frame

    std::string describe() const
    {
        return std::to_string(handed) + " frames handed on, " + std::to_string(missing) + " missing, " +
               std::to_string(repeated) + " repeated; " + std::to_string(steps.size()) +
               " steps beyond 1 ms, largest other " + std::to_string(largestStepNs / 1e3) + " us; handed on " +
               std::to_string(double(earliestNs) / 1e6) + " to " + std::to_string(double(latestNs) / 1e6) +
               " ms after its date; dated " + std::to_string(double(leastOffsetNs) / 1e6) + " to " +
               std::to_string(double(mostOffsetNs) / 1e6) + " ms after its capture";
    }
};

Seen see(const Paced& r, std::int64_t from = 0)
{
    Seen s;
    if (r.handed.empty())
        return s;
    s.earliestNs = s.latestNs = r.handed[0].atNs - r.handed[0].timeNs;
    bool first = true;
    for (std::size_t i = 0; i < r.handed.size(); ++i) {
        const Handed& h = r.handed[i];
        s.handed += h.frames;
        if (i > 0) {
            const Handed& p = r.handed[i - 1];
            const std::uint32_t expected = p.first + p.frames;
            if (h.first > expected)
                s.missing += h.first - expected;
            else if (h.first < expected)
                s.repeated += expected - h.first;
            const double step = double(h.timeNs) - (double(p.timeNs) + double(p.frames) * kNominalNs);
            if (std::abs(step) > 1e6)
                s.steps.push_back(std::int64_t(step));
            else
                s.largestStepNs = std::max(s.largestStepNs, std::abs(step));
        }
        if (h.atNs - r.handed[0].atNs < from)
            continue;
        const std::int64_t late = h.atNs - h.timeNs, offset = h.timeNs - r.captured(h.first);
        if (first) {
            s.leastOffsetNs = s.mostOffsetNs = offset;
            first = false;
        }
        s.earliestNs = std::min(s.earliestNs, late);
        s.latestNs = std::max(s.latestNs, late);
        s.leastOffsetNs = std::min(s.leastOffsetNs, offset);
        s.mostOffsetNs = std::max(s.mostOffsetNs, offset);
    }
    return s;
}

struct DriftCase {
    const char* name;
    double ppm;
    std::int64_t jitterNs;
};

void PrintTo(const DriftCase& c, std::ostream* os) { *os << c.name; }

class AudioBlockPacerDrift : public testing::TestWithParam<DriftCase> {};

// An hour of blocks from a clock slow, exact or fast by a thousandth, on time, jittered by 40 ms or
// by 200 ms (a loaded server). Counted at the nominal rate, the slow one's time line would fall half
// a second behind every 8 minutes and start again (a hole of 0.5 s), the fast one's run 2.5 s
// ahead and drop what waited.
TEST_P(AudioBlockPacerDrift, AnHourOnOneTimeLineWithoutHoleOrDropAndABoundedOffset)
{
    const DriftCase c = GetParam();
    const Paced r = pace({c.ppm, c.jitterNs, 3600 * kSecond, std::nullopt});
    // The first minute measures the rate; from then on the offset holds.
    const Seen s = see(r, 60 * kSecond);
    SCOPED_TRACE(s.describe());
    RecordProperty("seen", s.describe());
    EXPECT_GE(r.pushed, std::uint64_t(3590) * kRate);
    EXPECT_EQ(r.restarts, 0u);
    EXPECT_EQ(r.dropped, 0u);
    EXPECT_EQ(s.handed, r.pushed);
    EXPECT_EQ(s.missing, 0u);
    EXPECT_EQ(s.repeated, 0u);
    EXPECT_TRUE(s.steps.empty());
    // The time line moves a chunk by its rate's departure: a thousandth of 20 ms, and the margin's
    // correction at most half a percent of it.
    EXPECT_LE(s.largestStepNs, 150e3);
    EXPECT_GE(s.earliestNs, 0);
    EXPECT_LE(s.latestNs, c.jitterNs + 2 * kMs);
    // Each frame is dated a block after its capture, plus the delivery's delay and the margin: no
    // drift over the hour.
    const std::int64_t block = std::int64_t(kBlockFrames * r.truePeriodNs);
    EXPECT_GE(s.leastOffsetNs, block);
    EXPECT_LE(s.mostOffsetNs, block + c.jitterNs + 60 * kMs);
    EXPECT_LE(s.mostOffsetNs - s.leastOffsetNs, c.jitterNs + 30 * kMs);
    // The source's own rate was found.
    EXPECT_NEAR(r.sourcePeriodNs / r.truePeriodNs, 1.0, 50e-6);
}

INSTANTIATE_TEST_SUITE_P(Clocks, AudioBlockPacerDrift,
                         testing::Values(DriftCase{"slow_1000ppm", -1000, 0}, DriftCase{"exact", 0, 0},
                                         DriftCase{"fast_1000ppm", 1000, 0},
                                         DriftCase{"slow_1000ppm_jittered", -1000, 40 * kMs},
                                         DriftCase{"exact_jittered", 0, 40 * kMs},
                                         DriftCase{"fast_1000ppm_jittered", 1000, 40 * kMs},
                                         DriftCase{"slow_1000ppm_loaded", -1000, 200 * kMs},
                                         DriftCase{"fast_1000ppm_loaded", 1000, 200 * kMs}),
                         [](const testing::TestParamInfo<DriftCase>& info) { return std::string(info.param.name); });

struct StallCase {
    const char* name;
    Stall stall;
    std::size_t restarts;     // and so holes
    std::int64_t leastHoleNs; // the hole's length, when there is one
    std::int64_t mostHoleNs;
    std::uint64_t leastDropped; // frames
    std::uint64_t mostDropped;
    std::int64_t latestNs; // handed on after its date, at most
};

void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

class AudioBlockPacerStall : public testing::TestWithParam<StallCase> {};

// A source that stalls and resumes, 1000 ppm slow and jittered by 20 ms: late by less than half a
// second, the time line runs on (what comes is handed on late, then the margin is made good); a
// device stopped for seconds leaves a hole as long as its silence and nothing is handed on late by
// half a second; one that held its blocks and gives them at once loses the oldest, down to one
// block, rather than lie seconds behind the pictures. Five minutes on, the offset is as before.
TEST_P(AudioBlockPacerStall, TheTimeLineRunsOnOrStartsAgainAtTheResume)
{
    const StallCase c = GetParam();
    Source source{-1000, 20 * kMs, 600 * kSecond, c.stall};
    const Paced r = pace(source);
    const Seen s = see(r);
    SCOPED_TRACE(s.describe());
    RecordProperty("seen", s.describe());
    EXPECT_EQ(r.restarts, c.restarts);
    ASSERT_EQ(s.steps.size(), c.restarts);
    if (c.restarts > 0) {
        EXPECT_GE(s.steps[0], c.leastHoleNs);
        EXPECT_LE(s.steps[0], c.mostHoleNs);
    }
    EXPECT_LE(s.largestStepNs, 150e3);
    EXPECT_GE(r.dropped, c.leastDropped);
    EXPECT_LE(r.dropped, c.mostDropped);
    EXPECT_EQ(s.missing, r.dropped);
    EXPECT_EQ(s.repeated, 0u);
    EXPECT_EQ(s.handed + r.dropped, r.pushed);
    EXPECT_GE(s.earliestNs, 0);
    EXPECT_LE(s.latestNs, c.latestNs);
    // Five minutes after the stall the offset is where it was before it, and nothing comes late.
    const Seen after = see(r, c.stall.at + 300 * kSecond);
    const std::int64_t block = std::int64_t(kBlockFrames * r.truePeriodNs);
    EXPECT_GE(after.leastOffsetNs, block) << after.describe();
    EXPECT_LE(after.mostOffsetNs, block + 80 * kMs) << after.describe();
    EXPECT_LE(after.latestNs, 22 * kMs) << after.describe();
}

INSTANTIATE_TEST_SUITE_P(
    Stalls, AudioBlockPacerStall,
    testing::Values(
        // Stopped for 0.3 s: run on, handed on late by as much, no hole.
        StallCase{"stopped_300ms", {120 * kSecond, 300 * kMs, false}, 0, 0, 0, 0, 0, 330 * kMs},
        // Stopped for 5 s: the hole is the silence, give or take the deliveries' jitter.
        StallCase{"stopped_5s", {120 * kSecond, 5 * kSecond, false}, 1, 4900 * kMs, 5100 * kMs, 0, 0, 30 * kMs},
        // Three blocks held, then given with the fourth: the time line ran dry 6 s before (the
        // hole); what arrives is four blocks at once, of which the oldest three (less the margin) go.
        StallCase{"held_6s",
                  {120 * kSecond, 6 * kSecond, true},
                  1,
                  5900 * kMs,
                  6100 * kMs,
                  3 * kBlockFrames - 2 * kRate / 10,
                  3 * kBlockFrames + kRate / 10,
                  30 * kMs}),
    [](const testing::TestParamInfo<StallCase>& info) { return std::string(info.param.name); });

} // namespace audio_block_pacer
