/*
 * Converts times between timescales and compares them as instants by cross-multiplying in 128
 * bits, so no common timescale is needed.
 */
#include "platform/coremedia/media_time.h"

namespace platform {

MediaTime MediaTime::convertScale(std::int32_t newTimescale) const
{
    if (!isValid() || newTimescale <= 0)
        return invalid();
    // 128-bit intermediate: value * timescale overflows 64 bits for host-time nanoseconds.
    __int128 scaled = __int128(value) * newTimescale / timescale;
    // For 3/2 converted to timescale 1000: 3 * 1000 / 2 = 1500, giving 1500/1000.
    return make(std::int64_t(scaled), newTimescale);
}

bool MediaTime::operator==(const MediaTime& other) const
{
    if (!isValid() || !other.isValid())
        return isValid() == other.isValid();
    return __int128(value) * other.timescale == __int128(other.value) * timescale;
}

bool MediaTime::operator<(const MediaTime& other) const
{
    if (!isValid() || !other.isValid())
        return false;
    return __int128(value) * other.timescale < __int128(other.value) * timescale;
}

} // namespace platform
