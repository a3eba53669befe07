/*
 * Tests fix the core LQSignal contract. setValue stores a value and delivers it to the handlers
 * added with addValueHandler, dropping a value equal to the last one unless the signal is
 * repetitive. A new subscriber is replayed the current value before addValueHandler returns.
 * Delivery runs in subscription order over a snapshot of the handlers, a nested setValue finishes
 * before the outer delivery goes on, and a handler's exception comes out of setValue. close runs
 * the close handlers once but does not stop later deliveries, and releasing the last reference
 * also runs them. The last tests cover BlockDisposable, the subscription handle, and
 * AutoDisposable, which disposes what it holds when it is released.
 */
#include "HVFramework/Lumeq/AutoDisposable.h"
#include "HVFramework/Lumeq/BlockDisposable.h"
#include "HVFramework/Lumeq/LQSignal.h"
#include "platform/foundation/exception.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using platform::Value;

namespace {

// Records what a subscriber saw, in order: values by description, closes as "|".
struct ValueRecorder {
    std::vector<std::string> events;
    // The handlers capture this, so the recorder must outlive any signal that can still call them,
    // including the close that runs when a signal is destroyed.
    LQSignal::ValueHandler value()
    {
        return [this](const Value& v) { events.push_back(v.description()); };
    }
    LQSignal::CloseHandler close()
    {
        return [this] { events.push_back("|"); };
    }
};

// A value object with its own equality, to show that de-duplication asks the old value.
class Tag : public platform::Object {
    PLATFORM_OBJECT(Tag, platform::Object)
public:
    static std::shared_ptr<Tag> make(std::string name) { return platform::makeObject<Tag>(std::move(name)); }
    // Equal when the other object is a Tag with the same name, so two separate Tags named a count
    // as one value.
    bool isEqual(const platform::Object& other) const override
    {
        auto* tag = dynamic_cast<const Tag*>(&other);
        return tag && tag->name_ == name_;
    }
    // Hashes the name, so the hash agrees with isEqual.
    std::size_t hash() const override { return std::hash<std::string>()(name_); }
    std::string description() const override { return name_; }

private:
    explicit Tag(std::string name) : name_(std::move(name)) {}
    std::string name_;
};

// Returns true from repetitive() so that every offered value is delivered.
class RepetitiveSignal : public LQSignal {
    PLATFORM_OBJECT(RepetitiveSignal, LQSignal)
public:
    bool repetitive() const override { return true; }
};

} // namespace

// The offered values go to setValue in order; delivered is what a subscriber should see, by
// description.
struct OfferCase {
    const char* name;
    std::vector<Value> offered;
    bool repetitive;
    std::vector<std::string> delivered;
};

