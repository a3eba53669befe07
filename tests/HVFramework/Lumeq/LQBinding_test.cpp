/*
 * Tests for keypath bindings, which write each value of a signal into a named property of a target
 * object. The local `Model` counts every call to its setter, so the tests can tell a skipped write
 * from one that happened. Bindings are made either by assigning a signal to the shared
 * `LQSignalBinder` under a target-and-keypath info, or through `LQ::bind`. The tests cover writing
 * at attach time and on later values, skipping equal values, and replacing or closing the signal.
 * They also cover destroying the target, two bindings feeding each other, unknown keys, and
 * unbinding or disposing.
 */
#include "HVFramework/Lumeq/LQBinding.h"
#include "HVFramework/Lumeq/LQKeypathSignal.h"
#include "HVFramework/Lumeq/LQSignal.h"
#include "HVFramework/Lumeq/LQSignalBinder.h"
#include "platform/foundation/exception.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using platform::Value;

namespace {

// A model whose setter counts its writes, so skipped writes show.
class Model : public platform::Object {
    PLATFORM_OBJECT(Model, platform::Object)
public:
    static std::shared_ptr<Model> make() { return platform::makeObject<Model>(); }
    static void declareClass(platform::ClassDeclaration<Model>& d)
    {
        // Declares "title" as a keypath property with its getter and setter, so bindings to
        // "title" reach `setTitle`. No other key is declared, which is why binding to "nothing"
        // raises.
        d.property("title", &Model::title, &Model::setTitle);
    }
    Value title() const { return title_; }
    void setTitle(Value title)
    {
        // The count goes up before `setAndNotify`, so a write of an equal value still counts. The
        // tests therefore see only the writes that the binding chose to make.
        ++writes;
        setAndNotify(title_, std::move(title), "title");
    }
    int writes = 0;

private:
    Value title_;
};

// Returns a signal that already holds a value, so a binding made from it writes at once.
LQSignalRef signalWith(Value value)
{
    auto signal = LQSignal::signal();
    signal->setValue(value);
    return signal;
}


} // namespace

TEST(LQBinding, WritesAtOnceAndOnEveryChange)
{
    auto model = Model::make();
    auto pending = LQSignal::signal();
    // Subscript assignment on the shared binder creates the binding for this model and "title".
    LQSignalBinder::sharedInstance()[LQKeypathBindingInfo::infoWithTarget(model, "title")] = pending;
    EXPECT_EQ(model->writes, 0) << "a signal without a value writes nothing";
    pending->setValue(Value("a"));
    EXPECT_EQ(model->title(), Value("a"));

    auto other = Model::make();
    LQ::bind(*other, "title", signalWith(Value("now")));
    EXPECT_EQ(other->title(), Value("now")) << "a signal with a value writes at once";
}

TEST(LQBinding, SkipsWritesOfAnEqualValueButAlwaysWritesOverAMissingOne)
{
    auto model = Model::make();
    auto signal = LQSignal::signal();
    LQ::bind(*model, "title", signal);
    // Both the signal's value and the property are missing, yet the test expects one write, so
    // missing-to-missing is not skipped.
    signal->setValue(Value()); // the property is missing too: written all the same
    EXPECT_EQ(model->writes, 1);
    model->setTitle(Value(1));
    // `Value(true)` counts as equal to the stored `Value(1)`, so `writes` stays at 2 from the
    // signal write and the direct `setTitle`.
    signal->setValue(Value(true)); // equal to the property's 1
    EXPECT_EQ(model->writes, 2);
    // A different value is written: the count reaches 3 and the title becomes 2.
    signal->setValue(Value(2));
    EXPECT_EQ(model->writes, 3);
    EXPECT_EQ(model->title(), Value(2));
}

TEST(LQBinding, RebindingReplacesTheSignal)
{
    auto model = Model::make();
    auto first = signalWith(Value("first"));
    auto second = signalWith(Value("second"));
    auto info = LQKeypathBindingInfo::infoWithTarget(model, "title");
    auto& shared = LQSignalBinder::sharedInstance();
    shared[info] = first;
    // Keeps the binding object made for the first signal so it can be compared after `second` is
    // assigned.
    std::shared_ptr<LQBinding> binding = shared[info];
    shared[info] = second;
    EXPECT_EQ(std::shared_ptr<LQBinding>(shared[info]), binding) << "one binding per target and key path";
    EXPECT_EQ(model->title(), Value("second"));
    // After rebinding, the old signal no longer reaches the model and has no subscribers left.
    first->setValue(Value("stale"));
    EXPECT_EQ(model->title(), Value("second"));
    EXPECT_EQ(first->subscriberCount(), 0u);
    EXPECT_EQ(LQ::bindings(*model)->count(), 1u);
}

