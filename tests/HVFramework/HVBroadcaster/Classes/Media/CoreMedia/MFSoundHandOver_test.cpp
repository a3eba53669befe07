// The sound's hand-over between microphone streams on a manual clock, as the capture manager drives
// it: streams started by choices and unplugs, their 20 ms chunks delivered a latency after their
// sound and dated by their arrival (later by up to the row's jitter), the silence timer every 20 ms,
// and streams stopped where the manager stops them (at a take-over, an unplug, a session's stop).
// Every frame tells whose it is and which it is: a stereo stream's left channel is its own level,
// its right a ramp of its frame index, so each output sample's source time is known. Each row
// asserts the hand-over's own output: every buffer starting where the one before ended, to a
// sample; the streams heard in order; no more silence than the row allows; every sample of sound
// handed on at the time it was captured, within the row's bound (no sound doubled, none lost,
// against the pictures); and the line ending where the sound playing was captured.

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

// A microphone stream as the sound server gives it: 20 ms chunks of its format, the first from
// its start, each delivered `latencyMs` after its sound ended and stamped `offsetMs` off its true
// time, give or take the jitter that dating by arrival gives: 2 ms either way (none on the first),
// or with `jitterMs`, later by 0 to jitterMs (a loaded machine's reads; the first chunk's too).
struct Microphone {
    double rate = 44100;
    int channels = 2;
    int latencyMs = 10;
    int offsetMs = 0;
    double ppm = 0; // its clock against the host's: a chunk of 20 ms of its sound takes 20 ms + ppm
    int jumpAt = -1, jumpMs = 0; // from chunk `jumpAt` on, its sound lies `jumpMs` further off (lost, or a backlog)
    int jitterMs = 0;
    // From `stallAtMs` after its start the sound server stalls for `stallMs`: nothing is delivered,
    // and then what it owes comes in a burst `burstSpeed` times faster than real time, each chunk
    // dated by its arrival (a device's backlog read as fast as the server takes it).
    int stallAtMs = -1, stallMs = 0;
    int burstSpeed = 20;
    // The stall's sound never comes (the server lost it): what follows is its sound after the stall, on time.
    bool stallLost = false;
    int chunkMs = 20; // a chunk's length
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
    int sourceTimeMs = 3; // how far any sample of sound may be handed on from where it was captured
    Microphone first{};   // stream 1's
    int staleWarningMs = 0; // the one "stale microphone sound dropped" warning's amount, within 40 ms (0: none)
    // Gaps left in the line (more than a second of nothing), and the time after the first sound
    // over which the line's samples are not bounded by their capture (a backlog's few chunks laid
    // before it is found, sound captured long before): {fromMs, toMs}, none when equal.
    int gaps = 0;
    int unboundedFromMs = 0, unboundedToMs = 0;
    // The rate ratio at the end no further from 1 than this (0: not checked): no pitch bent for long.
    double ratioPpm = 0;
};

