#pragma once
// Conditions of the rule-based factory: composable predicates on an object (any platform::Value).
// A missing condition (nullptr, what RuleCondition::any() answers) holds for every object, nil
// included.
//
//     auto cond = RuleCondition::andCondition(RuleCondition::conditionWithClass(&Channel::staticClass()),
//                                             RuleCondition::conditionWithKeypath("isLive", RuleCondition::conditionWithObject(true)));
//
// Protocol conformance: a class declares the protocols it adopts once
// (TypeRuleCondition::declareConformance); subclasses inherit them, and adopting a protocol adopts
// the protocols it inherits. A trampoline conforms to its own protocol.
//
// Threads: the caller's; conditions are immutable once made.

#include "platform/foundation/invocation.h"
#include "platform/foundation/object.h"
#include "platform/foundation/value.h"

#include <functional>
#include <memory>
#include <string>

class IRuleCondition : public platform::Object {
    PLATFORM_OBJECT(IRuleCondition, platform::Object)
public:
    virtual bool matchesFor(const platform::Value& object) const = 0;
    virtual std::shared_ptr<IRuleCondition> copy() const = 0;

protected:
    IRuleCondition() = default;
};

using RuleConditionRef = std::shared_ptr<IRuleCondition>;

// Whether a condition holds, a missing one holding for everything.
bool ruleConditionMatches(const RuleConditionRef& condition, const platform::Value& object);

class RuleCondition : public IRuleCondition {
    PLATFORM_OBJECT(RuleCondition, IRuleCondition)
public:
    using Function = std::function<bool(const platform::Value& object)>;
    using Map = std::function<platform::Value(const platform::Value& object)>;

    static RuleConditionRef any() { return nullptr; }
    // Type tests: the object is an instance of the class (or a subclass) and conforms to the protocol.
    static RuleConditionRef conditionWithClass(const platform::ClassInfo* cls);
    static RuleConditionRef conditionWithProtocol(const platform::Protocol* protocol);
    static RuleConditionRef conditionWithClassAndProtocol(const platform::ClassInfo* cls, const platform::Protocol* protocol);
    static RuleConditionRef conditionWithFunction(Function function);
    // object isEqual value (the object is asked).
    static RuleConditionRef conditionWithObject(platform::Value value);
    // The object carries the tag (HV::hasTag); objects only.
    static RuleConditionRef conditionWithTag(std::string tag);
    static RuleConditionRef conditionWithMapFunction(Map map, Function function);
    static RuleConditionRef conditionWithMapCondition(Map map, RuleConditionRef condition);
    // The condition about the object's value at the key path; a path that cannot be read
    // (platform::Exception) gives nil, which the condition is asked about.
    static RuleConditionRef conditionWithKeypath(std::string keypath, RuleConditionRef condition);
    // cond1 is asked only when cond0 did not decide.
    static RuleConditionRef orCondition(RuleConditionRef cond0, RuleConditionRef cond1);
    static RuleConditionRef andCondition(RuleConditionRef cond0, RuleConditionRef cond1);
    static RuleConditionRef notCondition(RuleConditionRef cond);

    // Abstract: raise "You must override ... in a subclass of ...".
    bool matchesFor(const platform::Value& object) const override;
    RuleConditionRef copy() const override;

protected:
    explicit RuleCondition(bool subclassing);

private:
    // Made directly: "You must subclass to use RuleCondition".
    RuleCondition();
};

class BlockRuleCondition : public RuleCondition {
    PLATFORM_OBJECT(BlockRuleCondition, RuleCondition)
public:
    static std::shared_ptr<BlockRuleCondition> conditionWithFunction(Function function);
    bool matchesFor(const platform::Value& object) const override;
    RuleConditionRef copy() const override;
    const Function& function() const { return function_; }

private:
    BlockRuleCondition() : RuleCondition(true) {}
    Function function_;
};

class TypeRuleCondition : public RuleCondition {
    PLATFORM_OBJECT(TypeRuleCondition, RuleCondition)
public:
    static std::shared_ptr<TypeRuleCondition> conditionWithClass(const platform::ClassInfo* cls,
                                                                 const platform::Protocol* protocol);
    // Never for nil, even with neither class nor protocol.
    bool matchesFor(const platform::Value& object) const override;
    RuleConditionRef copy() const override;
    // Another type condition with the very same class and protocol.
    bool isEqual(const platform::Object& other) const override;
    std::size_t hash() const override;
    // "Class<Protocol>", "Class", "id<Protocol>" or "ANY".
    std::string description() const override;

    static void declareConformance(const platform::ClassInfo& cls, const platform::Protocol& protocol);
    static bool conformsToProtocol(const platform::Object& object, const platform::Protocol& protocol);

    const platform::ClassInfo* cls() const { return cls_; }
    const platform::Protocol* protocol() const { return protocol_; }

private:
    TypeRuleCondition() : RuleCondition(true) {}
    const platform::ClassInfo* cls_ = nullptr;
    const platform::Protocol* protocol_ = nullptr;
};
