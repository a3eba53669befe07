/*
 * Tests the object helpers. Tags on an object give one change notice per actual change. A handler
 * reports a key's value at once, then on each change until it is disposed or destroyed. Leak
 * reports come after a delay, and classes are derived per parameter dictionary. A method exchange
 * is confined to one class. Model has an observable "value" property and two methods, "a" and "b",
 * that return different strings, so an exchange is visible. Checks that depend on time run on a
 * manual clock that moves only when the test advances it.
 */
#include "HVFramework/HVFoundation/HVKVOHandler.h"
#include "HVFramework/HVFoundation/HVObjectUtilities.h"

#include "platform/foundation/clock.h"
#include "platform/foundation/exception.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using platform::Value;

namespace {

class Model : public platform::Object {
    PLATFORM_OBJECT(Model, platform::Object)
public:
    // Registers "value" with a setter that goes through setAndNotify, so observers hear every set.
    // The methods "a" and "b" give distinct results so the exchange test can tell them apart.
    static void declareClass(platform::ClassDeclaration<Model>& d)
    {
        d.property("value", [](const Model& m) { return m.value_; },
                   [](Model& m, const Value& v) { m.setAndNotify(m.value_, v, "value"); });
        d.method("a", [](Model&, const platform::Arguments&) { return Value("A"); });
        d.method("b", [](Model&, const platform::Arguments&) { return Value("B"); });
    }
    Value value_;
};

// Adds no members of its own; exchanging its methods must leave Model's untouched.
class SwizzledModel : public Model {
    PLATFORM_OBJECT(SwizzledModel, Model)
};

// A plain object, used both as a leak candidate and as the base for parameterised classes.
class Foo : public platform::Object {
    PLATFORM_OBJECT(Foo, platform::Object)
};

} // namespace

TEST(HVTags, AddRemoveAndTheirChangeNotices)
{
    auto model = platform::makeObject<Model>();
    // An object that was never tagged has no tag collection at all, not an empty one.
    EXPECT_EQ(HV::tags(*model), nullptr) << "never tagged";
    EXPECT_FALSE(HV::hasTag(*model, "x"));
    int notices = 0;
    Value lastSeen;
    // Counts "tags" notices and keeps the newest value, so redundant adds and removes can be shown
    // to stay silent.
    auto observation = model->addObserver("tags", platform::KeyValueObservingOptions::New,
                                          [&](auto&, auto&, const platform::KeyValueChange& change) {
                                              ++notices;
                                              lastSeen = change.newValue;
                                          });
    HV::addTag(*model, "live");
    HV::addTag(*model, "live"); // already there: no notice
    // "hd" is new and "live" is already present, so this gives one notice: two in all. The stored
    // order is insertion order, live then hd.
    HV::addTags(*model, *platform::Array::make({"hd", "live"}));
    EXPECT_EQ(notices, 2);
    EXPECT_EQ(lastSeen, Value::makeArray({"live", "hd"}));
    EXPECT_TRUE(HV::hasTag(*model, "hd"));
    HV::removeTag(*model, "missing"); // no notice
    HV::removeTag(*model, "live");
    EXPECT_EQ(notices, 3);
    // Removing "missing" was silent and removing "live" was the third notice, leaving only hd.
    EXPECT_EQ(Value(HV::tags(*model)), Value::makeArray({"hd"}));

    auto fresh = platform::makeObject<Model>();
    // mtags creates the collection on demand, empty, and tags then returns that same object.
    auto made = HV::mtags(*fresh);
    EXPECT_TRUE(made && made->isEmpty());
    EXPECT_EQ(HV::tags(*fresh), made);
}

TEST(HVKVOHandler, CallsAtOnceThenWithEachNewValue)
{
    auto model = platform::makeObject<Model>();
    std::vector<Value> seen;
    // The callback runs once at creation with the current value, then once per change.
    auto handler = HVKVOHandler::handlerWithTarget(model, "value", [&](const Value& v) { seen.push_back(v); });
    model->setValueForKey(Value(1), "value");
    model->setValueForKey(Value::null(), "value");
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_TRUE(seen[0].isNil()) << "the current value (nil) at once";
    EXPECT_EQ(seen[1], Value(1));
    // Setting the null placeholder reaches the callback as nil.
    EXPECT_TRUE(seen[2].isNil()) << "the null placeholder arrives as nil";
    EXPECT_EQ(handler->target(), model);

    // Dispose may be called twice. After the first call, changes no longer reach the callback and
    // the target reads as null.
    handler->dispose();
    handler->dispose();
    model->setValueForKey(Value(2), "value");
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_EQ(handler->target(), nullptr);

    // Observing a key the class doesn't declare throws instead of yielding a handler.
    EXPECT_THROW(HVKVOHandler::handlerWithTarget(model, "nope", [](const Value&) {}), platform::Exception);
}

