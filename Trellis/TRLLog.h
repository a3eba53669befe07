#pragma once
// Console lines of the kits ("[Trellis] ...", "[Faultline:Crash:Client] ..."), on standard error.
// Debug lines only appear when the kit registry's debug flag is set.
//
// Threads: any thread; lines are written whole.

#include "platform/foundation/format.h"

#include <functional>
#include <string>

void TRLLog(const std::string& line);
// Written only when Trellis's debug flag is set.
void TRLDebugLog(const std::string& line);

// Tests see every line (debug ones only when they would be written); nullptr restores stderr.
void TRLSetLogSinkForTesting(std::function<void(const std::string&)> sink);