struct Stream {
    std::uint64_t id = 0;
    Microphone microphone;
    std::int64_t startNs = 0;
    std::int64_t nextChunk = 0; // index
    bool live = true;
    float level() const { return 0.05f * float(id); }
    std::int64_t chunkNs() const { return microphone.chunkMs * kMs; }
    std::int64_t framesPerChunk() const { return std::llround(microphone.rate * microphone.chunkMs / 1000.0); }
    std::int64_t chunkStart(std::int64_t index) const
    {
        return startNs + std::llround(double(index) * double(chunkNs()) * (1.0 + microphone.ppm * 1e-6));
    }
    // Chunk `index` is never delivered: its sound lies within a stall the server lost.
    bool lost(std::int64_t index) const
    {
        const std::int64_t from = startNs + microphone.stallAtMs * kMs;
        return microphone.stallLost && microphone.stallAtMs >= 0 && chunkStart(index) >= from &&
               chunkStart(index) < from + microphone.stallMs * kMs;
    }
    std::int64_t jumpNs(std::int64_t index) const
    {
        return microphone.jumpAt >= 0 && index >= microphone.jumpAt ? microphone.jumpMs * kMs : 0;
    }
    // Where frame `frame` of the stream was captured (host ns): lost sound and backlogs count.
    double sourceTimeNs(std::int64_t frame) const
    {
        const std::int64_t index = frame / framesPerChunk();
        const double within = double(frame % framesPerChunk()) * 1e9 / microphone.rate * (1.0 + microphone.ppm * 1e-6);
        return double(chunkStart(index) + microphone.offsetMs * kMs + jumpNs(index)) + within;
    }
    // When chunk `index` is delivered (host ns), and its date then.
    std::int64_t deliveryNs(std::int64_t index) const
    {
        const std::int64_t due = chunkStart(index + 1) + microphone.latencyMs * kMs;
        if (microphone.stallAtMs < 0)
            return due;
        const std::int64_t stallFrom = startNs + microphone.stallAtMs * kMs;
        const std::int64_t stallTo = stallFrom + microphone.stallMs * kMs;
        if (due < stallFrom || microphone.stallLost)
            return due;
        // Owed at the stall's end: the burst hands them on `burstSpeed` times faster than their
        // sound, until it has caught up with the chunks due in real time.
        const std::int64_t firstOwed = (stallFrom - startNs) / chunkNs(); // about
        const std::int64_t burst = stallTo + (index - firstOwed) * chunkNs() / microphone.burstSpeed;
        return std::max(due, burst);
    }
    bool inBurst(std::int64_t index) const
    {
        return microphone.stallAtMs >= 0 && !microphone.stallLost && deliveryNs(index) > chunkStart(index + 1) + microphone.latencyMs * kMs;
    }
    std::int64_t jitterNs(std::int64_t index) const
    {
        if (microphone.jitterMs == 0)
            return index % 4 == 1 ? 2 * kMs : index % 4 == 3 ? -2 * kMs : 0;
        // Later by 0 to jitterMs: half the chunks within 5 ms of their sound, the rest anywhere.
        std::uint64_t x = std::uint64_t(index) * 0x9E3779B97F4A7C15ull + id * 0xBF58476D1CE4E5B9ull;
        x ^= x >> 31;
        x *= 0x94D049BB133111EBull;
        x ^= x >> 29;
        const double u = double(x % 1000000) / 1e6;
        const double spread = (x >> 40) % 2 == 0 ? std::min(5.0, double(microphone.jitterMs)) : double(microphone.jitterMs);
        return std::llround(u * spread * double(kMs));
    }
};

// A ramp of the frame index in the right channel, once every kRamp frames (1.5 s).
constexpr std::int64_t kRamp = 65536;
float rampOf(std::int64_t frame) { return float(double(frame % kRamp) / double(kRamp) * 0.8 - 0.4); }

platform::AudioSampleBufferRef chunkOf(const Stream& s, std::int64_t index)
{
    const auto frames = std::size_t(s.framesPerChunk());
    const auto channels = std::size_t(s.microphone.channels);
    std::vector<float> samples(frames * channels, s.level());
    if (channels == 2)
        for (std::size_t f = 0; f < frames; ++f)
            samples[2 * f + 1] = rampOf(index * s.framesPerChunk() + std::int64_t(f));
    std::vector<std::uint8_t> bytes(samples.size() * 4);
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    return platform::AudioSampleBuffer::createPCM(
        platform::AudioStreamDescription::pcmFloat(s.microphone.rate, s.microphone.channels), std::move(bytes),
        platform::MediaTime::make(s.inBurst(index) ? s.deliveryNs(index) - s.chunkNs()
                                                   : s.chunkStart(index) + s.microphone.offsetMs * kMs + s.jitterNs(index) +
                                                         s.jumpNs(index),
                                  1000000000));
}

