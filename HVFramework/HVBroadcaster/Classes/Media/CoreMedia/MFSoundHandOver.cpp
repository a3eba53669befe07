#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFSoundHandOver.h"

#include "platform/audiotoolbox/pcm_converter.h"
#include "platform/coreaudio/audio_block_pacer.h"
#include "platform/foundation/clock.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr double kSoundRate = 44100.0;

std::int64_t startNs(const platform::AudioSampleBufferRef& pcm)
{
    return pcm->presentationTime().convertScale(1000000000).value;
}

double lengthNs(const platform::AudioSampleBufferRef& pcm)
{
    const double rate = pcm->description().sampleRate;
    return rate > 0 ? double(pcm->frameCount()) * 1e9 / rate : 0.0;
}

// The part of a PCM buffer from host time `fromNs` on (the whole buffer when it starts there or
// later; nullptr when it ends before).
platform::AudioSampleBufferRef pcmFrom(const platform::AudioSampleBufferRef& pcm, std::int64_t fromNs)
{
    const auto& d = pcm->description();
    const std::int64_t start = startNs(pcm);
    if (start >= fromNs || d.sampleRate <= 0)
        return pcm;
    const auto cut = std::size_t(std::ceil(double(fromNs - start) * d.sampleRate / 1e9));
    const std::size_t frames = pcm->frameCount();
    if (cut >= frames)
        return nullptr;
    const std::size_t sample = std::size_t(d.bitsPerChannel / 8);
    std::vector<std::uint8_t> rest;
    if (d.nonInterleaved) {
        for (int ch = 0; ch < d.channels; ++ch) {
            const auto* plane = pcm->data().data() + std::size_t(ch) * frames * sample;
            rest.insert(rest.end(), plane + cut * sample, plane + frames * sample);
        }
    } else {
        rest.assign(pcm->data().begin() + std::ptrdiff_t(cut * d.bytesPerFrame()), pcm->data().end());
    }
    const std::int64_t at = start + std::llround(double(cut) * 1e9 / d.sampleRate);
    return platform::AudioSampleBuffer::createPCM(d, std::move(rest), platform::MediaTime::make(at, 1000000000));
}

} // namespace

MFSoundHandOver::MFSoundHandOver(Handlers handlers)
    : handlers_(std::move(handlers)),
      staleWarning_("stale microphone sound dropped", "ms",
                    [log = handlers_.log](std::int64_t level, const std::string& message) {
                        if (log)
                            log(level, message);
                    })
{
}

void MFSoundHandOver::info(const std::string& message) const
{
    if (handlers_.log)
        handlers_.log(5, message);
}

void MFSoundHandOver::endStaleRun()
{
    if (staleDroppedNs_ >= double(kStaleReportNs)) {
        const auto ms = std::llround(staleDroppedNs_ / 1e6);
        staleWarning_.report(fmt::format("stale microphone sound dropped: {} ms", ms), ms);
    }
    staleDroppedNs_ = 0;
    trimming_ = false;
    laidSinceTrimNs_ = 0;
}

MFSoundHandOver::~MFSoundHandOver() = default;

platform::AudioStreamDescription MFSoundHandOver::soundFormat()
{
    return platform::AudioStreamDescription::pcmFloat(kSoundRate, 2);
}

double MFSoundHandOver::levelFromChannelPowers(const std::vector<double>& powersDb)
{
    double sum = 0;
    for (double p : powersDb)
        sum += p;
    return (sum / double(powersDb.size())) / 50.0 + 1.0;
}

void MFSoundHandOver::resetSound()
{
    endStaleRun();
    staleWarning_.flush();
    pcm_.reset();
    pcmInput_ = platform::AudioStreamDescription{};
    lineStarted_ = false;
    lineEndsInSilence_ = false;
    tail_.clear();
    fadeInDone_ = kFadeFrames;
    trimOwedNs_ = 0;
    held_.clear();
    nextSample_ = 0;
    lastArrivalNs_ = 0;
    ratio_ = 1.0;
    rate_ = 0.0;
    restartMeasure();
    splice_ = false;
    pendingStream_ = 0;
    pendingChunks_.clear();
    awaitingFirstSound_ = true;
    silenceForced_ = false;
    updateSilenceActive();
}

