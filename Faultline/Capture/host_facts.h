#pragma once
// Host facts of the run's metadata that the kit platform's identity functions do not give:
// the machine's architecture, its CPU and the locale.
//
// Threads: any.

#include <string>

namespace faultline {
std::string hostMachine();
std::string hostCPU();
std::string localeIdentifier();
} // namespace faultline
