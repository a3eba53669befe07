#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFSoundHandOver.h"

#include "platform/audiotoolbox/pcm_converter.h"
#include "platform/foundation/clock.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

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
      staleWarning_("stale sound dropped", "ms", [log = handlers_.log](std::int64_t level, const std::string& message) {
          if (log)
              log(level, message);
      })
{
}

void MFSoundHandOver::endStaleRun()
{
    if (staleDroppedNs_ >= double(kStaleReportNs)) {
        const auto ms = std::llround(staleDroppedNs_ / 1e6);
        staleWarning_.report(fmt::format("stale sound dropped: {} ms", ms), ms);
    }
    staleDroppedNs_ = 0;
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
    driftSide_ = 0;
    driftChunks_ = 0;
    trimOwedNs_ = 0;
    inEndNs_ = 0;
    nextSample_ = 0;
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
    if (handlers_.level)
        handlers_.level(0.0);
    const std::int64_t now = platform::clock().hostTimeNanoseconds();
    // Not over the sound of a stream that started and has not delivered yet (kAwaitedStreamHoldNs).
    const std::int64_t since = startingSinceNs_.load();
    fillSilenceUntil(since == 0 ? now : std::min(now, std::max(since, now - kAwaitedStreamHoldNs)));
}

std::int64_t MFSoundHandOver::soundEndNs() const
{
    return lineStarted_ ? std::llround(inEndNs_) : 0;
}

void MFSoundHandOver::startLine(std::int64_t atNs)
{
    lineStarted_ = true;
    inEndNs_ = double(atNs);
    nextSample_ = std::llround(double(atNs) / 1e9 * kSoundRate);
}

void MFSoundHandOver::fillSilenceUntil(std::int64_t endNs)
{
    if (handlers_.capturing && !handlers_.capturing())
        return;
    // Never more than a second at once: a longer gap (nothing was sent for a while) is left a gap.
    if (!lineStarted_ || double(endNs) - inEndNs_ > 1e9)
        startLine(endNs - 20000000);
    if (double(endNs) <= inEndNs_)
        return;
    const auto format = soundFormat();
    const auto frames = std::size_t((double(endNs) - inEndNs_) * kSoundRate / 1e9);
    if (frames == 0)
        return;
    auto silence = platform::AudioSampleBuffer::createPCM(format, std::vector<std::uint8_t>(frames * format.bytesPerFrame(), 0),
                                                          platform::MediaTime::make(std::llround(inEndNs_), 1000000000));
    handOn(silence, true);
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
    if (!lineStarted_) {
        startLine(start);
    } else {
        const double off = double(start) - inEndNs_;
        if (off > 1e9) {
            startLine(start); // nothing for over a second: left a gap
        } else if (splice_) {
            // At a splice, what lies before the line's end is trimmed to a sample (no sound
            // doubled), and a hole after silence is filled to a sample (silence beside silence); a
            // hole of the chunks' jitter after another stream's sound is closed instead, where
            // silence would click.
            if (off > (lineEndsInSilence_ ? 0.0 : double(kDriftToleranceNs)))
                fillSilenceUntil(start);
            else if (off < 0)
                sound = pcmFrom(pcm, std::int64_t(std::ceil(inEndNs_)));
        } else if (trimOwedNs_ > 0) {
            // An overlap found earlier is dropped from the chunks that follow, however many it takes.
            const double length = lengthNs(pcm);
            if (trimOwedNs_ >= length) {
                trimOwedNs_ -= length;
                return;
            }
            sound = pcmFrom(pcm, start + std::llround(trimOwedNs_));
            trimOwedNs_ = 0;
        } else if (std::fabs(off) <= double(kDriftToleranceNs) && staleDroppedNs_ > 0) {
            endStaleRun(); // the sound comes where the line lies again: the run of trims is over
            driftCorrection(off);
        } else if (const double shift = driftCorrection(off); shift > 0) {
            fillSilenceUntil(std::llround(inEndNs_ + shift));
        } else if (shift < 0) {
            staleDroppedNs_ -= shift;
            trimOwedNs_ = -shift - lengthNs(pcm);
            if (trimOwedNs_ >= 0)
                return;
            trimOwedNs_ = 0;
            sound = pcmFrom(pcm, start - std::llround(shift));
        }
    }
    if (!sound)
        return; // all of it lies before the end of the line: the splice waits for the next chunk
    if (splice_) {
        driftSide_ = 0;
        driftChunks_ = 0;
        trimOwedNs_ = 0;
    }
    splice_ = false;
    handOn(sound, false);
}

double MFSoundHandOver::driftCorrection(double off)
{
    // Within a stream the chunks' dates jitter by their arrival, by a chunk's length and more on a
    // loaded machine: they are laid end to end. Only an offset beyond kDriftToleranceNs that lasts
    // kDriftChunks chunks on the same side (sound the server lost, a clock running apart) moves the
    // line, by the least of those offsets: what the jitter cannot explain.
    const int side = off > double(kDriftToleranceNs) ? 1 : off < -double(kDriftToleranceNs) ? -1 : 0;
    if (side == 0 || side != driftSide_) {
        driftSide_ = side;
        driftChunks_ = side == 0 ? 0 : 1;
        driftLeast_ = std::fabs(off);
        return 0.0;
    }
    driftLeast_ = std::min(driftLeast_, std::fabs(off));
    if (++driftChunks_ < kDriftChunks)
        return 0.0;
    const double shift = double(side) * driftLeast_;
    driftSide_ = 0;
    driftChunks_ = 0;
    return shift;
}

void MFSoundHandOver::handOn(const platform::AudioSampleBufferRef& pcm, bool silence)
{
    const auto& d = pcm->description();
    if (d.sampleRate <= 0 || pcm->frameCount() == 0)
        return;
    if (d != pcmInput_) {
        // Another format: the converter of the one before gives what it still holds first.
        if (pcm_)
            emit(pcm_->finish());
        pcm_.reset();
        pcmInput_ = d;
        if (pcmInput_ != soundFormat()) {
            pcm_ = platform::PcmConverter::create(pcmInput_, soundFormat());
            if (!pcm_ && handlers_.log)
                handlers_.log(2, fmt::format("the microphone's sound ({} Hz, {} channels, {} bits) cannot be converted",
                                             pcmInput_.sampleRate, pcmInput_.channels, pcmInput_.bitsPerChannel));
        }
    }
    if (pcmInput_ != soundFormat() && !pcm_)
        return; // not taken in: the line stays where it is, and silence fills up to the next sound
    inEndNs_ += lengthNs(pcm);
    lineEndsInSilence_ = silence;
    if (pcmInput_ == soundFormat())
        emit(pcm);
    else
        emit(pcm_->convert(*pcm));
}

void MFSoundHandOver::emit(const platform::AudioSampleBufferRef& converted)
{
    if (!converted || converted->frameCount() == 0)
        return;
    // Stamped on the line, whatever the converter made of the input's times: each buffer starts
    // where the one before ended.
    auto out = platform::AudioSampleBuffer::createPCM(soundFormat(), converted->data(),
                                                      platform::MediaTime::make(nextSample_, std::int32_t(kSoundRate)));
    nextSample_ += std::int64_t(converted->frameCount());
    if (out && handlers_.sound)
        handlers_.sound(out);
}
