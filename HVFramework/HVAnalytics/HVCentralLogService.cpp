/*
 * Forwards each reported event to a central-log client that can be replaced at any time and is
 * guarded by a mutex. Only the factory that takes a client builds a service; the one without it
 * always throws. Reporting while no client is set does nothing.
 */
#include "HVFramework/HVAnalytics/HVCentralLogService.h"

#include "platform/foundation/exception.h"

std::shared_ptr<HVCentralLogService> HVCentralLogService::create(std::shared_ptr<HVAnalyticsService> centralLogClient)
{
    auto service = platform::makeObject<HVCentralLogService>();
    service->centralLogClient_ = std::move(centralLogClient);
    return service;
}

std::shared_ptr<HVCentralLogService> HVCentralLogService::create()
{
    throw platform::Exception("InternalInconsistencyException",
                              "Central logging must be initialized with a centralLogClient. Call "
                              "initWithCentralLogClient: instead.");
}

std::shared_ptr<HVAnalyticsService> HVCentralLogService::centralLogClient() const
{
    // The copy is returned under the lock, so a caller keeps a usable client even if another
    // thread replaces it right after.
    std::lock_guard lock(mutex_);
    return centralLogClient_;
}

void HVCentralLogService::setCentralLogClient(std::shared_ptr<HVAnalyticsService> client)
{
    std::lock_guard lock(mutex_);
    centralLogClient_ = std::move(client);
}

void HVCentralLogService::reportCategory(const platform::Value& category, const platform::Value& item,
                                         const platform::Value& action, const platform::DictionaryRef& variables)
{
    // The client is read once under the lock and called outside it, so a concurrent
    // setCentralLogClient neither waits for nor cuts into a report in flight.
    if (auto client = centralLogClient())
        client->reportCategory(category, item, action, variables);
}
