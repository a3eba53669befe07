#include "platform/coreaudio/audio_block_pacer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace platform {

namespace {
// The chunks handed on: what an ordinary source delivers.
constexpr std::int64_t kChunkNs = 20'000'000;
// The sound that should still wait when the next block arrives: one chunk, so that a block a
// little late is not yet missed. The time line starts this far after the first arrival.
constexpr double kMarginNs = 20'000'000;
// The sound still waiting this much less than it should (the time line ran dry this long before
// the arrival) is a stall, not a clock running apart. Half the broadcaster's second of lag: sound
// handed on late by less is still not stale there.
constexpr double kStallNs = 500'000'000;
// More waiting than a block, the margin and this: a backlog, its oldest part dropped down to a
// block and the margin (where the time line stands after a block in the ordinary course).
constexpr double kBacklogSlackNs = 500'000'000;
// The margin's correction: an error is made good over this time, at most this fast. Half a
// percent makes good the half second a stall just short of kStallNs leaves in under two minutes,
// and moves a 20 ms chunk's date by 0.1 ms at most.
constexpr double kSettleNs = 20e9;
constexpr double kMaxCorrection = 0.005;
// A measured rate further off than this is no clock: the nominal one holds at the bound.
constexpr double kMaxRateError = 0.01;
// The rate is measured over the last windows (each at least 4 s and two blocks long), once they
// span this much sound.
constexpr std::int64_t kMinWindowNs = 4'000'000'000;
constexpr std::size_t kHistoryWindows = 64;
constexpr double kMinBaselineNs = 30e9;
// A window whose least offset lies this far off the rate measured so far (from the window before)
// saw a step (the source stopped for a moment without a stall, or a delivery's delay changed), not
// a clock: the measure starts again from it, the rate measured so far holding meanwhile. At least
// 100 ms, and four times what the windows usually lie off (a loaded server's deliveries scatter).
constexpr double kStepNs = 100'000'000;
constexpr double kStepScatters = 4;
} // namespace

AudioBlockPacer::AudioBlockPacer(std::size_t bytesPerFrame, int sampleRate, std::int64_t blockNanoseconds,
                                 Output output, const Clock* clock)
    : bytesPerFrame_(std::max<std::size_t>(1, bytesPerFrame)), nominalNs_(1e9 / double(std::max(1, sampleRate))),
      blockNs_(std::max<std::int64_t>(0, blockNanoseconds)), windowNs_(std::max(kMinWindowNs, 2 * blockNs_)),
      chunkFrames_(std::max<std::size_t>(1, std::size_t(double(kChunkNs) / nominalNs_))), output_(std::move(output)),
      clock_(clock), baseNs_(nominalNs_), periodNs_(nominalNs_)
{}

std::int64_t AudioBlockPacer::now() const
{
    return clock_ ? clock_->hostTimeNanoseconds() : clock().hostTimeNanoseconds();
}

bool AudioBlockPacer::push(const std::uint8_t* data, std::size_t bytes)
{
    const std::size_t frames = data ? bytes / bytesPerFrame_ : 0;
    if (frames == 0)
        return true;
    if (!releaseDue())
        return false;
    const std::int64_t t = now();
    arrive(t);
    pending_.insert(pending_.end(), data, data + frames * bytesPerFrame_);
    framesReceived_ += frames;
    arrived(t);
    return releaseDue();
}

bool AudioBlockPacer::pushHole(std::size_t frames)
{
    if (frames == 0)
        return true;
    if (!releaseDue())
        return false;
    const std::int64_t t = now();
    arrive(t);
    // More than the backlog bound keeps would be dropped at once: not made at all.
    const double keep = (double(blockNs_) + kMarginNs + kBacklogSlackNs) / nominalNs_;
    const std::size_t made = std::min<std::size_t>(frames, std::size_t(keep) + 1);
    pending_.resize(pending_.size() + made * bytesPerFrame_, 0);
    framesReceived_ += frames;
    framesDropped_ += frames - made;
    arrived(t);
    return releaseDue();
}

