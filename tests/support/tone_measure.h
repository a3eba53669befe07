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

namespace testing_support {

// The longest run of samples under `level` (absolute), as (first sample, length); a run still open
// at the end counts. Tones that swing to 0.3 or more pass under 0.05 for a few samples around each
// zero; silence laid into them, or a hole, lies there for as long as it lasts.
struct QuietRun {
    std::size_t at = 0, length = 0;
};
inline QuietRun longestQuietRun(const std::vector<float>& s, float level)
{
    QuietRun longest, current;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (std::fabs(s[i]) < level) {
            if (current.length++ == 0)
                current.at = i;
            if (current.length > longest.length)
                longest = current;
        } else {
            current.length = 0;
        }
    }
    return longest;
}

// A sum of known tones followed through decoded sound, block by block: how far the sound lies
// behind the time line it was made on, as each tone's phase tells it. The source made
// sum(a_k sin(2 pi hz_k t)) at its time t; the sound at time T of that same line is fitted, over
// each block, by least squares with a cosine and a sine of each tone at T, and the phase found
// says the sound is the source's of T - lag, the lag known to a fraction of a cycle: modulo the
// tone's period. `firstS` is the time of the first sample on the source's line, `hz` the tones'
// frequencies on it.
struct ToneLag {
    double atS = 0;           // the block's middle on the source's line
    std::vector<double> lagS; // per tone, in [0, its period)
    std::vector<double> amplitudes;
};
inline std::vector<ToneLag> toneLags(const std::vector<float>& s, double rate, double firstS, const std::vector<double>& hz,
                                     std::size_t blockFrames)
{
    const std::size_t k = hz.size(), n = 2 * k;
    std::vector<ToneLag> found;
    std::vector<double> basis(n);
    for (std::size_t from = 0; from + blockFrames <= s.size(); from += blockFrames) {
        std::vector<double> m(n * n, 0.0), v(n, 0.0);
        for (std::size_t i = from; i < from + blockFrames; ++i) {
            const double t = firstS + double(i) / rate;
            for (std::size_t j = 0; j < k; ++j) {
                // The phase in whole and part cycles, the whole ones dropped before the sine: a
                // minute of a tone is tens of thousands of cycles.
                const double cycles = hz[j] * t;
                const double angle = 2.0 * M_PI * (cycles - std::floor(cycles));
                basis[2 * j] = std::cos(angle);
                basis[2 * j + 1] = std::sin(angle);
            }
            for (std::size_t a = 0; a < n; ++a) {
                v[a] += basis[a] * double(s[i]);
                for (std::size_t b = 0; b < n; ++b)
                    m[a * n + b] += basis[a] * basis[b];
            }
        }
        // Gaussian elimination with partial pivoting.
        for (std::size_t c = 0; c < n; ++c) {
            std::size_t pivot = c;
            for (std::size_t r = c + 1; r < n; ++r)
                if (std::fabs(m[r * n + c]) > std::fabs(m[pivot * n + c]))
                    pivot = r;
            for (std::size_t b = 0; b < n; ++b)
                std::swap(m[c * n + b], m[pivot * n + b]);
            std::swap(v[c], v[pivot]);
            for (std::size_t r = c + 1; r < n; ++r) {
                const double f = m[r * n + c] / m[c * n + c];
                for (std::size_t b = c; b < n; ++b)
                    m[r * n + b] -= f * m[c * n + b];
                v[r] -= f * v[c];
            }
        }
        std::vector<double> x(n);
        for (std::size_t c = n; c-- > 0;) {
            double sum = v[c];
            for (std::size_t b = c + 1; b < n; ++b)
                sum -= m[c * n + b] * x[b];
            x[c] = sum / m[c * n + c];
        }
        ToneLag lag;
        lag.atS = firstS + (double(from) + double(blockFrames) / 2.0) / rate;
        for (std::size_t j = 0; j < k; ++j) {
            // a sin(theta - alpha) = a cos(alpha) sin(theta) - a sin(alpha) cos(theta).
            const double alpha = std::atan2(-x[2 * j], x[2 * j + 1]);
            double cycles = alpha / (2.0 * M_PI);
            cycles -= std::floor(cycles);
            lag.lagS.push_back(cycles / hz[j]);
            lag.amplitudes.push_back(std::hypot(x[2 * j], x[2 * j + 1]));
        }
        found.push_back(std::move(lag));
    }
    return found;
}

// x less the nearest whole number of periods: in [-period / 2, period / 2].
inline double wrappedToPeriod(double x, double period) { return x - period * std::round(x / period); }

// The largest step of the lag from one block to the next. Each tone sees a step less the nearest
// whole number of its periods: one tone alone misses a step of whole cycles (17 cycles of 440 Hz
// are 38.6 ms), several of unrelated periods miss only what is whole cycles of each at once. The
// step of a block is the largest its tones see.
struct ToneStep {
    double stepS = 0; // signed, as the tone that saw it largest saw it
    double atS = 0;
};
inline ToneStep largestToneStep(const std::vector<ToneLag>& lags, const std::vector<double>& hz)
{
    ToneStep largest;
    for (std::size_t b = 1; b < lags.size(); ++b)
        for (std::size_t j = 0; j < hz.size(); ++j) {
            const double step = wrappedToPeriod(lags[b].lagS[j] - lags[b - 1].lagS[j], 1.0 / hz[j]);
            if (std::fabs(step) > std::fabs(largest.stepS))
                largest = {step, lags[b].atS};
        }
    return largest;
}

// One tone's lag followed from block to block (whole periods added where it wraps): continuous
// while the sound takes no step.
inline std::vector<double> unwrappedLag(const std::vector<ToneLag>& lags, std::size_t tone, double hz)
{
    std::vector<double> out;
    for (std::size_t b = 0; b < lags.size(); ++b)
        out.push_back(b == 0 ? lags[0].lagS[tone]
                             : out.back() + wrappedToPeriod(lags[b].lagS[tone] - lags[b - 1].lagS[tone], 1.0 / hz));
    return out;
}

// The one lag in [lowS, highS) that every tone's lag of a block agrees with (to 10 us): the
// tones' periods together tell the lag over a span as long as their common period.
inline double agreedLag(const ToneLag& lag, const std::vector<double>& hz, double lowS, double highS)
{
    double best = lowS, bestError = 1e300;
    for (double l = lowS; l < highS; l += 10e-6) {
        double error = 0;
        for (std::size_t j = 0; j < hz.size(); ++j) {
            const double e = wrappedToPeriod(l - lag.lagS[j], 1.0 / hz[j]) * hz[j];
            error += e * e;
        }
        if (error < bestError) {
            bestError = error;
            best = l;
        }
    }
    return best;
}

// The least-squares slope of y over x.
inline double slopeOf(const std::vector<double>& x, const std::vector<double>& y)
{
    double mx = 0, my = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        mx += x[i];
        my += y[i];
    }
    mx /= double(x.size());
    my /= double(y.size());
    double sxx = 0, sxy = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        sxx += (x[i] - mx) * (x[i] - mx);
        sxy += (x[i] - mx) * (y[i] - my);
    }
    return sxy / sxx;
}

} // namespace testing_support
