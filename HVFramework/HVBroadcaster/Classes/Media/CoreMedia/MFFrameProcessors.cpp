/*
 * Implements the small chain members. runProcessors is the shared loop: destination chains run a
 * pushed frame through it before pushing on, and source chains run each pulled frame through it.
 * The sync wrappers hold a recursive mutex across each call into the wrapped end, so calls are
 * serialised, and a callee that re-enters the same wrapper on that thread does not block.
 */
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFFrameProcessors.h"

#include "HVFramework/HVFoundation/HVLogger.h"

#include <fmt/format.h>

#include <cstring>

MFFrameRef MFPCMNullerFrameProcessor::processFrame(const MFFrameRef& frame)
{
    // Only linear PCM audio is zeroed, and in place, so every later holder of this same frame
    // object gets silence too; other types and codecs pass through untouched.
    if (!disabled_ && frame && frame->type == MFFrame::kTypeAudio && frame->codec == MFFrame::kCodecLinearPCM) {
        DataBuffer* buffer = frame->rawData();
        if (buffer && buffer->data)
            std::memset(buffer->data, 0, buffer->size);
    }
    return frame;
}

std::shared_ptr<MFDestinationFrameFork> MFDestinationFrameFork::create(MFFrameDestinationRef destination0,
                                                                       MFFrameDestinationRef destination1)
{
    auto fork = platform::makeObject<MFDestinationFrameFork>();
    fork->destination0 = std::move(destination0);
    fork->destination1 = std::move(destination1);
    return fork;
}

// Both branches get the same object, not a copy: whatever destination0 does to it, such as zeroing
// or detaching its payload, is what destination1 receives.
void MFDestinationFrameFork::pushFrame(const MFFrameRef& frame)
{
    if (destination0)
        destination0->pushFrame(frame);
    if (destination1)
        destination1->pushFrame(frame);
}

namespace {
// Stops at the first nullptr result and skips null processors; an empty list returns the frame as
// given.
MFFrameRef runProcessors(const std::vector<MFFrameProcessorRef>& processors, MFFrameRef frame)
{
    for (const auto& processor : processors) {
        if (!frame)
            break;
        if (processor)
            frame = processor->processFrame(frame);
    }
    return frame;
}
} // namespace

std::shared_ptr<MFDestinationFrameProcessor>
MFDestinationFrameProcessor::createWithProcessor(MFFrameDestinationRef destination, MFFrameProcessorRef processor)
{
    return createWithProcessors(std::move(destination), {std::move(processor)});
}

std::shared_ptr<MFDestinationFrameProcessor>
MFDestinationFrameProcessor::createWithProcessors(MFFrameDestinationRef destination,
                                                  std::vector<MFFrameProcessorRef> processors)
{
    auto chain = platform::makeObject<MFDestinationFrameProcessor>();
    chain->destination = std::move(destination);
    chain->processors = std::move(processors);
    return chain;
}

void MFDestinationFrameProcessor::pushFrame(const MFFrameRef& frame)
{
    MFFrameRef result = runProcessors(processors, frame);
    if (result && destination)
        destination->pushFrame(result);
}

std::shared_ptr<MFSourceFrameProcessor> MFSourceFrameProcessor::createWithProcessor(MFFrameSourceRef source,
                                                                                    MFFrameProcessorRef processor)
{
    return createWithProcessors(std::move(source), {std::move(processor)});
}

std::shared_ptr<MFSourceFrameProcessor>
MFSourceFrameProcessor::createWithProcessors(MFFrameSourceRef source, std::vector<MFFrameProcessorRef> processors)
{
    auto chain = platform::makeObject<MFSourceFrameProcessor>();
    chain->source = std::move(source);
    chain->processors = std::move(processors);
    return chain;
}

MFFrameRef MFSourceFrameProcessor::getFrame()
{
    if (!source)
        return nullptr;
    // A nullptr from the source ends runProcessors at once, so processors never see a missing
    // frame.
    return runProcessors(processors, source->getFrame());
}

