#pragma once
// How much slower than real time a test's own program may run: tests that hold sound and pictures
// to real time (label realtime) widen their time bounds by this factor. 1 in an ordinary build;
// tools/sanitize-tests.sh sets TESSARINE_REAL_TIME_SLACK for the sanitizer builds, where every
// thread runs several times slower and a bound made for the plain build says nothing.
//
// Widen what measures time (a longest gap, a wait for a peer, a latency): never what measures
// content (a tone's pitch, a count of pictures lost, a declared layout), nor a step between times
// that are counted rather than read from a clock (the broadcaster's sound times are counted in
// AAC frames: a slower program does not stretch their 23 ms, and a longer step is a hole a player
// hears). A rule that a slower program can break without a fault (a stale-sound episode with no
// stall before it) is kept above a threshold scaled by the slack, not dropped.

#include <chrono>
#include <cstdlib>
#include <cmath>

namespace testing_support {

inline double realTimeSlack()
{
    static const double slack = [] {
        const char* text = std::getenv("TESSARINE_REAL_TIME_SLACK");
        if (!text || !*text)
            return 1.0;
        char* end = nullptr;
        const double value = std::strtod(text, &end);
        return end && *end == '\0' && value >= 1.0 && value <= 100.0 ? value : 1.0;
    }();
    return slack;
}

// A time bound widened by the slack.
template <typename Rep, typename Period>
std::chrono::milliseconds realTimeBound(std::chrono::duration<Rep, Period> bound)
{
    return std::chrono::milliseconds(
        std::llround(double(std::chrono::duration_cast<std::chrono::milliseconds>(bound).count()) * realTimeSlack()));
}

inline double realTimeBound(double seconds) { return seconds * realTimeSlack(); }

} // namespace testing_support
