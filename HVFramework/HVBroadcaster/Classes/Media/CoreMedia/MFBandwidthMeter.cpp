/*
 * Counts the bytes of frames that carry data as they pass on, and at the first push a second or
 * more after the last sample turns that count into bits per second, averaged over the moving
 * window.
 */
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFBandwidthMeter.h"

std::shared_ptr<MFBandwidthMeter> MFBandwidthMeter::createWithFrameDestination(MFFrameDestinationRef destination,
                                                                               MFMillisecondClock clock)
{
    auto meter = platform::makeObject<MFBandwidthMeter>();
    meter->destination_ = std::move(destination);
    meter->clock_ = clock ? std::move(clock) : MFLibraryClock();
    meter->history_ = bwmeter_new(10);
    // Sets the time base (once the clock is past 0); with nothing counted yet, this first sample
    // is a rate of 0.
    meter->reset();
    return meter;
}

MFBandwidthMeter::~MFBandwidthMeter()
{
    if (history_)
        bwmeter_free(history_);
}

void MFBandwidthMeter::pushFrame(const MFFrameRef& frame)
{
    if (!disabled_ && frame) {
        // The sample is taken before this frame is counted, so its bytes open the next window.
        if (clock_() - lastAdjustmentTime_ >= 1000)
            reset();
        if (frame->rawData())
            totalSize_ += frame->dataSize();
    }
    if (destination_)
        destination_->pushFrame(frame);
}

void MFBandwidthMeter::reset()
{
    std::uint64_t now = clock_();
    // A second reset within the same millisecond has no time to divide by: no sample then.
    if (now == 0 || now <= lastAdjustmentTime_)
        return;
    // For example, 125000 bytes over 1000 ms give 125000 * 8000 / 1000 = 1000000 bps.
    std::uint64_t rate = std::uint64_t(totalSize_) * 8000u / (now - lastAdjustmentTime_);
    bps_ = float(rate);
    if (history_) {
        bwmeter_push(history_, std::int32_t(rate));
        bps_ = float(bwmeter_average(history_));
    }
    lastAdjustmentTime_ = now;
    totalSize_ = 0;
}
