#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFFrameSorter.h"

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFFrameProcessors.h"
#include "HVFramework/HVFoundation/HVLogger.h"

#include <fmt/format.h>

#include <vector>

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
    // The missing track is back: a later gap is a new episode.
    if (frame->type == missingType_)
        missingType_ = 0;
    if (frame->type == MFFrame::kTypeVideo)
        videoQueue_->pushFrame(frame);
    else if (frame->type == MFFrame::kTypeAudio)
        audioQueue_->pushFrame(frame);
    else {
        deliver(frame);
        return;
    }
    flushQueues();
    bound();
}

std::uint64_t MFFrameSorter::droppedFrames() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return droppedFrames_;
}

void MFFrameSorter::bound()
{
    const bool videoAlone = audioQueue_->isEmpty() && videoQueue_->size() > kMaxWaitingFrames;
    const bool audioAlone = videoQueue_->isEmpty() && audioQueue_->size() > kMaxWaitingFrames;
    if (!videoAlone && !audioAlone)
        return;
    std::uint64_t dropped = 0;
    if (audioAlone) {
        while (audioQueue_->size() > kMaxWaitingFrames && audioQueue_->getFrame())
            ++dropped;
    } else {
        // The oldest pictures up to the next key picture: what is left still decodes. Decoder
        // configurations keep their place.
        std::vector<MFFrameRef> frames;
        while (MFFrameRef frame = videoQueue_->getFrame())
            frames.push_back(frame);
        bool cutting = true;
        bool first = true;
        for (const auto& frame : frames) {
            const bool configuration = frame->videoFrameType == MFFrame::kVideoConfiguration;
            if (cutting && !configuration && !first && frame->videoFrameType == MFFrame::kVideoKeyFrame)
                cutting = false;
            if (cutting && !configuration) {
                ++dropped;
                first = false;
                continue;
            }
            videoQueue_->pushFrame(frame);
        }
    }
    droppedFrames_ += dropped;
    const std::int32_t missing = audioAlone ? MFFrame::kTypeVideo : MFFrame::kTypeAudio;
    if (missingType_ != missing) {
        missingType_ = missing;
        HVLog(kMFLogModule, classInfo(), 3,
              fmt::format("{} track missing: dropping the oldest waiting {} frames (kept at most {})",
                          audioAlone ? "video" : "audio", audioAlone ? "audio" : "video", kMaxWaitingFrames));
    }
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
