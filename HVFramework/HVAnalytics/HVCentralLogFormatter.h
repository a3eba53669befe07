#pragma once
// Turns an analytics event into one central-log record (a JSON-able dictionary).

#include "platform/foundation/object.h"
#include "platform/foundation/value.h"

#include <memory>

class ICentralLogFormatter {
public:
    virtual ~ICentralLogFormatter() = default;
    virtual platform::DictionaryRef formatLogWithCategory(const platform::Value& category, const platform::Value& item,
                                                          const platform::Value& action,
                                                          const platform::DictionaryRef& variables) const = 0;
};

// A copy of the variables with "category", "item" and "action" set from the call, each only when
// it is not nil (they win over variables of the same names).
class HVCentralLogFormatter : public platform::Object, public ICentralLogFormatter {
    PLATFORM_OBJECT(HVCentralLogFormatter, platform::Object)
public:
    static std::shared_ptr<HVCentralLogFormatter> create() { return platform::makeObject<HVCentralLogFormatter>(); }
    platform::DictionaryRef formatLogWithCategory(const platform::Value& category, const platform::Value& item,
                                                  const platform::Value& action,
                                                  const platform::DictionaryRef& variables) const override;

private:
    HVCentralLogFormatter() = default;
};
