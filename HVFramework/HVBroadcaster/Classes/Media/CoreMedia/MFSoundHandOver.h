#pragma once
// The microphone's sound as one continuous line, whatever the streams under it do: the capture
// manager starts a record stream for each microphone it takes (numbered in the order they were
// started) and feeds their chunks here with their number and host time; this hands on PCM in the
// one sound format (soundFormat(), 44.1 kHz stereo float) on a time line of its own that runs on
// without a hole or an overlap, to a sample, from the first sound handed on to the session's end.
//
// Who plays: the newest stream that has delivered. A newer stream's sound waits until the sound
// handed on has reached its first chunk (the one playing goes on up to it, unless it lags the new
// one by more than kTakeOverWaitNs), or takes over at once from silence. At that splice its part
// stamped before the end of the sound handed on is trimmed, to a sample; a hole before it is
// filled with silence (to a sample after silence; after sound, a hole within kDriftToleranceNs,
// the jitter of the chunks' dates, is closed rather than clicked). Silence stands in while the stream playing has stopped and no newer
// one has delivered (fillSilence, at the caller's cadence, up to now), or after startSilence until a
// stream delivers; not past the start of a stream started and not yet delivered (up to
// kAwaitedStreamHoldNs behind now), whose first chunk is dated before it arrives.
//
// Times: a stream's chunks are dated by their arrival and so jitter (later than their sound, by up
// to 35 ms on a loaded machine), and a source's clock runs apart from the host's (tens to hundreds
// of ppm, a thousand is seen). The stream playing's rate is measured against the host clock (the
// least delayed chunk of each second, a least-squares fit over the last minute) and its sound
// resampled by that ratio in the converter, with a small correction that keeps the line on the
// least delayed chunks' dates (kSettleNs; the ratio within kMaxRatioError of 1): so the line keeps
// its place against the pictures without a step, and no silence is inserted or sound trimmed for a
// drifting clock. A real step is placed at the chunk where it happened: a chunk further than
// kDriftToleranceNs after the line (sound the server lost) waits, with those that follow, up to
// kHoldNs of sound come in kHoldNs of host time or more, and if none comes back within the
// tolerance the hole (the least of their offsets) is filled with silence before it (a delivery
// held up by a busy machine comes in a burst, its chunks dated by their arrival: those after it
// come back, and no hole is placed, after a stall as well); a chunk further than the tolerance before the line (a backlog, the
// dates jumping back, or running slower than the sound as a backlog read faster than real time) is
// trimmed from that chunk on, and every chunk before the least delayed chunks' place after it,
// until one comes at or after it. That place, the reference of every step, moves only with a whole
// window of chunks within the tolerance, never with those of a window still open. More than a
// second of nothing (the sound was not taken for a while) is left a gap: the line starts again at
// the next sound's time. Nothing from the stream playing for kStallNs (a stall) restarts the rate's
// measure; what follows is placed by these roads. Every cut
// from sound to silence fades out over kFadeFrames, and from silence to sound fades in (the last
// kFadeFrames of sound handed on wait for what follows them). Nothing is handed on while
// `capturing` says no; the line starts at the first sound handed on after it.
//
// Threads: one caller at a time, the capture manager's audio queue ("com.tessarine.audio.capture");
// fillingSilence() and playingStream() from any thread. Handlers run on the caller's thread.
// Ownership: the capture manager's, for its life.

#include "HVFramework/HVFoundation/HVRepeatedWarning.h"
#include "platform/coremedia/audio_sample_buffer.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace platform {
class PcmConverter;
}

class MFSoundHandOver {
public:
    struct Handlers {
        std::function<bool()> capturing;                                   // nothing is handed on while false
        std::function<void(const platform::AudioSampleBufferRef&)> sound;  // soundFormat() PCM, time scale 44100
        std::function<void(double level)> level;                           // the input level; 0 while silence stands in
        // A stream plays now: the streams started before it will never play again and may stop.
        // The only moment older streams are done with: a stream started since may not deliver.
        std::function<void(std::uint64_t stream)> tookOver;
        std::function<void(std::int64_t level, const std::string& message)> log; // HVLog's levels
    };
    explicit MFSoundHandOver(Handlers handlers);
    ~MFSoundHandOver();
    MFSoundHandOver(const MFSoundHandOver&) = delete;
    MFSoundHandOver& operator=(const MFSoundHandOver&) = delete;