void AudioBlockPacer::arrive(std::int64_t t)
{
    if (begun_) {
        const double margin = endNs() - double(t);
        if (margin >= -kStallNs) {
            windowMargin_ = std::min(windowMargin_.value_or(margin), margin);
            return;
        }
        // The source gave nothing for longer than its sound lasted, by over half a second: it
        // stopped. Its time line starts again, and so does the measure of its rate (the frames
        // counted before do not run on to those after); the rate measured so far holds meanwhile.
        ++restarts_;
    }
    begun_ = true;
    positionNs_ = double(t) + kMarginNs;
    correction_ = 0;
    periodNs_ = baseNs_;
    framesReceived_ = 0;
    windowStartNs_ = t;
    windowLeast_.reset();
    windowMargin_.reset();
    history_.clear();
}

void AudioBlockPacer::arrived(std::int64_t t)
{
    // The newest frame received arrived now: the least delayed of these in a window (the last
    // piece of a block) marks the source's clock against the host's.
    const Observation seen{double(framesReceived_) * nominalNs_, double(t) - double(framesReceived_) * nominalNs_};
    if (!windowLeast_ || seen.offsetNs <= windowLeast_->offsetNs)
        windowLeast_ = seen;
    const double usual = double(blockNs_) + kMarginNs;
    const double lead = endNs() - double(t);
    if (lead > usual + kBacklogSlackNs)
        dropOldest(std::size_t(std::ceil((lead - usual) / periodNs_)));
    if (t - windowStartNs_ >= windowNs_)
        closeWindow(t);
}

void AudioBlockPacer::closeWindow(std::int64_t t)
{
    if (windowLeast_) {
        if (!history_.empty()) {
            const Observation& last = history_.back();
            const double expected =
                last.offsetNs + (windowLeast_->nominalNs - last.nominalNs) * (baseNs_ / nominalNs_ - 1.0);
            const double off = std::abs(windowLeast_->offsetNs - expected);
            if (off > std::max(kStepNs, kStepScatters * scatterNs_))
                history_.clear();
            else
                scatterNs_ += (off - scatterNs_) / 8;
        }
        history_.push_back(*windowLeast_);
        if (history_.size() > kHistoryWindows)
            history_.pop_front();
    }
    if (history_.size() >= 3 && history_.back().nominalNs - history_.front().nominalNs >= kMinBaselineNs) {
        // Least squares of the offset against the sound received: its slope is how much longer
        // (or shorter) the source's frames last than the nominal ones.
        const auto slope = leastSquaresSlope(
            history_, [](const Observation& o) { return o.nominalNs; }, [](const Observation& o) { return o.offsetNs; });
        if (slope)
            baseNs_ = nominalNs_ * (1.0 + std::clamp(*slope, -kMaxRateError, kMaxRateError));
    }
    if (windowMargin_)
        correction_ = std::clamp((kMarginNs - *windowMargin_) / kSettleNs, -kMaxCorrection, kMaxCorrection);
    periodNs_ = baseNs_ * (1.0 + correction_);
    windowStartNs_ = t;
    windowLeast_.reset();
    windowMargin_.reset();
}

void AudioBlockPacer::dropOldest(std::size_t frames)
{
    frames = std::min(frames, pendingFrames());
    head_ += frames * bytesPerFrame_;
    framesDropped_ += frames;
}

bool AudioBlockPacer::releaseDue()
{
    const std::int64_t t = now();
    std::vector<std::uint8_t> chunk;
    while (pendingFrames() > 0 && positionNs_ <= double(t)) {
        const std::size_t frames = std::min(chunkFrames_, pendingFrames());
        const std::size_t bytes = frames * bytesPerFrame_;
        chunk.assign(pending_.begin() + std::ptrdiff_t(head_), pending_.begin() + std::ptrdiff_t(head_ + bytes));
        const auto time = std::int64_t(std::llround(positionNs_));
        // Everything is settled before the output runs: it may clear the pacer.
        head_ += bytes;
        positionNs_ += double(frames) * periodNs_;
        if (head_ == pending_.size()) {
            pending_.clear();
            head_ = 0;
        } else if (head_ > (std::size_t(1) << 20) && head_ * 2 > pending_.size()) {
            pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(head_));
            head_ = 0;
        }
        if (output_ && !output_(chunk.data(), chunk.size(), time))
            return false;
    }
    return true;
}

std::optional<std::int64_t> AudioBlockPacer::nextDueNanoseconds() const
{
    if (pendingFrames() == 0)
        return std::nullopt;
    return std::int64_t(std::ceil(positionNs_));
}

void AudioBlockPacer::clear()
{
    pending_.clear();
    head_ = 0;
    begun_ = false;
}

} // namespace platform
