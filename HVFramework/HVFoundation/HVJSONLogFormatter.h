#pragma once
// Formats a record as one compact JSON object:
//   {"address":0,"message":"...","date":"2015-07-01 19:00:00 +0000","level":5,"module":"...","source":"..."}
// "module" and "source" appear only when the record has them. A record that cannot be written
// as JSON (text that is not UTF-8) gives the line {"error":"FAILED TO JSON SERIALIZE"}, which is
// still JSON, so a reader never meets a line it cannot parse.
//
// Threads: stateless; called on the logging thread.

#include "HVFramework/HVFoundation/HVLogFormatter.h"

#include <optional>
#include <string>
#include <string_view>

class HVJSONLogFormatter : public HVLogFormatter {
    PLATFORM_OBJECT(HVJSONLogFormatter, HVLogFormatter)
public:
    static std::shared_ptr<HVJSONLogFormatter> create() { return platform::makeObject<HVJSONLogFormatter>(); }

    std::string formatLog(const HVLogRecord& record) const override;

    static constexpr std::string_view kFailureLine = "{\"error\":\"FAILED TO JSON SERIALIZE\"}";

    // The text as a JSON string literal, quotes included, escaped as the platform layer's JSON writer
    // does ("/" as "\/", control characters as \n \t or \u00XX); nullopt when it is not UTF-8.
    static std::optional<std::string> stringLiteral(std::string_view text);

protected:
    HVJSONLogFormatter() = default;
};