    // The one format of the sound before AAC: every microphone's PCM is converted to it.
    static platform::AudioStreamDescription soundFormat();
    // Level of per-channel dBFS values: mean / 50 + 1 (0 dB is 1.0, -50 dB is 0.0; not clamped).
    static double levelFromChannelPowers(const std::vector<double>& powersDb);
    static constexpr std::int64_t kTakeOverWaitNs = 400000000;
    // Measured on a loaded machine: the dates of a monitor's 20 ms chunks wander by up to 35 ms
    // (later than their sound). Beyond this off the line, a chunk marks a step.
    static constexpr std::int64_t kDriftToleranceNs = 40000000;
    // How long chunks after a suspected hole wait for one that says it was jitter after all: this
    // much sound, come in this much host time at least (a held-up delivery's burst brings more
    // sound in far less time: the chunks after it tell).
    static constexpr std::int64_t kHoldNs = 100000000;
    // The most sound held meanwhile: more than a second off is left a gap anyway.
    static constexpr std::int64_t kMaxHeldNs = 1000000000 + kHoldNs;
    // Nothing from the stream playing for this long (host time between arrivals): a stall of the
    // sound server or of this queue, not jitter. The rate's measure starts again after it, and
    // what arrives is placed by the step road (as the block pacer restarts its line on a stall).
    static constexpr std::int64_t kStallNs = 500000000;
    // The rate's measure: each window's least delayed chunk, the fit over the last kRateWindows
    // once they span kRateBaselineNs.
    static constexpr std::int64_t kRateWindowNs = 1000000000;
    static constexpr int kRateWindows = 64;
    static constexpr std::int64_t kRateBaselineNs = 5000000000;
    // The correction that keeps the line on the least delayed chunks: an offset made good over
    // this time, at most kMaxCorrection; the ratio within kMaxRatioError of 1 in all.
    static constexpr double kSettleNs = 10e9;
    static constexpr double kMaxCorrection = 0.001;
    static constexpr double kMaxRateError = 0.003;
    // 3000 ppm is three times the worst microphone clock seen, and the ratio's 0.4 % bends the pitch
    // by under a tenth of a semitone: a device clock further off (broken, or hostile) is not
    // followed past it; its sound keeps its place by steps instead (kMaxReferenceNs).
    static constexpr double kMaxRatioError = 0.004;
    // Where the least delayed chunks lie off the line, the reference of every step, is kept within
    // this of the line.
    static constexpr std::int64_t kMaxReferenceNs = kDriftToleranceNs / 2;
    // A cut to or from silence fades over this many samples (4 ms).
    static constexpr int kFadeFrames = 176;
    // A run of trims that drops at least this much is sound the server held back and handed over
    // late (a stalled server's backlog): warned of once ("stale microphone sound dropped: N ms"),
    // then summed. Words of its own: the broadcaster's time line warns of the stale sound it
    // drops as "stale sound dropped".
    static constexpr std::int64_t kStaleReportNs = 500000000;
    // The run ends once this much sound has lain within the tolerance since its last trim.
    static constexpr std::int64_t kStaleEpisodeEndNs = 1000000000;
    // While a stream has started and not yet delivered, silence stands in only up to its start, or
    // this far behind now when it takes longer (a source with a latency of its own): its first
    // chunk, dated before it is handed here (by its arrival less its length, or by a block
    // source's pacing, late on a loaded machine), finds the line before its sound rather than
    // silence laid over it. The sound's lag meanwhile is bounded as at a take-over.
    static constexpr std::int64_t kAwaitedStreamHoldNs = kTakeOverWaitNs;

    // The ratio of output samples to nominal ones the stream playing is resampled by now.
    double rateRatio() const { return ratio_; }

    // A session starts or stops: the line, the converter and every stream are forgotten.
    void resetSound();
    // Stream `id` is about to deliver (known before its first chunk), or has stopped (after its last).
    void streamStarting(std::uint64_t id);
    // A stream is about to start (host ns), from any thread, before its streamStarting is queued:
    // silence queued before that call does not run past it either.
    void streamStartingAt(std::int64_t atNs) { startingSinceNs_.store(atNs); }
    void streamStopped(std::uint64_t id);
    // No stream: silence stands in until one started after this delivers.
    void startSilence();
    // Carries silence on up to now while it stands in (the caller's ~20 ms cadence).
    void fillSilence();
    // A chunk of stream `stream` (PCM of any format the converter takes, host time of its first frame).
    void handleStreamChunk(std::uint64_t stream, const platform::AudioSampleBufferRef& pcm,
                           const std::vector<double>& levels);

