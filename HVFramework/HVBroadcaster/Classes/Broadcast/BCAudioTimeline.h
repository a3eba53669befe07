#pragma once
// Puts the encoded sound on the video track's time line, between the audio encoder and the mute
// processor. The origin is the first picture handed to the video encoder; the audio encoder counts
// from its own first buffer, so the distance between the two is added (startAt).
//
// Within the track, times come from counting AAC frames (1024 samples at 44.1 kHz): the samples
// are continuous while the capture side's times (the "clock": when the sound server handed the
// sound over) jump within a burst. The count follows the clock where the two part:
// - The clock runs ahead of the count by more than kGapMs: sound was missing (a stalled sound
//   server, a device that lost what nobody read). What was held goes on, the count starts again
//   at the clock, and the gap is logged once with its length.
// - The count runs ahead of the clock by more than kLeadMs: the sound arrives faster than it was
//   made, a backlog handed over at once (a device buffer emptied after a stall). The newest
//   sound is live, so the time line moves back to the clock; what then overlaps sound already
//   sent is dropped.
// Sound further back than kStaleMs (the time buffer's lag) from now on the host clock is dropped:
// a backlog the capture side dated right, or one moved back as above. Each such episode (with the
// overlapping sound above) ends with its length dropped ("stale sound dropped: N ms").
// Both lines are warnings once when their condition starts; while it keeps coming back (a gap
// every two seconds) it is counted and summed, and summarised at information level at most once a
// minute (HVRepeatedWarning), the rest at startAt, flush and reset.
// Frames wait here for kHoldMs of the clock before they leave, so a backlog is recognised before
// its oldest sound has gone out. Audio that would fall before the origin is dropped; decoder
// configurations pass at once with their time.
//
// Threads: frames arrive on the audio encoder's thread; startAt, flush and reset may come from
// others. One lock; downstream pushes happen under it (the sorter serialises them anyway).

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFFrameInterfaces.h"
#include "HVFramework/HVFoundation/HVRepeatedWarning.h"
#include "platform/foundation/object.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

class BCAudioTimeline : public platform::Object, public MFFrameDestinationInterface {
    PLATFORM_OBJECT(BCAudioTimeline, platform::Object)
public:
    static constexpr std::int64_t kSamplesPerFrame = 1024;
    static constexpr std::int64_t kSampleRate = 44100;
    static constexpr std::int64_t kGapMs = 200;
    static constexpr std::int64_t kLeadMs = 80;
    static constexpr std::int64_t kHoldMs = 200;
    static constexpr std::int64_t kStaleMs = 1000;

    static std::shared_ptr<BCAudioTimeline> create(MFFrameDestinationRef destination = nullptr);
    void setDestination(MFFrameDestinationRef destination);

    void pushFrame(const MFFrameRef& frame) override;
    // A new start of the audio encoder: its distance from the origin (the host time, ns, of the
    // first picture), and the count from zero. Frames still held belong to the previous start
    // and are sent first.
    void startAt(std::int64_t offsetMs, std::int64_t originHostNs);
    // Sends every held frame (the end of a broadcast).
    void flush();
    // Discards every held frame.
    void reset();
    // Disabled: frames pass unchanged.
    void setDisabled(bool disabled) { disabled_.store(disabled); }

    // What happened so far (tests and diagnostics): gaps found, and sound dropped as stale.
    std::uint64_t gaps() const;
    std::int64_t droppedStaleMs() const;

private:
    BCAudioTimeline() = default;
    struct Held {
        MFFrameRef frame;
        std::int64_t time; // on the encoder's clock
    };
    void release(const Held& held);
    void releaseAllLocked();
    void endStaleEpisodeLocked();
    void flushWarningsLocked();
    static std::int64_t frameMs(std::int64_t count) { return count * kSamplesPerFrame * 1000 / kSampleRate; }

    // Now on the encoder's clock; the newest frame's time while no origin is known.
    std::int64_t nowLocked(std::int64_t newest) const;

    mutable std::mutex mutex_;
    std::optional<std::int64_t> originHostNs_;
    MFFrameDestinationRef destination_;
    std::atomic<bool> disabled_{false};
    std::int64_t offsetMs_ = 0;
    bool anchored_ = false;
    std::int64_t anchor_ = 0;
    std::int64_t count_ = 0;
    std::deque<Held> held_;
    bool released_ = false;
    std::int64_t lastReleased_ = 0;
    // The current episode of stale sound: its length so far and the clock of its last drop.
    std::int64_t staleMs_ = 0;
    std::int64_t lastDropClock_ = 0;
    std::uint64_t gaps_ = 0;
    std::int64_t droppedStaleMs_ = 0;
    HVRepeatedWarning missingWarning_{"sound missing", "ms", &timelineLog};
    HVRepeatedWarning staleWarning_{"stale sound dropped", "ms", &timelineLog};
    static void timelineLog(std::int64_t level, const std::string& message);
};
