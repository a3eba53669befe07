#pragma once
// Turns a record into one line of text: the level's tag, a blank, the record's description.
//
// Threads: stateless; called on the logging thread.

#include "HVFramework/HVFoundation/HVLogRecord.h"

#include <cstdint>
#include <memory>
#include <string>

class HVLogFormatter : public platform::Object {
    PLATFORM_OBJECT(HVLogFormatter, platform::Object)
public:
    static std::shared_ptr<HVLogFormatter> create() { return platform::makeObject<HVLogFormatter>(); }

    // "[C]" "[E]" "[!]" "[S]" "[i]" "[d]" for levels 1 to 6, "[?]" for anything else.
    static std::string logRecordTypeFromLevel(std::int64_t level);

    virtual std::string formatLog(const HVLogRecord& record) const;

protected:
    HVLogFormatter() = default;
};

using HVLogFormatterRef = std::shared_ptr<HVLogFormatter>;