TEST(LQBinding, ClosingTheSignalRemovesTheBinding)
{
    auto model = Model::make();
    auto signal = signalWith(Value("x"));
    // Only a `weak_ptr` is kept, so the test can see whether anything still owns the binding after
    // the signal closes.
    std::weak_ptr<LQBinding> weak = LQ::bind(*model, "title", signal);
    signal->close();
    EXPECT_TRUE(weak.expired()) << "the binding left its target and was released";
    // The binding was stored on the model under the key "__LQB_KP::title", and closing the signal
    // removed that entry.
    EXPECT_EQ(LQ::bindingWithKey(*model, "__LQB_KP::title"), nullptr);
    EXPECT_EQ(signal->subscriberCount(), 0u);

    // Binding the same key path again after the close starts a fresh binding that writes at once.
    auto next = LQ::bind(*model, "title", signalWith(Value("y")));
    EXPECT_NE(next, nullptr);
    EXPECT_EQ(model->title(), Value("y"));
}

TEST(LQBinding, DestroyingTheTargetEndsTheSubscriptionAndReleasesTheChain)
{
    auto source = signalWith(Value(1));
    std::weak_ptr<LQSignal> chain;
    {
        auto model = Model::make();
        // The derived signal is held only by the local `derived` and the binding. Once the scope
        // ends, its release shows the binding let go of it.
        auto derived = source->toStr();
        chain = derived;
        LQ::bind(*model, "title", derived);
        EXPECT_EQ(model->title(), Value("1"));
    }
    EXPECT_TRUE(chain.expired());
    EXPECT_EQ(source->subscriberCount(), 0u);
    // After the model is gone and the chain is released, a new source value must reach no one.
    source->setValue(Value(2));
}

TEST(LQBinding, TwoBindingsFeedingEachOtherSettle)
{
    auto a = Model::make();
    auto b = Model::make();
    LQ::bind(*a, "title", LQ::signalForKeypath(*b, "title"));
    LQ::bind(*b, "title", LQ::signalForKeypath(*a, "title"));
    // Both binds wrote at attach time, so the counters are reset before the exchange being
    // measured.
    a->writes = b->writes = 0;
    // `a` is written once. `b` receives "ping" through its binding, and the value that flows back
    // to `a` equals what `a` holds, so it is skipped and each counter stays at 1.
    a->setTitle(Value("ping"));
    EXPECT_EQ(b->title(), Value("ping"));
    EXPECT_EQ(a->writes, 1);
    EXPECT_EQ(b->writes, 1);
}

TEST(LQBinding, UndefinedKeyRaisesFromTheFirstValue)
{
    auto model = Model::make();
    // The signal already has a value, so the write, and the exception for the undeclared key,
    // happen inside `bind` itself.
    EXPECT_THROW(LQ::bind(*model, "nothing", signalWith(Value(1))), platform::Exception);
}

TEST(LQBinding, UnbindAndDispose)
{
    auto model = Model::make();
    auto signal = signalWith(Value("a"));
    auto binding = LQ::bind(*model, "title", signal);
    // Unbinding takes the binding off the model and clears its signal, so "b" never reaches the
    // title.
    LQ::unbind(*model, binding);
    EXPECT_EQ(LQ::bindings(*model)->count(), 0u);
    EXPECT_EQ(binding->signal(), nullptr);
    signal->setValue(Value("b"));
    EXPECT_EQ(model->title(), Value("a"));

    // A plain `LQBinding` has a target but no key path. Disposing it twice is expected not to
    // raise, and the first dispose unsubscribes.
    auto plain = LQBinding::bindingWithTarget(model);
    plain->setSignal(signal);
    plain->dispose();
    plain->dispose();
    EXPECT_EQ(signal->subscriberCount(), 0u);
}

TEST(LQBinding, TargetGoneWritesNothing)
{
    auto model = Model::make();
    auto signal = LQSignal::signal();
    auto binding = LQKeypathBinding::bindingWithTarget(model, "title");
    binding->setSignal(signal);
    // The binding does not keep the model alive: after this reset, `target()` reads null and the
    // late value writes nothing.
    model.reset();
    signal->setValue(Value("late"));
    EXPECT_EQ(binding->target(), nullptr);
    // An info built with a null target yields no binding.
    EXPECT_EQ(LQKeypathBindingInfo::infoWithTarget(nullptr, "title")->binding(), nullptr);
}
