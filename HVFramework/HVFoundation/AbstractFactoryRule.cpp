/*
 * Defines factory rules that pair an object condition with an optional context condition;
 * matchesForObject checks the context first, then the object. The base rule cannot make objects
 * and throws. TypeFactoryRule makes them with a stored maker function and names its result class
 * in its description. copy builds a new rule of the same kind from the same conditions.
 */
#include "HVFramework/HVFoundation/AbstractFactoryRule.h"

#include "platform/foundation/exception.h"

std::shared_ptr<AbstractFactoryRule> AbstractFactoryRule::ruleForCondition(RuleConditionRef condition)
{
    // The one-argument form matches in any context.
    return ruleForCondition(std::move(condition), RuleCondition::any());
}

std::shared_ptr<AbstractFactoryRule> AbstractFactoryRule::ruleForCondition(RuleConditionRef condition,
                                                                           RuleConditionRef contextCondition)
{
    auto rule = platform::makeObject<AbstractFactoryRule>();
    rule->initWithCondition(condition, contextCondition);
    return rule;
}

void AbstractFactoryRule::initWithCondition(const RuleConditionRef& condition, const RuleConditionRef& contextCondition)
{
    setCondition(condition);
    setContextCondition(contextCondition);
}

bool AbstractFactoryRule::matchesForObject(const platform::Value& object, const platform::Value& context) const
{
    // A null context condition accepts every context.
    if (contextCondition_ && !contextCondition_->matchesFor(context))
        return false;
    return ruleConditionMatches(condition_, object);
}

platform::Value AbstractFactoryRule::objectForObject(const platform::Value&, const platform::Value&)
{
    throw platform::Exception::mustOverride("objectForObject:inContext:", className());
}

FactoryRuleRef AbstractFactoryRule::copy() const
{
    // Only the two conditions are carried over to the copy.
    return ruleForCondition(condition_, contextCondition_);
}

std::string AbstractFactoryRule::conditionText(const RuleConditionRef& condition)
{
    return condition ? condition->description() : std::string("(null)");
}

std::string AbstractFactoryRule::description() const
{
    if (contextCondition_)
        return platform::Object::description() + " " + conditionText(condition_) + " if context " +
               conditionText(contextCondition_);
    // Without a context condition, the text ends with a space after the condition.
    return platform::Object::description() + " " + conditionText(condition_) + " ";
}

std::shared_ptr<TypeFactoryRule> TypeFactoryRule::ruleWithResultClass(const platform::ClassInfo& resultClass, Maker maker,
                                                                      RuleConditionRef condition,
                                                                      RuleConditionRef contextCondition)
{
    auto rule = platform::makeObject<TypeFactoryRule>();
    rule->initWithCondition(condition, contextCondition);
    // Only the address of resultClass is kept, so that class info must outlive the rule and all
    // its copies.
    rule->resultClass_ = &resultClass;
    rule->maker_ = std::move(maker);
    return rule;
}

platform::Value TypeFactoryRule::objectForObject(const platform::Value&, const platform::Value&)
{
    // A rule without a maker gives an empty value.
    return maker_ ? platform::Value(maker_()) : platform::Value();
}

FactoryRuleRef TypeFactoryRule::copy() const
{
    // The copy gets its own copy of the maker and points at the same result class.
    return ruleWithResultClass(*resultClass_, maker_, condition(), contextCondition());
}

std::string TypeFactoryRule::description() const
{
    return AbstractFactoryRule::description() + " => " + resultClass_->name();
}
