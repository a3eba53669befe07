/*
 * Keeps the process-wide client in a namespace-scope shared_ptr that a mutex guards for both
 * setup() and instance(). instance() returns a copy, so a caller keeps the client alive while it
 * reports. Reporting posts each event synchronously on the default notification centre under
 * analyticsName().
 */
#include "HVFramework/HVAnalytics/AnalyticsClient.h"

#include "platform/foundation/notification_center.h"

#include <mutex>

namespace {
std::mutex instanceMutex;
std::shared_ptr<AnalyticsClient> sharedClient;
} // namespace

void AnalyticsClient::setup()
{
    std::lock_guard lock(instanceMutex);
    if (!sharedClient)
        sharedClient = platform::makeObject<AnalyticsClient>();
}

std::shared_ptr<AnalyticsClient> AnalyticsClient::instance()
{
    std::lock_guard lock(instanceMutex);
    return sharedClient;
}

std::uint32_t AnalyticsClient::reportEvent(const std::shared_ptr<AnalyticsEvent>& event)
{
    auto client = instance();
    return client ? client->reportEvents({event}) : 0;
}

std::uint32_t AnalyticsClient::reportEvents(std::initializer_list<std::shared_ptr<AnalyticsEvent>> events)
{
    std::uint32_t posted = 0;
    for (const auto& event : events) {
        // Uses break rather than continue, so no event after a null one is posted.
        if (!event)
            break;
        platform::NotificationCenter::defaultCenter().post(analyticsName(), event);
        ++posted;
    }
    return posted;
}

std::uint32_t AnalyticsClient::reportArrayOfEvents(const std::vector<std::shared_ptr<AnalyticsEvent>>& events)
{
    std::uint32_t posted = 0;
    // Each element goes through its own one-element list, so a null element stops only itself.
    for (const auto& event : events)
        posted += reportEvents({event});
    return posted;
}
