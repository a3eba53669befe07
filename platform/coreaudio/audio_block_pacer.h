#pragma once
// Paces the sound of a source that delivers in large blocks (a fixed latency of a second or two:
// its whole block arrives at once) as if it delivered as asked: one continuous time line, cut into
// chunks of about 20 ms, each handed on when its time comes.
//
// The time line follows the source's own rate. A source's clock runs apart from the host's (a
// thousandth either way is common): counted at the nominal rate, a slow source's time line would
// fall behind its arrivals by a millisecond a second and a fast one's run ahead, until a hole or a
// drop set it right. Instead each frame lasts the source's period measured in host time (the frames
// received against their arrivals over the last minutes), and a small correction, at most half a
// percent, keeps the sound that still waits when the next block comes near one chunk (20 ms): so
// the time line stays continuous, its offset to the source's capture stays bounded, and no sound is
// dropped or doubled. A chunk's length in host time differs from its frames at the nominal rate by
// the rate it follows (at 1000 ppm, 20 us for a 20 ms chunk). The folder's README tells the
// measures (Pacing a block source).
//
// Bounds, for what a drifting clock does not explain:
// - a stall (the source delivered nothing for half a second longer than its sound lasted: the
//   device stopped) starts the time line again at the next arrival: the hole is the time the source
//   was silent, and what comes after it is not handed on half a second or more late;
// - a backlog (more sound waiting than a block, the margin and half a second: a source that held
//   its blocks and gives them at once) loses its oldest part, down to a block and the margin, so
//   the sound is never further behind the pictures than that.
//
// Thread: one thread calls everything (the record stream's: libpulse's event thread). The owner
// keeps the timer: it calls releaseDue() at nextDueNanoseconds(); the pacer only reads the clock.
// The output may stop the owner's stream and clear() the pacer from inside: a call that got false
// from the output returns false at once and touches nothing more.

#include "platform/foundation/clock.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

namespace platform {

// The slope of v against u by least squares over the points, each taken relative to the first (a
// source's frame length against the nominal one, from the least delayed arrivals); none while the
// u's do not spread. Shared by the pacer and the microphone hand-over, which both follow a
// source's clock this way.
template <class Points, class U, class V>
std::optional<double> leastSquaresSlope(const Points& points, U u, V v)
{
    if (points.empty())
        return std::nullopt;
    const double u0 = double(u(*points.begin())), v0 = double(v(*points.begin()));
    double su = 0, sv = 0, suu = 0, suv = 0;
    for (const auto& point : points) {
        const double x = double(u(point)) - u0, y = double(v(point)) - v0;
        su += x;
        sv += y;
        suu += x * x;
        suv += x * y;
    }
    const double n = double(points.size());
    const double denominator = n * suu - su * su;
    if (!(denominator > 0))
        return std::nullopt;
    return (n * suv - su * sv) / denominator;
}

class AudioBlockPacer {
public:
    // One chunk: interleaved frames and the host time (ns) of its first frame. False: stop (the
    // receiver stopped the stream).
    using Output = std::function<bool(const std::uint8_t* data, std::size_t bytes, std::int64_t timeNs)>;

    // blockNanoseconds: the source's block (the fragment the server granted). clock: nullptr reads
    // the process clock (platform::clock()) at every call.
    AudioBlockPacer(std::size_t bytesPerFrame, int sampleRate, std::int64_t blockNanoseconds, Output output,
                    const Clock* clock = nullptr);

    // Sound that arrived now (whole frames; a partial frame at the end is not taken). Hands on what
    // is due. False once the output said stop.
    bool push(const std::uint8_t* data, std::size_t bytes);
    // Frames the server reports lost: silence takes their place (and their time).
    bool pushHole(std::size_t frames);
    // Hands on every chunk whose time has come. False once the output said stop.
    bool releaseDue();
    // When the next chunk is due (host ns); nullopt when nothing waits.
    std::optional<std::int64_t> nextDueNanoseconds() const;
    // Drops what waits; the next push starts a new time line.
    void clear();

    // The host time a frame lasts on the time line now (ns), correction included.
    double periodNanoseconds() const { return periodNs_; }
    // The source's frame period measured from its arrivals (ns): the nominal one until a minute or
    // so of arrivals has been seen.
    double sourcePeriodNanoseconds() const { return baseNs_; }
    std::uint64_t framesDropped() const { return framesDropped_; }
    // How often a stall started the time line again.
    std::uint64_t restarts() const { return restarts_; }

private:
    struct Observation {
        double nominalNs; // frames received by then, at the nominal period, since the reference
        double offsetNs;  // arrival less that
    };

    std::int64_t now() const;
    std::size_t pendingFrames() const { return (pending_.size() - head_) / bytesPerFrame_; }
    // Where the time line ends once everything waiting is handed on (host ns).
    double endNs() const { return positionNs_ + double(pendingFrames()) * periodNs_; }
    // Before appending what arrived now: starts the time line, or again after a stall; measures.
    void arrive(std::int64_t now);
    // After appending: the backlog bound, the window's observations and the rate.
    void arrived(std::int64_t now);
    void closeWindow(std::int64_t now);
    void dropOldest(std::size_t frames);

    std::size_t bytesPerFrame_;
    double nominalNs_;
    std::int64_t blockNs_;
    std::int64_t windowNs_;
    std::size_t chunkFrames_;
    Output output_;
    const Clock* clock_;

    // Waiting sound: bytes from head_ on.
    std::vector<std::uint8_t> pending_;
    std::size_t head_ = 0;
    bool begun_ = false;
    double positionNs_ = 0; // the time of the next frame handed on
    double baseNs_;         // the source's period as measured
    double correction_ = 0; // relative, on top of baseNs_
    double periodNs_;

    // The rate's measure: frames received since the reference, and the window's least offset of
    // an arrival (the one least delayed: the end of a block), kept for the last windows.
    std::uint64_t framesReceived_ = 0;
    std::int64_t windowStartNs_ = 0;
    std::optional<Observation> windowLeast_;
    std::deque<Observation> history_;
    // How far a window's least offset usually lies off the one before, the rate allowed for.
    double scatterNs_ = 0;
    // The least sound still waiting (host ns) when something arrived, in this window.
    std::optional<double> windowMargin_;

    std::uint64_t framesDropped_ = 0;
    std::uint64_t restarts_ = 0;
};

} // namespace platform
