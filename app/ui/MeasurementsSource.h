#pragma once
// What the bandwidth graph (MeasurementsView) draws from: the bandwidth history of the current
// broadcast or recording. The application model's MeasurementManager gives it; the kit owns the
// interface so that the graph needs nothing above it.
//
// Threads: the main thread.

#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCBwData.h"
#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCStreamingConfig.h"

#include <cstdint>
#include <vector>

class MeasurementsSource {
public:
    // One sample: the send-buffer data and the stream setting in force when it was taken.
    struct Sample {
        BCBwDataRef bandwidthData;
        BCStreamingConfigRef streamingConfig;
    };
    virtual ~MeasurementsSource() = default;
    // The last n samples, oldest first; all of them when there are n or fewer.
    virtual std::vector<Sample> lastSamples(std::uint64_t n) const = 0;
};
