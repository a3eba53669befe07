/*
 * Implements the factory that sets filter and level together, and the level-then-filter test that
 * every handler uses to decide whether to take a record.
 */
#include "HVFramework/HVFoundation/HVLogHandler.h"

std::shared_ptr<HVLogHandler> HVLogHandler::create(HVLogFilterRef filter, std::int64_t level)
{
    auto handler = platform::makeObject<HVLogHandler>();
    handler->initWithFilter(std::move(filter), level);
    return handler;
}

bool HVLogHandler::acceptsLogRecord(const HVLogRecord& record) const
{
    // Lower numbers are more severe, so with a handler level of 4 a level-5 record is dropped here
    // and the filter is never asked.
    if (record.level() > level_)
        return false;
    if (!filter_)
        return true;
    return filter_->filterLog(record);
}

void HVLogHandler::handleLogRecord(const HVLogRecordRef& record)
{
    if (record)
        (void)acceptsLogRecord(*record);
}
