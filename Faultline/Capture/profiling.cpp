/*
 * Measures elapsed time between marks taken from the host clock in nanoseconds, and reports a
 * block's duration in milliseconds on standard error.
 */
#include "Faultline/Capture/profiling.h"

#include "platform/foundation/clock.h"

#include <cstdio>

FLTProfilingMark FLTProfilingMarkNow()
{
    return static_cast<FLTProfilingMark>(platform::clock().hostTimeNanoseconds());
}

double FLTProfilingMillisecondsSince(FLTProfilingMark mark)
{
    const FLTProfilingMark now = FLTProfilingMarkNow();
    // A mark later than now gives 0 rather than a huge wrapped unsigned difference.
    return now >= mark ? static_cast<double>(now - mark) / 1e6 : 0.0;
}

void FLTProfilingRunBlock(const char* label, const std::function<void()>& block)
{
    const FLTProfilingMark start = FLTProfilingMarkNow();
    if (block)
        block();
    std::fprintf(stderr, "[Profile] %s: %f ms\n", label != nullptr ? label : "(null)", FLTProfilingMillisecondsSince(start));
}
