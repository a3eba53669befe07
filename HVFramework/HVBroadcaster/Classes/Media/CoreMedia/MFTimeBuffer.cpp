/*
 * Delays frames so they leave a fixed lag after a reference time. Frames enter through
 * pushFrame(), which queues each one and may move the reference. A repeating ticker calls tick(),
 * which calls release(). release() hands every frame that is due to the current destination,
 * oldest first. The reference time is the one value shared between the pushing thread and the
 * ticking thread, and anchorReference() and pushFrame() change it only under referenceMutex_.
 */
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFTimeBuffer.h"

#include "HVFramework/Lumeq/LQDeallocSignal.h"
#include "HVFramework/Lumeq/LQTimerSignal.h"
#include "HVFramework/Lumeq/OnSignalHelper.h"
#include "RTMPC/core/util.h"
#include "platform/foundation/weak_callback.h"

#include <algorithm>

MFMillisecondClock MFLibraryClock()
{
    return [] { return util_time_ms(); };
}

std::shared_ptr<MFTimeBuffer> MFTimeBuffer::createWithDesiredLag(std::int64_t desiredLag, MFMillisecondClock clock)
{
    auto buffer = platform::makeObject<MFTimeBuffer>();
    buffer->desiredLag_ = desiredLag;
    // A clock that is empty falls back to the library's millisecond clock, so clock_ is always
    // callable.
    buffer->clock_ = clock ? std::move(clock) : MFLibraryClock();
    // The reaction ends with the buffer (its dealloc signal), which also stops the ticker.
    OnSignalHelper::on(LQTimerSignal::tickerWithTimeInterval(1.0 / 30.0), LQ::deallocSignal(*buffer),
                       platform::whileAlive(std::weak_ptr<MFTimeBuffer>(buffer),
                                            [](MFTimeBuffer& self, const platform::Value&) { self.tick(); }));
    return buffer;
}

MFFrameDestinationRef MFTimeBuffer::destination() const
{
    std::lock_guard<std::mutex> lock(destinationMutex_);
    return destination_;
}

void MFTimeBuffer::setDestination(MFFrameDestinationRef destination)
{
    std::lock_guard<std::mutex> lock(destinationMutex_);
    destination_ = std::move(destination);
}

void MFTimeBuffer::pushFrame(const MFFrameRef& frame)
{
    if (!frame)
        return;
    if (frame->timestamp == 0) {
        std::lock_guard<std::mutex> lock(referenceMutex_);
        // The anchored check and the write share referenceMutex_ with anchorReference(), so a
        // frame stamped 0 cannot overwrite an anchor that is set at the same moment.
        if (!anchored_.load())
            refTime_ = std::int64_t(clock_());
    }
    queue_->pushFrame(frame);
}

void MFTimeBuffer::anchorReference(std::int64_t ageMs)
{
    std::lock_guard<std::mutex> lock(referenceMutex_);
    // Example: now 10000, lag 3000, ageMs 5000 is clamped to 3000, so refTime is 7000; a negative
    // age is clamped to 0, so refTime equals now.
    refTime_ = std::int64_t(clock_()) - std::clamp<std::int64_t>(ageMs, 0, desiredLag_);
    anchored_.store(true);
}

void MFTimeBuffer::tick() { release(false); }
void MFTimeBuffer::flush() { release(true); }

void MFTimeBuffer::release(bool all)
{
    // The destination is read once, so a concurrent setDestination() cannot switch targets halfway
    // through one release.
    MFFrameDestinationRef target = destination();
    std::int64_t limit = 0;
    if (!all) {
        std::int64_t elapsed = std::int64_t(clock_()) - refTime_.load();
        if (elapsed < desiredLag_)
            return;
        // Example: refTime 7000, now 10500, lag 3000 gives elapsed 3500 and limit 500, so frames
        // stamped up to 500 leave; before elapsed reaches the lag, nothing leaves.
        limit = elapsed - desiredLag_;
    }
    // The loop peeks before it removes, and it stops at the first frame past the limit, so frames
    // queued behind that one wait even if they are due.
    while (MFFrameRef next = queue_->nextFrame()) {
        if (!all && next->timestamp > std::uint64_t(limit))
            break;
        MFFrameRef frame = queue_->getFrame();
        // With no destination set, due frames are still taken from the queue and dropped.
        if (frame && target)
            target->pushFrame(frame);
    }
}
