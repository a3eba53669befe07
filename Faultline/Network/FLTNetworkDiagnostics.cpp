/*
 * Routes the network client's diagnostic lines to the installed sink, or to standard error when no
 * sink is set.
 */
#include "Faultline/Network/FLTNetworkDiagnostics.h"

#include <cstdio>
#include <mutex>

namespace {
std::mutex sinkLock;
FLTNetworkDiagnosticSink diagnosticSink;
} // namespace

void FLTSetNetworkDiagnosticSink(FLTNetworkDiagnosticSink sink)
{
    std::lock_guard lock(sinkLock);
    diagnosticSink = std::move(sink);
}

void FLTNetworkDiagnostic(const char* level, const char* operation, int line, const std::string& text)
{
    FLTNetworkDiagnosticSink sink;
    {
        std::lock_guard lock(sinkLock);
        // Copying the sink under the lock and calling it outside lets a sink log again, or replace
        // the sink, without deadlocking.
        sink = diagnosticSink;
    }
    if (sink) {
        sink(level, operation, line, text);
        return;
    }
    std::fprintf(stderr, "%s[%s:%d] %s\n", level, operation, line, text.c_str());
}
