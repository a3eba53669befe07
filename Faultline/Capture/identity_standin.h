#pragma once
// Application and host facts for the run's metadata. A small local stand-in: the kit platform's
// identity functions take its place when they come in.
//
// Threads: any.

#include <string>

namespace faultline {
std::string hostModel();
std::string hostMachine();
std::string hostCPU();
std::string osBuildVersion();
std::string osDisplayVersion();
std::string sanitizedBundleIdentifier();
std::string bundleVersion();
std::string bundleShortVersion();
std::string localeIdentifier();
} // namespace faultline
