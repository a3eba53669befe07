/*
 * Tracks when the server was last heard from and when waiting bytes last drained, and judges a
 * stall from how long each has stood still.
 */
#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCIngestStallWatch.h"

bool BCIngestStallWatch::sample(std::uint64_t nowMs, const BCIngestSample& s)
{
    // The delivered count at the moment the server was last heard is the baseline for owed
    // acknowledgements.
    if (!started_ || s.received != last_.received) {
        heardAt_ = nowMs;
        deliveredWhenHeard_ = s.delivered;
    }
    if (!started_ || s.waiting == 0 || s.delivered > last_.delivered) {
        drainedAt_ = nowMs;
    }
    started_ = true;
    last_ = s;
    const bool silent = nowMs - heardAt_ >= kStallMs;
    const bool full = s.waiting > 0 && nowMs - drainedAt_ >= kStallMs;
    const bool owes = s.waiting > 0 && s.acknowledges && s.delivered > deliveredWhenHeard_ &&
                      s.delivered - deliveredWhenHeard_ > kOwedBytes;
    stalled_ = silent && (full || owes);
    return stalled_;
}