void MFSoundHandOver::streamStarting(std::uint64_t id)
{
    liveStreams_.insert(id);
    awaitedStream_ = id;
    awaitedSinceNs_ = startingSinceNs_.load();
    if (awaitedSinceNs_ == 0) {
        awaitedSinceNs_ = platform::clock().hostTimeNanoseconds();
        startingSinceNs_.store(awaitedSinceNs_);
    }
}

void MFSoundHandOver::streamStopped(std::uint64_t id)
{
    if (id == pendingStream_) {
        pendingStream_ = 0;
        pendingChunks_.clear();
    }
    if (id == playingStream_ && !held_.empty())
        releaseHeld(true); // no more sound to say the hole was jitter
    liveStreams_.erase(id);
    if (id == awaitedStream_) {
        awaitedStream_ = 0;
        startingSinceNs_.compare_exchange_strong(awaitedSinceNs_, 0);
    }
    updateSilenceActive();
    // Silence from where its sound ended, not from the next tick.
    fillSilence();
}

void MFSoundHandOver::startSilence()
{
    silenceForced_ = true;
    updateSilenceActive();
}

void MFSoundHandOver::updateSilenceActive()
{
    silenceActive_ = silenceForced_ || (!awaitingFirstSound_ && liveStreams_.count(playingStream_) == 0);
    playingStreamShown_ = playingStream_;
}

void MFSoundHandOver::fillSilence()
{
    // A stream waiting for the one playing takes over when that one stopped.
    if (pendingStream_ != 0 && liveStreams_.count(playingStream_) == 0)
        takeOver();
    if (!silenceActive_)
        return;
    if (!held_.empty())
        releaseHeld(true);
    if (handlers_.level)
        handlers_.level(0.0);
    const std::int64_t now = platform::clock().hostTimeNanoseconds();
    // Not over the sound of a stream that started and has not delivered yet (kAwaitedStreamHoldNs).
    const std::int64_t since = startingSinceNs_.load();
    fillSilenceUntil(since == 0 ? now : std::min(now, std::max(since, now - kAwaitedStreamHoldNs)));
}

double MFSoundHandOver::lineEndNs() const
{
    // The output handed on, the tail held for a fade and what the converter still holds.
    const double samples = double(nextSample_) + double(tail_.size() / 2);
    return samples * 1e9 / kSoundRate + (pcm_ ? double(pcm_->heldNanoseconds()) : 0.0);
}

std::int64_t MFSoundHandOver::soundEndNs() const
{
    return lineStarted_ ? std::llround(lineEndNs()) : 0;
}

void MFSoundHandOver::startLine(std::int64_t atNs)
{
    if (lineStarted_) {
        fadeOutTail(); // a gap: the sound before it ends, and the sound after it fades in
        fadeInDone_ = 0;
    }
    lineStarted_ = true;
    nextSample_ = std::llround(double(atNs) / 1e9 * kSoundRate);
    refOffNs_ = 0; // the line starts at a chunk's date (or at silence's end)
}

void MFSoundHandOver::fillSilenceUntil(std::int64_t endNs)
{
    if (handlers_.capturing && !handlers_.capturing())
        return;
    // Never more than a second at once: a longer gap (nothing was sent for a while) is left a gap.
    if (!lineStarted_ || double(endNs) - lineEndNs() > 1e9)
        startLine(endNs - 20000000);
    if ((double(endNs) - lineEndNs()) * kSoundRate / 1e9 < 1.0)
        return; // not a sample of silence: the sound is not cut
    fadeOutTail();
    const double frames = std::floor((double(endNs) - lineEndNs()) * kSoundRate / 1e9);
    if (frames >= 1)
        emitFrames(std::vector<float>(std::size_t(frames) * 2, 0.0f));
    lineEndsInSilence_ = true;
    fadeInDone_ = 0;
}

