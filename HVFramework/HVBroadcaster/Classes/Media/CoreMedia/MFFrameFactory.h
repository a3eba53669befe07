#pragma once
// The base of frame producers: where frames go, and whether the producer runs.
//
// Threads: start/stop/pause and the destination are set by the producer's owner; the running flag
// is atomic because the producer's own thread reads it.

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFFrameInterfaces.h"
#include "platform/foundation/object.h"

#include <atomic>

class MFFrameFactory : public platform::Object {
    PLATFORM_OBJECT(MFFrameFactory, platform::Object)
public:
    static std::shared_ptr<MFFrameFactory> create() { return platform::makeObject<MFFrameFactory>(); }

    const MFFrameDestinationRef& destination() const { return destination_; }
    void setDestination(MFFrameDestinationRef destination) { destination_ = std::move(destination); }
    bool running() const { return running_.load(); }

    virtual void start() { running_ = true; }
    virtual void stop() { running_ = false; }
    virtual void pause() { running_ = false; }

protected:
    MFFrameFactory() = default;

private:
    MFFrameDestinationRef destination_;
    std::atomic<bool> running_{false};
};
