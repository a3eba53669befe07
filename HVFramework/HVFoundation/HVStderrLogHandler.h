#pragma once
// Writes each record it takes as one line to standard error.
//
// Threads: any; each line goes out in one write, so lines from different threads never mix.

#include "HVFramework/HVFoundation/HVLogHandler.h"

class HVStderrLogHandler : public HVLogHandler {
    PLATFORM_OBJECT(HVStderrLogHandler, HVLogHandler)
public:
    // Level 0 and no filter: takes nothing until the level is set.
    static std::shared_ptr<HVStderrLogHandler> create() { return platform::makeObject<HVStderrLogHandler>(); }
    static std::shared_ptr<HVStderrLogHandler> create(HVLogFilterRef filter, std::int64_t level);

    void handleLogRecord(const HVLogRecordRef& record) override;
    void flush() override;
    void close() override {}

protected:
    HVStderrLogHandler() = default;
};
