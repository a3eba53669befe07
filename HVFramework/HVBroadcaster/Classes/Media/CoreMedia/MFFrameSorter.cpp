#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFFrameSorter.h"

std::shared_ptr<MFFrameSorter> MFFrameSorter::create(MFFrameDestinationRef destination)
{
    auto sorter = platform::makeObject<MFFrameSorter>();
    sorter->destination_ = std::move(destination);
    return sorter;
}

void MFFrameSorter::setDestination(MFFrameDestinationRef destination)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    destination_ = std::move(destination);
}

void MFFrameSorter::deliver(const MFFrameRef& frame)
{
    if (destination_)
        destination_->pushFrame(frame);
}

void MFFrameSorter::pushFrame(const MFFrameRef& frame)
{
    if (!frame)
        return;
    // Recursive: a destination may push back into the sorter from inside a delivery.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (frame->type == MFFrame::kTypeVideo && frame->videoFrameType == MFFrame::kVideoConfiguration &&
        frame->timestamp == 0) {
        deliver(frame);
        return;
    }
    if (frame->type == MFFrame::kTypeVideo)
        videoQueue_->pushFrame(frame);
    else if (frame->type == MFFrame::kTypeAudio)
        audioQueue_->pushFrame(frame);
    else {
        deliver(frame);
        return;
    }
    flushQueues();
}

void MFFrameSorter::flushQueues()
{
    MFFrameRef audio = audioQueue_->nextFrame();
    MFFrameRef video = videoQueue_->nextFrame();
    while (audio && video) {
        if (audio->timestamp <= video->timestamp) {
            deliver(audioQueue_->getFrame());
            audio = audioQueue_->nextFrame();
        } else {
            deliver(videoQueue_->getFrame());
            video = videoQueue_->nextFrame();
        }
    }
}

void MFFrameSorter::flush()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    while (MFFrameRef frame = videoQueue_->getFrame())
        deliver(frame);
    while (MFFrameRef frame = audioQueue_->getFrame())
        deliver(frame);
}

void MFFrameSorter::reset()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    videoQueue_->flush(nullptr);
    audioQueue_->flush(nullptr);
}
