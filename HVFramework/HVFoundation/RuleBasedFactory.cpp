/*
 * Keeps an ordered list of rules and answers the first one whose matchesForObject holds, so list
 * position is matching priority. Ruleset stores and searches the vector. RuleBasedFactory wraps
 * one ruleset and forwards each edit to it: it sets a rule's factory link before adding it and
 * clears the link before deleting it. Copying rebuilds the ruleset from rule copies, then points
 * those copies at the new factory. Linking uses shared_from_this, so a factory must be owned by a
 * shared_ptr.
 */
#include "HVFramework/HVFoundation/RuleBasedFactory.h"

#include <algorithm>

// ---- Ruleset ----

void Ruleset::addRule(const FactoryRuleRef& rule)
{
    // Inserting at the front makes the newest rule win. Adding A then B gives the order B, A, so B
    // is tried first. Null rules are dropped.
    if (rule)
        rules_.insert(rules_.begin(), rule);
}

void Ruleset::addRules(const std::vector<FactoryRuleRef>& rules)
{
    // Each rule goes to the front in turn, so adding {A, B} gives B, A ahead of any earlier rules.
    for (const auto& rule : rules)
        addRule(rule);
}

void Ruleset::insertRule(const FactoryRuleRef& rule, const FactoryRuleRef& beforeRule)
{
    if (!rule)
        return;
    // With no beforeRule, or one not in the set, found is end() and the rule goes last. find
    // compares shared pointers, so this is identity, not equality.
    auto found = beforeRule ? std::find(rules_.begin(), rules_.end(), beforeRule) : rules_.end();
    rules_.insert(found, rule);
}

void Ruleset::deleteRule(const FactoryRuleRef& rule)
{
    // Erase-remove takes out every entry holding the same pointer. A rule that is absent leaves
    // the list unchanged.
    rules_.erase(std::remove(rules_.begin(), rules_.end(), rule), rules_.end());
}

void Ruleset::deleteAllRules()
{
    rules_.clear();
}

FactoryRuleRef Ruleset::ruleMatchingForObject(const platform::Value& object, const platform::Value& context) const
{
    // Vector order decides: the first match wins and later rules are never asked. An empty set, or
    // no match, gives null.
    for (const auto& rule : rules_)
        if (rule->matchesForObject(object, context))
            return rule;
    return nullptr;
}

std::shared_ptr<Ruleset> Ruleset::copy() const
{
    auto made = make();
    // Copies are pushed in the same order, which keeps the matching priority. Their factory link
    // is left as each rule's copy() made it.
    for (const auto& rule : rules_)
        made->rules_.push_back(rule->copy());
    return made;
}

std::string Ruleset::description() const
{
    std::vector<platform::Value> items;
    for (const auto& rule : rules_)
        items.push_back(platform::Value(rule));
    // Wrapping the rules in an array value reuses the array's description for each rule.
    return platform::Object::description() + "rules = " + platform::Value::makeArray(items).description();
}

// ---- RuleBasedFactory ----

std::shared_ptr<RuleBasedFactory> RuleBasedFactory::make()
{
    auto factory = platform::makeObject<RuleBasedFactory>();
    // Only ruleForObject checks for a missing ruleset; the editing methods dereference ruleset_
    // directly and rely on it being set.
    factory->ruleset_ = Ruleset::make();
    return factory;
}

platform::Value RuleBasedFactory::createObjectFor(const platform::Value& object, const platform::Value& context)
{
    // The matching rule gets the same object and context it was matched with. No match gives nil.
    auto rule = ruleForObject(object, context);
    return rule ? rule->objectForObject(object, context) : platform::Value();
}

FactoryRuleRef RuleBasedFactory::ruleForObject(const platform::Value& object, const platform::Value& context) const
{
    return ruleset_ ? ruleset_->ruleMatchingForObject(object, context) : nullptr;
}

void RuleBasedFactory::addRule(const FactoryRuleRef& rule)
{
    if (!rule)
        return;
    // The link is set before insertion, so the rule already knows its factory when it can first
    // match.
    rule->setFactory(std::static_pointer_cast<RuleBasedFactory>(shared_from_this()));
    ruleset_->addRule(rule);
}

void RuleBasedFactory::addRules(const std::vector<FactoryRuleRef>& rules)
{
    // Every non-null rule is linked first; the ruleset then drops any nulls on its own.
    auto self = std::static_pointer_cast<RuleBasedFactory>(shared_from_this());
    for (const auto& rule : rules)
        if (rule)
            rule->setFactory(self);
    ruleset_->addRules(rules);
}

void RuleBasedFactory::insertRule(const FactoryRuleRef& rule, const FactoryRuleRef& beforeRule)
{
    if (!rule)
        return;
    rule->setFactory(std::static_pointer_cast<RuleBasedFactory>(shared_from_this()));
    ruleset_->insertRule(rule, beforeRule);
}

void RuleBasedFactory::deleteRule(const FactoryRuleRef& rule)
{
    // The rule is unlinked even when it is not in this factory's set.
    if (rule)
        rule->setFactory(nullptr);
    ruleset_->deleteRule(rule);
}

void RuleBasedFactory::deleteAllRules()
{
    // rules() returns a copy of the vector, so this loop is unaffected by the clear that follows.
    for (const auto& rule : ruleset_->rules())
        rule->setFactory(nullptr);
    ruleset_->deleteAllRules();
}

std::shared_ptr<RuleBasedFactory> RuleBasedFactory::copy() const
{
    auto made = platform::makeObject<RuleBasedFactory>();
    made->ruleset_ = ruleset_->copy();
    // Without relinking, the copied rules would still point back at the original factory.
    for (const auto& rule : made->ruleset_->rules())
        rule->setFactory(made);
    return made;
}