void MFSoundHandOver::handleStreamChunk(std::uint64_t stream, const platform::AudioSampleBufferRef& pcm,
                                        const std::vector<double>& levels)
{
    // A stopped stream's, or an older one's than the stream playing (or waiting to): not used.
    if (!pcm || pcm->presentationTime().value == 0 || liveStreams_.count(stream) == 0 || stream < playingStream_ ||
        (stream > playingStream_ && stream < pendingStream_))
        return;
    if (stream == awaitedStream_) {
        awaitedStream_ = 0;
        startingSinceNs_.compare_exchange_strong(awaitedSinceNs_, 0);
    }
    if (stream == playingStream_) {
        playChunk(pcm, levels);
        // The stream waiting to take over does once this one's sound has reached its first.
        if (pendingStream_ != 0 && soundEndNs() >= pendingStartNs())
            takeOver();
        return;
    }
    // A newer stream: its sound waits for its turn (an even newer one's replaces it).
    if (stream != pendingStream_) {
        pendingChunks_.clear();
        pendingStream_ = stream;
    }
    pendingChunks_.push_back({pcm, levels});
    // At once when silence stands in (or nothing played yet), or when the sound handed on has
    // reached its first; else the one playing goes on up to it (its next chunks), unless its sound
    // lags the new one's by more than kTakeOverWaitNs. Measured in sound, not on the clock: a
    // stall of this queue or of the sound server delays both, and a burst of the new one's may
    // come just before the old one's.
    const std::int64_t newEnd = startNs(pcm) + std::int64_t(lengthNs(pcm));
    if (silenceActive_ || awaitingFirstSound_ || soundEndNs() >= pendingStartNs() ||
        newEnd - soundEndNs() > kTakeOverWaitNs)
        takeOver();
}

std::int64_t MFSoundHandOver::pendingStartNs() const
{
    return pendingChunks_.empty() ? 0 : startNs(pendingChunks_.front().pcm);
}

void MFSoundHandOver::takeOver()
{
    if (pendingStream_ == 0 || pendingChunks_.empty())
        return;
    if (!held_.empty())
        releaseHeld(true); // the old stream's sound up to its last chunk
    const std::uint64_t stream = pendingStream_;
    playingStream_ = stream;
    pendingStream_ = 0;
    awaitingFirstSound_ = false;
    silenceForced_ = false;
    updateSilenceActive();
    // Laid at the end of the sound handed on so far, to a sample: what the new sound holds from
    // before it is trimmed, a gap before it (the one playing stopped, or fell behind) is silence.
    splice_ = true;
    if (handlers_.tookOver)
        handlers_.tookOver(stream);
    auto chunks = std::move(pendingChunks_);
    pendingChunks_.clear();
    for (const auto& chunk : chunks)
        playChunk(chunk.pcm, chunk.levels);
}

