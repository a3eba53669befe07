#pragma once
// The analytics hub: every user action is reported here once, merged with the global variables
// (the parent hub's, then this hub's, then the call's) and two timestamps ("u_ts_msec", "u_ts"),
// and handed to each registered service in registration order, on the reporting thread.
//
//   HVAnalytics::sharedInstance()->reportCategory("MainView", "Go live", "click", nullptr);
//
// Threads: report from any thread; services run on it. Services and globals are kept under a
// lock, so registering while another thread reports is safe.

#include "HVFramework/HVAnalytics/HVAnalyticsService.h"
#include "platform/foundation/object.h"

#include <memory>
#include <mutex>
#include <vector>

class HVAnalytics : public platform::Object, public HVAnalyticsService {
    PLATFORM_OBJECT(HVAnalytics, platform::Object)
public:
    static const std::shared_ptr<HVAnalytics>& sharedInstance();
    // A hub whose events also carry the parent's global variables (held weakly).
    static std::shared_ptr<HVAnalytics> create(const std::shared_ptr<HVAnalytics>& parent = nullptr);

    // Appends the service; a service registered twice receives every event twice.
    void registerService(std::shared_ptr<HVAnalyticsService> service);
    void registerServices(const std::vector<std::shared_ptr<HVAnalyticsService>>& services);

    void reportCategory(const platform::Value& category, const platform::Value& item, const platform::Value& action,
                        const platform::DictionaryRef& variables) override;

    // A nil value removes the key.
    void setGlobalVariable(const platform::Value& value, const std::string& key);
    void removeGlobalVariableForKey(const std::string& key);
    // A copy of the hub's own global variables.
    platform::DictionaryRef globalVariables() const;
    std::vector<std::shared_ptr<HVAnalyticsService>> services() const;
    std::shared_ptr<HVAnalytics> parent() const { return parent_.lock(); }

private:
    HVAnalytics() = default;

    std::weak_ptr<HVAnalytics> parent_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<HVAnalyticsService>> services_;
    platform::DictionaryRef globalVariables_ = platform::Dictionary::make();
};
