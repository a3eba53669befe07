#pragma once
// Holds the stream a fixed lag behind real time: frames wait in a queue and leave once they are
// desiredLag milliseconds older than the moment the frame stamped 0 arrived. A ticker of 1/30 s on
// the run loop of the creating thread releases what is due; flush() releases everything.
//
// An owner that knows when the moment stamped 0 happened (a picture's capture time) says so with
// anchorReference(): the lag then counts from that moment, not from the arrival of a frame stamped
// 0, which may have waited behind the other track on its way here (the merge holds pictures until
// sound of the same time exists). Frames stamped 0 no longer move the reference until
// clearAnchor().
//
// Threads: pushFrame() runs on the pushing thread, tick() on the creating thread's loop; the
// queue's own lock is the only protection, and only tick() and flush() remove frames. Make the
// buffer on a thread with an event loop (the main thread or a dispatch queue's thread).

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFFrameQueue.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFMediaClock.h"

#include <atomic>
#include <mutex>

class OnSignalHelper;

class MFTimeBuffer : public platform::Object, public MFFrameDestinationInterface {
    PLATFORM_OBJECT(MFTimeBuffer, platform::Object)
public:
    // Starts the ticker; it stops when the buffer is destroyed.
    static std::shared_ptr<MFTimeBuffer> createWithDesiredLag(std::int64_t desiredLag,
                                                              MFMillisecondClock clock = MFLibraryClock());

    // A frame stamped 0 sets the reference time to now, unless it is anchored; every frame is queued.
    void pushFrame(const MFFrameRef& frame) override;
    // The moment stamped 0 was ageMs before now (taken between 0 and desiredLag).
    void anchorReference(std::int64_t ageMs);
    // Frames stamped 0 set the reference again (a new stream starts).
    void clearAnchor() { anchored_.store(false); }
    bool anchored() const { return anchored_.load(); }
    // Releases the frames that are due, oldest first.
    void tick();
    // Releases every queued frame, due or not.
    void flush();

    std::int64_t desiredLag() const { return desiredLag_; }
    std::int64_t refTime() const { return refTime_.load(); }
    const std::shared_ptr<MFFrameQueue>& queue() const { return queue_; }
    MFFrameDestinationRef destination() const;
    void setDestination(MFFrameDestinationRef destination);

private:
    MFTimeBuffer() = default;
    void release(bool all);

    std::int64_t desiredLag_ = 0;
    MFMillisecondClock clock_;
    std::shared_ptr<MFFrameQueue> queue_ = MFFrameQueue::createWithCapacity(100, 0);
    std::atomic<std::int64_t> refTime_{0};
    std::atomic<bool> anchored_{false};
    std::mutex referenceMutex_; // a frame stamped 0 and an anchor set the reference one at a time
    mutable std::mutex destinationMutex_;
    MFFrameDestinationRef destination_;
};