void MFSourceFrameProcessor::flush(const MFFrameDestinationRef& destination)
{
    // With a nullptr destination, frames are still taken and dropped.
    while (MFFrameRef frame = getFrame())
        if (destination)
            destination->pushFrame(frame);
}

std::shared_ptr<MFSyncFrameDestination> MFSyncFrameDestination::createWithDestination(MFFrameDestinationRef destination)
{
    auto sync = platform::makeObject<MFSyncFrameDestination>();
    sync->destination_ = std::move(destination);
    return sync;
}

void MFSyncFrameDestination::pushFrame(const MFFrameRef& frame)
{
    // The lock is held while the destination runs, so one push finishes downstream before another
    // thread's push starts; the recursive mutex lets that destination push back into this wrapper
    // from the same thread.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (destination_)
        destination_->pushFrame(frame);
}

MFFrameDestinationRef MFSyncFrameDestination::destination() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Returns a shared reference taken under the lock, so it stays valid even if another thread
    // swaps the destination right after.
    return destination_;
}

void MFSyncFrameDestination::setDestination(MFFrameDestinationRef destination)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    destination_ = std::move(destination);
}

std::shared_ptr<MFSyncFrameSource> MFSyncFrameSource::createWithSource(MFFrameSourceRef source)
{
    auto sync = platform::makeObject<MFSyncFrameSource>();
    sync->source_ = std::move(source);
    return sync;
}

MFFrameRef MFSyncFrameSource::getFrame()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return source_ ? source_->getFrame() : nullptr;
}

void MFSyncFrameSource::flush(const MFFrameDestinationRef& destination)
{
    // Each getFrame locks on its own, so other threads may take frames between two frames of this
    // flush.
    while (MFFrameRef frame = getFrame())
        if (destination)
            destination->pushFrame(frame);
}

MFFrameSourceRef MFSyncFrameSource::source() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return source_;
}

void MFSyncFrameSource::setSource(MFFrameSourceRef source)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    source_ = std::move(source);
}

std::shared_ptr<MFBlockFrameChecker> MFBlockFrameChecker::createWithBlock(Block block)
{
    auto checker = platform::makeObject<MFBlockFrameChecker>();
    checker->checkerBlock = std::move(block);
    return checker;
}

bool MFBlockFrameChecker::checkFrame(const MFFrameRef& frame) { return checkerBlock ? checkerBlock(frame) : false; }

std::shared_ptr<MFBlockFrameProcessor> MFBlockFrameProcessor::createWithBlock(Block block)
{
    auto processor = platform::makeObject<MFBlockFrameProcessor>();
    processor->processBlock = std::move(block);
    return processor;
}

MFFrameRef MFBlockFrameProcessor::processFrame(const MFFrameRef& frame)
{
    // A disabled processor never calls its block, even when the block would have ended the frame.
    if (disabled_ || !processBlock)
        return frame;
    return processBlock(frame);
}

std::shared_ptr<MFLogFrameProcessor> MFLogFrameProcessor::createWithLabel(std::string label)
{
    auto processor = platform::makeObject<MFLogFrameProcessor>();
    processor->label_ = std::move(label);
    return processor;
}

MFFrameRef MFLogFrameProcessor::processFrame(const MFFrameRef& frame)
{
    // Logs the payload buffer's address, not its bytes, and only when enabled and given a frame;
    // the frame passes through unchanged either way.
    if (!disabled_ && frame)
        HVLog(kMFLogModule, staticClass(), 6,
              fmt::format("(F {}) type: {} codec: {:x} width: {} height: {} ts: {} rd:{}", label_, frame->type,
                          std::uint32_t(frame->codec), frame->width, frame->height, frame->timestamp,
                          static_cast<const void*>(frame->rawData())));
    return frame;
}
