#pragma once
// Measures the payload bit rate flowing through it: about once a second it turns the bytes it
// counted into a rate, keeps the last samples in the RTMP library's moving-window meter (10 slots,
// so the mean of up to 9 one-second rates) and reports their mean. Every frame passes on, also
// while the meter is disabled.
//
// Threads: pushes come one at a time (the sorter serialises them); bps() may be read from any
// thread.

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFFrameInterfaces.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFMediaClock.h"
#include "RTMPC/net/rtmp/bwmeter.h"
#include "platform/foundation/object.h"

#include <atomic>

class MFBandwidthMeter : public platform::Object, public MFFrameDestinationInterface {
    PLATFORM_OBJECT(MFBandwidthMeter, platform::Object)
public:
    static std::shared_ptr<MFBandwidthMeter> create(MFMillisecondClock clock = MFLibraryClock())
    {
        return createWithFrameDestination(nullptr, std::move(clock));
    }
    static std::shared_ptr<MFBandwidthMeter> createWithFrameDestination(MFFrameDestinationRef destination,
                                                                        MFMillisecondClock clock = MFLibraryClock());
    ~MFBandwidthMeter() override;

    void pushFrame(const MFFrameRef& frame) override;
    // Takes a sample of the bytes counted since the last one (nothing while the clock reads 0).
    void reset();

    // Bits per second.
    float bps() const { return bps_.load(); }
    // Bytes per second.
    float Bps() const { return bps_.load() * 0.125f; }
    bool disabled() const { return disabled_; }
    void setDisabled(bool disabled) { disabled_ = disabled; }
    const MFFrameDestinationRef& destination() const { return destination_; }
    void setDestination(MFFrameDestinationRef destination) { destination_ = std::move(destination); }
    std::int64_t totalSize() const { return totalSize_; }

private:
    MFBandwidthMeter() = default;

    MFFrameDestinationRef destination_;
    MFMillisecondClock clock_;
    std::int64_t totalSize_ = 0;
    std::uint64_t lastAdjustmentTime_ = 0;
    bool disabled_ = false;
    BwMeter* history_ = nullptr;
    std::atomic<float> bps_{0};
};
