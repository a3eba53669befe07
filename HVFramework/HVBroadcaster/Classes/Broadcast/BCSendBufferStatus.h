#pragma once
// What the frame regulators read of the connection they feed: the share of the send buffer still
// free and the latest bandwidth sample. The broadcaster answers it.

#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCBwData.h"

class IBCSendBufferStatus {
public:
    virtual ~IBCSendBufferStatus() = default;
    // Percent of the send buffer that is free (100 when nothing waits).
    virtual double freeBufferPercent() const = 0;
    // The latest smoothed sample, or null before the first one.
    virtual BCBwDataRef bandwidthData() const = 0;
};
