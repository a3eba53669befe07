// The sound's hand-over between microphone streams on a manual clock, as the capture manager drives
// it: streams started by choices and unplugs, their 20 ms chunks delivered a latency after their
// sound (each stream a level of its own, so every output sample tells whose it is), the silence
// timer every 20 ms, and streams stopped where the manager stops them (at a take-over, an unplug, a
// session's stop). Each row asserts the hand-over's own output: every buffer starting where the one
// before ended, to a sample; the streams heard in order; no more silence than the row allows; and
// the line ending, to a millisecond, where the sound playing was captured (no sound doubled, none
// lost, against the pictures).

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFSoundHandOver.h"
#include "platform/foundation/clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kMs = 1000000;
constexpr std::int64_t kChunkNs = 20 * kMs;

// A microphone stream as the sound server gives it: 20 ms chunks of its format, the first from
// its start, each delivered `latencyMs` after its sound ended and stamped `offsetMs` off its true
// time, give or take the 2 ms of jitter that dating by arrival gives (none on the first).
struct Microphone {
    double rate = 44100;
    int channels = 2;
    int latencyMs = 10;
    int offsetMs = 0;
    double ppm = 0; // its clock against the host's: a chunk of 20 ms of its sound takes 20 ms + ppm
    int jumpAt = -1, jumpMs = 0; // from chunk `jumpAt` on, its dates lie `jumpMs` further off
};

struct Action {
    enum Kind {
        Choose,     // a stream of `microphone` starts beside the others (stops none)
        Unplug,     // stream `stream` ends (its end handler); with `microphone`, a stand-in starts
        Stop,       // the session stops: every stream, then the sound is reset
    } kind;
    int atMs = 0;
    std::uint64_t stream = 0;
    Microphone microphone{};
    bool standIn = false;
};

struct Row {
    std::string name;
    std::vector<Action> actions; // the first stream (1) starts at 0 ms on a 44.1 kHz stereo microphone
    std::vector<std::uint64_t> heard; // streams heard, in order (0: silence)
    int silenceMs = 0;                // the most silence allowed after the first sound
    int lengthMs = 2000;
    int lineEndMs = 3; // how far the line may end from where the sound playing was captured
};

struct Stream {
    std::uint64_t id = 0;
    Microphone microphone;
    std::int64_t startNs = 0;
    std::int64_t nextChunk = 0; // index
    bool live = true;
    float level() const { return 0.05f * float(id); }
    std::int64_t chunkStart(std::int64_t index) const
    {
        return startNs + std::llround(double(index) * double(kChunkNs) * (1.0 + microphone.ppm * 1e-6));
    }
};

std::int64_t jitterNs(std::int64_t index) { return index % 4 == 1 ? 2 * kMs : index % 4 == 3 ? -2 * kMs : 0; }

platform::AudioSampleBufferRef chunkOf(const Stream& s, std::int64_t index)
{
    const auto frames = std::size_t(std::llround(s.microphone.rate * 0.02));
    std::vector<float> samples(frames * std::size_t(s.microphone.channels), s.level());
    std::vector<std::uint8_t> bytes(samples.size() * 4);
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    return platform::AudioSampleBuffer::createPCM(
        platform::AudioStreamDescription::pcmFloat(s.microphone.rate, s.microphone.channels), std::move(bytes),
        platform::MediaTime::make(s.chunkStart(index) + s.microphone.offsetMs * kMs + jitterNs(index) +
                                      (s.microphone.jumpAt >= 0 && index >= s.microphone.jumpAt ? s.microphone.jumpMs * kMs : 0),
                                  1000000000));
}

struct RoadRun {
    std::vector<platform::AudioSampleBufferRef> out;
    std::vector<std::string> faults;
    std::vector<std::uint64_t> heard;
    std::int64_t silentSamples = 0;
    std::int64_t lineOffNs = 0; // where the line ends less where the sound playing was captured
    std::vector<std::uint64_t> liveAtEnd;
};

