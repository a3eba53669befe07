/*
 * Builds the JSON line by hand with fmt. Every text field goes through stringLiteral, and any
 * failure abandons the whole line in favour of kFailureLine, so a half-built object is never
 * returned. Address and level are written as bare numbers.
 */
#include "HVFramework/HVFoundation/HVJSONLogFormatter.h"

#include "platform/foundation/json.h"

#include <fmt/format.h>

std::optional<std::string> HVJSONLogFormatter::stringLiteral(std::string_view text)
{
    return platform::jsonStringLiteral(text);
}

std::string HVJSONLogFormatter::formatLog(const HVLogRecord& record) const
{
    auto message = stringLiteral(record.message());
    // The date is written as its description, the same text as the date value's printed form.
    auto date = stringLiteral(platform::Value(record.date()).description());
    if (!message || !date)
        return std::string(kFailureLine);
    // "{{" is fmt's escape for a literal brace; the closing brace is added only after the optional
    // fields.
    std::string line = fmt::format("{{\"address\":{},\"message\":{},\"date\":{},\"level\":{}", record.address(),
                                   *message, *date, record.level());
    if (!record.module().empty()) {
        auto module = stringLiteral(record.module());
        if (!module)
            return std::string(kFailureLine);
        line += ",\"module\":" + *module;
    }
    if (!record.source().isNil()) {
        auto source = stringLiteral(record.source().description());
        if (!source)
            return std::string(kFailureLine);
        line += ",\"source\":" + *source;
    }
    line += '}';
    return line;
}