void MFSoundHandOver::playChunk(const platform::AudioSampleBufferRef& pcm, const std::vector<double>& levels)
{
    if (!levels.empty() && handlers_.level)
        handlers_.level(levelFromChannelPowers(levels));
    if (handlers_.capturing && !handlers_.capturing())
        return;
    auto sound = pcm;
    const std::int64_t start = startNs(pcm);
    // Nothing arrived for kStallNs or more: the sound server or this queue stalled. What comes now
    // is judged against where the line lay before (a hole if its dates jumped ahead, a backlog if
    // they lag), and the rate's measure starts again after it: the frames counted before do not
    // run on to those after (the rate measured so far holds meanwhile).
    const std::int64_t arrival = platform::clock().hostTimeNanoseconds();
    if (lastArrivalNs_ != 0 && arrival - lastArrivalNs_ >= kStallNs)
        restartMeasure();
    lastArrivalNs_ = arrival;
    if (!lineStarted_) {
        startLine(start);
        restartMeasure();
    } else if (!held_.empty()) {
        // After a suspected hole: this chunk back within the tolerance says it was jitter; else
        // it waits too, until kHoldNs of sound that came in kHoldNs or more says it was a hole. A
        // delivery held up (a busy machine) hands its sound over in a burst, far faster than
        // real time and dated by its arrival, each chunk late by what the burst has still to
        // catch up: the chunks after it, on time, say the line never moved. Sound lost comes at
        // its pace, kHoldNs of it in kHoldNs. Bounded by kMaxHeldNs of sound.
        const double off = double(start) - (lineEndNs() + heldNs()) - envelopeNs();
        if (off <= double(kDriftToleranceNs)) {
            releaseHeld(false);
            playChunk(pcm, {});
            return;
        }
        held_.push_back({pcm, levels});
        if ((heldNs() >= double(kHoldNs) && arrival - heldSinceNs_ >= kHoldNs) || heldNs() >= double(kMaxHeldNs))
            releaseHeld(true);
        return;
    } else {
        const double off = double(start) - lineEndNs();
        if (off > 1e9) {
            info(fmt::format("the microphone's sound stopped for {} ms: the sound goes on after a gap", std::llround(off / 1e6)));
            startLine(start); // nothing for over a second: left a gap
            restartMeasure();
        } else if (splice_) {
            // At a splice, what lies before the line's end is trimmed to a sample (no sound
            // doubled), and a hole after silence is filled to a sample (silence beside silence); a
            // hole of the chunks' jitter after another stream's sound is closed instead, where
            // silence would click.
            if (off > (lineEndsInSilence_ ? 0.0 : double(kDriftToleranceNs)))
                fillSilenceUntil(start);
            else if (off < 0)
                sound = pcmFrom(pcm, std::int64_t(std::ceil(lineEndNs())));
            // Another source: its rate is measured anew, and a run of trims of the one before is over.
            if (staleDroppedNs_ > 0)
                endStaleRun();
            ratio_ = 1.0;
            rate_ = 0.0;
            restartMeasure();
            refOffNs_ = 0; // laid at the line's end: the chunks' reference from here
        } else if (trimOwedNs_ > 0) {
            // An overlap found earlier is dropped from the chunks that follow, however many it takes.
            const double length = lengthNs(pcm);
            if (trimOwedNs_ >= length) {
                trimOwedNs_ -= length;
                return;
            }
            sound = pcmFrom(pcm, start + std::llround(trimOwedNs_));
            trimOwedNs_ = 0;
        } else {
            const double step = off - envelopeNs();
            if (step > double(kDriftToleranceNs)) {
                // Later than jitter makes it: sound lost before it, unless those that follow say
                // otherwise.
                held_.push_back({pcm, {}});
                heldSinceNs_ = arrival;
                return;
            }
            if (step < -double(kDriftToleranceNs) || (trimming_ && step < 0)) {
                // Earlier than the line by more than the jitter: the dates jumped back, or run
                // slower than the sound (a backlog dated by its arrival). The overlap is trimmed
                // from this chunk on, and the rate's measure starts again after the step (the
                // rate measured so far holds). Once trimming, every chunk before the reference is
                // trimmed to it until one comes at or after it (the backlog is over): the sound
                // laid within the tolerance meanwhile would leave the line that far early.
                const double trim = -step;
                staleDroppedNs_ += trim;
                trimming_ = true;
                laidSinceTrimNs_ = 0;
                restartMeasure();
                trimOwedNs_ = trim - lengthNs(pcm);
                if (trimOwedNs_ >= 0)
                    return;
                trimOwedNs_ = 0;
                sound = pcmFrom(pcm, start + std::llround(trim));
            } else {
                // The sound comes where the line lies again: no more trims to the reference. The
                // episode the warning tells of ends once a second of sound has lain there (a
                // backlog's burst may pause and go on).
                trimming_ = false;
                laidSinceTrimNs_ += lengthNs(pcm);
                if (staleDroppedNs_ > 0 && laidSinceTrimNs_ >= double(kStaleEpisodeEndNs))
                    endStaleRun();
                measure(double(start), off, lengthNs(pcm));
            }
        }
    }
    if (!sound)
        return; // all of it lies before the end of the line: the splice waits for the next chunk
    if (splice_)
        trimOwedNs_ = 0;
    splice_ = false;
    handOn(sound);
}

