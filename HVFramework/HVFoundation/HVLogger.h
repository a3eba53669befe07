#pragma once
// The framework's logger: every framework component builds an HVLogRecord and hands it to the
// process-wide logger, which passes it to each registered handler in registration order. With no
// handler registered records are made and dropped.
//
//   HVLog("HVFramework/Ordano", ODTask::staticClass(), 5, platform::format("Task %@ started", {name}));
//
// Threads: logRecord(), flush() and close() run on the caller's thread and call the handlers
// there. The handler list is copied under a lock before each walk, so registering while other
// threads log is safe (a record logged meanwhile may or may not reach the new handler).

#include "HVFramework/HVFoundation/HVLogHandler.h"
#include "HVFramework/HVFoundation/HVLogRecord.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class HVLogger : public platform::Object {
    PLATFORM_OBJECT(HVLogger, platform::Object)
public:
    // Made once, on first use, with no handler.
    static const std::shared_ptr<HVLogger>& defaultLogger();
    static std::shared_ptr<HVLogger> create() { return platform::makeObject<HVLogger>(); }

    // Appends the handler unless an equal one is registered already.
    void registerHandler(const HVLogHandlerRef& handler);
    // Removes every entry equal to the handler; unknown handlers are ignored. (The name keeps the
    // framework's historical spelling, which callers use.)
    void deregistreHandler(const HVLogHandlerRef& handler);

    void logRecord(const HVLogRecordRef& record);
    void flush();
    // Asks every handler to release its resources; the handlers stay registered.
    void close();

    std::vector<HVLogHandlerRef> handlers() const;

private:
    HVLogger() = default;

    mutable std::mutex mutex_;
    std::vector<HVLogHandlerRef> handlers_;
};

// The framework's logging idiom in one call: a record of the caller's module, source and level,
// address 0, to the default logger.
void HVLog(std::string module, HVLogSource source, std::int64_t level, std::string message);
