// The rule-based factory: rule order, conditions on object and context, copies, factory links,
// descriptions and the abstract parts.

#include "HVFramework/HVFoundation/RuleBasedFactory.h"

#include "HVFramework/HVFoundation/HVObjectUtilities.h"
#include "platform/foundation/exception.h"

#include <gtest/gtest.h>

using platform::Value;

namespace {

// A minimal object with one boolean published under the property name "isLive", so that key-path
// conditions can read it. The constructor is protected, so instances come from make or from
// makeObject. PremiumChannel derives from it to test subclass matching.
class Channel : public platform::Object {
    PLATFORM_OBJECT(Channel, platform::Object)
public:
    // The constructor takes no arguments, so the flag is set after makeObject has built the
    // object.
    static std::shared_ptr<Channel> make(bool live) { auto c = platform::makeObject<Channel>(); c->live_ = live; return c; }
    // Only a getter is registered, which makes "isLive" readable by key path but not writable
    // through it.
    static void declareClass(platform::ClassDeclaration<Channel>& d) { d.property("isLive", &Channel::isLive); }
    bool isLive() const { return live_; }

protected:
    Channel() = default;

private:
    bool live_ = false;
};

// Adds nothing to Channel. It exists so class conditions can be checked against a subclass, and so
// a protocol conformance can be declared on a class that plain Channel does not share.
class PremiumChannel : public Channel {
    PLATFORM_OBJECT(PremiumChannel, Channel)
private:
    PremiumChannel() = default;
};

// ListCell and GridCell are the result classes of the type rules. The tests tell which rule fired
// only by the class name of the object made.
class ListCell : public platform::Object {
    PLATFORM_OBJECT(ListCell, platform::Object)
private:
    ListCell() = default;
};

class GridCell : public platform::Object {
    PLATFORM_OBJECT(GridCell, platform::Object)
private:
    GridCell() = default;
};

// A function-local static, so conditions built in different places and the conformance declaration
// all refer to one Protocol object.
const platform::Protocol& playableProtocol()
{
    static platform::Protocol protocol("IPlayable");
    return protocol;
}

// Wraps a fixed answer in a function condition that also counts its calls, so a test can prove a
// condition was never asked. The lambda captures calls by reference, so the int must outlive every
// use of the returned condition.
RuleConditionRef counting(int& calls, bool answer)
{
    return RuleCondition::conditionWithFunction([&calls, answer](const Value&) {
        ++calls;
        return answer;
    });
}

// Reduces a made value to its class name, or "nil" when it holds no object, so expectations
// compare plain strings.
std::string classOf(const Value& made)
{
    return made.object() ? made.object()->className() : "nil";
}

} // namespace