double MFSoundHandOver::heldNs() const
{
    double ns = 0;
    for (const auto& chunk : held_)
        ns += lengthNs(chunk.pcm) * ratio_;
    return ns;
}

void MFSoundHandOver::releaseHeld(bool hole)
{
    auto chunks = std::move(held_);
    held_.clear();
    if (chunks.empty())
        return;
    if (hole) {
        // The hole is where the least delayed of the chunks after it says, placed before the first.
        double least = 1e18, at = lineEndNs();
        for (const auto& chunk : chunks) {
            least = std::min(least, double(startNs(chunk.pcm)) - at);
            at += lengthNs(chunk.pcm) * ratio_;
        }
        const double holeNs = least - envelopeNs();
        if (holeNs > 0) {
            info(fmt::format("a hole of {} ms in the microphone's sound is filled with silence", std::llround(holeNs / 1e6)));
            fillSilenceUntil(std::llround(lineEndNs() + holeNs));
        }
        restartMeasure();
    }
    for (const auto& chunk : chunks) {
        if (!hole)
            measure(double(startNs(chunk.pcm)), double(startNs(chunk.pcm)) - lineEndNs(), lengthNs(chunk.pcm));
        handOn(chunk.pcm);
    }
}

void MFSoundHandOver::restartMeasure()
{
    measuring_ = false;
    history_.clear();
    windowSeen_ = false;
}

double MFSoundHandOver::envelopeNs() const
{
    // Moved only when a whole window of chunks within the tolerance closes (to its least delayed
    // chunk), and where the line starts: never by the chunks of a window still open, nor by a
    // restart of the measure. Chunks arriving faster than their sound (a backlog dated by its
    // arrival) each lie a little further before the line; a reference that followed them would lay
    // the whole backlog on the line, late by its length.
    return refOffNs_;
}

void MFSoundHandOver::measure(double start, double off, double length)
{
    // The source's frames received against their dates, as the block pacer measures a block
    // source: each window's least delayed chunk marks its clock against the host's.
    if (!measuring_) {
        measuring_ = true;
        originNs_ = start;
        framesNs_ = 0;
        windowStartNs_ = start;
        windowSeen_ = false;
    }
    const double u = framesNs_, v = start - originNs_ - framesNs_;
    if (!windowSeen_ || v < windowLeastV_) {
        windowLeastU_ = u;
        windowLeastV_ = v;
    }
    windowLeastOff_ = windowSeen_ ? std::min(windowLeastOff_, off) : off;
    windowSeen_ = true;
    framesNs_ += length;
    if (start - windowStartNs_ >= double(kRateWindowNs))
        closeWindow();
    windowStartNs_ = windowSeen_ ? windowStartNs_ : start;
}

void MFSoundHandOver::closeWindow()
{
    history_.push_back({windowLeastU_, windowLeastV_});
    if (history_.size() > std::size_t(kRateWindows))
        history_.erase(history_.begin());
    if (history_.size() >= 3 && history_.back().u - history_.front().u >= double(kRateBaselineNs)) {
        // Least squares of the offset against the sound received: its slope is how much longer
        // (or shorter) the source's frames last than the nominal ones.
        const auto slope =
            platform::leastSquaresSlope(history_, [](const Seen& o) { return o.u; }, [](const Seen& o) { return o.v; });
        if (slope)
            rate_ = std::clamp(*slope, -kMaxRateError, kMaxRateError);
    }
    // The line drawn towards the least delayed chunks of the window.
    const double correction = std::clamp(windowLeastOff_ / kSettleNs, -kMaxCorrection, kMaxCorrection);
    ratio_ = std::clamp(1.0 + rate_ + correction, 1.0 - kMaxRatioError, 1.0 + kMaxRatioError);
    // The reference follows, though never further off the line than kMaxReferenceNs: a clock the
    // ratio cannot follow (further off than kMaxRatioError) would otherwise take the reference, and
    // the line, away from the chunks window by window without a step. Beyond it the chunks are
    // placed by the steps (silence for a clock that slow, trims for one that fast).
    refOffNs_ = std::clamp(windowLeastOff_, -double(kMaxReferenceNs), double(kMaxReferenceNs));
    windowSeen_ = false;
}

