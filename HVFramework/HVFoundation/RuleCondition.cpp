/*
 * Builds the rule conditions as composable predicates over a platform::Value. Each static
 * constructor yields one of two kinds: a TypeRuleCondition for class and protocol tests, or a
 * BlockRuleCondition holding a std::function. Combinators capture their sub-conditions by shared
 * pointer and evaluate them through ruleConditionMatches, so a null sub-condition holds. Protocol
 * conformance is looked up in a process-wide table, filled by declareConformance and guarded by a
 * mutex. A trampoline is asked about its own protocol first. RuleCondition itself only throws; its
 * subclasses construct it through the bool constructor.
 */
#include "HVFramework/HVFoundation/RuleCondition.h"

#include "HVFramework/HVFoundation/HVObjectUtilities.h"
#include "HVFramework/HVFoundation/Trampoline.h"
#include "platform/foundation/exception.h"

#include <map>
#include <mutex>
#include <vector>

bool ruleConditionMatches(const RuleConditionRef& condition, const platform::Value& object)
{
    // A null condition matches anything, nil included, which is why any() can simply answer
    // nullptr.
    return !condition || condition->matchesFor(object);
}

// ---- RuleCondition ----

RuleCondition::RuleCondition()
{
    // Direct construction always throws; subclasses go through the bool constructor instead.
    throw platform::Exception::mustSubclass("RuleCondition");
}

RuleCondition::RuleCondition(bool) {}

bool RuleCondition::matchesFor(const platform::Value&) const
{
    throw platform::Exception::mustOverride("matchesFor:", className());
}

RuleConditionRef RuleCondition::copy() const
{
    throw platform::Exception::mustOverride("copyWithZone:", className());
}

RuleConditionRef RuleCondition::conditionWithClass(const platform::ClassInfo* cls)
{
    return conditionWithClassAndProtocol(cls, nullptr);
}

RuleConditionRef RuleCondition::conditionWithProtocol(const platform::Protocol* protocol)
{
    return conditionWithClassAndProtocol(nullptr, protocol);
}

RuleConditionRef RuleCondition::conditionWithClassAndProtocol(const platform::ClassInfo* cls,
                                                              const platform::Protocol* protocol)
{
    // With both arguments null, the result still rejects nil but accepts every other value.
    return TypeRuleCondition::conditionWithClass(cls, protocol);
}

RuleConditionRef RuleCondition::conditionWithFunction(Function function)
{
    return BlockRuleCondition::conditionWithFunction(std::move(function));
}

RuleConditionRef RuleCondition::conditionWithObject(platform::Value value)
{
    // The lambda captures value by copy. The tested object is the receiver of isEqual.
    return conditionWithFunction([value](const platform::Value& object) { return object.isEqual(value); });
}

RuleConditionRef RuleCondition::conditionWithTag(std::string tag)
{
    return conditionWithFunction([tag](const platform::Value& object) {
        // A value holding no object gives a null target and never matches.
        const auto& target = object.object();
        return target && HV::hasTag(*target, tag);
    });
}

RuleConditionRef RuleCondition::conditionWithMapFunction(Map map, Function function)
{
    // map runs on every check; its result is not cached.
    return conditionWithFunction([map, function](const platform::Value& object) { return function(map(object)); });
}

RuleConditionRef RuleCondition::conditionWithMapCondition(Map map, RuleConditionRef condition)
{
    // The mapped value goes through ruleConditionMatches, so a null condition holds even when map
    // answers nil.
    return conditionWithFunction(
        [map, condition](const platform::Value& object) { return ruleConditionMatches(condition, map(object)); });
}

RuleConditionRef RuleCondition::conditionWithKeypath(std::string keypath, RuleConditionRef condition)
{
    return conditionWithMapCondition(
        [keypath](const platform::Value& object) {
            // Only platform::Exception is caught; any other exception propagates. An unreadable
            // path becomes nil, which a type condition then rejects and a null condition accepts.
            try {
                return platform::valueForKeyPath(object, keypath);
            } catch (const platform::Exception&) {
                return platform::Value();
            }
        },
        std::move(condition));
}

RuleConditionRef RuleCondition::orCondition(RuleConditionRef cond0, RuleConditionRef cond1)
{
    return conditionWithFunction([cond0, cond1](const platform::Value& object) {
        // The || short-circuits, so cond1 runs only when cond0 fails. A null sub-condition counts
        // as true, so orCondition(any(), x) always holds.
        return ruleConditionMatches(cond0, object) || ruleConditionMatches(cond1, object);
    });
}