TEST(LQSignal, DeduplicatesWithPlatformEqualityUnlessRepetitive)
{
    const auto tagA1 = Tag::make("a");
    const auto tagA2 = Tag::make("a");
    // The rows fix the equality rule: 1, true and 1.0 are one value; nil differs from any value
    // and from the null placeholder; objects are asked isEqual; arrays compare element by element;
    // a repetitive signal delivers even equal values.
    const OfferCase cases[] = {
        {"first nil is accepted, second nil dropped", {Value(), Value()}, false, {"(null)"}},
        {"equal distinct strings are dropped", {Value(std::string("live")), Value(std::string("live"))}, false, {"live"}},
        {"numbers compare across types", {Value(1), Value(true), Value(1.0), Value(2)}, false, {"1", "2"}},
        {"value after nil is accepted", {Value(), Value(0)}, false, {"(null)", "0"}},
        {"nil after a value is accepted", {Value(0), Value()}, false, {"0", "(null)"}},
        {"null placeholder is not nil", {Value(), Value::null(), Value::null()}, false, {"(null)", "<null>"}},
        {"objects are asked isEqual", {Value(tagA1), Value(tagA2)}, false, {"a"}},
        {"arrays compare element by element",
         {Value::makeArray({1, "x"}), Value::makeArray({1, "x"}), Value::makeArray({1, "y"})},
         false,
         {"(\n    1,\n    x\n)", "(\n    1,\n    y\n)"}},
        {"repetitive delivers equal values", {Value("a"), Value("a"), Value(), Value()}, true, {"a", "a", "(null)", "(null)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A repetitive row gets a RepetitiveSignal, and every other row gets a plain signal.
        LQSignalRef signal = c.repetitive ? LQSignalRef(platform::makeObject<RepetitiveSignal>()) : LQSignal::signal();
        ValueRecorder recorder;
        auto subscription = signal->addValueHandler(recorder.value());
        for (const auto& v : c.offered)
            signal->setValue(v);
        EXPECT_EQ(recorder.events, c.delivered);
        // A dropped duplicate still leaves the signal set.
        EXPECT_TRUE(signal->valueSet());
    }
}

TEST(LQSignal, NewSignalHasNoValueAndReplaysNothing)
{
    ValueRecorder recorder; // outlives the signal, whose destruction closes it
    auto signal = LQSignal::signal();
    // Nothing is replayed, because the signal was never set.
    auto subscription = signal->addValueHandler(recorder.value(), recorder.close());
    EXPECT_TRUE(recorder.events.empty());
    EXPECT_FALSE(signal->valueSet());
    EXPECT_TRUE(signal->lastValue().isNil());
    EXPECT_FALSE(signal->isClosed());
}

TEST(LQSignal, LateSubscriberIsReplayedBeforeSubscribeReturns)
{
    auto signal = LQSignal::signal();
    // Setting nil marks the signal as set, so the new handler gets nil replayed.
    signal->setValue(Value());
    bool replayed = false;
    auto subscription = signal->addValueHandler([&](const Value& v) { replayed = v.isNil(); });
    EXPECT_TRUE(replayed) << "a nil value is replayed too";
}

TEST(LQSignal, CloseSemantics)
{
    auto signal = LQSignal::signal();
    ValueRecorder first, late;
    auto a = signal->addValueHandler(first.value(), first.close());
    signal->setValue(Value(1));
    signal->close();
    // The second close does not call the close handlers again.
    signal->close();
    EXPECT_EQ(first.events, (std::vector<std::string>{"1", "|"})) << "close runs once";
    EXPECT_TRUE(signal->isClosed());

    // A late subscriber to a closed signal gets the value replayed but no close.
    auto b = signal->addValueHandler(late.value(), late.close());
    EXPECT_EQ(late.events, (std::vector<std::string>{"1"})) << "value replayed, close not";

    signal->setValue(Value(2));
    EXPECT_EQ(first.events, (std::vector<std::string>{"1", "|", "2"})) << "a closed signal still delivers";
    EXPECT_EQ(late.events, (std::vector<std::string>{"1", "2"}));
}

TEST(LQSignal, DeliversInSubscriptionOrderOverASnapshot)
{
    auto signal = LQSignal::signal();
    std::vector<std::string> events;
    BlockDisposableRef selfRemoving, addedDuring, removedByFirst;
    // Delivery walks the handlers as they were when setValue began: handlers removed during it
    // still get this value, and a handler added during it gets only its replay.
    auto first = signal->addValueHandler([&](const Value& v) {
        events.push_back("first " + v.description());
        selfRemoving->dispose();   // unsubscribes itself (second in order)...
        removedByFirst->dispose(); // ...and removes the fourth: both still get this value
        // The guard stops later deliveries from adding yet another handler.
        if (!addedDuring)
            addedDuring = signal->addValueHandler([&](const Value& w) { events.push_back("added " + w.description()); });
    });
    selfRemoving = signal->addValueHandler([&](const Value& v) { events.push_back("second " + v.description()); });
    auto third = signal->addValueHandler([&](const Value& v) { events.push_back("third " + v.description()); });
    removedByFirst = signal->addValueHandler([&](const Value& v) { events.push_back("fourth " + v.description()); });

    signal->setValue(Value(1));
    // Trace for 1: first runs, and the handler it adds gets 1 at once as a replay; second and
    // fourth were disposed but are still in the snapshot.
    EXPECT_EQ(events, (std::vector<std::string>{"first 1", "added 1", "second 1", "third 1", "fourth 1"}))
        << "the handler added during delivery had the replay and is not called again";
    events.clear();
    signal->setValue(Value(2));
    // For 2, only first, third and the added handler remain, in subscription order.
    EXPECT_EQ(events, (std::vector<std::string>{"first 2", "third 2", "added 2"}));
}

TEST(LQSignal, ReentrantValueIsDeliveredCompletelyBeforeTheOuterGoesOn)
{
    auto signal = LQSignal::signal();
    std::vector<std::string> events;
    auto first = signal->addValueHandler([&](const Value& v) {
        events.push_back("A" + v.description());
        // The nested setValue(2) reaches every handler before B gets the outer 1.
        if (v == Value(1))
            signal->setValue(Value(2));
    });
    auto second = signal->addValueHandler([&](const Value& v) { events.push_back("B" + v.description()); });
    signal->setValue(Value(1));
    // B sees 2 before 1, yet lastValue is 2, the last value set.
    EXPECT_EQ(events, (std::vector<std::string>{"A1", "A2", "B2", "B1"}));
    EXPECT_EQ(signal->lastValue(), Value(2));
}

TEST(LQSignal, HandlerExceptionPropagatesAndStopsThatDelivery)
{
    auto signal = LQSignal::signal();
    int laterCalls = 0;
    auto thrower = signal->addValueHandler([](const Value& v) {
        if (v == Value(1))
            throw platform::Exception("InvalidArgumentException", "bad value");
    });
    auto later = signal->addValueHandler([&](const Value&) { ++laterCalls; });
    // The value is stored before delivery, so it stays set after the throw, and handlers after the
    // one that threw are skipped.
    EXPECT_THROW(signal->setValue(Value(1)), platform::Exception);
    EXPECT_EQ(laterCalls, 0);
    EXPECT_TRUE(signal->valueSet());
    EXPECT_EQ(signal->lastValue(), Value(1));
}

TEST(LQSignal, ReplayExceptionLeavesNoSubscriptionBehind)
{
    auto signal = LQSignal::signal();
    signal->setValue(Value(1));
    int calls = 0;
    // The replay runs inside addValueHandler, and its exception leaves no subscription behind, so
    // the later 2 does not call the handler again.
    EXPECT_THROW(signal->addValueHandler([&](const Value&) {
        ++calls;
        throw platform::Exception("InvalidArgumentException", "bad value");
    }),
                 platform::Exception);
    EXPECT_EQ(signal->subscriberCount(), 0u);
    signal->setValue(Value(2));
    EXPECT_EQ(calls, 1);
}

TEST(LQSignal, DisposingSubscriptionsIsIdempotentAndSafeAfterTheSignalWent)
{
    auto signal = LQSignal::signal();
    ValueRecorder recorder;
    auto subscription = signal->addValueHandler(recorder.value(), recorder.close());
    EXPECT_EQ(signal->subscriberCount(), 1u);
    subscription->dispose();
    // A second dispose has no further effect.
    subscription->dispose();
    EXPECT_EQ(signal->subscriberCount(), 0u);
    signal->setValue(Value(1));
    signal->close();
    EXPECT_TRUE(recorder.events.empty());

    auto other = LQSignal::signal();
    auto orphan = other->addValueHandler(recorder.value());
    // The signal is released first; disposing its subscription afterward is still allowed, even
    // twice.
    other.reset();
    orphan->dispose();
    orphan->dispose();
}

TEST(LQSignal, DestroyingTheLastReferenceRunsCloseHandlers)
{
    auto signal = LQSignal::signal();
    std::weak_ptr<LQSignal> weak = signal;
    ValueRecorder recorder;
    auto subscription = signal->addValueHandler(recorder.value(), recorder.close());
    signal->setValue(Value("x"));
    // Releasing the only reference destroys the signal, which runs the close handlers.
    signal.reset();
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"x", "|"}));
}

