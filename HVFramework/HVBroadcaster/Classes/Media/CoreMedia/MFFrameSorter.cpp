/*
 * Keeps each track in its own MFFrameQueue and, after every push, hands downstream whichever queue
 * head is older, for as long as both queues hold a frame (flushQueues). It then applies the
 * waiting limits (bound). deliver() is the only way out, and it records the newest delivered media
 * time, which pushFrame() uses to drop frames that arrive behind it. Every entry point takes the
 * recursive mutex_, and deliveries happen while it is held. noteMissing() reports each gap as one
 * HVRepeatedWarning line.
 */
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFFrameSorter.h"

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFFrameProcessors.h"
#include "HVFramework/HVFoundation/HVLogger.h"

#include <fmt/format.h>

#include <algorithm>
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

namespace {
// Decoder configurations (AVC and AAC sequence headers) carry no time of their own that matters.
bool isConfiguration(const MFFrame& frame)
{
    // Video is decided by its frame type. An audio frame is a configuration when its payload has
    // at least two bytes and the second is zero; audio without a payload is not.
    if (frame.type == MFFrame::kTypeVideo)
        return frame.videoFrameType == MFFrame::kVideoConfiguration;
    const DataBuffer* payload = frame.rawData();
    return frame.type == MFFrame::kTypeAudio && payload && payload->size >= 2 && payload->data[1] == 0x00;
}
} // namespace

void MFFrameSorter::deliver(const MFFrameRef& frame)
{
    // Only media frames that are not configurations move the mark, and std::max keeps it from
    // going back: with 1000 already delivered, a flush that delivers 950 leaves it at 1000.
    if (!isConfiguration(*frame) && (frame->type == MFFrame::kTypeVideo || frame->type == MFFrame::kTypeAudio)) {
        delivered_ = true;
        lastDelivered_ = std::max(lastDelivered_, frame->timestamp);
    }
    if (destination_)
        destination_->pushFrame(frame);
}

void MFFrameSorter::pushFrame(const MFFrameRef& frame)
{
    if (!frame)
        return;
    // Recursive: a destination may push back into the sorter from inside a delivery.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Only a configuration stamped 0 skips the queues; a later one queues with its own time, like
    // a picture.
    if (frame->type == MFFrame::kTypeVideo && frame->videoFrameType == MFFrame::kVideoConfiguration &&
        frame->timestamp == 0) {
        deliver(frame);
        return;
    }
    // The missing track is back: a later gap is a new episode.
    if (frame->type == missingType_)
        missingType_ = 0;
    // The other track went on without this one: too late for its place in the merged order.
    if ((frame->type == MFFrame::kTypeVideo || frame->type == MFFrame::kTypeAudio) && delivered_ &&
        frame->timestamp < lastDelivered_) {
        // A frame stamped exactly lastDelivered_ still queues. With 1000 delivered, audio at 950
        // is dropped and counted, while a configuration at 950 is still delivered, out of order.
        if (isConfiguration(*frame)) {
            deliver(frame);
        } else {
            ++droppedFrames_;
            droppedPictures_ += frame->type == MFFrame::kTypeVideo ? 1 : 0;
            noteMissing(frame->type, "dropping frames that came too late");
        }
        return;
    }
    // Frames of any other type bypass the merge and leave at once, in arrival order.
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

std::uint64_t MFFrameSorter::droppedPictures() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return droppedPictures_;
}

void MFFrameSorter::noteMissing(std::int32_t missing, const std::string& what)
{
    // The track is still missing, so nothing new is reported, whatever the reason given.
    if (missingType_ == missing)
        return;
    missingType_ = missing;
    const std::string line = fmt::format("{} track missing: {}", missing == MFFrame::kTypeAudio ? "audio" : "video", what);
    // There is one warning per distinct line, made on first use and kept for the sorter's life.
    auto& warning = warnings_[line];
    if (!warning)
        warning = std::make_unique<HVRepeatedWarning>(line, "", [](std::int64_t level, const std::string& message) {
            HVLog(kMFLogModule, MFFrameSorter::staticClass(), level, message);
        });
    warning->report(line);
}

