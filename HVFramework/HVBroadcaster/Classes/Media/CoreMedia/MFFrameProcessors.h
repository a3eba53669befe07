#pragma once
// Simple chain members: the PCM silencer, block adapters, the logging processor, the fork,
// processor chains in front of a destination or behind a source, and the lock wrappers.
//
// Threads: MFSyncFrameDestination and MFSyncFrameSource serialise on their own lock; the others
// take no lock and expect one caller at a time.

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFFrameInterfaces.h"
#include "platform/foundation/object.h"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

// Mutes linear PCM audio (codec 0) by zeroing its payload.
class MFPCMNullerFrameProcessor : public platform::Object, public MFFrameProcessorInterface {
    PLATFORM_OBJECT(MFPCMNullerFrameProcessor, platform::Object)
public:
    static std::shared_ptr<MFPCMNullerFrameProcessor> create() { return platform::makeObject<MFPCMNullerFrameProcessor>(); }
    MFFrameRef processFrame(const MFFrameRef& frame) override;
    bool disabled() const override { return disabled_; }
    void setDisabled(bool disabled) override { disabled_ = disabled; }

private:
    MFPCMNullerFrameProcessor() = default;
    bool disabled_ = false;
};

// Pushes the same frame into destination0, then destination1.
class MFDestinationFrameFork : public platform::Object, public MFFrameDestinationInterface {
    PLATFORM_OBJECT(MFDestinationFrameFork, platform::Object)
public:
    static std::shared_ptr<MFDestinationFrameFork> create(MFFrameDestinationRef destination0,
                                                          MFFrameDestinationRef destination1);
    void pushFrame(const MFFrameRef& frame) override;
    MFFrameDestinationRef destination0, destination1;

private:
    MFDestinationFrameFork() = default;
};

// Runs each frame through the processors in order (a nullptr result ends it: nothing is pushed)
// and pushes the result into the destination.
class MFDestinationFrameProcessor : public platform::Object, public MFFrameDestinationInterface {
    PLATFORM_OBJECT(MFDestinationFrameProcessor, platform::Object)
public:
    static std::shared_ptr<MFDestinationFrameProcessor> createWithProcessor(MFFrameDestinationRef destination,
                                                                            MFFrameProcessorRef processor);
    static std::shared_ptr<MFDestinationFrameProcessor> createWithProcessors(MFFrameDestinationRef destination,
                                                                             std::vector<MFFrameProcessorRef> processors);
    void pushFrame(const MFFrameRef& frame) override;
    MFFrameDestinationRef destination;
    std::vector<MFFrameProcessorRef> processors;

private:
    MFDestinationFrameProcessor() = default;
};

// Takes the source's next frame and runs it through the processors in order.
class MFSourceFrameProcessor : public platform::Object, public MFFrameSourceInterface {
    PLATFORM_OBJECT(MFSourceFrameProcessor, platform::Object)
public:
    static std::shared_ptr<MFSourceFrameProcessor> createWithProcessor(MFFrameSourceRef source,
                                                                       MFFrameProcessorRef processor);
    static std::shared_ptr<MFSourceFrameProcessor> createWithProcessors(MFFrameSourceRef source,
                                                                        std::vector<MFFrameProcessorRef> processors);
    // nullptr when the source has no frame or a processor ended the frame.
    MFFrameRef getFrame() override;
    void flush(const MFFrameDestinationRef& destination) override;
    MFFrameSourceRef source;
    std::vector<MFFrameProcessorRef> processors;

private:
    MFSourceFrameProcessor() = default;
};

// Lets pushes from several threads reach the destination one at a time.
class MFSyncFrameDestination : public platform::Object, public MFFrameDestinationInterface {
    PLATFORM_OBJECT(MFSyncFrameDestination, platform::Object)
public:
    static std::shared_ptr<MFSyncFrameDestination> createWithDestination(MFFrameDestinationRef destination);
    void pushFrame(const MFFrameRef& frame) override;
    MFFrameDestinationRef destination() const;
    void setDestination(MFFrameDestinationRef destination);

private:
    MFSyncFrameDestination() = default;
    mutable std::recursive_mutex mutex_;
    MFFrameDestinationRef destination_;
};

// Lets several threads take frames from the source one at a time.
class MFSyncFrameSource : public platform::Object, public MFFrameSourceInterface {
    PLATFORM_OBJECT(MFSyncFrameSource, platform::Object)
public:
    static std::shared_ptr<MFSyncFrameSource> createWithSource(MFFrameSourceRef source);
    MFFrameRef getFrame() override;
    void flush(const MFFrameDestinationRef& destination) override;
    MFFrameSourceRef source() const;
    void setSource(MFFrameSourceRef source);

private:
    MFSyncFrameSource() = default;
    mutable std::recursive_mutex mutex_;
    MFFrameSourceRef source_;
};

class MFBlockFrameChecker : public platform::Object, public MFFrameCheckerInterface {
    PLATFORM_OBJECT(MFBlockFrameChecker, platform::Object)
public:
    using Block = std::function<bool(const MFFrameRef&)>;
    static std::shared_ptr<MFBlockFrameChecker> createWithBlock(Block block);
    // The block's answer (false without a block).
    bool checkFrame(const MFFrameRef& frame) override;
    Block checkerBlock;

private:
    MFBlockFrameChecker() = default;
};

class MFBlockFrameProcessor : public platform::Object, public MFFrameProcessorInterface {
    PLATFORM_OBJECT(MFBlockFrameProcessor, platform::Object)
public:
    using Block = std::function<MFFrameRef(const MFFrameRef&)>;
    static std::shared_ptr<MFBlockFrameProcessor> createWithBlock(Block block);
    // Disabled (or without a block): the frame itself; enabled: the block's result.
    MFFrameRef processFrame(const MFFrameRef& frame) override;
    bool disabled() const override { return disabled_; }
    void setDisabled(bool disabled) override { disabled_ = disabled; }
    Block processBlock;

private:
    MFBlockFrameProcessor() = default;
    bool disabled_ = false;
};

// Logs every frame that passes (level 6, module "HVFramework/HVBroadcaster").
class MFLogFrameProcessor : public platform::Object, public MFFrameProcessorInterface {
    PLATFORM_OBJECT(MFLogFrameProcessor, platform::Object)
public:
    static std::shared_ptr<MFLogFrameProcessor> createWithLabel(std::string label);
    MFFrameRef processFrame(const MFFrameRef& frame) override;
    bool disabled() const override { return disabled_; }
    void setDisabled(bool disabled) override { disabled_ = disabled; }
    const std::string& label() const { return label_; }

private:
    MFLogFrameProcessor() = default;
    bool disabled_ = false;
    std::string label_;
};

// The log module of the media classes.
inline constexpr const char* kMFLogModule = "HVFramework/HVBroadcaster";