    bool fillingSilence() const { return silenceActive_; }
    std::uint64_t playingStream() const { return playingStreamShown_; }

private:
    struct PendingChunk {
        platform::AudioSampleBufferRef pcm;
        std::vector<double> levels;
    };
    void updateSilenceActive();
    void fillSilenceUntil(std::int64_t endNs); // from the end of the line
    std::int64_t pendingStartNs() const;
    std::int64_t soundEndNs() const; // host time just after the line (0: nothing handed on yet)
    double lineEndNs() const;        // the same, to a fraction of a sample
    void takeOver();
    void playChunk(const platform::AudioSampleBufferRef& pcm, const std::vector<double>& levels);
    // A chunk within the tolerance of the line: measured and laid at its end.
    void layChunk(const platform::AudioSampleBufferRef& pcm);
    // The chunks held after a suspected hole: as a hole (silence first) or as jitter.
    void releaseHeld(bool hole);
    double heldNs() const;
    // Hands on sound laid at the end of the line, converted to soundFormat() and resampled by the
    // ratio (a converter replaced on a format change is finished first).
    void handOn(const platform::AudioSampleBufferRef& pcm);
    void finishConverter();
    void fadeOutTail(); // the sound handed on ends: its held tail fades out and goes
    void emit(const platform::AudioSampleBufferRef& converted); // stamped on the line
    void emitFrames(std::vector<float> samples);
    void startLine(std::int64_t atNs);
    // The rate's measure, of the chunks of the stream playing.
    void restartMeasure();
    void measure(double startNs, double offNs, double lengthNs);
    void closeWindow();
    double envelopeNs() const; // where the least delayed chunks lie off the line
    void endStaleRun();
    // A line for the log file alone (what the line did at a stall or a hole).
    void info(const std::string& message) const;

    Handlers handlers_;
    std::unique_ptr<platform::PcmConverter> pcm_;  // the sound's format to soundFormat(), following the rate
    platform::AudioStreamDescription pcmInput_;    // the format pcm_ takes
    // The line: the next output sample's time in 44.1 kHz samples of host time; the samples of
    // sound held back for a fade (handed on after it, counted in the line).
    bool lineStarted_ = false;
    std::int64_t nextSample_ = 0;
    std::vector<float> tail_;
    int fadeInDone_ = kFadeFrames; // samples of the fade in after silence done
    bool lineEndsInSilence_ = false;
    double trimOwedNs_ = 0; // an overlap found that the chunks handed on since have not yet covered
    double staleDroppedNs_ = 0; // trimmed within a stream in this run of trims
    bool trimming_ = false;       // a backlog: chunks before the reference are trimmed to it
    double laidSinceTrimNs_ = 0;  // sound laid within the tolerance since the last trim
    std::vector<PendingChunk> held_; // after a suspected hole
    std::int64_t heldSinceNs_ = 0;   // host time the first of them arrived
    // The rate: measured against the nominal frames received since the measure began.
    double ratio_ = 1.0;
    double rate_ = 0.0;
    bool measuring_ = false;
    double originNs_ = 0, framesNs_ = 0;
    double windowStartNs_ = 0;
    bool windowSeen_ = false;
    double windowLeastU_ = 0, windowLeastV_ = 0, windowLeastOff_ = 0;
    std::int64_t lastArrivalNs_ = 0; // host time the last chunk of the stream playing arrived (0: none yet)
    double refOffNs_ = 0; // where the least delayed chunks lie off the line (envelopeNs)
    struct Seen {
        double u, v;
    };
    std::vector<Seen> history_;
    bool splice_ = false; // the next chunk played is a stream's first after a take-over: exact to a sample
    std::set<std::uint64_t> liveStreams_; // started and not stopped
    std::uint64_t awaitedStream_ = 0;     // the newest stream started, until it delivers or stops
    std::int64_t awaitedSinceNs_ = 0;     // when it started (host ns)
    std::atomic<std::int64_t> startingSinceNs_{0}; // the newest start told, until it delivers or stops (0: none)
    std::uint64_t playingStream_ = 0;     // whose sound is handed on
    std::uint64_t pendingStream_ = 0; // a newer stream waiting for its turn, with its sound
    std::vector<PendingChunk> pendingChunks_;
    bool awaitingFirstSound_ = true; // the session's first stream has not delivered: no silence yet
    bool silenceForced_ = false;     // no stream: silence until one delivers
    std::atomic<bool> silenceActive_{false};
    std::atomic<std::uint64_t> playingStreamShown_{0};
    HVRepeatedWarning staleWarning_;
};
