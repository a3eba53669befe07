#pragma once
// The broadcaster's central-log record: the event's category, item and action, with every
// variable of the event (the hub's globals and time stamps already merged in) at the top level;
// a variable named "category", "item" or "action" replaces the event's own value. Each record is
// written to the application log as "💛 [category|item|action|{variables}]".
//
// jsonString() is the compact JSON text of a dictionary, "{}" when it has none, for log lines.
//
// Threads: any (the central log client calls it on its queue).

#include "HVFramework/HVAnalytics/HVCentralLogFormatter.h"
#include "platform/foundation/object.h"

#include <memory>
#include <string>

std::string jsonString(const platform::DictionaryRef& dictionary);

class PanoptraCentralLogFormatter : public platform::Object, public ICentralLogFormatter {
    PLATFORM_OBJECT(PanoptraCentralLogFormatter, platform::Object)
public:
    static std::shared_ptr<PanoptraCentralLogFormatter> create()
    {
        return platform::makeObject<PanoptraCentralLogFormatter>();
    }
    platform::DictionaryRef formatLogWithCategory(const platform::Value& category, const platform::Value& item,
                                                  const platform::Value& action,
                                                  const platform::DictionaryRef& variables) const override;

private:
    PanoptraCentralLogFormatter() = default;
};
