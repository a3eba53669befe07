#pragma once
// Resolutions and value ranges of the streaming configurations: plain values and functions.
// {0, 0} stands for "any resolution" in every lookup of the adaptation table.

#include <cstdint>
#include <string>

struct BCResolution {
    std::int32_t width = 0;
    std::int32_t height = 0;
};

struct BCResolutionRange {
    BCResolution low;
    BCResolution high;
};

struct BCValueRange {
    double low = 0;
    double high = 0;
};

BCResolution BCResolutionMake(std::int32_t width, std::int32_t height);
std::string BCResolutionDescription(BCResolution resolution);
bool BCResolutionEqualToResolution(BCResolution a, BCResolution b);
BCResolutionRange BCResolutionRangeMake(BCResolution low, BCResolution high);
std::string BCResolutionRangeDescription(BCResolutionRange range);
// Each dimension interpolated (truncated), then rounded down to a multiple of the alignment.
BCResolution BCResolutionRangeInterpolate(BCResolutionRange range, double t, std::int32_t alignment);
// Each dimension rounded down to a multiple of n.
BCResolution BCResolutionAlign(BCResolution resolution, std::int32_t n);
BCValueRange BCValueRangeMake(double low, double high);
std::string BCValueRangeDescription(BCValueRange range);
double BCValueRangeInterpolate(BCValueRange range, double t);