RuleConditionRef RuleCondition::andCondition(RuleConditionRef cond0, RuleConditionRef cond1)
{
    return conditionWithFunction([cond0, cond1](const platform::Value& object) {
        // The && short-circuits, so cond1 runs only when cond0 holds.
        return ruleConditionMatches(cond0, object) && ruleConditionMatches(cond1, object);
    });
}

RuleConditionRef RuleCondition::notCondition(RuleConditionRef cond)
{
    // Because a null condition always holds, notCondition(any()) never holds.
    return conditionWithFunction([cond](const platform::Value& object) { return !ruleConditionMatches(cond, object); });
}

// ---- BlockRuleCondition ----

std::shared_ptr<BlockRuleCondition> BlockRuleCondition::conditionWithFunction(Function function)
{
    auto condition = platform::makeObject<BlockRuleCondition>();
    condition->function_ = std::move(function);
    return condition;
}

bool BlockRuleCondition::matchesFor(const platform::Value& object) const
{
    // An empty function matches nothing.
    return function_ && function_(object);
}

RuleConditionRef BlockRuleCondition::copy() const
{
    // Copying the std::function copies its captures. Captured sub-conditions are shared pointers,
    // so they are shared, not deep-copied.
    return conditionWithFunction(function_);
}

// ---- TypeRuleCondition ----

namespace {

// Maps each class to the protocols declared for it, in declaration order. Duplicates are kept.
struct ConformanceTable {
    std::mutex lock;
    std::map<const platform::ClassInfo*, std::vector<const platform::Protocol*>> adopted;
};

ConformanceTable& conformances()
{
    // The table is allocated on the heap and never freed, so it outlives static destruction. The
    // function-local static is initialised once, even with threads.
    static auto* table = new ConformanceTable();
    return *table;
}

} // namespace

void TypeRuleCondition::declareConformance(const platform::ClassInfo& cls, const platform::Protocol& protocol)
{
    auto& table = conformances();
    std::lock_guard<std::mutex> guard(table.lock);
    // There is no duplicate check; declaring the same pair again adds another entry.
    table.adopted[&cls].push_back(&protocol);
}

bool TypeRuleCondition::conformsToProtocol(const platform::Object& object, const platform::Protocol& protocol)
{
    // The trampoline's own answer is tried before the table and its lock.
    if (auto* trampoline = dynamic_cast<const Trampoline*>(&object); trampoline && trampoline->conformsToProtocol(protocol))
        return true;
    auto& table = conformances();
    std::lock_guard<std::mutex> guard(table.lock);
    // Every class in the table is tested with isKindOfClass, so a declaration on a base class
    // covers instances of its subclasses. The scan is linear in the table's size and holds the
    // lock throughout.
    for (const auto& [cls, protocols] : table.adopted) {
        if (!object.isKindOfClass(*cls))
            continue;
        for (const auto* adopted : protocols)
            if (adopted->conformsTo(protocol))
                return true;
    }
    return false;
}

std::shared_ptr<TypeRuleCondition> TypeRuleCondition::conditionWithClass(const platform::ClassInfo* cls,
                                                                         const platform::Protocol* protocol)
{
    auto condition = platform::makeObject<TypeRuleCondition>();
    condition->cls_ = cls;
    condition->protocol_ = protocol;
    return condition;
}

bool TypeRuleCondition::matchesFor(const platform::Value& object) const
{
    // Nil never matches, even with neither class nor protocol set.
    if (object.isNil())
        return false;
    const auto& target = object.object();
    // When a class is set, a value holding no object fails.
    if (cls_ && !(target && target->isKindOfClass(*cls_)))
        return false;
    // The class check and the protocol check must both pass.
    if (protocol_)
        return target && conformsToProtocol(*target, *protocol_);
    return true;
}

RuleConditionRef TypeRuleCondition::copy() const
{
    return conditionWithClass(cls_, protocol_);
}

bool TypeRuleCondition::isEqual(const platform::Object& other) const
{
    auto* type = dynamic_cast<const TypeRuleCondition*>(&other);
    // Equality compares pointers, so copy() yields a condition equal to its source.
    return type && type->cls_ == cls_ && type->protocol_ == protocol_;
}

std::size_t TypeRuleCondition::hash() const
{
    // Hashes the same two pointers that isEqual compares. The shift makes swapped class and
    // protocol pointers usually hash differently.
    return std::hash<const void*>()(cls_) ^ (std::hash<const void*>()(protocol_) << 1);
}

std::string TypeRuleCondition::description() const
{
    if (cls_ && protocol_)
        return cls_->name() + "<" + protocol_->name() + ">";
    if (cls_)
        return cls_->name();
    if (protocol_)
        return "id<" + protocol_->name() + ">";
    // Neither set gives "ANY", although matchesFor still rejects nil.
    return "ANY";
}
