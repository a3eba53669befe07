/*
 * Builds one central-log record from an event's category, item, action and variables, and gives
 * the compact JSON text of a dictionary for log lines.
 */
#include "app/model/PanoptraCentralLogFormatter.h"

#include "app/model/AppLog.h"
#include "platform/foundation/format.h"
#include "platform/foundation/json.h"

using platform::Value;

std::string jsonString(const platform::DictionaryRef& dictionary)
{
    if (!dictionary)
        return "{}";
    auto text = platform::jsonText(Value(dictionary));
    // When the dictionary cannot be written as JSON, the log line shows "{}" instead of failing.
    return text ? *text : "{}";
}

platform::DictionaryRef PanoptraCentralLogFormatter::formatLogWithCategory(const Value& category, const Value& item,
                                                                           const Value& action,
                                                                           const platform::DictionaryRef& variables) const
{
    auto record = platform::Dictionary::make();
    // A nil part is left out rather than stored: a dictionary holds no nil.
    record->setOrRemove(Value("category"), category);
    record->setOrRemove(Value("item"), item);
    record->setOrRemove(Value("action"), action);
    // The variables are written after the three parts, so a variable with one of those names
    // replaces that part. The log line below still shows both the parts and the variables as
    // given.
    if (variables)
        for (const auto& [key, value] : *variables)
            record->set(key, value);
    appLog(__func__, __LINE__,
           platform::format("💛 [%@|%@|%@|%@]", {category, item, action, Value(jsonString(variables))}));
    return record;
}
