#pragma once
// The hub's service that hands every event, unchanged, to a central-log client (any object that
// takes reportCategory).

#include "HVFramework/HVAnalytics/HVAnalyticsService.h"
#include "platform/foundation/object.h"

#include <memory>
#include <mutex>

class HVCentralLogService : public platform::Object, public HVAnalyticsService {
    PLATFORM_OBJECT(HVCentralLogService, platform::Object)
public:
    static std::shared_ptr<HVCentralLogService> create(std::shared_ptr<HVAnalyticsService> centralLogClient);
    // Raises "InternalInconsistencyException": the service is nothing without a client.
    static std::shared_ptr<HVCentralLogService> create();

    void reportCategory(const platform::Value& category, const platform::Value& item, const platform::Value& action,
                        const platform::DictionaryRef& variables) override;

    std::shared_ptr<HVAnalyticsService> centralLogClient() const;
    void setCentralLogClient(std::shared_ptr<HVAnalyticsService> client);

private:
    HVCentralLogService() = default;
    mutable std::mutex mutex_;
    std::shared_ptr<HVAnalyticsService> centralLogClient_;
};
