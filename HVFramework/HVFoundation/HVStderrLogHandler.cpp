/*
 * Formats each accepted record and writes it, ending in a line feed, to standard error; flush()
 * flushes that stream.
 */
#include "HVFramework/HVFoundation/HVStderrLogHandler.h"

#include <cstdio>

std::shared_ptr<HVStderrLogHandler> HVStderrLogHandler::create(HVLogFilterRef filter, std::int64_t level)
{
    auto handler = platform::makeObject<HVStderrLogHandler>();
    handler->initWithFilter(std::move(filter), level);
    return handler;
}

void HVStderrLogHandler::handleLogRecord(const HVLogRecordRef& record)
{
    if (!record || !acceptsLogRecord(*record))
        return;
    std::string line = formatter()->formatLog(*record);
    // The line feed is appended so the whole line goes out in the one fwrite call.
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void HVStderrLogHandler::flush()
{
    std::fflush(stderr);
}
