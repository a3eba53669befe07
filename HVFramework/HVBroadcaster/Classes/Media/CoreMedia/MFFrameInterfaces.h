#pragma once
// The small interfaces through which frame-chain elements are plugged together. Chain elements
// hold their next destination or source strongly; frames are passed by reference and processors
// may alter them in place.

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFFrame.h"

#include <memory>

// Takes one frame: may hold it, pass it on or drop it.
class MFFrameDestinationInterface {
public:
    virtual ~MFFrameDestinationInterface() = default;
    virtual void pushFrame(const MFFrameRef& frame) = 0;
};
using MFFrameDestinationRef = std::shared_ptr<MFFrameDestinationInterface>;

class MFFrameSourceInterface {
public:
    virtual ~MFFrameSourceInterface() = default;
    // Removes and returns the next frame, or nullptr.
    virtual MFFrameRef getFrame() = 0;
    // Pushes every remaining frame, in order, into the destination.
    virtual void flush(const MFFrameDestinationRef& destination) = 0;
};
using MFFrameSourceRef = std::shared_ptr<MFFrameSourceInterface>;

class MFFrameProcessorInterface {
public:
    virtual ~MFFrameProcessorInterface() = default;
    // The frame to pass on (the same one, possibly altered, or another), or nullptr to end the
    // chain for this frame. A disabled processor returns its input unchanged.
    virtual MFFrameRef processFrame(const MFFrameRef& frame) = 0;
    virtual bool disabled() const = 0;
    virtual void setDisabled(bool disabled) = 0;
};
using MFFrameProcessorRef = std::shared_ptr<MFFrameProcessorInterface>;

class MFFrameCheckerInterface {
public:
    virtual ~MFFrameCheckerInterface() = default;
    virtual bool checkFrame(const MFFrameRef& frame) = 0;
};
using MFFrameCheckerRef = std::shared_ptr<MFFrameCheckerInterface>;