void MFSoundHandOver::handOn(const platform::AudioSampleBufferRef& pcm)
{
    const auto& d = pcm->description();
    if (d.sampleRate <= 0 || pcm->frameCount() == 0)
        return;
    if (d != pcmInput_ || !pcm_) {
        // Another format: the converter of the one before gives what it still holds first.
        finishConverter();
        pcmInput_ = d;
        pcm_ = platform::PcmConverter::create(pcmInput_, soundFormat(), true);
        if (!pcm_) {
            if (handlers_.log)
                handlers_.log(2, fmt::format("the microphone's sound ({} Hz, {} channels, {} bits) cannot be converted",
                                             pcmInput_.sampleRate, pcmInput_.channels, pcmInput_.bitsPerChannel));
            return; // not taken in: the line stays where it is, and silence fills up to the next sound
        }
    }
    pcm_->setRateRatio(ratio_);
    lineEndsInSilence_ = false;
    emit(pcm_->convert(*pcm));
}

void MFSoundHandOver::finishConverter()
{
    if (pcm_)
        emit(pcm_->finish());
    pcm_.reset();
    pcmInput_ = platform::AudioStreamDescription{};
}

void MFSoundHandOver::fadeOutTail()
{
    finishConverter();
    if (tail_.empty())
        return;
    auto tail = std::move(tail_);
    tail_.clear();
    const std::size_t frames = tail.size() / 2;
    for (std::size_t i = 0; i < frames; ++i) {
        const float gain = float(frames - i) / float(frames + 1);
        tail[2 * i] *= gain;
        tail[2 * i + 1] *= gain;
    }
    emitFrames(std::move(tail));
}

void MFSoundHandOver::emit(const platform::AudioSampleBufferRef& converted)
{
    if (!converted || converted->frameCount() == 0)
        return;
    std::vector<float> samples(converted->frameCount() * 2);
    std::memcpy(samples.data(), converted->data().data(), std::min(samples.size() * 4, converted->data().size()));
    // After silence, the sound fades in.
    for (std::size_t i = 0; fadeInDone_ < kFadeFrames && i < samples.size() / 2; ++i, ++fadeInDone_) {
        const float gain = float(fadeInDone_ + 1) / float(kFadeFrames + 1);
        samples[2 * i] *= gain;
        samples[2 * i + 1] *= gain;
    }
    // The last kFadeFrames wait: should silence follow, they fade out.
    tail_.insert(tail_.end(), samples.begin(), samples.end());
    const std::size_t keep = std::size_t(kFadeFrames) * 2;
    if (tail_.size() <= keep)
        return;
    std::vector<float> out(tail_.begin(), tail_.end() - std::ptrdiff_t(keep));
    tail_.erase(tail_.begin(), tail_.end() - std::ptrdiff_t(keep));
    emitFrames(std::move(out));
}

void MFSoundHandOver::emitFrames(std::vector<float> samples)
{
    if (samples.empty())
        return;
    // Stamped on the line, whatever the converter made of the input's times: each buffer starts
    // where the one before ended.
    const auto frames = std::int64_t(samples.size() / 2);
    std::vector<std::uint8_t> bytes(samples.size() * 4);
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    auto out = platform::AudioSampleBuffer::createPCM(soundFormat(), std::move(bytes),
                                                      platform::MediaTime::make(nextSample_, std::int32_t(kSoundRate)));
    nextSample_ += frames;
    if (out && handlers_.sound)
        handlers_.sound(out);
}
