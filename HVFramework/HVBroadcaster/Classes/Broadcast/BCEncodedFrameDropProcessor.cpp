/*
 * Drops encoded video frames while the bytes let through in the current interval exceed an
 * allowance and the broadcaster's send buffer is at least 20 % used. Frames of three exempt types
 * always pass, and only they can open the next interval once 1000 ms have passed since the last
 * adjustment. Once dropping starts, later non-exempt video frames go to the dropped-frames
 * destination until that interval change. startNextInterval sets the allowance from buffer usage
 * and measured bandwidth, and reset restores the initial 1 MiB.
 */
#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCEncodedFrameDropProcessor.h"

#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCClock.h"
#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCLog.h"

#include <fmt/format.h>

namespace {
constexpr std::uint64_t kInitialByteLimit = 1048576;
constexpr std::uint64_t kIntervalMs = 1000;

// These frame type values are never dropped.
bool passesAlways(std::int32_t videoFrameType)
{
    return videoFrameType == 0x10 || videoFrameType == 0x40 || videoFrameType == 0x50;
}
} // namespace

BCEncodedFrameDropProcessor::BCEncodedFrameDropProcessor(const std::shared_ptr<IBCSendBufferStatus>& broadcaster,
                                                         const MFFrameDestinationRef& droppedFramesDestination)
    : broadcaster_(broadcaster), droppedFramesDestination_(droppedFramesDestination)
{
}

MFFrameRef BCEncodedFrameDropProcessor::processFrame(const MFFrameRef& frame)
{
    if (broadcaster_.expired()) {
        // Once the status source is gone no frame passes.
        return nullptr;
    }
    // Frames that are not video, null, or arrive while the processor is disabled pass uncounted.
    if (disabled() || !frame || frame->type != MFFrame::kTypeVideo) {
        return frame;
    }
    if (passesAlways(frame->videoFrameType)) {
        ++encodedFrames_;
        registerFrame(*frame);
        if (BCTimeMs() - lastAdjustmentTime_ >= kIntervalMs) {
            startNextInterval();
        }
        return frame;
    }
    if (dropping_) {
        if (auto destination = droppedFramesDestination_.lock()) {
            destination->pushFrame(frame);
        }
        ++droppedFrames_;
        return nullptr;
    }
    // Both the allowance and 20 % buffer usage must be exceeded. The frame that starts the drop is
    // counted but not pushed to the destination.
    if (queuedVideoBytes_ >= videoByteLimit_ && bufferUsage() >= 20) {
        ++droppedFrames_;
        dropping_ = true;
        BCLog("BCEncodedFrameDropProcessor", 5,
              fmt::format("(startDropping) limit: {}, queued: {}", videoByteLimit_, queuedVideoBytes_));
        return nullptr;
    }
    ++encodedFrames_;
    registerFrame(*frame);
    return frame;
}

void BCEncodedFrameDropProcessor::registerFrame(const MFFrame& frame) { queuedVideoBytes_ += frame.dataSize(); }

// reset calls this while holding mutex_. dropping_ is left unchanged, so a drop spell ends only in
// startNextInterval.
void BCEncodedFrameDropProcessor::resetLocked()
{
    queuedVideoBytes_ = 0;
    totalEncodedFrames_ += encodedFrames_;
    totalDroppedFrames_ += droppedFrames_;
    encodedFrames_ = 0;
    droppedFrames_ = 0;
    lastPercent_ = 100.0f;
    videoByteLimit_ = kInitialByteLimit;
    lastAdjustmentTime_ = BCTimeMs();
}

void BCEncodedFrameDropProcessor::reset()
{
    std::lock_guard lock(mutex_);
    resetLocked();
}

float BCEncodedFrameDropProcessor::droppedFramesRatio() const
{
    std::lock_guard lock(mutex_);
    const auto dropped = static_cast<float>(totalDroppedFrames_ + droppedFrames_);
    const auto encoded = static_cast<float>(totalEncodedFrames_ + encodedFrames_);
    // Example: 30 dropped and 270 encoded give 0.1. With nothing counted the division is 0/0.
    return dropped / (encoded + dropped);
}

float BCEncodedFrameDropProcessor::bufferUsage() const
{
    auto broadcaster = broadcaster_.lock();
    if (!broadcaster) {
        return 0;
    }
    // A negative free percentage makes usage exceed 100.
    return static_cast<float>(100.0 - broadcaster->freeBufferPercent());
}

void BCEncodedFrameDropProcessor::startNextInterval()
{
    BCLog("BCEncodedFrameDropProcessor", 5,
          fmt::format("startNextInterval, dropped frames so far: {}", droppedFrames_));
    // Without a client to watch the interval is still renewed; the allowance follows the status
    // source alone.
    const float usage = bufferUsage();
    std::uint64_t limit = 0;
    // At 85 % usage or more the allowance is zero, so the first non-exempt frame starts dropping.
    if (usage < 85) {
        double bw = 0;
        if (auto broadcaster = broadcaster_.lock()) {
            if (auto data = broadcaster->bandwidthData()) {
                bw = static_cast<float>(data->bwMeasured);
            }
        }
        // Example: usage 30 and bw 2,000,000 give (8,066,329.6 × 20 / 100) + 2,000,000 =
        // 3,613,265.92, then ÷ 8 = 451,658 bytes. Usage 70 with bw 0 gives −2,013,265.92, so the
        // allowance is 0.
        const auto inner = static_cast<float>((10066329.6 - bw) * (50 - usage) / 100 + bw);
        const float bytes = inner * 1000.0f / 8000.0f;
        // Above half usage with a slow link the formula goes negative: no allowance then.
        limit = bytes > 0 ? static_cast<std::uint64_t>(bytes) : 0;
    }
    videoByteLimit_ = limit;
    queuedVideoBytes_ = 0;
    totalEncodedFrames_ += encodedFrames_;
    totalDroppedFrames_ += droppedFrames_;
    droppedFrames_ = 0;
    encodedFrames_ = 0;
    dropping_ = false;
    // The interval clock restarts here, so the next renewal needs another 1000 ms.
    lastAdjustmentTime_ = BCTimeMs();
}