TEST(LQSignal, HandlerDroppingTheLastReferenceDoesNotCutDeliveryShort)
{
    auto signal = LQSignal::signal();
    std::weak_ptr<LQSignal> weak = signal;
    std::vector<std::string> events;
    // first releases the test's reference during delivery; the temporary from weak.lock() keeps
    // the signal alive until setValue returns.
    auto first = signal->addValueHandler([&](const Value&) { signal.reset(); }, [&] { events.push_back("first|"); });
    auto second = signal->addValueHandler([&](const Value& v) { events.push_back("second " + v.description()); },
                                          [&] { events.push_back("second|"); });
    weak.lock()->setValue(Value(7));
    EXPECT_TRUE(weak.expired());
    // second still gets 7, and the closes run, in subscription order, when the temporary goes
    // away.
    EXPECT_EQ(events, (std::vector<std::string>{"second 7", "first|", "second|"}));
}

TEST(LQSignal, DescriptionShowsTheCurrentValue)
{
    auto signal = LQSignal::signal();
    signal->setValue(Value(12));
    const auto text = signal->description();
    // The address changes from run to run, so only the prefix and the bracketed value at the end
    // are checked.
    EXPECT_EQ(text.rfind("<LQSignal: 0x", 0), 0u) << text;
    EXPECT_EQ(text.substr(text.size() - 4), "[12]");
}

TEST(Disposables, BlockAndAutoDisposables)
{
    // An empty block is accepted, and dispose then does nothing.
    BlockDisposable::disposableWithDisposeBlock({})->dispose(); // no block: nothing

    int runs = 0;
    auto block = BlockDisposable::disposableWithDisposeBlock([&] { ++runs; });
    block->dispose();
    block->dispose();
    EXPECT_EQ(runs, 2) << "the block stays set and runs on every dispose";

    // A holder may start empty; disposing or releasing it then does nothing.
    auto empty = AutoDisposable::disposableWithDisposable(nullptr);
    empty->dispose();
    empty.reset();

    runs = 0;
    // runs is reset so the counts below measure only what the holder does.
    auto holder = AutoDisposable::disposableWithDisposable(block);
    holder->dispose();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(holder->disposable(), block) << "dispose keeps the reference";

    int replacedRuns = 0;
    // setDisposable swaps in the new object without disposing block; releasing the holder later
    // disposes the new one.
    holder->setDisposable(BlockDisposable::disposableWithDisposeBlock([&] { ++replacedRuns; }));
    EXPECT_EQ(runs, 1) << "replacing does not dispose the previous one";
    holder.reset();
    EXPECT_EQ(replacedRuns, 1) << "letting the holder go disposes what it holds";
}

TEST(Disposables, AutoDisposableEndsASubscriptionWhenItsOwnerLetsGo)
{
    auto signal = LQSignal::signal();
    ValueRecorder recorder;
    // The holder is the only owner of the subscription, so releasing it ends the subscription.
    auto holder = AutoDisposable::disposableWithDisposable(signal->addValueHandler(recorder.value()));
    signal->setValue(Value(1));
    holder.reset();
    signal->setValue(Value(2));
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"1"}));
    EXPECT_EQ(signal->subscriberCount(), 0u);
}
