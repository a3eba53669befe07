#pragma once
// Rebases one track (FLV tag type 8 or 9) so that it starts at 0: the first frame of the track,
// or any later frame older than the current start, becomes the start. Frames of the other track
// pass unchanged.
//
// Threads: one track's frames come from one thread (its encoder); no lock.

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFFrameInterfaces.h"
#include "platform/foundation/object.h"

class MFTimestamperFrameProcessor : public platform::Object, public MFFrameProcessorInterface {
    PLATFORM_OBJECT(MFTimestamperFrameProcessor, platform::Object)
public:
    static std::shared_ptr<MFTimestamperFrameProcessor> createWithType(std::uint32_t type);

    MFFrameRef processFrame(const MFFrameRef& frame) override;
    bool disabled() const override { return disabled_; }
    void setDisabled(bool disabled) override { disabled_ = disabled; }
    // The next frame of the track starts it again.
    void reset();

    std::uint32_t type() const { return type_; }
    std::uint64_t startTimestamp() const { return startTimestamp_; }
    bool firstFrame() const { return firstFrame_; }

private:
    MFTimestamperFrameProcessor() = default;

    bool firstFrame_ = true;
    std::uint32_t type_ = 0;
    std::uint64_t startTimestamp_ = 0;
    bool disabled_ = false;
};