TEST(RuleBasedFactory, RuleOrder)
{
    auto factory = RuleBasedFactory::make();
    auto list = TypeFactoryRule::ruleWithResultClass<ListCell>(RuleCondition::any());
    auto grid = TypeFactoryRule::ruleWithResultClass<GridCell>(RuleCondition::conditionWithClass(&Channel::staticClass()));
    factory->addRule(list);
    factory->addRule(grid);
    const Value channel(Channel::make(true));
    // The channel matches both rules. Grid wins because it was added later. A string or nil fails
    // the class condition and falls through to the any rule, which has no object condition and so
    // accepts nil too.
    EXPECT_EQ(classOf(factory->createObjectFor(channel, Value())), "GridCell") << "added later, tried first";
    EXPECT_EQ(classOf(factory->createObjectFor(Value("text"), Value())), "ListCell");
    EXPECT_EQ(classOf(factory->createObjectFor(Value(), Value())), "ListCell") << "no condition: nil matches";

    auto before = TypeFactoryRule::ruleWithResultClass<ListCell>(RuleCondition::any());
    // insertRule puts the new rule directly ahead of grid, so it now shadows grid for the channel.
    factory->insertRule(before, grid);
    EXPECT_EQ(factory->ruleForObject(channel, Value()), before) << "inserted ahead of grid";
    auto orphan = AbstractFactoryRule::ruleForCondition(RuleCondition::any());
    auto last = TypeFactoryRule::ruleWithResultClass<GridCell>(RuleCondition::any());
    // orphan was never added to this factory, so inserting before it places last at the back of
    // the rule list, where it is tried last.
    factory->insertRule(last, orphan);
    EXPECT_EQ(factory->ruleset()->rules().back(), last) << "before a rule not in the set: at the end";

    auto r1 = TypeFactoryRule::ruleWithResultClass<ListCell>(RuleCondition::any());
    auto r2 = TypeFactoryRule::ruleWithResultClass<ListCell>(RuleCondition::any());
    // Each rule of the array is added in turn at the front, so r2, added after r1, ends up first.
    // Every added rule also gets its factory link set to this factory.
    factory->addRules({r1, r2});
    EXPECT_EQ(factory->ruleset()->rules()[0], r2) << "an array's last rule ends up first";
    EXPECT_EQ(factory->ruleset()->rules()[1], r1);
    EXPECT_EQ(r1->factory(), factory);

    // Deleting a rule both removes it from the rule set and clears its factory link.
    factory->deleteRule(r2);
    EXPECT_EQ(factory->ruleset()->rules()[0], r1);
    EXPECT_EQ(r2->factory(), nullptr);
    // deleteAllRules clears every rule's link. With no rules left, createObjectFor answers nil
    // instead of raising.
    factory->deleteAllRules();
    EXPECT_TRUE(factory->ruleset()->rules().empty());
    EXPECT_EQ(r1->factory(), nullptr);
    EXPECT_TRUE(factory->createObjectFor(channel, Value()).isNil()) << "no rule: nothing";
}

