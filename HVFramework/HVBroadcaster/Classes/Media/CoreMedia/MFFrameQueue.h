#pragma once
// A thread-safe first-in first-out list of frames that counts the payload bytes it holds per track.
// Usable as both ends of a chain link: frames pushed in come out of getFrame() in order.
//
// Threads: every operation may be called from any thread; the list and the counters are under the
// queue's own lock. flush() with a destination pushes each frame outside the lock.

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFFrameInterfaces.h"
#include "platform/foundation/object.h"

#include <cstdint>
#include <deque>
#include <mutex>

class MFFrameQueue : public platform::Object, public MFFrameSourceInterface, public MFFrameDestinationInterface {
    PLATFORM_OBJECT(MFFrameQueue, platform::Object)
public:
    // Unbounded.
    static std::shared_ptr<MFFrameQueue> create() { return platform::makeObject<MFFrameQueue>(); }
    // maxCapacity 0 means unbounded; it is advisory (see isFull()).
    static std::shared_ptr<MFFrameQueue> createWithCapacity(std::int64_t capacity, std::int64_t maxCapacity);

    // Appends the frame; its payload counts towards its track (types 8 and 9; other types count
    // nowhere). Does not look at maxCapacity.
    void pushFrame(const MFFrameRef& frame) override;
    // Removes and returns the oldest frame; nullptr when empty.
    MFFrameRef getFrame() override;
    // With a destination: pushes the frames into it, oldest first, until the queue is empty. With
    // nullptr: discards every frame and clears the counters.
    void flush(const MFFrameDestinationRef& destination) override;

    // The oldest frame, left in place.
    MFFrameRef nextFrame() const;
    // The newest frame, left in place.
    MFFrameRef lastFrame() const;
    bool isFull() const;
    bool isEmpty() const;
    std::size_t size() const;
    std::int64_t maxCapacity() const { return maxCapacity_; }
    std::uint64_t queuedVideoData() const;
    std::uint64_t queuedAudioData() const;

    std::string description() const override;

private:
    MFFrameQueue() = default;
    void count(const MFFrameRef& frame, bool adding);

    mutable std::mutex mutex_;
    std::deque<MFFrameRef> data_;
    std::int64_t maxCapacity_ = 0;
    std::uint64_t queuedVideoData_ = 0;
    std::uint64_t queuedAudioData_ = 0;
};
