// Summary states folded from a list of parts: the policy tables, the list and the parts changing
// under a bound receiver, and the combined error of several failing parts.

#include "HVFramework/HVFoundation/StateBindings.h"

#include "HVFramework/HVFoundation/HVValueExtensions.h"
#include "HVFramework/Lumeq/LQArrayList.h"
#include "platform/foundation/error.h"

#include <gtest/gtest.h>

using platform::Value;

namespace {

// A part, and the object made of parts: both answer the three state keys.
class Stateful : public platform::Object {
    PLATFORM_OBJECT(Stateful, platform::Object)
public:
    static std::shared_ptr<Stateful> make(bool empty = false, bool loading = false, platform::ErrorRef error = nullptr)
    {
        auto s = platform::makeObject<Stateful>();
        s->empty_ = empty;
        s->loading_ = loading;
        s->error_ = std::move(error);
        return s;
    }
    // Declares the three state keys with a getter and a setter each. The error key converts
    // between Value and ErrorRef in both directions, so bindings can write it as a Value.
    static void declareClass(platform::ClassDeclaration<Stateful>& d)
    {
        d.property("isEmpty", &Stateful::isEmpty, &Stateful::setEmpty);
        d.property("isLoading", &Stateful::isLoading, &Stateful::setLoading);
        d.property(
            "error", [](const Stateful& s) { return Value(s.error_); },
            [](Stateful& s, const Value& v) { s.setError(v.error()); });
    }
    bool isEmpty() const { return empty_; }
    // Each setter goes through setAndNotify with its key name. The bound receiver in
    // ReceiverFollowsItsParts depends on these setters to see a part change.
    void setEmpty(bool v) { setAndNotify(empty_, v, "isEmpty"); }
    bool isLoading() const { return loading_; }
    void setLoading(bool v) { setAndNotify(loading_, v, "isLoading"); }
    platform::ErrorRef error() const { return error_; }
    void setError(platform::ErrorRef e) { setAndNotify(error_, std::move(e), "error"); }

private:
    Stateful() = default;
    bool empty_ = false;
    bool loading_ = false;
    platform::ErrorRef error_;
};

// Declares no state keys, so it serves as a receiver that cannot take the binding's writes.
class NoStates : public platform::Object {
    PLATFORM_OBJECT(NoStates, platform::Object)
private:
    NoStates() = default;
};

// Builds a plain array of booleans, so a policy can be called on it directly without any parts.
platform::Array bools(std::initializer_list<bool> values)
{
    platform::Array out;
    for (bool v : values)
        out.add(Value(v));
    return out;
}

// A mutable list, so tests can add and remove parts while a binding is live.
std::shared_ptr<MutableArrayList> listOf(std::initializer_list<std::shared_ptr<Stateful>> parts)
{
    std::vector<Value> items;
    for (const auto& p : parts)
        items.push_back(Value(p));
    return MutableArrayList::listWithArray(items);
}

} // namespace

