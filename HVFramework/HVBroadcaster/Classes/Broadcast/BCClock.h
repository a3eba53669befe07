#pragma once
// Milliseconds of host time for the broadcaster core's windows, intervals and record times. It
// reads the process clock, so tests that install a manual clock move it themselves.

#include <cstdint>

std::uint64_t BCTimeMs();