TEST(RuleBasedFactory, Conditions)
{
    auto live = Channel::make(true), idle = Channel::make(false);
    auto premium = platform::makeObject<PremiumChannel>();
    // Only idle carries the tag, so the tag rows split between idle and live.
    HV::addTag(*idle, "featured");
    // The protocol is declared on PremiumChannel alone, so a plain Channel instance must fail the
    // protocol condition.
    TypeRuleCondition::declareConformance(PremiumChannel::staticClass(), playableProtocol());
    const Value text("text");

    // Each row pairs a condition, an object and the expected answer. A class-and-protocol
    // condition with both null matches any non-nil value but never nil. An object condition is
    // expected to find Value(1) equal to Value(true). A key path that cannot be resolved hands nil
    // to its inner condition.
    const struct {
        const char* name;
        RuleConditionRef condition;
        Value object;
        bool matches;
    } cases[] = {
        {"class: instance", RuleCondition::conditionWithClass(&Channel::staticClass()), Value(live), true},
        {"class: subclass", RuleCondition::conditionWithClass(&Channel::staticClass()), Value(premium), true},
        {"class: other", RuleCondition::conditionWithClass(&ListCell::staticClass()), Value(live), false},
        {"class: a string", RuleCondition::conditionWithClass(&Channel::staticClass()), text, false},
        {"type: never nil", RuleCondition::conditionWithClassAndProtocol(nullptr, nullptr), Value(), false},
        {"type: anything else", RuleCondition::conditionWithClassAndProtocol(nullptr, nullptr), text, true},
        {"protocol: adopted", RuleCondition::conditionWithProtocol(&playableProtocol()), Value(premium), true},
        {"protocol: not adopted", RuleCondition::conditionWithProtocol(&playableProtocol()), Value(live), false},
        {"class and protocol", RuleCondition::conditionWithClassAndProtocol(&Channel::staticClass(), &playableProtocol()), Value(premium), true},
        {"object: equal", RuleCondition::conditionWithObject(Value(1)), Value(true), true},
        {"object: unequal", RuleCondition::conditionWithObject(Value("a")), Value("b"), false},
        {"tag", RuleCondition::conditionWithTag("featured"), Value(idle), true},
        {"tag: missing", RuleCondition::conditionWithTag("featured"), Value(live), false},
        {"tag: not an object", RuleCondition::conditionWithTag("featured"), text, false},
        {"key path", RuleCondition::conditionWithKeypath("isLive", RuleCondition::conditionWithObject(Value(true))), Value(live), true},
        {"key path: false", RuleCondition::conditionWithKeypath("isLive", RuleCondition::conditionWithObject(Value(true))), Value(idle), false},
        {"key path missing: asks about nil",
         RuleCondition::conditionWithKeypath("no.such.key", RuleCondition::conditionWithFunction([](const Value& v) { return v.isNil(); })),
         Value(live), true},
        {"key path: any inner", RuleCondition::conditionWithKeypath("isLive", RuleCondition::any()), Value(idle), true},
        {"map function", RuleCondition::conditionWithMapFunction([](const Value& v) { return Value(v.length()); },
                                                                 [](const Value& n) { return n.integerValue() == 4; }),
         text, true},
        {"not", RuleCondition::notCondition(RuleCondition::conditionWithObject(Value("text"))), text, false},
        {"not any", RuleCondition::notCondition(RuleCondition::any()), text, false},
        {"or", RuleCondition::orCondition(RuleCondition::conditionWithObject(Value("x")), RuleCondition::conditionWithObject(text)), text, true},
        {"and", RuleCondition::andCondition(RuleCondition::conditionWithObject(Value("x")), RuleCondition::any()), text, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ruleConditionMatches(c.condition, c.object), c.matches) << c.name;
        // copy is called only on a non-null condition. The copy must give the same answer as the
        // original for every kind of condition in the table.
        if (c.condition) {
            EXPECT_EQ(c.condition->copy()->matchesFor(c.object), c.matches) << c.name << " (copy)";
        }
    }

    // Short cuts: the second condition is not asked once the first decides.
    int second = 0;
    // any settles the or, so the counting condition's false is never consulted.
    EXPECT_TRUE(RuleCondition::orCondition(RuleCondition::any(), counting(second, false))->matchesFor(text));
    // The and fails on its first condition ("x" is not "text"), so the counter would stay
    // untouched.
    EXPECT_FALSE(RuleCondition::andCondition(RuleCondition::conditionWithObject(Value("x")), counting(second, true))->matchesFor(text));
    EXPECT_EQ(second, 0);

    // The context condition comes first.
    int objectAsked = 0;
    // The rule's object condition counts its calls and always accepts. Its context condition
    // accepts only "grid".
    auto rule = AbstractFactoryRule::ruleForCondition(counting(objectAsked, true), RuleCondition::conditionWithObject(Value("grid")));
    // Context "list" fails, and the counter shows the object condition was never asked, so the
    // context is checked first.
    EXPECT_FALSE(rule->matchesForObject(text, Value("list")));
    EXPECT_EQ(objectAsked, 0);
    EXPECT_TRUE(rule->matchesForObject(text, Value("grid")));
    // A rule built from one condition accepts any context, even with a nil object, because any
    // matches nil.
    EXPECT_TRUE(AbstractFactoryRule::ruleForCondition(RuleCondition::any())->matchesForObject(Value(), Value("any context")));
}

