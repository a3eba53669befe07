#pragma once
// Merges the audio and the video track into one timestamp order. Each track waits in its own
// queue until a frame of the other track with an equal or later timestamp arrives; on equal
// timestamps audio goes first. The stream's first decoder configuration (stamped 0) passes at once.
// While the sound is missing the pictures cannot wait for ever: once the waiting pictures span
// more than kMaxWaitMs (less than the time buffer's lag, so they still leave it on time), the
// oldest go on alone, and sound that turns up older than what already left is dropped, so the
// merged order holds. Each such episode is logged once, and an episode that keeps coming back (the
// same line again and again) is a warning only the first time, then counted and summarised at
// most once a minute (HVRepeatedWarning), the rest at a reset. Sound waits for pictures; a lone track
// (or one whose times do not advance) keeps at most kMaxWaitingFrames: beyond that video loses
// its oldest pictures up to the next key picture (configurations stay), audio its oldest frames.
//
// Threads: pushes come from the encoders' threads; the merge runs under the sorter's lock and
// pushes downstream while holding it, so downstream pushFrame() calls are serialised.

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFFrameQueue.h"
#include "HVFramework/HVFoundation/HVRepeatedWarning.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

class MFFrameSorter : public platform::Object, public MFFrameDestinationInterface {
    PLATFORM_OBJECT(MFFrameSorter, platform::Object)
public:
    static constexpr std::size_t kMaxWaitingFrames = 300;
    static constexpr std::uint64_t kMaxWaitMs = 900;
    static std::shared_ptr<MFFrameSorter> create(MFFrameDestinationRef destination = nullptr);

    const MFFrameDestinationRef& destination() const { return destination_; }
    void setDestination(MFFrameDestinationRef destination);
    const std::shared_ptr<MFFrameQueue>& videoQueue() const { return videoQueue_; }
    const std::shared_ptr<MFFrameQueue>& audioQueue() const { return audioQueue_; }

    void pushFrame(const MFFrameRef& frame) override;
    // Empties the video queue into the destination, then the audio queue.
    void flush();
    // Discards both queues.
    void reset();
    // Frames dropped because the other track was missing for too long, or came too late.
    std::uint64_t droppedFrames() const;
    // Pictures (video frames other than configurations) it let go of without delivering them, over
    // its life: the dropped ones above and those a reset discarded.
    std::uint64_t droppedPictures() const;

private:
    MFFrameSorter() = default;
    void flushQueues();
    void deliver(const MFFrameRef& frame);
    // Lets lone pictures go on after kMaxWaitMs, and keeps a lone track within kMaxWaitingFrames
    // (under mutex_).
    void bound();
    void releaseLoneTrack(MFFrameQueue& queue, std::int32_t missing);
    void noteMissing(std::int32_t missing, const std::string& what);

    mutable std::recursive_mutex mutex_;
    MFFrameDestinationRef destination_;
    std::shared_ptr<MFFrameQueue> videoQueue_ = MFFrameQueue::createWithCapacity(10, 0);
    std::shared_ptr<MFFrameQueue> audioQueue_ = MFFrameQueue::createWithCapacity(10, 0);
    std::int32_t missingType_ = 0; // the track whose absence is being bridged (logged once)
    // Each episode's line, as it repeats.
    std::map<std::string, std::unique_ptr<HVRepeatedWarning>> warnings_;
    bool delivered_ = false;       // a frame of either track left; lastDelivered_ is its time
    std::uint64_t lastDelivered_ = 0;
    std::uint64_t droppedFrames_ = 0;
    std::uint64_t droppedPictures_ = 0;
};
