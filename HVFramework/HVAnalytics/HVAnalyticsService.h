#pragma once
// What takes analytics events: the hub itself, the central-log service, application clients.
// category, item and action are strings or nil; variables map string keys to JSON-able values
// (may be null).

#include "platform/foundation/value.h"

class HVAnalyticsService {
public:
    virtual ~HVAnalyticsService() = default;
    virtual void reportCategory(const platform::Value& category, const platform::Value& item,
                                const platform::Value& action, const platform::DictionaryRef& variables) = 0;
};