TEST(RuleBasedFactory, CopiesAndDescriptions)
{
    auto factory = RuleBasedFactory::make();
    factory->addRule(TypeFactoryRule::ruleWithResultClass<ListCell>(RuleCondition::any()));
    factory->addRule(TypeFactoryRule::ruleWithResultClass<GridCell>(RuleCondition::conditionWithClass(&Channel::staticClass()),
                                                                   RuleCondition::conditionWithObject(Value("grid"))));
    // copy duplicates the rule set. The loop that follows expects both factories to give the same
    // class for each context, GridCell only for "grid".
    auto copy = factory->copy();
    const Value channel(Channel::make(false));
    for (const auto& context : {Value("grid"), Value("list")})
        EXPECT_EQ(classOf(copy->createObjectFor(channel, context)), classOf(factory->createObjectFor(channel, context)));
    EXPECT_EQ(classOf(copy->createObjectFor(channel, Value("grid"))), "GridCell");
    ASSERT_EQ(copy->ruleset()->rules().size(), 2u);
    // Each copied rule points back at the copy and is a different object from every original rule.
    for (const auto& rule : copy->ruleset()->rules()) {
        EXPECT_EQ(rule->factory(), copy);
        for (const auto& original : factory->ruleset()->rules())
            EXPECT_NE(rule, original) << "copied rules are new rules";
    }
    auto first = factory->createObjectFor(channel, Value("grid"));
    // A type rule builds a fresh instance on every call rather than handing back one object.
    EXPECT_NE(first.object(), factory->createObjectFor(channel, Value("grid")).object()) << "a new object each time";

    // The expected description forms: class alone, a protocol as id<...>, both as Class<Protocol>,
    // and neither as ANY.
    const struct {
        RuleConditionRef condition;
        const char* text;
    } descriptions[] = {
        {RuleCondition::conditionWithClassAndProtocol(&Channel::staticClass(), &playableProtocol()), "Channel<IPlayable>"},
        {RuleCondition::conditionWithClass(&Channel::staticClass()), "Channel"},
        {RuleCondition::conditionWithProtocol(&playableProtocol()), "id<IPlayable>"},
        {RuleCondition::conditionWithClassAndProtocol(nullptr, nullptr), "ANY"},
    };
    for (const auto& d : descriptions)
        EXPECT_EQ(d.condition->description(), d.text);
    // isEqual compares what the conditions contain. Two separately built class conditions are
    // equal, while a class condition and a protocol condition are not.
    EXPECT_TRUE(RuleCondition::conditionWithClass(&Channel::staticClass())->isEqual(*RuleCondition::conditionWithClass(&Channel::staticClass())));
    EXPECT_FALSE(RuleCondition::conditionWithClass(&Channel::staticClass())->isEqual(*RuleCondition::conditionWithProtocol(&playableProtocol())));

    auto typed = TypeFactoryRule::ruleWithResultClass<GridCell>(RuleCondition::conditionWithClass(&Channel::staticClass()),
                                                                RuleCondition::conditionWithClassAndProtocol(nullptr, nullptr));
    // The rule's description holds the object condition, the context condition after "if context"
    // and the result class after "=>". Only a substring is checked, since the leading text is not
    // pinned.
    const std::string text = typed->description();
    EXPECT_NE(text.find(" Channel if context ANY => GridCell"), std::string::npos) << text;
    EXPECT_NE(factory->ruleset()->description().find("rules = ("), std::string::npos);
}

TEST(RuleBasedFactory, AbstractParts)
{
    // Each call must raise InternalInconsistencyException with exactly this reason. Reaching
    // ADD_FAILURE means nothing was raised.
    const struct {
        const char* name;
        std::function<void()> call;
        const char* reason;
    } cases[] = {
        {"a plain condition", [] { platform::makeObject<RuleCondition>(); }, "You must subclass to use RuleCondition"},
        {"a rule that makes nothing",
         [] { AbstractFactoryRule::ruleForCondition(RuleCondition::any())->objectForObject(Value(), Value()); },
         "You must override objectForObject:inContext: in a subclass of AbstractFactoryRule"},
    };
    for (const auto& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.name;
        } catch (const platform::Exception& e) {
            EXPECT_EQ(e.name(), "InternalInconsistencyException") << c.name;
            EXPECT_EQ(e.reason(), c.reason) << c.name;
        }
    }
    // A factory whose only rule cannot make objects passes the exception out of createObjectFor
    // instead of answering nil.
    auto factory = RuleBasedFactory::make();
    factory->addRule(AbstractFactoryRule::ruleForCondition(RuleCondition::any()));
    EXPECT_THROW(factory->createObjectFor(Value(1), Value()), platform::Exception);
}
