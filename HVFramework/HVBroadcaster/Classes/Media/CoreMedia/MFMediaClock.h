#pragma once
// The millisecond clock of the frame chain: the RTMP library's clock (util_time_ms), which counts
// from its first use. Chain elements that measure time take it as a function so that tests can
// drive them with a clock of their own.

#include <cstdint>
#include <functional>

using MFMillisecondClock = std::function<std::uint64_t()>;

// util_time_ms of the RTMP library.
MFMillisecondClock MFLibraryClock();
