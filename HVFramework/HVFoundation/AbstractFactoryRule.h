#pragma once
// Rules of the rule-based factory: a condition on the object, a condition on the context, and
// how to make the result. A missing condition holds for everything.
//
// Threads: the caller's.

#include "HVFramework/HVFoundation/RuleCondition.h"

#include <functional>
#include <memory>
#include <string>

class RuleBasedFactory;

class IRule : public platform::Object {
    PLATFORM_OBJECT(IRule, platform::Object)
public:
    virtual bool matchesForObject(const platform::Value& object, const platform::Value& context) const = 0;

protected:
    IRule() = default;
};

class IFactoryRule : public IRule {
    PLATFORM_OBJECT(IFactoryRule, IRule)
public:
    // A new object for the object in the context.
    virtual platform::Value objectForObject(const platform::Value& object, const platform::Value& context) = 0;
    virtual std::shared_ptr<IFactoryRule> copy() const = 0;

    // The factory the rule belongs to, held weakly.
    std::shared_ptr<RuleBasedFactory> factory() const { return factory_.lock(); }
    void setFactory(const std::shared_ptr<RuleBasedFactory>& factory) { factory_ = factory; }

protected:
    IFactoryRule() = default;

private:
    std::weak_ptr<RuleBasedFactory> factory_;
};

using FactoryRuleRef = std::shared_ptr<IFactoryRule>;

class AbstractFactoryRule : public IFactoryRule {
    PLATFORM_OBJECT(AbstractFactoryRule, IFactoryRule)
public:
    // A rule that holds in every context.
    static std::shared_ptr<AbstractFactoryRule> ruleForCondition(RuleConditionRef condition);
    static std::shared_ptr<AbstractFactoryRule> ruleForCondition(RuleConditionRef condition, RuleConditionRef contextCondition);

    // The context condition first; when it fails the object condition is not asked.
    bool matchesForObject(const platform::Value& object, const platform::Value& context) const override;
    // Abstract: raises "You must override objectForObject:inContext: in a subclass of ...".
    platform::Value objectForObject(const platform::Value& object, const platform::Value& context) override;
    // Same class, same conditions; not the factory link.
    FactoryRuleRef copy() const override;
    // The base description, then " <condition> if context <context condition>" or " <condition> ".
    std::string description() const override;

    // Copied on assignment.
    const RuleConditionRef& condition() const { return condition_; }
    const RuleConditionRef& contextCondition() const { return contextCondition_; }
    void setCondition(const RuleConditionRef& condition) { condition_ = condition ? condition->copy() : nullptr; }
    void setContextCondition(const RuleConditionRef& condition)
    {
        contextCondition_ = condition ? condition->copy() : nullptr;
    }

protected:
    AbstractFactoryRule() = default;
    void initWithCondition(const RuleConditionRef& condition, const RuleConditionRef& contextCondition);
    static std::string conditionText(const RuleConditionRef& condition);

private:
    RuleConditionRef condition_;
    RuleConditionRef contextCondition_;
};

// Makes a new instance of one class, whatever the object and context.
class TypeFactoryRule : public AbstractFactoryRule {
    PLATFORM_OBJECT(TypeFactoryRule, AbstractFactoryRule)
public:
    using Maker = std::function<platform::ObjectRef()>;

    template <class T>
    static std::shared_ptr<TypeFactoryRule> ruleWithResultClass(RuleConditionRef condition,
                                                                RuleConditionRef contextCondition = nullptr)
    {
        return ruleWithResultClass(T::staticClass(), [] { return platform::ObjectRef(platform::makeObject<T>()); },
                                   std::move(condition), std::move(contextCondition));
    }
    static std::shared_ptr<TypeFactoryRule> ruleWithResultClass(const platform::ClassInfo& resultClass, Maker maker,
                                                                RuleConditionRef condition,
                                                                RuleConditionRef contextCondition = nullptr);

    platform::Value objectForObject(const platform::Value& object, const platform::Value& context) override;
    FactoryRuleRef copy() const override;
    // The rule's description, then " => <class name>".
    std::string description() const override;

    const platform::ClassInfo& resultClass() const { return *resultClass_; }

private:
    TypeFactoryRule() = default;
    const platform::ClassInfo* resultClass_ = nullptr;
    Maker maker_;
};