RoadRun runRoad(const Row& row)
{
    platform::ManualClockScope manual;
    RoadRun result;
    bool capturing = true;
    std::vector<std::uint64_t> tookOver; // the control queue's tasks: done at the next millisecond
    MFSoundHandOver::Handlers handlers;
    handlers.capturing = [&] { return capturing; };
    handlers.sound = [&](const platform::AudioSampleBufferRef& pcm) { result.out.push_back(pcm); };
    handlers.tookOver = [&](std::uint64_t stream) { tookOver.push_back(stream); };
    MFSoundHandOver handOver(std::move(handlers));
    handOver.resetSound();

    std::map<std::uint64_t, Stream> streams;
    std::uint64_t count = 0;
    const auto start = [&](const Microphone& microphone) {
        Stream s;
        s.id = ++count;
        s.microphone = microphone;
        s.startNs = platform::clock().hostTimeNanoseconds();
        streams[s.id] = s;
        handOver.streamStarting(s.id);
    };
    const auto stop = [&](std::uint64_t id) {
        auto& s = streams.at(id);
        if (!s.live)
            return;
        s.live = false;
        handOver.streamStopped(id);
    };
    start(Microphone{});
    std::uint64_t lastPlayed = 0;
    std::int64_t lastChunkEnd = 0;
    for (int ms = 1; ms <= row.lengthMs; ++ms) {
        manual.advance(1ms);
        const std::int64_t now = platform::clock().hostTimeNanoseconds();
        // The manager's control queue: a take-over stops the streams started before it.
        for (const auto id : std::exchange(tookOver, {}))
            for (auto& [other, s] : streams)
                if (other < id)
                    stop(other);
        for (const auto& a : row.actions) {
            if (a.atMs != ms)
                continue;
            if (a.kind == Action::Choose) {
                start(a.microphone);
            } else if (a.kind == Action::Unplug) {
                stop(a.stream);
                bool any = false;
                for (const auto& [id, s] : streams)
                    any = any || s.live;
                if (a.standIn)
                    start(a.microphone);
                else if (!any)
                    handOver.startSilence();
            } else {
                // As the manager stops: recording first, then the streams, then the sound.
                capturing = false;
                for (auto& [id, s] : streams)
                    stop(id);
                handOver.resetSound();
            }
        }
        // Chunks due now, in the order of their delivery.
        for (auto& [id, s] : streams) {
            while (s.live && s.chunkStart(s.nextChunk + 1) + s.microphone.latencyMs * kMs <= now) {
                handOver.handleStreamChunk(id, chunkOf(s, s.nextChunk), {-6.0});
                if (handOver.playingStream() == id) {
                    lastPlayed = id;
                    lastChunkEnd = s.chunkStart(s.nextChunk + 1) + s.microphone.offsetMs * kMs +
                                   (s.microphone.jumpAt >= 0 && s.nextChunk >= s.microphone.jumpAt ? s.microphone.jumpMs * kMs : 0);
                }
                ++s.nextChunk;
            }
        }
        if (ms % 20 == 0)
            handOver.fillSilence();
    }
    for (const auto& [id, s] : streams)
        if (s.live)
            result.liveAtEnd.push_back(id);

    // The output: continuous to a sample; whose each sample is.
    std::int64_t next = 0;
    std::int64_t firstSound = -1, position = 0;
    for (std::size_t i = 0; i < result.out.size(); ++i) {
        const auto& b = result.out[i];
        if (b->description() != MFSoundHandOver::soundFormat())
            result.faults.push_back("buffer " + std::to_string(i) + " is not in the sound format");
        if (b->presentationTime().timescale != 44100)
            result.faults.push_back("buffer " + std::to_string(i) + " not on the 44.1 kHz line");
        if (i > 0 && b->presentationTime().value != next)
            result.faults.push_back("buffer " + std::to_string(i) + " starts " +
                                    std::to_string(b->presentationTime().value - next) + " samples off the line");
        next = b->presentationTime().value + std::int64_t(b->frameCount());
        const auto* f = reinterpret_cast<const float*>(b->data().data());
        for (std::size_t frame = 0; frame < b->frameCount(); ++frame, ++position) {
            const float v = f[frame * 2];
            const auto id = std::uint64_t(std::lround(v / 0.05f));
            const bool clean = std::fabs(v - 0.05f * float(id)) < 0.002f && std::fabs(f[frame * 2 + 1] - v) < 0.002f;
            if (!clean)
                continue; // a resampler's edge
            if (id != 0 && firstSound < 0)
                firstSound = position;
            if (id == 0 && firstSound >= 0)
                ++result.silentSamples;
            if (result.heard.empty() || result.heard.back() != id)
                result.heard.push_back(id);
        }
    }
    // Runs of a few samples (a resampler's edge that happened to match a level) aside.
    if (!result.out.empty() && lastPlayed != 0) {
        const std::int64_t endNs = std::llround(double(next) * 1e9 / 44100);
        result.lineOffNs = endNs - lastChunkEnd;
    }
    return result;
}