struct RoadRun {
    std::vector<platform::AudioSampleBufferRef> out;
    std::vector<std::string> faults;
    std::vector<std::uint64_t> heard;
    std::int64_t silentSamples = 0;
    std::int64_t lineOffNs = 0; // where the line ends less where the sound playing was captured
    double worstSourceOffNs = 0; // the sample of sound handed on furthest from where it was captured
    std::string worstSourceOff;
    std::int64_t timedSamples = 0;
    std::vector<std::uint64_t> liveAtEnd;
    std::vector<std::string> warnings;
    int gaps = 0; // the line started again more than a second on
    double ratio = 1.0; // the ratio at the end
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
    handlers.log = [&](std::int64_t level, const std::string& message) {
        if (level <= 3)
            result.warnings.push_back(message);
    };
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
    start(row.first);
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
            while (s.live && s.deliveryNs(s.nextChunk) <= now) {
                if (s.lost(s.nextChunk)) {
                    ++s.nextChunk;
                    continue;
                }
                handOver.handleStreamChunk(id, chunkOf(s, s.nextChunk), {-6.0});
                if (handOver.playingStream() == id) {
                    lastPlayed = id;
                    lastChunkEnd = s.chunkStart(s.nextChunk + 1) + s.microphone.offsetMs * kMs + s.jumpNs(s.nextChunk);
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
    result.ratio = handOver.rateRatio();

    // The output: continuous to a sample; whose each sample is, and which of its frames.
    std::int64_t next = 0;
    std::int64_t firstSound = -1, position = 0;
    std::uint64_t runId = 0;
    std::int64_t runLength = 0;
    struct Timed {
        std::uint64_t id;
        std::int64_t at, frame;
        double offNs;
    };
    std::vector<Timed> run;
    const auto flush = [&] {
        if (run.size() >= 32) {
            for (const auto& t : run) {
                ++result.timedSamples;
                if (std::fabs(t.offNs) > std::fabs(result.worstSourceOffNs)) {
                    result.worstSourceOffNs = t.offNs;
                    result.worstSourceOff = "stream " + std::to_string(t.id) + "'s frame " + std::to_string(t.frame) +
                                            " handed on at sample " + std::to_string(t.at) + ", " +
                                            std::to_string(t.offNs / 1e6) + " ms after its capture";
                }
            }
        }
        run.clear();
    };
    for (std::size_t i = 0; i < result.out.size(); ++i) {
        const auto& b = result.out[i];
        if (b->description() != MFSoundHandOver::soundFormat())
            result.faults.push_back("buffer " + std::to_string(i) + " is not in the sound format");
        if (b->presentationTime().timescale != 44100)
            result.faults.push_back("buffer " + std::to_string(i) + " not on the 44.1 kHz line");
        if (i > 0 && b->presentationTime().value - next > 44100)
            ++result.gaps;
        else if (i > 0 && b->presentationTime().value != next)
            result.faults.push_back("buffer " + std::to_string(i) + " starts " +
                                    std::to_string(b->presentationTime().value - next) + " samples off the line");
        next = b->presentationTime().value + std::int64_t(b->frameCount());
        const auto* f = reinterpret_cast<const float*>(b->data().data());
        for (std::size_t frame = 0; frame < b->frameCount(); ++frame, ++position) {
            const float left = f[frame * 2], right = f[frame * 2 + 1];
            const auto id = std::uint64_t(std::lround(left / 0.05f));
            if (std::fabs(left - 0.05f * float(id)) >= 0.002f || (id != 0 && !streams.count(id)))
                continue; // a resampler's edge, or a fade
            if (id == 0 && std::fabs(right) >= 0.002f)
                continue;
            // Streams heard: runs of at least 32 samples (a fade passes other levels on its way).
            if (id == runId) {
                if (++runLength == 32 && (result.heard.empty() || result.heard.back() != id))
                    result.heard.push_back(id);
            } else {
                runId = id;
                runLength = 1;
            }
            if (id != 0 && firstSound < 0)
                firstSound = position;
            if (id == 0) {
                if (firstSound >= 0)
                    ++result.silentSamples;
                continue;
            }
            const Stream& s = streams.at(id);
            if (s.microphone.channels != 2)
                continue;
            // Which frame of its stream: the ramp, placed by the time handed on (within 0.7 s).
            const double outNs = double(b->presentationTime().value + std::int64_t(frame)) * 1e9 / 44100;
            const double phase = (double(right) + 0.4) / 0.8 * double(kRamp);
            if (phase < 2048 || phase > double(kRamp) - 2048)
                continue; // the ramp's wrap, its step ringing through the resampler
            const double guess = (outNs - double(s.startNs + s.microphone.offsetMs * kMs)) * s.microphone.rate / 1e9;
            const auto frameIndex = std::llround(phase + std::round((guess - phase) / double(kRamp)) * double(kRamp));
            // Counted in runs of 32 samples that follow one another frame by frame: a fade's
            // samples, or a flushed resampler's last ones, are not its stream's frames.
            const std::int64_t at = b->presentationTime().value + std::int64_t(frame);
            const double sinceStartMs = (outNs - double(streams.at(1).startNs)) / 1e6;
            if (sinceStartMs >= row.unboundedFromMs && sinceStartMs < row.unboundedToMs)
                continue; // a backlog's chunks laid before it was found: not where they were captured
            if (!run.empty() && (run.back().id != id || std::llabs(frameIndex - run.back().frame - (at - run.back().at)) > 2))
                flush();
            run.push_back({id, at, frameIndex, outNs - s.sourceTimeNs(frameIndex)});
        }
    }
    flush();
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
    EXPECT_EQ(r.gaps, row.gaps) << "the line started again after more than a second of nothing";
    // Every sample of sound where it was captured.
    EXPECT_GT(r.timedSamples, 0);
    EXPECT_LE(std::fabs(r.worstSourceOffNs), double(row.sourceTimeMs * kMs)) << r.worstSourceOff;
    const bool stopped = std::any_of(row.actions.begin(), row.actions.end(),
                                     [](const Action& a) { return a.kind == Action::Stop; });
    if (!stopped) {
        // The line ends where the sound playing was captured: to the jitter of a chunk spliced in
        // and a millisecond (a converter holds a few samples), less the fade's samples held back.
        const double held = MFSoundHandOver::kFadeFrames * 1e9 / 44100;
        EXPECT_LE(std::fabs(double(r.lineOffNs) + held), double(row.lineEndMs * kMs))
            << "the line ends " << r.lineOffNs / 1e6 << " ms off the sound";
        // Only the stream playing is left running.
        EXPECT_EQ(r.liveAtEnd.size(), 1u) << "streams still running: " << list(r.liveAtEnd);
    }
    if (row.ratioPpm > 0) {
        EXPECT_LE(std::fabs(r.ratio - 1.0) * 1e6, row.ratioPpm) << "the ratio at the end, off 1 in ppm";
    }
    std::string warnings;
    for (const auto& w : r.warnings)
        warnings += w + "\n";
    if (row.staleWarningMs == 0) {
        EXPECT_TRUE(r.warnings.empty()) << warnings;
    } else {
        ASSERT_EQ(r.warnings.size(), 1u) << warnings;
        const std::string words = "stale microphone sound dropped: ";
        ASSERT_EQ(r.warnings[0].rfind(words, 0), 0u) << warnings;
        EXPECT_NEAR(std::stod(r.warnings[0].substr(words.size())), row.staleWarningMs, 40) << warnings;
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
Microphone stalled(int atMs, int forMs, Microphone m = kStereo)
{
    m.stallAtMs = atMs;
    m.stallMs = forMs;
    return m;
}
// Delivery held up (the machine busy) from `atMs` for `forMs`, 5 ms chunks (of 48 kHz sound, a whole
// number of frames): what was held comes in a burst `burstSpeed` times faster than real time, the
// chunks dated by their arrival.
Microphone held(int atMs, int forMs, int burstSpeed)
{
    Microphone m = stalled(atMs, forMs);
    m.rate = 48000;
    m.chunkMs = 5;
    m.burstSpeed = burstSpeed;
    return m;
}
// ... or the server lost the sound of those `forMs`: what follows is the sound after it, on time.
Microphone lostFor(int atMs, int forMs)
{
    Microphone m = held(atMs, forMs, 1);
    m.stallLost = true;
    return m;
}
Microphone jittery(int jitterMs, Microphone m = kStereo)
{
    m.jitterMs = jitterMs;
    return m;
}

Row row(std::string name, std::vector<Action> actions, std::vector<std::uint64_t> heard, int silenceMs)
{
    Row r;
    r.name = std::move(name);
    r.actions = std::move(actions);
    r.heard = std::move(heard);
    r.silenceMs = silenceMs;
    return r;
}
Row lasting(int lengthMs, Row r)
{
    r.lengthMs = lengthMs;
    return r;
}
Row within(int sourceTimeMs, int lineEndMs, Row r)
{
    r.sourceTimeMs = sourceTimeMs;
    r.lineEndMs = lineEndMs;
    return r;
}
Row from(Microphone first, Row r)
{
    r.first = first;
    return r;
}
Row gapped(int gaps, int unboundedFromMs, int unboundedToMs, Row r)
{
    r.gaps = gaps;
    r.unboundedFromMs = unboundedFromMs;
    r.unboundedToMs = unboundedToMs;
    return r;
}
Row steady(double ratioPpm, Row r)
{
    r.ratioPpm = ratioPpm;
    return r;
}
Row warned(int staleMs, Row r)
{
    r.staleWarningMs = staleMs;
    return r;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, MFSoundHandOverTable,
    ::testing::Values(
        row("OneMicrophone", {}, {1}, 0),
        // Two choices 60 ms apart: the first's first chunk arrives before the second starts.
        row("TwoChoicesWithin100ms", {choose(1000), choose(1060)}, {1, 2, 3}, 0),
        // Three, 30 ms apart: each one's first chunk arrives as the next starts.
        row("ThreeChoicesWithin100ms", {choose(1000), choose(1030), choose(1060)}, {1, 2, 3, 4}, 0),
        // The next choice starts before the previous one delivered: that one is never heard.
        row("AChoiceOvertakenBeforeItDelivers", {choose(1000, late(100)), choose(1020)}, {1, 3}, 0),
        // The one playing unplugged while the chosen one has not delivered yet: no silence is laid
        // over the chosen one's sound meanwhile, which follows the unplugged one's as it was captured.
        row("UnplugOfTheOnePlayingDuringAHandOver", {choose(1000, late(200)), unplug(1050, 1)}, {1, 2}, 0),
        // The chosen one unplugged before it delivered: the one playing goes on, a stand-in of it
        // (another stream of the same microphone) takes over.
        row("UnplugOfTheChosenOneDuringAHandOver", {choose(1000, late(200)), unplugFor(1050, 2, kStereo)}, {1, 3}, 0),
        // The session stops while a choice waits for its turn: the line ends with the one playing.
        row("StopDuringAHandOver", {choose(1000, late(100)), stopAt(1050)}, {1}, 0),
        lasting(2400, row("FormatChanges", {choose(600, kMono48k), choose(1200, kMono16k), choose(1800, kStereo)},
                          {1, 2, 3, 4}, 0)),
        // The new stream's sound stamped 30 ms before the end of what was handed on: trimmed.
        row("OverlapAtTheSwitch", {choose(1000, stamped(-30))}, {1, 2}, 0),
        // The one playing unplugged, its stand-in's sound stamped 30 ms after where the silence
        // has come: silence fills the hole, to a sample.
        row("HoleAtTheSwitch", {unplugFor(1000, 1, stamped(30))}, {1, 0, 2}, 20 + 30 + 1),
        // The one playing unplugged, its stand-in delivering 250 ms later: silence stands in from
        // where the unplugged one's sound ended (its chunk still on the way lost) to the stand-in's
        // start, not over the stand-in's sound from its start on.
        row("AStandInThatDeliversLate", {unplugFor(1000, 1, late(250))}, {1, 0, 2}, 20 + 1),
        // The old stream's sound lags the new one's by less than the take-over wait: it plays on
        // up to the new one's first chunk.
        from(late(300), row("AnOldStreamLagging300ms", {choose(1000)}, {1, 2}, 0)),
        // ... by more: the new one takes over at once, silence filling the hole to a sample.
        from(late(500), row("AnOldStreamLagging500ms", {choose(1000)}, {1, 0, 2}, 500)),
        // A source whose clock runs 2000 ppm slow (20 ms of its sound take 20.04 ms) for a
        // minute: its sound is resampled by the rate measured, no silence, the line never further
        // off the capture than the correction allows before the rate is known.
        within(12, 12, lasting(60000, row("ASlowSourceClock", {choose(100, clocked(2000))}, {1, 2}, 0))),
        // ... or 2000 ppm fast: nothing trimmed.
        within(12, 12, lasting(60000, row("AFastSourceClock", {choose(100, clocked(-2000))}, {1, 2}, 0))),
        // Dates later than their sound by up to 35 ms (a loaded machine) on a clock 1000 ppm
        // slow, with a choice of another such microphone: no silence, and each sample of sound
        // within the jitter of its capture (the first chunk of each may come that late).
        within(36, 40, lasting(60000, from(jittery(35, clocked(1000)),
                                           row("Jitter35msAndADriftingClock",
                                               {choose(20000, jittery(35, clocked(-1000)))}, {1, 2}, 0)))),
        // A stream's dates jumping half a second back (a backlog dated by its arrival): the half
        // second the line is ahead is dropped from that chunk on.
        row("DatesJumpingBackHalfASecond", {choose(100, jumped(50, -450))}, {1, 2}, 0),
        // ... 600 ms, beyond what a drifting clock or jitter explains: warned of once (when a
        // second of sound has lain on the line again).
        warned(600, lasting(3000, row("ABacklogOf600ms", {choose(100, jumped(50, -600))}, {1, 2}, 0))),
        // ... or ahead (sound lost): silence fills the half second, placed at the chunk.
        lasting(3000, row("DatesJumpingAheadHalfASecond", {choose(100, jumped(50, 500))}, {1, 2, 0, 2}, 500 + 1)),
        // A hole of 300 ms among dates 35 ms late at most: placed at its chunk, by the least
        // delayed of those that follow.
        within(36, 40, lasting(3000, from(jittery(35, jumped(50, 300)),
                                          row("AHoleOf300msWithJitter", {}, {1, 0, 1}, 300 + 36)))),
        // The sound server stalls for 4 s on a clock 1000 ppm slow with 35 ms of jitter, and then
        // hands over what the device kept in a burst twenty times faster than real time, dated by
        // its arrival: the line starts again at the burst (a gap: the stall's sound is missing),
        // the backlog is dropped (warned of once) rather than laid on the line late by its length,
        // and the live sound after it is where it was captured.
        warned(4000, gapped(1, 11900, 12300,
                            within(36, 40, lasting(20000, from(jittery(35, stalled(8000, 4000, clocked(1000))),
                                                               row("AStallOf4sAndItsBacklog", {}, {1}, 1)))))),
        // Delivery held up on a busy machine, 5 ms chunks of a source on time: the held sound comes
        // after the gap with its dates bunched by their arrival, and the chunks after it are on
        // time again. Nothing was lost: no silence laid in, nothing trimmed, and ten seconds on the
        // line where the sound was captured with the ratio back near 1 (a hole wrongly filled was
        // made good at the correction's 1 ms a second, the pitch 1000 ppm high meanwhile).
        steady(200, lasting(20000, from(held(10000, 70, 20), row("ADeliveryHeld70msThenBunched", {}, {1}, 0)))),
        steady(200, lasting(20000, from(held(10000, 150, 1000), row("ADeliveryHeld150msThenABurst", {}, {1}, 0)))),
        // ... among dates up to 10 ms late (the chunks' dates going back and forth after the burst).
        within(11, 11, steady(200, lasting(20000, from(jittery(10, held(10000, 150, 1000)),
                                                       row("ADeliveryHeld150msThenABurstAmongJitter", {}, {1}, 0))))),
        // ... held longer than a stall (the rate's measure starts again), the burst carrying all of it.
        steady(200, lasting(20000, from(held(10000, 544, 100), row("ADeliveryHeld544msThenABurst", {}, {1}, 0)))),
        // The sound of 150 ms really lost (what comes after the gap is the sound after it, on time):
        // the silence is placed at its chunk.
        steady(200, lasting(20000, from(lostFor(10000, 150), row("ASoundLostFor150ms", {}, {1, 0, 1}, 150 + 3)))),
        steady(200, lasting(20000, from(lostFor(10000, 544), row("ASoundLostFor544ms", {}, {1, 0, 1}, 544 + 3))))),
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
