#pragma once
// Where the crash report network client writes its WARN lines: the kit's diagnostic log. Until that
// log is wired in (FLTSetNetworkDiagnosticSink), lines go to standard error in its format:
// "WARN [operation:line] text".
//
// Threads: any thread.

#include <functional>
#include <string>

using FLTNetworkDiagnosticSink = std::function<void(const char* level, const char* operation, int line, const std::string& text)>;

void FLTSetNetworkDiagnosticSink(FLTNetworkDiagnosticSink sink);
void FLTNetworkDiagnostic(const char* level, const char* operation, int line, const std::string& text);

#define FLT_NETWORK_WARN(text) FLTNetworkDiagnostic("WARN ", __func__, __LINE__, (text))
