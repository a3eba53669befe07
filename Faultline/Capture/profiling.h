#pragma once
// Start-up durations of the kit, in milliseconds of the host's monotonic clock.
//
// Threads: any.

#include <cstdint>
#include <functional>

using FLTProfilingMark = std::uint64_t;

FLTProfilingMark FLTProfilingMarkNow();
double FLTProfilingMillisecondsSince(FLTProfilingMark mark);
// Runs the block and prints "[Profile] <label>: <ms> ms" to the standard error stream.
void FLTProfilingRunBlock(const char* label, const std::function<void()>& block);
