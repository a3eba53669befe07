/*
 * Re-times audio frames by counting AAC frames from an anchor on the capture clock. Each frame
 * waits in a queue before it is stamped with the start offset and sent downstream. pushFrame does
 * everything under one mutex, in order: it anchors, checks for a gap or a lead, drops overlapping
 * or stale frames, releases frames that have waited long enough, and closes a stale episode.
 * startAt, flush and reset each end the held queue and the warning episodes, but in different
 * ways.
 */
#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCAudioTimeline.h"

#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCLog.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFFrame.h"
#include "platform/foundation/clock.h"

#include <fmt/format.h>

namespace {
constexpr const char* kAudioTimelineSource = "BCAudioTimeline";
} // namespace

void BCAudioTimeline::timelineLog(std::int64_t level, const std::string& message)
{
    BCLog(kAudioTimelineSource, level, message);
}

std::shared_ptr<BCAudioTimeline> BCAudioTimeline::create(MFFrameDestinationRef destination)
{
    auto timeline = platform::makeObject<BCAudioTimeline>();
    timeline->destination_ = std::move(destination);
    return timeline;
}

void BCAudioTimeline::setDestination(MFFrameDestinationRef destination)
{
    std::lock_guard lock(mutex_);
    destination_ = std::move(destination);
}

void BCAudioTimeline::pushFrame(const MFFrameRef& frame)
{
    if (!frame) {
        return;
    }
    std::lock_guard lock(mutex_);
    const DataBuffer* payload = frame->rawData();
    // A payload whose second byte is zero counts as a decoder configuration. It skips the timeline
    // and keeps its own time, as do all frames when disabled and non-audio frames.
    const bool configuration = payload && payload->size >= 2 && payload->data[1] == 0x00;
    if (disabled_.load() || frame->type != MFFrame::kTypeAudio || configuration) {
        if (destination_) {
            destination_->pushFrame(frame);
        }
        return;
    }
    const auto clock = static_cast<std::int64_t>(frame->timestamp);
    if (!anchored_) {
        anchor_ = clock;
        count_ = 0;
        anchored_ = true;
    }
    // The time comes from the total count, so rounding does not build up: 10 frames give 232 ms,
    // not 10 × 23.
    std::int64_t counted = anchor_ + frameMs(count_);
    // Example: anchor 0 and count 10 give counted 232. A frame clocked at 500 is then 268 ms past
    // it, more than kGapMs, so a gap is found.
    if (clock - counted > kGapMs) {
        ++gaps_;
        missingWarning_.report(fmt::format("sound missing for {} ms", clock - counted), clock - counted);
        // What waited belongs before the hole, in its place; the merge decides whether it is late.
        releaseAllLocked();
        anchor_ = clock;
        count_ = 0;
        counted = clock;
    }
    ++count_;
    held_.push_back({frame, counted});
    // Example: counted 300 at clock 200 is a lead of 100, more than kLeadMs, so every held time
    // and the anchor move back 100 ms.
    const std::int64_t lead = counted - clock;
    if (lead > kLeadMs) {
        // More sound than time: the newest is live, what came before it is older than counted.
        for (auto& held : held_) {
            held.time -= lead;
        }
        anchor_ -= lead;
    }
    // A frame that would start before the last one sent has ended overlaps it: a decoder would
    // see two frames at (nearly) one time.
    const std::int64_t now = nowLocked(clock);
    // Front frames are dropped while they start less than one frame after the last released time,
    // or lie more than kStaleMs behind now. Each drop adds one frame's length, 23 ms, to the
    // episode and to the total.
    while (!held_.empty() &&
           ((released_ && held_.front().time - lastReleased_ < frameMs(1)) || held_.front().time < now - kStaleMs)) {
        held_.pop_front();
        staleMs_ += frameMs(1);
        droppedStaleMs_ += frameMs(1);
        lastDropClock_ = clock;
    }
    // Frames leave oldest first once the clock is kHoldMs past their time.
    while (!held_.empty() && held_.front().time <= clock - kHoldMs) {
        release(held_.front());
        held_.pop_front();
    }
    // An episode ends once a full kStaleMs of clock has passed with no drop.
    if (staleMs_ > 0 && clock - lastDropClock_ > kStaleMs) {
        endStaleEpisodeLocked();
    }
}

std::int64_t BCAudioTimeline::nowLocked(std::int64_t newest) const
{
    if (!originHostNs_) {
        return newest;
    }
    // With an origin, now is the host time since the first picture, in ms, minus the offset. That
    // puts it on the encoder's clock, like the held times.
    return (platform::clock().hostTimeNanoseconds() - *originHostNs_) / 1000000 - offsetMs_;
}

void BCAudioTimeline::release(const Held& held)
{
    // The release point is recorded even for a frame dropped below, so the overlap check still
    // counts it.
    released_ = true;
    lastReleased_ = held.time;
    // Example: offset 150 with held time 40 stamps 190; offset -100 with time 40 gives -60, so the
    // frame is not sent.
    const std::int64_t stamped = held.time + offsetMs_;
    // Sound from before the first picture has no place on the time line.
    if (stamped < 0 || !destination_) {
        return;
    }
    held.frame->timestamp = static_cast<std::uint64_t>(stamped);
    destination_->pushFrame(held.frame);
}

void BCAudioTimeline::releaseAllLocked()
{
    while (!held_.empty()) {
        release(held_.front());
        held_.pop_front();
    }
}

void BCAudioTimeline::endStaleEpisodeLocked()
{
    if (staleMs_ > 0) {
        staleWarning_.report(fmt::format("stale sound dropped: {} ms", staleMs_), staleMs_);
    }
    staleMs_ = 0;
}

void BCAudioTimeline::flushWarningsLocked()
{
    missingWarning_.flush();
    staleWarning_.flush();
}

void BCAudioTimeline::startAt(std::int64_t offsetMs, std::int64_t originHostNs)
{
    std::lock_guard lock(mutex_);
    // Held frames go out with the old offset before the new one is stored.
    releaseAllLocked();
    endStaleEpisodeLocked();
    flushWarningsLocked();
    offsetMs_ = offsetMs;
    originHostNs_ = originHostNs;
    anchored_ = false;
    released_ = false;
}

void BCAudioTimeline::flush()
{
    std::lock_guard lock(mutex_);
    releaseAllLocked();
    endStaleEpisodeLocked();
    flushWarningsLocked();
}

void BCAudioTimeline::reset()
{
    std::lock_guard lock(mutex_);
    // Held frames are discarded, not sent; the offset and origin stay as they are.
    held_.clear();
    endStaleEpisodeLocked();
    flushWarningsLocked();
    anchored_ = false;
    released_ = false;
}

std::uint64_t BCAudioTimeline::gaps() const
{
    std::lock_guard lock(mutex_);
    return gaps_;
}

std::int64_t BCAudioTimeline::droppedStaleMs() const
{
    std::lock_guard lock(mutex_);
    return droppedStaleMs_;
}
