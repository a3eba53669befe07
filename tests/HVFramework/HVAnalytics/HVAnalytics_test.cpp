/*
 * Exercises the analytics hub. reportCategory merges variables from the direct parent's globals,
 * the hub's own globals and the call's dictionary, adds u_ts and u_ts_msec from the clock, and
 * passes the result to every registered service in registration order. It also writes a log line
 * that shows only the call's own variables. RecordingService keeps every call so assertions can
 * read back the merged dictionary, and CollectingHandler keeps the default logger's records.
 * Further tests cover the central log service's pass-through and its refusal to exist without a
 * client, the formatter's overwrite rules, and services that also become listeners of the hub.
 */
#include "HVFramework/HVAnalytics/HVAnalytics.h"
#include "HVFramework/HVAnalytics/HVCentralLogFormatter.h"
#include "HVFramework/HVAnalytics/HVCentralLogService.h"
#include "HVFramework/HVFoundation/HVLogger.h"
#include "HVFramework/Lumeq/LQListenable.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/exception.h"

#include <gtest/gtest.h>

namespace {

using platform::Value;

// One received call; variables is kept as the same reference, so tests can compare identity as
// well as content.
struct Event {
    Value category, item, action;
    platform::DictionaryRef variables;
};

// Appends every call in arrival order; tests clear events between cases.
class RecordingService : public HVAnalyticsService {
public:
    void reportCategory(const Value& category, const Value& item, const Value& action,
                        const platform::DictionaryRef& variables) override
    {
        events.push_back({category, item, action, variables});
    }
    std::vector<Event> events;
};

class CollectingHandler : public HVLogHandler {
    PLATFORM_OBJECT(CollectingHandler, HVLogHandler)
public:
    static std::shared_ptr<CollectingHandler> make()
    {
        auto handler = platform::makeObject<CollectingHandler>();
        // Level 6 lets the hub's level-5 report lines through.
        handler->setLevel(6);
        return handler;
    }
    void handleLogRecord(const HVLogRecordRef& record) override { taken.push_back(record); }
    std::vector<HVLogRecordRef> taken;

private:
    // The private constructor leaves make(), through makeObject, as the way to build one.
    CollectingHandler() = default;
};

platform::DictionaryRef dictionary(std::initializer_list<std::pair<const char*, Value>> entries)
{
    auto made = platform::Dictionary::make();
    for (const auto& [key, value] : entries)
        made->set(Value(key), value);
    return made;
}

TEST(HVAnalytics, MergesParentHubAndCallVariablesInThatOrder)
{
    // With the clock fixed, the timestamp checks below can be exact.
    platform::ManualClockScope time; // 1700000000 s
    auto grandparent = HVAnalytics::create();
    auto parent = HVAnalytics::create(grandparent);
    // The chain is hub, then parent, then grandparent.
    auto hub = HVAnalytics::create(parent);
    auto service = std::make_shared<RecordingService>();
    hub->registerService(service);

    grandparent->setGlobalVariable(Value("far"), "grand");
    parent->setGlobalVariable(Value(1), "level");
    parent->setGlobalVariable(Value("p"), "fromParent");
    // The hub's "level" of 2 takes precedence over the parent's 1 in the merge.
    hub->setGlobalVariable(Value(2), "level");
    hub->setGlobalVariable(Value("h"), "fromHub");

    struct Case {
        const char* name;
        platform::DictionaryRef call;
        std::int64_t level;
    };
    // Traced order: the call's 3 beats the hub's 2. When the call lacks "level", the hub's 2 beats
    // the parent's 1, and a null dictionary behaves the same way.
    const std::vector<Case> cases = {
        {"call wins", dictionary({{"level", Value(3)}}), 3},
        {"hub wins without the call's value", dictionary({{"other", Value(true)}}), 2},
        {"no call variables", nullptr, 2},
    };
    for (const auto& c : cases) {
        service->events.clear();
        hub->reportCategory("MainView", "Go live", "click", c.call);
        ASSERT_EQ(service->events.size(), 1u) << c.name;
        const auto& event = service->events[0];
        EXPECT_EQ(event.category.string(), "MainView");
        EXPECT_EQ(event.item.string(), "Go live");
        EXPECT_EQ(event.action.string(), "click");
        const auto& merged = *event.variables;
        EXPECT_EQ(merged.get(Value("level")).integerValue(), c.level) << c.name;
        EXPECT_EQ(merged.get(Value("fromParent")).string(), "p");
        EXPECT_EQ(merged.get(Value("fromHub")).string(), "h");
        // Globals come from the direct parent only, so the grandparent's "grand" never arrives.
        EXPECT_TRUE(merged.get(Value("grand")).isNil()) << "only the direct parent's globals are merged";
        // u_ts is whole seconds and u_ts_msec is the same instant times 1000, and both are stored
        // as doubles.
        EXPECT_EQ(merged.get(Value("u_ts")).doubleValue(), 1700000000.0);
        EXPECT_EQ(merged.get(Value("u_ts_msec")).doubleValue(), 1700000000000.0);
        EXPECT_EQ(merged.get(Value("u_ts")).numberType(), Value::NumberType::Double);
    }

    // A nil value clears the parent's key and removeGlobalVariableForKey clears the hub's, so no
    // layer supplies "level".
    parent->setGlobalVariable(Value(), "level");
    hub->removeGlobalVariableForKey("level");
    service->events.clear();
    // A nil item passes through to the service as nil.
    hub->reportCategory("MainView", Value(), "load", nullptr);
    EXPECT_TRUE(service->events[0].variables->get(Value("level")).isNil());
    EXPECT_TRUE(service->events[0].item.isNil());
}

TEST(HVAnalytics, TimestampsReplaceCallVariablesAndCarryMilliseconds)
{
    platform::ManualClockScope time;
    // At 1999 ms past the base, u_ts truncates to the whole second (…001.0) while u_ts_msec keeps
    // the fraction (…001999.0).
    time.advance(std::chrono::milliseconds(1999)); // 1700000001.999 s
    auto hub = HVAnalytics::create();
    auto service = std::make_shared<RecordingService>();
    hub->registerService(service);
    // The call's own u_ts and u_ts_msec are replaced, so the clock values are written after the
    // call's variables.
    hub->reportCategory("c", "i", "a", dictionary({{"u_ts", Value("mine")}, {"u_ts_msec", Value(5)}}));
    const auto& merged = *service->events[0].variables;
    EXPECT_EQ(merged.get(Value("u_ts")).doubleValue(), 1700000001.0);
    EXPECT_EQ(merged.get(Value("u_ts_msec")).doubleValue(), 1700000001999.0);
}

TEST(HVAnalytics, ServicesRunInRegistrationOrderAndTwiceWhenRegisteredTwice)
{
    auto hub = HVAnalytics::create();
    auto first = std::make_shared<RecordingService>();
    auto second = std::make_shared<RecordingService>();
    std::vector<std::string> order;
    struct Named : HVAnalyticsService {
        Named(std::string n, std::vector<std::string>& o) : name(std::move(n)), order(o) {}
        void reportCategory(const Value&, const Value&, const Value&, const platform::DictionaryRef&) override
        {
            order.push_back(name);
        }
        std::string name;
        std::vector<std::string>& order;
    };
    // registerServices appends in list order, ahead of the services registered later.
    hub->registerServices({std::make_shared<Named>("a", order), std::make_shared<Named>("b", order)});
    hub->registerService(first);
    // The same object registered twice keeps both entries. It receives each report twice, and
    // services() counts 2 named + 2 first + 1 second = 5.
    hub->registerService(first);
    hub->registerService(second);
    hub->reportCategory("c", "i", "a", nullptr);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(first->events.size(), 2u);
    EXPECT_EQ(second->events.size(), 1u);
    EXPECT_EQ(hub->services().size(), 5u);
}

TEST(HVAnalytics, EveryReportIsLoggedWithTheCallsOwnVariables)
{
    auto handler = CollectingHandler::make();
    HVLogger::defaultLogger()->registerHandler(handler);
    // Without services, the log line is still written.
    auto hub = HVAnalytics::create(); // no services: the line and the merge still happen
    hub->setGlobalVariable(Value("x"), "global");
    hub->reportCategory("Login", "Sign in", "click", dictionary({{"k", Value(1)}}));
    hub->reportCategory("Login", Value(), "load", nullptr);
    HVLogger::defaultLogger()->deregistreHandler(handler);

    ASSERT_EQ(handler->taken.size(), 2u);
    EXPECT_EQ(handler->taken[0]->message(),
              "reportCategory: [Login] item: [Sign in] action: [click] variables: [{\n        k = 1;\n    }]");
    EXPECT_EQ(handler->taken[1]->message(), "reportCategory: [Login] item: [(null)] action: [load] variables: [(null)]");
    EXPECT_EQ(handler->taken[0]->module(), "HVFramework/HVAnalytics/Common");
    EXPECT_EQ(handler->taken[0]->source().description(), "HVAnalytics");
    // Report lines are logged at level 5, under the Common module, with the hub's class as source.
    EXPECT_EQ(handler->taken[0]->level(), 5);
}

TEST(HVCentralLogService, ForwardsUnchangedAndRefusesToExistWithoutAClient)
{
    auto client = std::make_shared<RecordingService>();
    // The service forwards the very dictionary it receives, without copying or merging, as the
    // pointer comparison shows.
    auto service = HVCentralLogService::create(client);
    auto variables = dictionary({{"a", Value(1)}});
    service->reportCategory("c", Value(), "a", variables);
    ASSERT_EQ(client->events.size(), 1u);
    EXPECT_EQ(client->events[0].variables, variables);
    EXPECT_TRUE(client->events[0].item.isNil());

    try {
        // Without a client, create() throws InternalInconsistencyException instead of returning an
        // object.
        HVCentralLogService::create();
        FAIL() << "made a service without a client";
    } catch (const platform::Exception& exception) {
        EXPECT_EQ(exception.name(), "InternalInconsistencyException");
        EXPECT_EQ(exception.reason(), "Central logging must be initialized with a centralLogClient. Call "
                                      "initWithCentralLogClient: instead.");
    }
}

TEST(HVCentralLogFormatter, CallFieldsOverwriteVariablesOnlyWhenGiven)
{
    auto formatter = HVCentralLogFormatter::create();
    auto variables = dictionary({{"category", Value("old")}, {"item", Value("kept")}, {"x", Value(1)}});
    // Call fields that are not nil overwrite keys of the same name. The nil item leaves "kept" in
    // place, and other keys carry over.
    auto record = formatter->formatLogWithCategory("new", Value(), "click", variables);
    EXPECT_EQ(record->get(Value("category")).string(), "new");
    EXPECT_EQ(record->get(Value("item")).string(), "kept");
    EXPECT_EQ(record->get(Value("action")).string(), "click");
    EXPECT_EQ(record->get(Value("x")).integerValue(), 1);
    // The formatter works on a copy of the variables.
    EXPECT_EQ(variables->get(Value("category")).string(), "old"); // the caller's dictionary is not changed
    // All-nil fields with no variables give an empty record, not a null one.
    EXPECT_EQ(formatter->formatLogWithCategory(Value(), Value(), Value(), nullptr)->count(), 0u);
}

// A service that is also an object listening for changes, as the application's analytics clients
// are.
class ListeningService : public platform::Object, public HVAnalyticsService, public LQ::IObjectChangeListener {
    PLATFORM_OBJECT(ListeningService, platform::Object)
public:
    // The private constructor forces creation through makeObject.
    static std::shared_ptr<ListeningService> make() { return platform::makeObject<ListeningService>(); }
    void reportCategory(const Value&, const Value&, const Value&, const platform::DictionaryRef&) override { ++events; }
    void objectDidChange(platform::Object& object) override { changed.push_back(&object); }
    int events = 0;
    std::vector<platform::Object*> changed;

private:
    ListeningService() = default;
};

TEST(HVAnalytics, RegisteredServicesListenToTheHub)
{
    auto hub = HVAnalytics::create();
    auto listening = ListeningService::make();
    auto plain = std::make_shared<RecordingService>();
    // The hub attaches registered services that are platform objects as its listeners; the plain
    // service is not attached.
    hub->registerServices({listening, plain});
    hub->registerService(listening);

    EXPECT_TRUE(LQ::hasListener(*hub, *listening));
    // Registering the same object twice adds one listener but two service entries, so services()
    // holds 3.
    ASSERT_EQ(LQ::listeners(*hub).size(), 1u) << "a service that is no object is not a listener; twice is once";
    EXPECT_EQ(hub->services().size(), 3u);

    // didChange calls each listener once, passing the hub itself.
    LQ::didChange(*hub);
    EXPECT_EQ(listening->changed, std::vector<platform::Object*>{hub.get()});

    hub->reportCategory("c", "i", "a", nullptr);
    EXPECT_EQ(listening->events, 2) << "registered twice, told twice";
    EXPECT_EQ(plain->events.size(), 1u);

    // Another hub's listeners are its own.
    auto other = HVAnalytics::create();
    // Listener sets belong to each hub, so a new hub starts with none.
    EXPECT_TRUE(LQ::listeners(*other).empty());
}

} // namespace
