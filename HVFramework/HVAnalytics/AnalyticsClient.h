#pragma once
// Publishes analytics events as notifications named "AnalyticsEvent" on the default notification
// centre, the event as the notification's object, for whatever observer the application installs.
//
// Threads: setup() once at start-up; events are posted synchronously on the reporting thread.

#include "HVFramework/HVAnalytics/AnalyticsEvent.h"

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

class AnalyticsClient : public platform::Object {
    PLATFORM_OBJECT(AnalyticsClient, platform::Object)
public:
    static const char* analyticsName() { return "AnalyticsEvent"; }
    // Makes the process-wide client unless there is one.
    static void setup();
    // nullptr before setup().
    static std::shared_ptr<AnalyticsClient> instance();
    // Through the instance; 0 (and nothing posted) before setup().
    static std::uint32_t reportEvent(const std::shared_ptr<AnalyticsEvent>& event);

    // One notification per event, in order; answers how many were posted. A null event ends the
    // list, as the terminating nil of a variable argument list does.
    std::uint32_t reportEvents(std::initializer_list<std::shared_ptr<AnalyticsEvent>> events);
    // reportEvents for each element, one by one (null elements post nothing); the sum of the counts.
    std::uint32_t reportArrayOfEvents(const std::vector<std::shared_ptr<AnalyticsEvent>>& events);

private:
    AnalyticsClient() = default;
};