std::string list(const std::vector<std::uint64_t>& v)
{
    std::string s;
    for (auto x : v)
        s += (s.empty() ? "" : " ") + std::to_string(x);
    return s;
}

const Microphone kMono48k{48000, 1, 10, 0};
const Microphone kMono16k{16000, 1, 10, 0};
const Microphone kStereo{44100, 2, 10, 0};

class MFSoundHandOverTable : public ::testing::TestWithParam<Row> {};

TEST_P(MFSoundHandOverTable, TheLineRunsOnToASampleWithTheRightSound)
{
    const Row& row = GetParam();
    const RoadRun r = runRoad(row);
    ASSERT_FALSE(r.out.empty());
    EXPECT_TRUE(r.faults.empty()) << r.faults.size() << " faults, the first: " << r.faults.front();
    if (!row.heard.empty()) {
        EXPECT_EQ(list(r.heard), list(row.heard)) << "streams heard in order (0: silence)";
    }
    EXPECT_LE(double(r.silentSamples) / 44.1, row.silenceMs + 0.05) << "silence after the first sound, ms";
    const bool stopped = std::any_of(row.actions.begin(), row.actions.end(),
                                     [](const Action& a) { return a.kind == Action::Stop; });
    if (!stopped) {
        // The line ends where the sound playing was captured: to the jitter of a chunk spliced in
        // and a millisecond (a converter holds a few samples).
        EXPECT_LE(std::llabs(r.lineOffNs), row.lineEndMs * kMs) << "the line ends " << r.lineOffNs / 1e6 << " ms off the sound";
        // Only the stream playing is left running.
        EXPECT_EQ(r.liveAtEnd.size(), 1u) << "streams still running: " << list(r.liveAtEnd);
    }
}

Action choose(int atMs, Microphone m = kStereo) { return {Action::Choose, atMs, 0, m}; }
Action unplug(int atMs, std::uint64_t stream) { return {Action::Unplug, atMs, stream}; }
Action unplugFor(int atMs, std::uint64_t stream, Microphone standIn) { return {Action::Unplug, atMs, stream, standIn, true}; }
Action stopAt(int atMs) { return {Action::Stop, atMs}; }

