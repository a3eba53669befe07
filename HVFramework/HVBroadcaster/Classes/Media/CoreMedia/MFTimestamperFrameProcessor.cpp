/*
 * Rebases the timestamps of one frame type so they start at 0, keeping the smallest timestamp seen
 * since the last reset as the start.
 */
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFTimestamperFrameProcessor.h"

std::shared_ptr<MFTimestamperFrameProcessor> MFTimestamperFrameProcessor::createWithType(std::uint32_t type)
{
    auto processor = platform::makeObject<MFTimestamperFrameProcessor>();
    processor->type_ = type;
    return processor;
}

MFFrameRef MFTimestamperFrameProcessor::processFrame(const MFFrameRef& frame)
{
    if (!frame || disabled_ || std::uint32_t(frame->type) != type_)
        return frame;
    // Example: first frame 1000 becomes 0 and frame 1040 becomes 40; a later frame stamped 900
    // becomes the new start (0), and frame 1040 after it becomes 140. The timestamp is never below
    // the start when subtracted.
    if (firstFrame_ || frame->timestamp < startTimestamp_) {
        startTimestamp_ = frame->timestamp;
        firstFrame_ = false;
    }
    frame->timestamp -= startTimestamp_;
    return frame;
}

void MFTimestamperFrameProcessor::reset()
{
    startTimestamp_ = 0;
    firstFrame_ = true;
}