TEST(HVKVOHandler, EndsWhenItGoesAndOutlivesItsTarget)
{
    auto model = platform::makeObject<Model>();
    int calls = 0;
    {
        // Leaving this scope destroys the handler, which ends its observation: later changes don't
        // call back and the model has no observers left.
        auto handler = HVKVOHandler::handlerWithTarget(model, "value", [&](const Value&) { ++calls; });
    }
    model->setValueForKey(Value(1), "value");
    EXPECT_EQ(calls, 1) << "only the initial call";
    EXPECT_FALSE(model->hasObservers());

    auto handler = HVKVOHandler::handlerWithTarget(model, "value", [&](const Value&) { ++calls; });
    // The handler doesn't keep its target alive, so dispose finds no target once the model is
    // released.
    model.reset();
    handler->dispose(); // target gone: nothing to do
    EXPECT_EQ(handler->target(), nullptr);
}

TEST(HVLeakCheck, ReportsOnlyObjectsThatOutliveTheirOwner)
{
    // The manual clock lets the test step exactly across the delay before each check.
    platform::ManualClockScope time;
    std::vector<std::shared_ptr<ObjectTracker>> checked;
    // The observer receives each tracker when its check runs, whether or not the check found a
    // leak.
    HV::setLeakCheckObserver([&](const std::shared_ptr<ObjectTracker>& t) { checked.push_back(t); });

    auto leaked = platform::makeObject<Foo>();
    auto freed = platform::makeObject<Foo>();
    auto owner = platform::makeObject<Model>();
    std::string ownerText = owner->description();
    // Both objects are tracked against one owner with a source label; only leaked still has a
    // strong reference when the check runs.
    HV::trackOwnedObject(*owner, leaked, "leaky place");
    HV::trackOwnedObject(*owner, freed, "tidy place");
    owner.reset();
    freed.reset();
    // The delay counts from the owner's release: nothing at 999 ms, both checks at 1000 ms.
    time.advance(999ms);
    EXPECT_TRUE(checked.empty()) << "one second after the owner went";
    time.advance(1ms);
    ASSERT_EQ(checked.size(), 2u);
    EXPECT_EQ(checked[0]->source(), "leaky place");
    // The report uses the owner's description taken before the owner was released.
    EXPECT_EQ(checked[0]->report(), "OBJECT LEAKED: " + leaked->description() + ", originaly owned by: " + ownerText);
    // An empty optional means the object was gone in time.
    EXPECT_EQ(checked[1]->report(), std::nullopt);

    auto anotherOwner = platform::makeObject<Model>();
    // A 2.5 s timeout gives a check 2500 ms later; here it runs while the owner still lives and
    // reports leaked, which the test still holds.
    HV::assertDealocatesWithOwner(leaked, *anotherOwner, 2.5, "timeout");
    time.advance(2500ms);
    ASSERT_EQ(checked.size(), 3u);
    EXPECT_TRUE(checked[2]->report());
    // Clears the observer so later checks can't write into this test's local vector.
    HV::setLeakCheckObserver({});
}

TEST(HVTypeTemplates, ClassesPerParameterDictionary)
{
    // Parameters are inserted b then a, yet the class name lists them by key: a=1 before b=2.
    auto parameters = platform::Dictionary::make();
    parameters->set("b", 2);
    parameters->set("a", 1);
    const auto& made = HV::classWithParameters(Foo::staticClass(), *parameters);
    EXPECT_EQ(made.name(), "Foo<a=1, b=2>");
    // An equal dictionary, even a separate copy, yields the very same class object.
    EXPECT_EQ(&HV::classWithParameters(Foo::staticClass(), *parameters->copy()), &made);
    EXPECT_TRUE(made.isSubclassOf(Foo::staticClass()));
    EXPECT_EQ(HV::parameterForName(made, "a"), Value(1));
    EXPECT_EQ(HV::parameterForName(made, "b"), Value(2));
    // An unknown name gives nil, while on the base class any lookup throws.
    EXPECT_TRUE(HV::parameterForName(made, "c").isNil());
    try {
        HV::parameterForName(Foo::staticClass(), "a");
        FAIL() << "the base class has no parameters";
    } catch (const platform::Exception& e) {
        EXPECT_EQ(e.reason(), "You must override parameterForName: in a subclass of Foo");
    }
}

TEST(HVMethodExchange, OnlyTheGivenClassChanges)
{
    // Exchanges "a" and "b" on SwizzledModel only: its instances answer each with the other's
    // result, while Model instances keep the originals.
    HV::swizzleSelector("a", "b", SwizzledModel::staticClass());
    EXPECT_EQ(platform::makeObject<SwizzledModel>()->perform("a"), Value("B"));
    EXPECT_EQ(platform::makeObject<SwizzledModel>()->perform("b"), Value("A"));
    EXPECT_EQ(platform::makeObject<Model>()->perform("a"), Value("A"));
}
