/*
 * Builds analytics events. create() stamps a numeric type on a new event. Each named factory fixes
 * one type number and stores its arguments as named parameters. shared() hands out one prebuilt
 * event per type. Parameters live in a dictionary that is created on the first setParam call, so
 * an event that has none keeps params_ null.
 */
#include "HVFramework/HVAnalytics/AnalyticsEvent.h"

#include <array>

std::shared_ptr<AnalyticsEvent> AnalyticsEvent::create(std::uint64_t type)
{
    auto event = platform::makeObject<AnalyticsEvent>();
    event->type_ = type;
    return event;
}

const std::shared_ptr<AnalyticsEvent>& AnalyticsEvent::shared(std::uint64_t type)
{
    // A function-local static, so C++ initialises it once, even when several threads call this at
    // the same time. It holds one event for each type from 0 to kTypeCount - 1.
    static const std::array<std::shared_ptr<AnalyticsEvent>, kTypeCount> catalogue = [] {
        std::array<std::shared_ptr<AnalyticsEvent>, kTypeCount> events;
        for (std::uint64_t type = 0; type < kTypeCount; ++type)
            events[type] = create(type);
        return events;
    }();
    // at() throws std::out_of_range when type is kTypeCount or more. Every caller shares the
    // returned object, so any parameter set on it is seen by all of them.
    return catalogue.at(type);
}

void AnalyticsEvent::setParam(const platform::Value& value, const std::string& key)
{
    if (!params_)
        params_ = platform::Dictionary::make();
    // The key is wrapped as a platform::Value. Setting the same key again replaces the entry.
    params_->setOrRemove(platform::Value(key), value);
}

std::shared_ptr<AnalyticsEvent> AnalyticsEvent::EventPrerollVideoStarted(std::int32_t duration)
{
    // The type number is fixed by this factory. The duration is stored under "duration".
    auto event = create(4);
    event->setParam(platform::Value(duration), "duration");
    return event;
}

std::shared_ptr<AnalyticsEvent> AnalyticsEvent::EventReportChannel(const platform::Value& mediaID)
{
    auto event = create(22);
    event->setParam(mediaID, "mediaID");
    return event;
}

std::shared_ptr<AnalyticsEvent> AnalyticsEvent::EventReportRecord(const platform::Value& mediaID)
{
    auto event = create(23);
    event->setParam(mediaID, "mediaID");
    return event;
}

// The gateway-error factories differ only in their type number. Each stores its code under
// "errorCode".
std::shared_ptr<AnalyticsEvent> AnalyticsEvent::EventGatewayErrorLoginFailed(std::int32_t errorCode)
{
    auto event = create(41);
    event->setParam(platform::Value(errorCode), "errorCode");
    return event;
}

std::shared_ptr<AnalyticsEvent> AnalyticsEvent::EventGatewayErrorSignupFailed(std::int32_t errorCode)
{
    auto event = create(42);
    event->setParam(platform::Value(errorCode), "errorCode");
    return event;
}

std::shared_ptr<AnalyticsEvent> AnalyticsEvent::EventGatewayErrorChannelCreationFailed(std::int32_t errorCode)
{
    auto event = create(43);
    event->setParam(platform::Value(errorCode), "errorCode");
    return event;
}

std::shared_ptr<AnalyticsEvent> AnalyticsEvent::EventGatewayErrorGetVerificationCodeFailed(std::int32_t errorCode)
{
    auto event = create(44);
    event->setParam(platform::Value(errorCode), "errorCode");
    return event;
}

std::shared_ptr<AnalyticsEvent> AnalyticsEvent::EventGatewayErrorVerificationFailed(std::int32_t errorCode)
{
    auto event = create(45);
    event->setParam(platform::Value(errorCode), "errorCode");
    return event;
}

std::shared_ptr<AnalyticsEvent> AnalyticsEvent::EventCrash(const platform::Value& appVersion, const platform::Value& osVersion)
{
    // Sets both version values on the same event, one after the other.
    auto event = create(47);
    event->setParam(appVersion, "appVersion");
    event->setParam(osVersion, "osVersion");
    return event;
}

std::shared_ptr<AnalyticsEvent> AnalyticsEvent::EventGatewayErrorSendFeedbackFailed(std::int32_t errorCode)
{
    auto event = create(49);
    event->setParam(platform::Value(errorCode), "errorCode");
    return event;
}

std::shared_ptr<AnalyticsEvent> AnalyticsEvent::EventGatewayErrorDeleteVideoFailed(std::int32_t errorCode)
{
    auto event = create(50);
    event->setParam(platform::Value(errorCode), "errorCode");
    return event;
}