Microphone late(int latencyMs, Microphone m = kStereo)
{
    m.latencyMs = latencyMs;
    return m;
}
Microphone clocked(double ppm, Microphone m = kStereo)
{
    m.ppm = ppm;
    return m;
}
Microphone jumped(int atChunk, int ms, Microphone m = kStereo)
{
    m.jumpAt = atChunk;
    m.jumpMs = ms;
    return m;
}
Microphone stamped(int offsetMs, Microphone m = kStereo)
{
    m.offsetMs = offsetMs;
    return m;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, MFSoundHandOverTable,
    ::testing::Values(
        Row{"OneMicrophone", {}, {1}, 0},
        // Two choices 60 ms apart: the first's first chunk arrives before the second starts.
        Row{"TwoChoicesWithin100ms", {choose(1000), choose(1060)}, {1, 2, 3}, 0},
        // Three, 30 ms apart: each one's first chunk arrives as the next starts.
        Row{"ThreeChoicesWithin100ms", {choose(1000), choose(1030), choose(1060)}, {1, 2, 3, 4}, 0},
        // The next choice starts before the previous one delivered: that one is never heard.
        Row{"AChoiceOvertakenBeforeItDelivers", {choose(1000, late(100)), choose(1020)}, {1, 3}, 0},
        // The one playing unplugged while the chosen one has not delivered yet: no silence is laid
        // over the chosen one's sound meanwhile, which follows the unplugged one's as it was captured.
        Row{"UnplugOfTheOnePlayingDuringAHandOver", {choose(1000, late(200)), unplug(1050, 1)}, {1, 2}, 0},
        // The chosen one unplugged before it delivered: the one playing goes on, a stand-in of it
        // (another stream of the same microphone) takes over.
        Row{"UnplugOfTheChosenOneDuringAHandOver", {choose(1000, late(200)), unplugFor(1050, 2, kStereo)}, {1, 3}, 0},
        // The session stops while a choice waits for its turn: the line ends with the one playing.
        Row{"StopDuringAHandOver", {choose(1000, late(100)), stopAt(1050)}, {1}, 0},
        Row{"FormatChanges", {choose(600, kMono48k), choose(1200, kMono16k), choose(1800, kStereo)}, {1, 2, 3, 4}, 0, 2400},
        // The new stream's sound stamped 30 ms before the end of what was handed on: trimmed.
        Row{"OverlapAtTheSwitch", {choose(1000, stamped(-30))}, {1, 2}, 0},
        // The one playing unplugged, its stand-in's sound stamped 30 ms after where the silence
        // has come: silence fills the hole, to a sample.
        Row{"HoleAtTheSwitch", {unplugFor(1000, 1, stamped(30))}, {1, 0, 2}, 20 + 30 + 1},
        // The one playing unplugged, its stand-in delivering 250 ms later: silence stands in from
        // where the unplugged one's sound ended (its chunk still on the way lost) to the stand-in's
        // start, not over the stand-in's sound from its start on.
        Row{"AStandInThatDeliversLate", {unplugFor(1000, 1, late(250))}, {1, 0, 2}, 20 + 1},
        // A source whose clock runs 2000 ppm slow (20 ms of its sound take 20.04 ms: its chunks'
        // dates run ahead of the line by 0.04 ms a chunk) for a minute: the line follows with silence, about 120 ms of it in all,
        // never ending further off than the tolerance and five chunks' drift.
        Row{"ASlowSourceClock", {choose(100, clocked(2000))}, {}, 120 + 41, 60000, 41},
        // ... or 2000 ppm fast: the overlap is trimmed, no silence.
        Row{"AFastSourceClock", {choose(100, clocked(-2000))}, {1, 2}, 0, 60000, 41},
        // A stream's dates jumping half a second back (a backlog dated by its arrival): the half
        // second the line is ahead is dropped, chunk after chunk, once the offset has lasted.
        Row{"DatesJumpingBackHalfASecond", {choose(100, jumped(50, -500))}, {1, 2}, 0, 3000, 41},
        // ... or ahead: silence fills the half second.
        Row{"DatesJumpingAheadHalfASecond", {choose(100, jumped(50, 500))}, {1, 2, 0, 2}, 500 + 1, 3000, 41}),
    [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

// The level follows the stream playing and reads 0 while silence stands in; fillingSilence says so.
TEST(MFSoundHandOver, TheLevelAndTheSilenceFlagFollowTheStreamPlaying)
{
    platform::ManualClockScope manual;
    double level = -1;
    MFSoundHandOver::Handlers handlers;
    handlers.level = [&](double l) { level = l; };
    MFSoundHandOver handOver(std::move(handlers));
    handOver.resetSound();
    handOver.streamStarting(1);
    Stream s;
    s.id = 1;
    s.startNs = platform::clock().hostTimeNanoseconds();
    manual.advance(40ms);
    handOver.handleStreamChunk(1, chunkOf(s, 0), {-25.0, -25.0});
    EXPECT_DOUBLE_EQ(level, 0.5);
    EXPECT_FALSE(handOver.fillingSilence());
    handOver.streamStopped(1);
    EXPECT_TRUE(handOver.fillingSilence());
    EXPECT_DOUBLE_EQ(level, 0.0);
}

} // namespace
