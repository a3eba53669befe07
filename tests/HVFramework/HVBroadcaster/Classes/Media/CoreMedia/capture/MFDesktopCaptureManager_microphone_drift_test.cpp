// A microphone whose clock runs apart from the computer's, recorded through the desktop capture
// manager for two minutes: its sound, decoded back from the AAC the manager made, keeps its place
// on the line with no silence laid in, no sound cut out and the pitch of the source's own clock.
//
// The microphone is a pipe source of the private PulseAudio daemon fed by a writer of the test's
// (tests/support/drifting_tone.h) at 48 kHz x (1 + ppm / 1e6) of the host clock: the daemon hands
// its sound on at the writer's pace, and the test measures that pace with a record stream of its
// own beside the manager's. A source of the daemon's own (module-sine-source) runs on the host
// clock and never drifts.
//
// The sound is three tones, 440 Hz the loudest, 173 and 631 Hz beside it: followed block by block
// (10 ms), their phases tell where the sound lies against the source's time line. One tone alone
// misses a step of whole cycles (a 38.6 ms silence is 17 cycles of 440 Hz); together, the first
// step they all miss by 0.1 ms is 277 ms long.
//
// Two minutes a row; ctest runs each row as a process of its own, with a daemon of its own: the
// rows share nothing and run side by side (label slow in CMakeLists.txt). A stall of the machine
// ends the stretch judged (see below).

#include "tests/HVFramework/HVBroadcaster/Classes/Media/CoreMedia/capture/microphone_test_support.h"
#include "tests/support/drifting_tone.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

using namespace microphone_test;

namespace {

constexpr int kDriftSourceRate = 48000;
constexpr std::int64_t kDriftRunNs = 120000000000;
constexpr std::int64_t kDriftStallNs = MFSoundHandOver::kDriftToleranceNs + MFSoundHandOver::kHoldNs;
const std::vector<testing_support::DriftingTone::Tone> kDriftTones = {{440, 0.3}, {173, 0.1}, {631, 0.1}};

// The pace the daemon hands a source's sound on at, seen by a record stream of the test's own:
// the frames received against the host time they arrived at. A stall of the machine delays some
// arrivals by hundreds of milliseconds and never brings one early: each second's least delayed
// arrival (the least of its time less its frames at the nominal rate) marks the pace, and the
// least-squares slope of those gives it.
class DriftSourcePace {
public:
    bool start(const std::string& source, std::string* error)
    {
        server_ = platform::AudioServer::connect(daemon().server(), error);
        if (!server_)
            return false;
        for (const auto& info : server_->sources())
            if (info.name == source)
                stream_ = platform::AudioRecordStream::start(
                    server_, info,
                    [this](const platform::AudioRecordStream::Chunk& chunk) {
                        const auto frames = chunk.buffer->data().size() / chunk.buffer->description().bytesPerFrame();
                        std::lock_guard<std::mutex> g(mutex_);
                        received_ += frames;
                        seen_.push_back({double(platform::clock().hostTimeNanoseconds()) / 1e9, double(received_)});
                    },
                    [] {});
        if (!stream_ && error)
            *error = "no record stream of " + source;
        return stream_ != nullptr;
    }
    void stop()
    {
        if (stream_)
            stream_->stop();
    }
    // Frames a second of the host clock, from `skipS` after the first arrival on; 0 without two
    // seconds seen.
    double framesPerSecond(double skipS, double nominalRate)
    {
        std::lock_guard<std::mutex> g(mutex_);
        std::vector<double> at, delay;
        for (const auto& [t, frames] : seen_) {
            if (t < seen_.front().first + skipS)
                continue;
            const double d = t - frames / nominalRate;
            const double second = std::floor(t - seen_.front().first);
            if (at.empty() || second > std::floor(at.back() - seen_.front().first)) {
                at.push_back(t);
                delay.push_back(d);
            } else if (d < delay.back()) {
                at.back() = t;
                delay.back() = d;
            }
        }
        return at.size() < 2 ? 0.0 : nominalRate * (1.0 - testing_support::slopeOf(at, delay));
    }

private:
    std::shared_ptr<platform::AudioServer> server_;
    std::unique_ptr<platform::AudioRecordStream> stream_;
    std::mutex mutex_;
    std::uint64_t received_ = 0;
    std::vector<std::pair<double, double>> seen_;
};

struct DriftRow {
    const char* name;
    double ppm; // the microphone's clock against the host's
};

void PrintTo(const DriftRow& row, std::ostream* os) { *os << row.name; }

class MicrophoneDrift : public testing::TestWithParam<DriftRow> {};

} // namespace

