/*
 * Implements the queue as a deque under one mutex. count() keeps the per-track byte totals in step
 * on every push and pop, always with the lock held.
 */
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFFrameQueue.h"

#include <fmt/format.h>

std::shared_ptr<MFFrameQueue> MFFrameQueue::createWithCapacity(std::int64_t capacity, std::int64_t maxCapacity)
{
    (void)capacity; // a deque grows in blocks; there is nothing to reserve
    auto queue = create();
    queue->maxCapacity_ = maxCapacity;
    return queue;
}

void MFFrameQueue::count(const MFFrameRef& frame, bool adding)
{
    // Type 9 adds to the video total and type 8 to the audio total; any other type changes
    // neither.
    std::uint64_t* counter = frame->type == MFFrame::kTypeVideo   ? &queuedVideoData_
                             : frame->type == MFFrame::kTypeAudio ? &queuedAudioData_
                                                                  : nullptr;
    if (!counter)
        return;
    // The size is read at each call, so a payload pushed at 100 bytes and popped at 150 turns 100
    // minus 150 into 0.
    std::uint64_t size = frame->dataSize();
    // A payload replaced while queued could make the subtraction go below zero.
    *counter = adding ? *counter + size : (*counter >= size ? *counter - size : 0);
}

void MFFrameQueue::pushFrame(const MFFrameRef& frame)
{
    if (!frame)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    data_.push_back(frame);
    count(frame, true);
}

MFFrameRef MFFrameQueue::getFrame()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (data_.empty())
        return nullptr;
    MFFrameRef frame = std::move(data_.front());
    data_.pop_front();
    count(frame, false);
    return frame;
}

void MFFrameQueue::flush(const MFFrameDestinationRef& destination)
{
    if (!destination) {
        std::lock_guard<std::mutex> lock(mutex_);
        data_.clear();
        queuedVideoData_ = 0;
        queuedAudioData_ = 0;
        return;
    }
    // getFrame releases the lock before each push, so the destination may push back into this
    // queue without deadlock; frames it adds are drained by the same loop.
    while (MFFrameRef frame = getFrame())
        destination->pushFrame(frame);
}

MFFrameRef MFFrameQueue::nextFrame() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return data_.empty() ? nullptr : data_.front();
}

MFFrameRef MFFrameQueue::lastFrame() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return data_.empty() ? nullptr : data_.back();
}

bool MFFrameQueue::isFull() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // For example, maxCapacity 3 is full at 3 frames, yet pushFrame still accepts a fourth; 0 is
    // never full.
    return maxCapacity_ != 0 && std::int64_t(data_.size()) >= maxCapacity_;
}

bool MFFrameQueue::isEmpty() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return data_.empty();
}

std::size_t MFFrameQueue::size() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return data_.size();
}

std::uint64_t MFFrameQueue::queuedVideoData() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return queuedVideoData_;
}

std::uint64_t MFFrameQueue::queuedAudioData() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return queuedAudioData_;
}

std::string MFFrameQueue::description() const
{
    std::string frames = "(";
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Each frame goes on its own indented line; an empty queue prints "()".
        for (std::size_t i = 0; i < data_.size(); ++i)
            frames += (i ? ",\n    " : "\n    ") + data_[i]->description();
    }
    frames += frames.size() > 1 ? "\n)" : ")";
    return fmt::format("{} data = {}", Object::description(), frames);
}
