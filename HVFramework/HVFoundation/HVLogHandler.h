#pragma once
// The base of every log output: decides by level and filter whether it takes a record; the
// concrete handlers (standard error, file, socket, central log) write what they take.
//
// Threads: handleLogRecord() runs on the logging thread; set level, filter and formatter before
// registering the handler.

#include "HVFramework/HVFoundation/HVLogFilter.h"
#include "HVFramework/HVFoundation/HVLogFormatter.h"
#include "HVFramework/HVFoundation/HVLogRecord.h"

#include <cstdint>
#include <memory>

class HVLogHandler : public platform::Object {
    PLATFORM_OBJECT(HVLogHandler, platform::Object)
public:
    // Plain-text formatter, no filter, level 0: takes nothing until the level is raised.
    static std::shared_ptr<HVLogHandler> create() { return platform::makeObject<HVLogHandler>(); }
    static std::shared_ptr<HVLogHandler> create(HVLogFilterRef filter, std::int64_t level);

    // The level is the least severe one taken: a handler of level 5 takes 1 to 5 and drops 6.
    bool acceptsLogRecord(const HVLogRecord& record) const;

    // The base class takes nothing anywhere; subclasses write what acceptsLogRecord() lets through.
    virtual void handleLogRecord(const HVLogRecordRef& record);
    virtual void flush() {}
    // Releases what the handler holds (its file, its connection); the base flushes.
    virtual void close() { flush(); }

    const HVLogFilterRef& filter() const { return filter_; }
    void setFilter(HVLogFilterRef filter) { filter_ = std::move(filter); }
    const HVLogFormatterRef& formatter() const { return formatter_; }
    void setFormatter(HVLogFormatterRef formatter) { formatter_ = std::move(formatter); }
    std::int64_t level() const { return level_; }
    void setLevel(std::int64_t level) { level_ = level; }

protected:
    HVLogHandler() : formatter_(HVLogFormatter::create()) {}
    void initWithFilter(HVLogFilterRef filter, std::int64_t level)
    {
        filter_ = std::move(filter);
        level_ = level;
    }

private:
    HVLogFilterRef filter_;
    HVLogFormatterRef formatter_;
    std::int64_t level_ = 0;
};

using HVLogHandlerRef = std::shared_ptr<HVLogHandler>;
