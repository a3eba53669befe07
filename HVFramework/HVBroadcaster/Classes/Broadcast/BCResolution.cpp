/*
 * Value helpers for resolutions and ranges: constructors, brace-wrapped descriptions, equality,
 * and interpolation that truncates and then rounds down to an alignment. For example {640, 480}
 * reads "{640 x 480}", and a range from it to {1280, 720} reads "{{640 x 480} - {1280 x 720}}".
 */
#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCResolution.h"

#include <fmt/format.h>

BCResolution BCResolutionMake(std::int32_t width, std::int32_t height) { return {width, height}; }

std::string BCResolutionDescription(BCResolution r) { return fmt::format("{{{} x {}}}", r.width, r.height); }

bool BCResolutionEqualToResolution(BCResolution a, BCResolution b)
{
    return a.width == b.width && a.height == b.height;
}

BCResolutionRange BCResolutionRangeMake(BCResolution low, BCResolution high) { return {low, high}; }

std::string BCResolutionRangeDescription(BCResolutionRange range)
{
    return fmt::format("{{{} - {}}}", BCResolutionDescription(range.low), BCResolutionDescription(range.high));
}

namespace {
std::int32_t alignDown(std::int32_t value, std::int32_t alignment)
{
    // An alignment of 0 or less would divide by zero: the value is kept as it is.
    if (alignment <= 0) {
        return value;
    }
    // Subtracts the remainder: 540 with an alignment of 16 leaves 540 - 12 = 528.
    return value - value % alignment;
}
} // namespace

// Worked: low {640, 360}, high {1280, 720}, t = 0.5 and alignment 16 give 960, already a multiple,
// and 540, aligned to 528, so {960, 528}. t is not clamped, so 1.5 lands beyond high.
BCResolution BCResolutionRangeInterpolate(BCResolutionRange range, double t, std::int32_t alignment)
{
    const auto w = static_cast<std::int32_t>(range.low.width + (range.high.width - range.low.width) * t);
    const auto h = static_cast<std::int32_t>(range.low.height + (range.high.height - range.low.height) * t);
    return {alignDown(w, alignment), alignDown(h, alignment)};
}

BCResolution BCResolutionAlign(BCResolution r, std::int32_t n) { return {alignDown(r.width, n), alignDown(r.height, n)}; }

BCValueRange BCValueRangeMake(double low, double high) { return {low, high}; }

// Six decimals each, as in {1.000000 - 2.500000}.
std::string BCValueRangeDescription(BCValueRange range) { return fmt::format("{{{:f} - {:f}}}", range.low, range.high); }

double BCValueRangeInterpolate(BCValueRange range, double t) { return range.low + (range.high - range.low) * t; }
