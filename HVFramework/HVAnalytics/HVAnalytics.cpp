/*
 * Implements the hub, which keeps its services and global variables under one mutex. On each
 * report it builds a new dictionary from the parent's globals, its own and the call's, stamps it
 * with the current time, and passes that same dictionary to each service.
 */
#include "HVFramework/HVAnalytics/HVAnalytics.h"

#include "HVFramework/HVFoundation/HVLogger.h"
#include "platform/foundation/format.h"

#include <cmath>

const std::shared_ptr<HVAnalytics>& HVAnalytics::sharedInstance()
{
    // A function-local static, so it is made once, thread-safely, on the first call, and it has no
    // parent.
    static const std::shared_ptr<HVAnalytics> shared = HVAnalytics::create();
    return shared;
}

std::shared_ptr<HVAnalytics> HVAnalytics::create(const std::shared_ptr<HVAnalytics>& parent)
{
    auto hub = platform::makeObject<HVAnalytics>();
    // Held weakly: a parent that has been destroyed simply contributes no variables.
    hub->parent_ = parent;
    return hub;
}

void HVAnalytics::registerService(std::shared_ptr<HVAnalyticsService> service)
{
    if (!service)
        return;
    std::lock_guard lock(mutex_);
    services_.push_back(std::move(service));
}

void HVAnalytics::registerServices(const std::vector<std::shared_ptr<HVAnalyticsService>>& services)
{
    for (const auto& service : services)
        registerService(service);
}

std::vector<std::shared_ptr<HVAnalyticsService>> HVAnalytics::services() const
{
    std::lock_guard lock(mutex_);
    return services_;
}

platform::DictionaryRef HVAnalytics::globalVariables() const
{
    std::lock_guard lock(mutex_);
    return globalVariables_->copy();
}

void HVAnalytics::setGlobalVariable(const platform::Value& value, const std::string& key)
{
    std::lock_guard lock(mutex_);
    globalVariables_->setOrRemove(platform::Value(key), value);
}

void HVAnalytics::removeGlobalVariableForKey(const std::string& key)
{
    std::lock_guard lock(mutex_);
    globalVariables_->remove(platform::Value(key));
}

void HVAnalytics::reportCategory(const platform::Value& category, const platform::Value& item,
                                 const platform::Value& action, const platform::DictionaryRef& variables)
{
    HVLog("HVFramework/HVAnalytics/Common", staticClass(), 5,
          platform::format("reportCategory: [%@] item: [%@] action: [%@] variables: [%@]",
                           {category, item, action, platform::Value(variables)}));

    auto merged = platform::Dictionary::make();
    // Later sets overwrite earlier ones, so the call's variables beat this hub's, which beat the
    // parent's. For example, key "x" set to 1 in the parent and 2 in the call ends as 2.
    auto addAll = [&](const platform::DictionaryRef& entries) {
        if (!entries)
            return;
        for (const auto& [key, value] : *entries)
            merged->set(key, value);
    };
    if (auto parent = parent_.lock())
        addAll(parent->globalVariables());
    addAll(globalVariables());
    addAll(variables);

    double seconds = platform::Date::now().secondsSince1970;
    // Set after the merge, so these keys replace any variable of the same name. For example,
    // 12.3456 s gives u_ts_msec 12345 and u_ts 12.
    merged->set(platform::Value("u_ts_msec"), platform::Value(std::floor(1000.0 * seconds)));
    merged->set(platform::Value("u_ts"), platform::Value(std::floor(seconds)));

    // services() returns a copy, so this loop runs without the lock, and a service may register
    // services or report again without deadlocking.
    for (const auto& service : services())
        service->reportCategory(category, item, action, merged);
}
