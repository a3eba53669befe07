#pragma once
// Merges the audio and the video track into one timestamp order. Each track waits in its own
// queue until a frame of the other track with an equal or later timestamp arrives; on equal
// timestamps audio goes first. The stream's first decoder configuration (stamped 0) passes at once.
//
// Threads: pushes come from the encoders' threads; the merge runs under the sorter's lock and
// pushes downstream while holding it, so downstream pushFrame() calls are serialised.

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFFrameQueue.h"

#include <mutex>

class MFFrameSorter : public platform::Object, public MFFrameDestinationInterface {
    PLATFORM_OBJECT(MFFrameSorter, platform::Object)
public:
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

private:
    MFFrameSorter() = default;
    void flushQueues();
    void deliver(const MFFrameRef& frame);

    std::recursive_mutex mutex_;
    MFFrameDestinationRef destination_;
    std::shared_ptr<MFFrameQueue> videoQueue_ = MFFrameQueue::createWithCapacity(10, 0);
    std::shared_ptr<MFFrameQueue> audioQueue_ = MFFrameQueue::createWithCapacity(10, 0);
};
