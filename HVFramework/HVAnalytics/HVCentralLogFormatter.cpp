/*
 * Builds one central-log record for an event: the caller's variables, or an empty dictionary when
 * there are none, with the three event fields laid over them.
 */
#include "HVFramework/HVAnalytics/HVCentralLogFormatter.h"

platform::DictionaryRef HVCentralLogFormatter::formatLogWithCategory(const platform::Value& category,
                                                                     const platform::Value& item,
                                                                     const platform::Value& action,
                                                                     const platform::DictionaryRef& variables) const
{
    auto record = variables ? variables->copy() : platform::Dictionary::make();
    // A nil field leaves any variable of the same name in place, so a caller can pass "category"
    // through the variables instead.
    if (!category.isNil())
        record->set(platform::Value("category"), category);
    if (!item.isNil())
        record->set(platform::Value("item"), item);
    if (!action.isNil())
        record->set(platform::Value("action"), action);
    return record;
}
