#pragma once
// A media time as a rational number of seconds (value / timescale), as capture and encoders stamp
// pictures and sound. An invalid time (timescale 0) stands for "no time".
//
// Threads: a plain value.

#include <cstdint>

namespace platform {

struct MediaTime {
    std::int64_t value = 0;
    std::int32_t timescale = 0;

    static constexpr MediaTime make(std::int64_t value, std::int32_t timescale) { return {value, timescale}; }
    static constexpr MediaTime invalid() { return {}; }

    constexpr bool isValid() const { return timescale > 0; }
    // 0 for an invalid time.
    double seconds() const { return isValid() ? double(value) / double(timescale) : 0.0; }
    // The time in another timescale, rounded towards zero; invalid stays invalid.
    MediaTime convertScale(std::int32_t newTimescale) const;

    // Compares the instants (1/2 equals 2/4); invalid times equal each other only.
    bool operator==(const MediaTime& other) const;
    bool operator<(const MediaTime& other) const;
};

} // namespace platform
