/*
 * Turns a record into a handler's text line: formatLog looks up a three-character tag for the
 * level and joins it, with a blank, to the record's own description.
 */
#include "HVFramework/HVFoundation/HVLogFormatter.h"

#include "platform/foundation/format.h"

std::string HVLogFormatter::logRecordTypeFromLevel(std::int64_t level)
{
    switch (level) {
    case 1: return "[C]";
    case 2: return "[E]";
    case 3: return "[!]";
    case 4: return "[S]";
    case 5: return "[i]";
    case 6: return "[d]";
    default: return "[?]";
    }
}

std::string HVLogFormatter::formatLog(const HVLogRecord& record) const
{
    return platform::format("%@ %@", {logRecordTypeFromLevel(record.level()), record.description()});
}
