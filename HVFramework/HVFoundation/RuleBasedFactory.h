#pragma once
// Picks how to make an object for a model object in a context: the first rule of the ruleset
// whose two conditions hold makes the result. The rule added last is tried first;
// insertRule(rule, before) puts a rule directly ahead of another (at the end when that one is
// not in the set).
//
//     auto factory = RuleBasedFactory::make();
//     factory->addRule(TypeFactoryRule::ruleWithResultClass<ChannelCell>(
//         RuleCondition::conditionWithClass(&Channel::staticClass())));
//     platform::Value cell = factory->createObjectFor(Value(channel), Value("grid"));
//
// Ownership: a factory owns its ruleset, the ruleset its rules (compared by identity), a rule
// copies of its conditions; a rule points back to its factory weakly.
// Threads: the caller's.

#include "HVFramework/HVFoundation/AbstractFactoryRule.h"

#include <memory>
#include <vector>

class Ruleset : public platform::Object {
    PLATFORM_OBJECT(Ruleset, platform::Object)
public:
    static std::shared_ptr<Ruleset> make() { return platform::makeObject<Ruleset>(); }

    void addRule(const FactoryRuleRef& rule);                  // at the front
    void addRules(const std::vector<FactoryRuleRef>& rules);   // each at the front, in order
    void insertRule(const FactoryRuleRef& rule, const FactoryRuleRef& beforeRule);
    void deleteRule(const FactoryRuleRef& rule);               // every entry of that rule
    void deleteAllRules();
    FactoryRuleRef ruleMatchingForObject(const platform::Value& object, const platform::Value& context) const;
    // In matching order; a copy.
    std::vector<FactoryRuleRef> rules() const { return rules_; }
    // A ruleset holding a copy of each rule, same order.
    std::shared_ptr<Ruleset> copy() const;
    // The base description, then "rules = <the rules>".
    std::string description() const override;

private:
    Ruleset() = default;
    std::vector<FactoryRuleRef> rules_;
};

class RuleBasedFactory : public platform::Object {
    PLATFORM_OBJECT(RuleBasedFactory, platform::Object)
public:
    static std::shared_ptr<RuleBasedFactory> make();

    // The matching rule's object, or nil when no rule matches.
    platform::Value createObjectFor(const platform::Value& object, const platform::Value& context);
    FactoryRuleRef ruleForObject(const platform::Value& object, const platform::Value& context) const;

    // Adding links each rule to this factory; deleting unlinks it.
    void addRule(const FactoryRuleRef& rule);
    void addRules(const std::vector<FactoryRuleRef>& rules);
    void insertRule(const FactoryRuleRef& rule, const FactoryRuleRef& beforeRule);
    void deleteRule(const FactoryRuleRef& rule);
    void deleteAllRules();

    const std::shared_ptr<Ruleset>& ruleset() const { return ruleset_; }
    void setRuleset(std::shared_ptr<Ruleset> ruleset) { ruleset_ = std::move(ruleset); }

    // A factory with a copy of the ruleset whose rules point to the new factory.
    std::shared_ptr<RuleBasedFactory> copy() const;

protected:
    RuleBasedFactory() = default;

private:
    std::shared_ptr<Ruleset> ruleset_;
};
