#pragma once
// A test tone measured in decoded sound (mono float samples): its frequency by the median length
// of its cycles, and the stretches where it fell silent. Shared by the microphone tests of the
// capture manager and the broadcaster's microphone roads.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

namespace testing_support {

// The tone's frequency: the median length of its cycles, a cycle running from one rising zero
// crossing to the next, a crossing counted only after the sound went below -0.1 (a tenth of a
// full-scale sine; the test tones swing to 0.5). A splice or a stretch of silence bends a cycle
// or two, not the median, and silence or noise under the threshold makes no cycles. 0 without
// ten cycles.
inline double toneFrequency(const std::vector<float>& s, double rate = 44100.0)
{
    std::vector<double> crossings;
    bool armed = false;
    for (std::size_t i = 0; i + 1 < s.size(); ++i) {
        if (s[i] < -0.1f)
            armed = true;
        if (armed && s[i] < 0 && s[i + 1] >= 0) {
            crossings.push_back(double(i) + double(s[i]) / double(s[i] - s[i + 1]));
            armed = false;
        }
    }
    if (crossings.size() < 11)
        return 0;
    std::vector<double> periods;
    for (std::size_t i = 1; i < crossings.size(); ++i)
        periods.push_back(crossings[i] - crossings[i - 1]);
    std::nth_element(periods.begin(), periods.begin() + std::ptrdiff_t(periods.size() / 2), periods.end());
    return rate / periods[periods.size() / 2];
}

// Where the tone, once it sounded, fell silent: stretches of whole milliseconds whose loudest
// sample is under 0.2 (the tones' peaks are 0.5; any millisecond of them reaches 0.49), as
// (start, length) in milliseconds from the samples' start. A stretch still open at the end is not
// counted: the sound may just not have arrived.
struct SilentStretch {
    std::size_t atMs = 0, lengthMs = 0;
};
inline std::vector<SilentStretch> silentStretches(const std::vector<float>& s, double rate = 44100.0)
{
    const auto perMs = std::size_t(rate / 1000.0);
    std::vector<SilentStretch> found;
    bool sounded = false;
    std::size_t quietFrom = 0, quiet = 0;
    for (std::size_t w = 0; (w + 1) * perMs <= s.size(); ++w) {
        float peak = 0;
        for (std::size_t i = w * perMs; i < (w + 1) * perMs; ++i)
            peak = std::max(peak, std::fabs(s[i]));
        if (peak >= 0.2f) {
            if (quiet > 0)
                found.push_back({quietFrom, quiet});
            sounded = true;
            quiet = 0;
        } else if (sounded) {
            if (quiet++ == 0)
                quietFrom = w;
        }
    }
    return found;
}

} // namespace testing_support
