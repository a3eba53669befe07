/*
 * Tests OnSignalHelper, a reaction made by on(signal, disposeSignal, block) that runs the block
 * for each value of the signal until the first ending: the signal closes, the dispose signal
 * delivers nil or closes, or dispose is called. The subscriptions keep the helper alive, so
 * callers may drop it. The thread-pending form is tested too: setCurrentHelper parks a helper, and
 * setCurrentHelperBlock hands it a block and clears the slot.
 */
#include "HVFramework/Lumeq/LQDeallocSignal.h"
#include "HVFramework/Lumeq/LQSignal.h"
#include "HVFramework/Lumeq/OnSignalHelper.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using platform::Value;

namespace {

// A bare object, used only for its dealloc signal.
class Owner : public platform::Object {
    PLATFORM_OBJECT(Owner, platform::Object)
};

// A signal that already holds a value, so each new subscriber receives it at once.
LQSignalRef signalHolding(Value value)
{
    auto signal = LQSignal::signal();
    signal->setValue(value);
    return signal;
}

} // namespace

// Runs: "a" replayed on subscribing, then "b"; destroying the owner fires its dealloc signal,
// which ends the reaction before "c", releases the helper and leaves the setting with no
// subscribers.
TEST(OnSignalHelper, RunsUntilTheOwnerGoesWithoutAnyoneHoldingIt)
{
    auto owner = platform::makeObject<Owner>();
    auto setting = signalHolding(Value("a"));
    std::vector<std::string> runs;
    std::weak_ptr<OnSignalHelper> helper =
        OnSignalHelper::on(setting, LQ::deallocSignal(*owner), [&](const Value& v) { runs.push_back(v.description()); });
    EXPECT_FALSE(helper.expired()) << "the subscriptions keep the reaction alive";
    setting->setValue(Value("b"));
    owner.reset();
    setting->setValue(Value("c"));
    EXPECT_EQ(runs, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(helper.expired());
    EXPECT_EQ(setting->subscriberCount(), 0u);
}

// One way to end a reaction, applied to its signal, its dispose signal or the helper itself.
struct EndCase {
    const char* name;
    std::function<void(LQSignal& signal, LQSignal& disposeSignal, OnSignalHelper& helper)> end;
};

// Every ending must stop later runs, drop both subscriptions, clear helper->signal() and leave the
// caller's reference as the helper's only owner.
TEST(OnSignalHelper, EndsAtTheFirstOfItsEndings)
{
    const EndCase cases[] = {
        {"the signal closes", [](LQSignal& s, LQSignal&, OnSignalHelper&) { s.close(); }},
        {"the dispose signal delivers nil", [](LQSignal&, LQSignal& d, OnSignalHelper&) { d.setValue(Value()); }},
        {"the dispose signal closes", [](LQSignal&, LQSignal& d, OnSignalHelper&) { d.close(); }},
        {"dispose, twice", [](LQSignal&, LQSignal&, OnSignalHelper& h) { h.dispose(); h.dispose(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto signal = LQSignal::signal();
        auto disposeSignal = LQSignal::signal();
        int runs = 0;
        auto helper = OnSignalHelper::on(signal, disposeSignal, [&](const Value&) { ++runs; });
        signal->setValue(Value(1));
        c.end(*signal, *disposeSignal, *helper);
        signal->setValue(Value(2)); // a closed signal still delivers: the reaction must not run
        EXPECT_EQ(runs, 1);
        EXPECT_EQ(signal->subscriberCount(), 0u);
        EXPECT_EQ(disposeSignal->subscriberCount(), 0u);
        EXPECT_EQ(helper->signal(), nullptr);
        std::weak_ptr<OnSignalHelper> weak = helper;
        helper.reset();
        EXPECT_TRUE(weak.expired());
    }
}

// The dispose signal already holds 0 when the reaction starts; the held 1 still runs once, and 2
// must not.
TEST(OnSignalHelper, DisposeSignalWithAValueAllowsOneRunAtMost)
{
    int runs = 0;
    auto signal = signalHolding(Value(1));
    auto helper = OnSignalHelper::on(signal, signalHolding(Value(0)), [&](const Value&) { ++runs; });
    signal->setValue(Value(2));
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(signal->subscriberCount(), 0u);
}

// With one signal in both roles, the nil delivered at destruction both runs the block once and
// ends the reaction. The helper returned by on is discarded, since its subscription keeps it
// alive.
TEST(OnSignalHelper, SameSignalForBothRunsOnceAtDestruction)
{
    auto owner = platform::makeObject<Owner>();
    auto dealloc = LQ::deallocSignal(*owner);
    std::vector<std::string> runs;
    OnSignalHelper::on(dealloc, dealloc, [&](const Value& v) { runs.push_back(v.description()); });
    dealloc.reset();
    owner.reset();
    EXPECT_EQ(runs, (std::vector<std::string>{"(null)"}));
}

// Each parked helper receives the next block and the slot is cleared; a block given while no
// helper is parked is dropped, so "nobody pending" never runs.
TEST(OnSignalHelper, ThreadPendingHelperFormGivesEachReactionItsOwnBlock)
{
    auto first = LQSignal::signal();
    auto second = LQSignal::signal();
    std::vector<std::string> runs;

    OnSignalHelper::setCurrentHelper(OnSignalHelper::triggerWithSignal(first, nullptr));
    auto kept = OnSignalHelper::currentHelper();
    OnSignalHelper::setCurrentHelperBlock([&](const Value& v) { runs.push_back("first " + v.description()); });
    EXPECT_EQ(OnSignalHelper::currentHelper(), nullptr) << "the slot is cleared";

    OnSignalHelper::setCurrentHelper(OnSignalHelper::triggerWithSignal(second, nullptr));
    OnSignalHelper::setCurrentHelperBlock([&](const Value& v) { runs.push_back("second " + v.description()); });
    OnSignalHelper::setCurrentHelperBlock([&](const Value&) { runs.push_back("nobody pending"); });

    first->setValue(Value(1));
    second->setValue(Value(2));
    // Disposing the first reaction stops it, so 3 is not recorded.
    kept->dispose();
    first->setValue(Value(3));
    EXPECT_EQ(runs, (std::vector<std::string>{"first 1", "second 2"}));
    second->close();
}

// Without a block a helper subscribes to nothing, so nothing keeps it alive, and a disposed helper
// stays inert after setBlock.
TEST(OnSignalHelper, AHelperWithoutABlockHoldsNoSubscription)
{
    auto signal = signalHolding(Value(1));
    std::weak_ptr<OnSignalHelper> weak = OnSignalHelper::triggerWithSignal(signal, nullptr);
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(signal->subscriberCount(), 0u);

    auto disposed = OnSignalHelper::triggerWithSignal(signal, nullptr);
    disposed->dispose();
    int runs = 0;
    disposed->setBlock([&](const Value&) { ++runs; });
    EXPECT_EQ(runs, 0) << "a disposed helper stays disposed";
    EXPECT_EQ(signal->subscriberCount(), 0u);
}
