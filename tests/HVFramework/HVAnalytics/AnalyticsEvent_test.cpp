/*
 * Checks the analytics event factories and the client that broadcasts them. Each named getter is
 * tied to a fixed numeric type. Getters without arguments return one shared event per type, while
 * getters with arguments build a new event that carries a params dictionary. The client posts each
 * reported event as an "AnalyticsEvent" notification on the default center, and the Observer
 * records the type of each posted event so tests can compare the order. The first test must run
 * before any setup() call in the process, because instance() stays null until then.
 */
#include "HVFramework/HVAnalytics/AnalyticsClient.h"
#include "HVFramework/HVAnalytics/AnalyticsEvent.h"
#include "platform/foundation/notification_center.h"

#include <gtest/gtest.h>

namespace {

using platform::Value;

// Collects the "AnalyticsEvent" notifications for the scope.
struct Observer {
    // The observer registers with a nullptr sender, so it gets the notification from any poster.
    // The lambda captures this, so an Observer must not be copied or moved while it is registered.
    Observer()
    {
        id = platform::NotificationCenter::defaultCenter().addObserver(
            "AnalyticsEvent", nullptr, [this](const platform::NotificationRef& notification) {
                // The notification object is cast to AnalyticsEvent before its type is read.
                types.push_back(std::dynamic_pointer_cast<AnalyticsEvent>(notification->object())->type());
            });
    }
    // Removing the observer in the destructor keeps later tests' notifications away from a
    // destroyed vector.
    ~Observer() { platform::NotificationCenter::defaultCenter().removeObserver(id); }
    platform::NotificationCenter::ObserverId id;
    std::vector<std::uint64_t> types;
};

// Runs first in the program: before setup() there is no client.
TEST(AnalyticsClient, ReportsNothingBeforeSetup)
{
    Observer observer;
    EXPECT_EQ(AnalyticsClient::instance(), nullptr);
    // With no client, the static reportEvent returns a count of 0 and posts nothing.
    EXPECT_EQ(AnalyticsClient::reportEvent(AnalyticsEvent::EventView()), 0u);
    EXPECT_TRUE(observer.types.empty());
}

TEST(AnalyticsEvent, TypesAreFixedNumbers)
{
    // Pairs named getters with their numbers, including getters with arguments, whose argument
    // values do not change the type.
    const std::vector<std::pair<std::shared_ptr<AnalyticsEvent>, std::uint64_t>> cases = {
        {AnalyticsEvent::EventView(), 0},
        {AnalyticsEvent::EventBroadcast(), 1},
        {AnalyticsEvent::EventPrerollVideoStarted(30), 4},
        {AnalyticsEvent::EventReportChannel(Value("m1")), 22},
        {AnalyticsEvent::EventReportRecord(Value("m2")), 23},
        {AnalyticsEvent::EventGridTurnedOn(), 39},
        {AnalyticsEvent::EventGatewayErrorLoginFailed(7), 41},
        {AnalyticsEvent::EventGatewayErrorVerificationFailed(7), 45},
        {AnalyticsEvent::EventGridTurnedOff(), 46},
        {AnalyticsEvent::EventCrash(Value("1.2"), Value("12.6")), 47},
        {AnalyticsEvent::EventGatewayErrorDeleteVideoFailed(7), 50},
        {AnalyticsEvent::EventTooManyNetworkRequests(), 52},
        {AnalyticsEvent::EventRatingLater(), 58},
        {AnalyticsEvent::EventPurchaseErrorProductListMissing(), 59},
    };
    for (const auto& [event, type] : cases)
        EXPECT_EQ(event->type(), type);
    // Every index below kTypeCount has a shared event whose type equals that index, so shared(n)
    // agrees with the named getters.
    for (std::uint64_t type = 0; type < AnalyticsEvent::kTypeCount; ++type)
        EXPECT_EQ(AnalyticsEvent::shared(type)->type(), type);
}

TEST(AnalyticsEvent, PlainGettersShareOneEventAndParameterisedOnesMakeNewOnes)
{
    // Compares pointers: a plain getter returns the same object on every call, and that object has
    // no params dictionary.
    EXPECT_EQ(AnalyticsEvent::EventView(), AnalyticsEvent::EventView());
    EXPECT_EQ(AnalyticsEvent::EventView()->params(), nullptr);
    auto first = AnalyticsEvent::EventReportChannel(Value("a"));
    auto second = AnalyticsEvent::EventReportChannel(Value("b"));
    EXPECT_NE(first, second);
    // An event built with arguments is a separate object from the shared event of the same type,
    // 22.
    EXPECT_NE(first, AnalyticsEvent::shared(22));
    EXPECT_EQ(first->params()->get(Value("mediaID")).string(), "a");
    EXPECT_EQ(second->params()->get(Value("mediaID")).string(), "b");
    // A negative duration is stored as given under "duration".
    EXPECT_EQ(AnalyticsEvent::EventPrerollVideoStarted(-3)->params()->get(Value("duration")).integerValue(), -3);
    EXPECT_EQ(AnalyticsEvent::EventGatewayErrorSignupFailed(12)->params()->get(Value("errorCode")).integerValue(), 12);
    auto crash = AnalyticsEvent::EventCrash(Value("1.2"), Value("12.6"));
    EXPECT_EQ(crash->params()->get(Value("appVersion")).string(), "1.2");
    EXPECT_EQ(crash->params()->get(Value("osVersion")).string(), "12.6");
    // Building a crash event with arguments leaves the shared type-47 event without params.
    EXPECT_EQ(AnalyticsEvent::shared(47)->params(), nullptr);
}

TEST(AnalyticsEvent, SetParamMakesTheDictionaryAndNilRemoves)
{
    // create() makes an unshared event of type 5 with no dictionary; the first setParam allocates
    // one.
    auto event = AnalyticsEvent::create(5);
    EXPECT_EQ(event->params(), nullptr);
    event->setParam(Value(1), "a");
    ASSERT_NE(event->params(), nullptr);
    EXPECT_EQ(event->params()->count(), 1u);
    // Setting a nil Value removes the key and leaves an empty dictionary, not a null one.
    event->setParam(Value(), "a");
    EXPECT_EQ(event->params()->count(), 0u);
    // Removing a key that was never set changes nothing.
    event->setParam(Value(), "never set");
    EXPECT_EQ(event->params()->count(), 0u);
}

TEST(AnalyticsClient, PostsOneNotificationPerEventInOrder)
{
    AnalyticsClient::setup();
    auto client = AnalyticsClient::instance();
    ASSERT_NE(client, nullptr);
    // A second setup() keeps the existing instance.
    AnalyticsClient::setup();
    EXPECT_EQ(AnalyticsClient::instance(), client);
    EXPECT_STREQ(AnalyticsClient::analyticsName(), "AnalyticsEvent");

    Observer observer;
    EXPECT_EQ(client->reportEvents({}), 0u);
    // One null entry makes the whole call report 0, and the EventView in the same list is not
    // posted either, as the final type list shows.
    EXPECT_EQ(client->reportEvents({nullptr, AnalyticsEvent::EventView()}), 0u);
    EXPECT_EQ(client->reportEvents({AnalyticsEvent::EventFollow(), AnalyticsEvent::EventLogout()}), 2u);
    EXPECT_EQ(client->reportArrayOfEvents({AnalyticsEvent::EventSignup(), AnalyticsEvent::EventGridTurnedOff(),
                                           AnalyticsEvent::EventView()}),
              3u);
    EXPECT_EQ(AnalyticsClient::reportEvent(AnalyticsEvent::EventRatingHappy()), 1u);
    // Posts arrive in call order across both list calls and the static call: Follow, Logout,
    // Signup, GridTurnedOff, View, RatingHappy.
    EXPECT_EQ(observer.types, (std::vector<std::uint64_t>{7, 14, 24, 46, 0, 56}));
}

} // namespace