TEST(StateBindings, PolicyTable)
{
    // For an empty array, both empty policies answer YES and both loading policies answer NO.
    // Ignore answers NO even when every value is YES.
    const struct {
        const char* name;
        HV::StatePolicy policy;
        platform::Array values;
        bool answer;
    } cases[] = {
        {"empty all, [YES YES]", HV::emptyStatePolicyAll(), bools({true, true}), true},
        {"empty all, [YES NO]", HV::emptyStatePolicyAll(), bools({true, false}), false},
        {"empty all, none", HV::emptyStatePolicyAll(), bools({}), true},
        {"empty any, none", HV::emptyStatePolicyAny(), bools({}), true},
        {"empty any, [NO YES]", HV::emptyStatePolicyAny(), bools({false, true}), true},
        {"empty any, [NO NO]", HV::emptyStatePolicyAny(), bools({false, false}), false},
        {"empty ignore, [YES]", HV::emptyStatePolicyIgnore(), bools({true}), false},
        {"loading all, none", HV::loadingStatePolicyAll(), bools({}), false},
        {"loading any, none", HV::loadingStatePolicyAny(), bools({}), false},
        {"loading any, [NO YES]", HV::loadingStatePolicyAny(), bools({false, true}), true},
        {"loading all, [YES YES]", HV::loadingStatePolicyAll(), bools({true, true}), true},
        {"loading all, [YES NO]", HV::loadingStatePolicyAll(), bools({true, false}), false},
        {"loading ignore, [YES]", HV::loadingStatePolicyIgnore(), bools({true}), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.policy(c.values), c.answer) << c.name;

    // A part answering nil has no truth: the policy says so instead of counting it as NO.
    platform::Array withNull = bools({false});
    withNull.add(Value::null());
    // A null among the values raises rather than being counted as NO.
    EXPECT_THROW(HV::loadingStatePolicyAny()(withNull), platform::Exception);
}

TEST(StateBindings, ReceiverFollowsItsParts)
{
    auto a = Stateful::make(true, false), b = Stateful::make(true, true);
    auto parts = listOf({a, b});
    auto summary = Stateful::make();
    // Both bindings share one list, and the receiver is written right away. [YES YES] under All
    // makes it empty, and loading [NO YES] under Any makes it loading, before any part changes.
    HV::setEmptyStatePolicy(*summary, HV::emptyStatePolicyAll(), parts);
    HV::setLoadingStatePolicy(*summary, HV::loadingStatePolicyAny(), parts);
    EXPECT_TRUE(summary->isEmpty());
    EXPECT_TRUE(summary->isLoading());

    a->setEmpty(false); // a part changes
    // All now sees [NO YES] and writes NO.
    EXPECT_FALSE(summary->isEmpty());
    b->setLoading(false);
    EXPECT_FALSE(summary->isLoading());

    // Removing index 0 drops a, leaving only b. b is still empty, so the summary goes back to YES.
    parts->removeObjectAtIndex(0); // the list changes: b alone
    EXPECT_TRUE(summary->isEmpty());
    // Toggling a after its removal leaves the summary as it was, which shows the binding stops
    // watching parts that leave the list.
    a->setEmpty(true);
    a->setEmpty(false); // a left the list: no longer followed
    EXPECT_TRUE(summary->isEmpty());
    // With no parts left, each policy gives its empty-array answer from the table.
    parts->removeAllObjects();
    EXPECT_TRUE(summary->isEmpty()) << "no parts: empty";
    EXPECT_FALSE(summary->isLoading()) << "no parts: not loading";

    // No source list: NO whatever the policy; the new binding replaces the old one.
    HV::setEmptyStatePolicy(*summary, HV::emptyStatePolicyAll(), nullptr);
    // A null source list writes NO whatever the policy.
    EXPECT_FALSE(summary->isEmpty());
    // The old list still holds an empty part, yet summary stays NO because the new binding
    // replaced the one on parts.
    parts->addObject(Value(Stateful::make(true)));
    EXPECT_FALSE(summary->isEmpty()) << "the replaced binding no longer writes";

    auto plain = platform::makeObject<NoStates>();
    // The binding writes at once, so the missing isEmpty key raises from the set call itself.
    EXPECT_THROW(HV::setEmptyStatePolicy(*plain, HV::emptyStatePolicyAll(), listOf({a})), platform::Exception)
        << "a receiver without the key raises on the first write";
}

TEST(StateBindings, ErrorOfTheParts)
{
    auto e1 = platform::Error::make("Net", 1, "first failed");
    auto e2 = platform::Error::make("Net", 2, "second failed");
    auto a = Stateful::make(), b = Stateful::make(false, false, e1), c = Stateful::make();
    auto summary = Stateful::make();
    // One failing part out of three: the summary holds that part's own error object, not a wrapper
    // around it.
    HV::bindErrorStateToSources(*summary, listOf({a, b, c}));
    EXPECT_EQ(summary->error(), e1) << "[nil, E1, nil] is E1 itself";

    // With two failing parts the summary becomes a MultiError with code 0. Its underlying errors
    // follow list order, a before b, and its description joins theirs with newlines.
    a->setError(e2);
    auto combined = summary->error();
    ASSERT_TRUE(combined);
    EXPECT_EQ(combined->domain(), "MultiError");
    EXPECT_EQ(combined->code(), 0);
    auto underlying = HV::underlyingErrors(*combined);
    ASSERT_TRUE(underlying);
    ASSERT_EQ(underlying->count(), 2u);
    EXPECT_EQ(underlying->at(0).error(), e2) << "list order";
    EXPECT_EQ(underlying->at(1).error(), e1);
    EXPECT_EQ(combined->localizedDescription(), "second failed\nfirst failed");

    a->setError(nullptr);
    b->setError(nullptr);
    // Once no part has an error, the summary's error is nil again.
    EXPECT_EQ(summary->error(), nullptr);

    // Unbinding keeps the last value written and stops following.
    b->setError(e2);
    // b already held e2 when the binding was removed, so the summary keeps e2 after b changes to
    // e1.
    HV::bindErrorStateToSources(*summary, nullptr);
    b->setError(e1);
    EXPECT_EQ(summary->error(), e2);
}