// Two minutes of a microphone 1000 ppm slow, on time, and 1000 ppm fast: the stream playing is
// measured and resampled, so the line keeps its place without a step. Before, the line ran off by
// a millisecond a second until the hand-over made good 40 ms at once: a silence of 38-39 ms laid
// in (slow) or 40 ms of sound cut out (fast) every 40 s.
TEST_P(MicrophoneDrift, TheSoundKeepsItsPlaceWithNoSilenceAndNoStep)
{
    const DriftRow row = GetParam();
    ASSERT_TRUE(daemon().ok()) << daemon().error();
    testing_support::TempDir dir;
    const auto fifo = dir.path() / "microphone.fifo";
    const std::string source = std::string("drifting_") + row.name;
    const int module = daemon().loadPipeSource(source, fifo, kDriftSourceRate);
    ASSERT_GE(module, 0) << daemon().pactl({"list", "short", "modules"});
    daemon().pactl({"set-default-source", source});
    struct Unload {
        int module;
        ~Unload()
        {
            daemon().unloadModule(module);
            daemon().pactl({"set-default-source", "tone1k"});
        }
    } unload{module};
    testing_support::DriftingTone tone(fifo, kDriftSourceRate, row.ppm, kDriftTones);

    auto manager = MFDesktopCaptureManager::create();
    manager->setPreferredOutputResolution({64, 36});
    auto listener = platform::makeObject<Listener>();
    LQ::addListener(*manager, listener);
    const auto starts = MicrophoneStreamStarts::watch(*manager);
    // Every chunk's date, as the hand-over is given it, for a trace.
    std::mutex chunkDatesMutex;
    std::vector<std::int64_t> chunkDates;
    manager->setRecordStreamChunkHookForTesting([&, starts](std::uint64_t stream, std::int64_t firstFrameNs) {
        {
            std::lock_guard<std::mutex> g(starts->mutex);
            starts->firstChunks.emplace(stream, firstFrameNs);
        }
        std::lock_guard<std::mutex> g(chunkDatesMutex);
        chunkDates.push_back(firstFrameNs);
    });
    manager->setSampleBufferSource(platform::makeObject<Source>());
    ASSERT_TRUE(manager->setupWithCaptureSettings(MFCaptureSettings::captureSettingForQuality(2), 2));
    ASSERT_TRUE(manager->currentAudioSource());
    ASSERT_EQ(manager->currentAudioSource()->uniqueID(), source);
    DriftSourcePace pace;
    std::string error;
    ASSERT_TRUE(pace.start(source, &error)) << error;
    manager->startSession(nullptr);
    manager->startRecording(nullptr);
    ASSERT_TRUE(tone.start(&error)) << error;

    ASSERT_TRUE(pumpUntil([&] { return starts->newestFirstChunk().first == 1; }, std::chrono::seconds(30)))
        << "the microphone's stream delivered nothing";
    const std::int64_t firstChunk = starts->newestFirstChunk().second;
    const std::int64_t endNs = firstChunk + kDriftRunNs;
    EXPECT_TRUE(pumpUntil([&] { return platform::clock().hostTimeNanoseconds() >= endNs; },
                          std::chrono::milliseconds(kDriftRunNs / 1000000 + 30000)));
    std::atomic<bool> stopped{false};
    manager->stopSession([&] { stopped = true; });
    ASSERT_TRUE(pumpUntil([&] { return stopped.load(); }, std::chrono::seconds(30)));
    pace.stop();
    tone.stop();

    // The daemon handed the sound on at the writer's pace: the microphone drifted.
    const double pacePpm = (pace.framesPerSecond(2.0, kDriftSourceRate) / kDriftSourceRate - 1.0) * 1e6;
    EXPECT_NEAR(pacePpm, row.ppm, 50.0) << "the source's sound did not come at the writer's pace";
    EXPECT_EQ(starts->count(), 1u) << "the microphone's stream was started again";

    // The stretch judged: from a second after the first sound to the end of the run, or to the
    // first stall of the delivery. A machine that holds the daemon or the writer back delivers the
    // sound late in a burst, its chunks dated by their arrival; two chunks' dates further apart
    // than the hand-over's tolerance and hold together leave it to judge a hole with no chunk back
    // within the tolerance: that is its stall road, with tests of its own under a manual clock,
    // and what it does there says nothing of the drift. Shorter gaps (60-110 ms are common on a
    // loaded machine) are jitter, and judged.
    const std::int64_t fromNs = firstChunk + 1000000000;
    std::int64_t toNs = endNs - 500000000;
    double stallMs = 0, stallAtS = 0;
    {
        std::lock_guard<std::mutex> g(chunkDatesMutex);
        for (std::size_t i = 1; i < chunkDates.size(); ++i)
            if (chunkDates[i] > firstChunk + 500000000 && chunkDates[i] - chunkDates[i - 1] > kDriftStallNs) {
                stallMs = double(chunkDates[i] - chunkDates[i - 1]) / 1e6;
                stallAtS = double(chunkDates[i - 1] - firstChunk) / 1e9;
                toNs = std::min(toNs, chunkDates[i - 1] - 200000000);
                break;
            }
    }
    const double judgedS = double(toNs - fromNs) / 1e9;
    auto window = microphoneSoundAt(*listener, fromNs, "a second after the microphone's first sound");
    const auto frames = std::size_t(std::max(0.0, judgedS) * 44100.0);
    ASSERT_GE(window.samples.size(), frames) << window.name;
    window.samples.resize(frames);
    // The window's first sample on the source's time line (the line is stamped in 44.1 kHz samples
    // of host time; microphoneSoundAt's start rounded as it rounds it); times said from the first
    // sound.
    const double firstS = (double(std::llround(double(fromNs) * 44100.0 / 1e9)) * 1e9 / 44100.0 - double(tone.startNs())) / 1e9;
    const double soundS = double(firstChunk - tone.startNs()) / 1e9;
    std::vector<double> hz;
    for (const auto& t : kDriftTones)
        hz.push_back(t.hz * (1.0 + row.ppm / 1e6));

    const auto quiet = testing_support::longestQuietRun(window.samples, 0.05f);
    const auto lags = testing_support::toneLags(window.samples, 44100.0, firstS, hz, 441);
    const auto step = testing_support::largestToneStep(lags, hz);
    // Where the sound lies against the source at the start, and after twenty seconds (the rate
    // measured and the line settled by then): how far it wanders, and the pitch of the 440 Hz tone
    // (its frequency on the source's line, less the lag's slope).
    const auto lag440 = testing_support::unwrappedLag(lags, 0, hz[0]);
    const double offsetMs = lags.empty() ? 0.0 : testing_support::agreedLag(lags.front(), hz, -0.2, 0.8) * 1e3;
    std::vector<double> at, lag;
    for (std::size_t b = 0; b < lags.size(); ++b)
        if (lags[b].atS - soundS >= 20.0) {
            at.push_back(lags[b].atS);
            lag.push_back(lag440[b]);
        }
    const double pitch = at.size() < 2 ? 0.0 : hz[0] * (1.0 - testing_support::slopeOf(at, lag));
    const double wanderMs =
        lag.empty() ? 0.0 : (*std::max_element(lag.begin(), lag.end()) - *std::min_element(lag.begin(), lag.end())) * 1e3;

    if (const char* trace = std::getenv("TESSARINE_DRIFT_TRACE")) {
        // Every tenth of a second and every block that steps or falls quiet: the time from the
        // first sound (s), the 440 Hz tone's lag (ms) and amplitude, the block's step (ms); then
        // every chunk's date (s from the first sound).
        std::FILE* out = std::fopen((std::string(trace) + "." + row.name).c_str(), "w");
        for (std::size_t b = 1; out && b < lags.size(); ++b) {
            double blockStep = 0;
            for (std::size_t j = 0; j < hz.size(); ++j) {
                const double d = testing_support::wrappedToPeriod(lags[b].lagS[j] - lags[b - 1].lagS[j], 1.0 / hz[j]);
                blockStep = std::fabs(d) > std::fabs(blockStep) ? d : blockStep;
            }
            if (b % 10 == 0 || std::fabs(blockStep) > 100e-6 || lags[b].amplitudes[0] < 0.2)
                std::fprintf(out, "%.2f %.3f %.3f %.3f\n", lags[b].atS - soundS, lag440[b] * 1e3, lags[b].amplitudes[0],
                             blockStep * 1e3);
        }
        std::lock_guard<std::mutex> g(chunkDatesMutex);
        for (std::size_t i = 0; out && i < chunkDates.size(); ++i)
            std::fprintf(out, "chunk %.4f\n", double(chunkDates[i] - firstChunk) / 1e9);
        if (out)
            std::fclose(out);
    }
    std::printf("%s (%+.0f ppm): pace %+.1f ppm; judged %.1f s (%s); offset %.2f ms at 1 s, wandering %.2f ms "
                "after 20 s; pitch %.4f Hz (%+.1f ppm of 440); longest quiet %.2f ms at %.3f s; largest step %.3f ms "
                "at %.2f s; the writer's latest wake %.1f ms (%s), longest wait on the daemon %.1f ms\n",
                row.name, row.ppm, pacePpm, judgedS,
                stallMs > 0 ? fmt::format("the delivery stalled {:.1f} ms at {:.2f} s", stallMs, stallAtS).c_str()
                            : "no stall",
                offsetMs, wanderMs, pitch, (pitch / 440.0 - 1.0) * 1e6, double(quiet.length) / 44.1,
                double(quiet.at) / 44100.0 + 1.0, step.stepS * 1e3, step.atS - soundS,
                double(tone.longestLateNs()) / 1e6, tone.realtime() ? "first-in first-out" : "time-shared",
                double(tone.longestLagNs()) / 1e6);
    std::fflush(stdout);

    // Longer than a drift of 1000 ppm takes to run the hand-over's tolerance off (40 s: the steps
    // of a line that did not follow the clock came that often), or the machine stalled the
    // microphone too soon to tell.
    const double leastJudgedS = double(MFSoundHandOver::kDriftToleranceNs) / 1e9 / 1000e-6 + 5.0;
    if (judgedS < leastJudgedS)
        GTEST_SKIP() << "the machine stalled the microphone's delivery for " << stallMs << " ms at " << stallAtS
                     << " s: " << judgedS << " s of steady sound, fewer than " << leastJudgedS;
    EXPECT_LT(double(quiet.length) / 44.1, 2.0)
        << "silence in the sound at " << double(quiet.at) / 44100.0 + 1.0 << " s from its first sound";
    EXPECT_LT(std::fabs(step.stepS), 100e-6)
        << "the sound stepped by " << step.stepS * 1e3 << " ms (less whole cycles of its tones) at "
        << step.atS - soundS << " s from its first sound";
    // Within a tenth of the drift: the line's own small corrections (a millisecond or so over the
    // 25 s or more fitted) move the pitch by tens of ppm; a line that does not follow the clock
    // keeps the nominal pitch, 1000 ppm off.
    EXPECT_NEAR(pitch / 440.0, 1.0 + row.ppm / 1e6, 100e-6) << "the pitch follows not the microphone's clock";
    EXPECT_LT(wanderMs, 10.0) << "the sound's place wandered";
}

INSTANTIATE_TEST_SUITE_P(Clocks, MicrophoneDrift,
                         testing::Values(DriftRow{"slow_1000ppm", -1000}, DriftRow{"exact", 0},
                                         DriftRow{"fast_1000ppm", 1000}),
                         [](const testing::TestParamInfo<DriftRow>& info) { return std::string(info.param.name); });
