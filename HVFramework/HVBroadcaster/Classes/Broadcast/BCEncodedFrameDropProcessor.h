#pragma once
// Drops encoded inter frames while the send buffer is congested, allowing a number of video bytes
// per interval of at least one second; key and configuration frames always pass, and an interval
// ends at the first key frame a second or more after it began, when the allowance is recomputed
// from the buffer usage and the measured bandwidth.
//
// Threads: processFrame runs on the encoder's output thread; reset and droppedFramesRatio take the
// processor's lock; disabled is set from the main thread.

#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCSendBufferStatus.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFFrameInterfaces.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

class BCEncodedFrameDropProcessor : public MFFrameProcessorInterface {
public:
    // Without a status source every frame is dropped (the broadcaster's own instance is kept out of
    // its chain). Both are held weakly.
    BCEncodedFrameDropProcessor() = default;
    BCEncodedFrameDropProcessor(const std::shared_ptr<IBCSendBufferStatus>& broadcaster,
                                const MFFrameDestinationRef& droppedFramesDestination);

    MFFrameRef processFrame(const MFFrameRef& frame) override;
    bool disabled() const override { return disabled_.load(); }
    void setDisabled(bool disabled) override { disabled_.store(disabled); }

    void registerFrame(const MFFrame& frame);
    void reset();
    float droppedFramesRatio() const;
    float bufferUsage() const;
    void startNextInterval();

    bool dropping() const { return dropping_; }
    float lastPercent() const { return lastPercent_; }
    std::uint64_t videoByteLimit() const { return videoByteLimit_; }
    std::uint64_t queuedVideoBytes() const { return queuedVideoBytes_; }
    std::int64_t encodedFrames() const { return encodedFrames_; }
    std::int64_t droppedFrames() const { return droppedFrames_; }
    std::int64_t totalEncodedFrames() const { return totalEncodedFrames_; }
    std::int64_t totalDroppedFrames() const { return totalDroppedFrames_; }

private:
    void resetLocked();

    std::atomic<bool> disabled_{false};
    bool dropping_ = false;
    float lastPercent_ = 0;
    std::weak_ptr<IBCSendBufferStatus> broadcaster_;
    std::weak_ptr<MFFrameDestinationInterface> droppedFramesDestination_;
    std::uint64_t lastAdjustmentTime_ = 0;
    std::uint64_t videoByteLimit_ = 0;
    std::uint64_t queuedVideoBytes_ = 0;
    std::int64_t encodedFrames_ = 0;
    std::int64_t droppedFrames_ = 0;
    std::int64_t totalEncodedFrames_ = 0;
    std::int64_t totalDroppedFrames_ = 0;
    mutable std::mutex mutex_;
};