void MFFrameSorter::releaseLoneTrack(MFFrameQueue& queue, std::int32_t missing)
{
    bool released = false;
    for (;;) {
        // Releases the oldest frame while the queue spans more than kMaxWaitMs. With times 0, 100,
        // …, 1000 the span is 1000, so 0 leaves; 100..1000 then span 900 and wait. Times that run
        // backwards stop the release, and kMaxWaitingFrames bounds the queue instead.
        MFFrameRef oldest = queue.nextFrame();
        MFFrameRef newest = queue.lastFrame();
        if (!oldest || !newest || newest->timestamp < oldest->timestamp ||
            newest->timestamp - oldest->timestamp <= kMaxWaitMs)
            break;
        deliver(queue.getFrame());
        released = true;
    }
    if (released)
        noteMissing(missing, fmt::format("sending the {} track without waiting for it",
                                         missing == MFFrame::kTypeAudio ? "video" : "audio"));
}

void MFFrameSorter::bound()
{
    // Pictures go on without the sound; sound waits for pictures (an encoder that falls behind
    // for a moment must not cost pictures that turn up after sound that went ahead).
    if (audioQueue_->isEmpty())
        releaseLoneTrack(*videoQueue_, MFFrame::kTypeAudio);
    const bool videoAlone = audioQueue_->isEmpty() && videoQueue_->size() > kMaxWaitingFrames;
    const bool audioAlone = videoQueue_->isEmpty() && audioQueue_->size() > kMaxWaitingFrames;
    if (!videoAlone && !audioAlone)
        return;
    std::uint64_t dropped = 0;
    if (audioAlone) {
        // Audio is cut back to exactly kMaxWaitingFrames; these frames do not count as pictures.
        while (audioQueue_->size() > kMaxWaitingFrames && audioQueue_->getFrame())
            ++dropped;
    } else {
        // The oldest pictures up to the next key picture: what is left still decodes. Decoder
        // configurations keep their place.
        std::vector<MFFrameRef> frames;
        // Drains the queue and pushes the kept frames back in order. The first picture goes even
        // when it is a key picture, so the cut always removes something: K P P K P loses K P P.
        // Without a later key picture, only configurations stay.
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
                ++droppedPictures_;
                first = false;
                continue;
            }
            videoQueue_->pushFrame(frame);
        }
    }
    droppedFrames_ += dropped;
    noteMissing(audioAlone ? MFFrame::kTypeVideo : MFFrame::kTypeAudio,
                fmt::format("dropping the oldest waiting {} frames (kept at most {})", audioAlone ? "audio" : "video",
                            kMaxWaitingFrames));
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
    // Not merged: all the video goes first, so audio older than the last picture goes downstream
    // behind it.
    while (MFFrameRef frame = videoQueue_->getFrame())
        deliver(frame);
    while (MFFrameRef frame = audioQueue_->getFrame())
        deliver(frame);
}

void MFFrameSorter::reset()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    delivered_ = false;
    lastDelivered_ = 0;
    missingType_ = 0;
    // What still waits is lost: counted, and said, so that a stop that left pictures here shows.
    std::uint64_t discarded = 0;
    // Only video is counted; discarded audio adds to neither counter.
    while (MFFrameRef frame = videoQueue_->getFrame())
        discarded += isConfiguration(*frame) ? 0 : 1;
    if (discarded > 0) {
        droppedPictures_ += discarded;
        HVLog(kMFLogModule, classInfo(), 3, fmt::format("reset: {} waiting pictures discarded", discarded));
    }
    videoQueue_->flush(nullptr);
    audioQueue_->flush(nullptr);
    // Each warning may now log the repeats it has only counted so far.
    for (auto& [line, warning] : warnings_)
        warning->flush();
}
