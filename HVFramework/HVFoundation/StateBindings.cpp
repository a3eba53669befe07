/*
 * Binds a receiver's summary keys to a list of sources. For each key, a list signal of the
 * sources' values at that key is mapped through a fold and bound with LQ::bind. The fold is a
 * policy for isEmpty and isLoading, or an error merge for error. Policies are plain functions over
 * the value array, and truth makes nil throw instead of counting as NO. Removing the error binding
 * means finding it among LQ::bindings by key path.
 */
#include "HVFramework/HVFoundation/StateBindings.h"

#include "HVFramework/HVFoundation/HVValueExtensions.h"
#include "HVFramework/Lumeq/LQBinding.h"
#include "HVFramework/Lumeq/LQConstSignal.h"
#include "HVFramework/Lumeq/LQListSignal.h"

#include <algorithm>

namespace HV {
namespace {

const char* const kIsEmptyKey = "isEmpty";
const char* const kIsLoadingKey = "isLoading";
const char* const kErrorKey = "error";

// A value's truth for the policies. The null placeholder (a source answering nil) has none: it
// raises rather than silently counting as NO.
bool truth(const platform::Value& value)
{
    // Both the null placeholder and nil throw invalidArgument, and the exception escapes from the
    // policy inside the signal's map.
    if (value.isNull() || value.isNil())
        throw platform::Exception(std::string(platform::Exception::invalidArgument),
                                  "A state source answered nil where a boolean belongs");
    return value.boolValue();
}

bool anyTrue(const platform::Array& values)
{
    // any_of stops at the first true: a nil before it throws, a nil after it is never read. An
    // empty array gives NO.
    return std::any_of(values.begin(), values.end(), truth);
}

// An empty array gives NO, and all_of stops at the first NO.
bool allTrue(const platform::Array& values)
{
    // The framework's all() answers NO for an empty collection.
    return !values.isEmpty() && std::all_of(values.begin(), values.end(), truth);
}

// The receiver's binding of a key path, as LQ::bind made it; null when there is none.
std::shared_ptr<LQBinding> keypathBinding(const platform::Object& receiver, const std::string& keypath)
{
    // A receiver that was never bound may have no bindings at all.
    auto all = LQ::bindings(receiver);
    if (!all)
        return nullptr;
    // Only LQKeypathBinding entries count; the first whose key path equals keypath is returned.
    for (const auto& entry : *all)
        if (auto binding = entry.second.objectAs<LQKeypathBinding>(); binding && binding->keypath() == keypath)
            return binding;
    return nullptr;
}

void bindState(platform::Object& receiver, const StatePolicy& policy, const std::shared_ptr<IList>& sources,
               const char* key)
{
    // With no sources, the key is bound to a constant NO that replaces any earlier binding, and
    // the policy is never called.
    if (!sources) {
        LQ::bind(receiver, key, LQConstSignal::signalWithValue(platform::Value(false)));
        return;
    }
    // The policy is captured by copy. Each change of the list, or of any source's value at key,
    // reruns it over the whole array. A value that is not an array is folded as an empty array.
    auto folded = ListSignal::signalWithList(sources, key)->map([policy](const platform::Value& values) {
        const auto& array = values.array();
        return platform::Value(policy(array ? *array : platform::Array()));
    });
    LQ::bind(receiver, key, folded);
}

} // namespace

void setEmptyStatePolicy(platform::Object& receiver, StatePolicy policy, const std::shared_ptr<IList>& sources)
{
    bindState(receiver, policy, sources, kIsEmptyKey);
}

StatePolicy emptyStatePolicyIgnore()
{
    return [](const platform::Array&) { return false; };
}

StatePolicy emptyStatePolicyAny()
{
    // An empty list answers YES before anyTrue is reached.
    return [](const platform::Array& values) { return values.isEmpty() || anyTrue(values); };
}

StatePolicy emptyStatePolicyAll()
{
    // Empty counts as YES here, whereas allTrue alone would answer NO.
    return [](const platform::Array& values) { return values.isEmpty() || allTrue(values); };
}

void setLoadingStatePolicy(platform::Object& receiver, StatePolicy policy, const std::shared_ptr<IList>& sources)
{
    bindState(receiver, policy, sources, kIsLoadingKey);
}

StatePolicy loadingStatePolicyIgnore()
{
    return [](const platform::Array&) { return false; };
}

StatePolicy loadingStatePolicyAny()
{
    return [](const platform::Array& values) { return anyTrue(values); };
}

StatePolicy loadingStatePolicyAll()
{
    // With an empty list allTrue answers NO, so "all loading" is NO when there is nothing to load.
    return [](const platform::Array& values) { return allTrue(values); };
}

void bindErrorStateToSources(platform::Object& receiver, const std::shared_ptr<IList>& sources)
{
    // Unlike the two states, no sources unbinds instead of binding a constant; the last error
    // written stays on the receiver.
    if (!sources) {
        if (auto binding = keypathBinding(receiver, kErrorKey))
            LQ::unbind(receiver, binding);
        return;
    }
    auto folded = ListSignal::signalWithList(sources, kErrorKey)->map([](const platform::Value& values) {
        platform::Array errors;
        // Nil and null entries are dropped. For example, [nil, E1, nil] gives E1, and [E1, E2]
        // gives one MultiError holding both in that order.
        if (const auto& array = values.array())
            for (const auto& value : *array)
                if (!value.isNilOrNull())
                    errors.add(value);
        if (errors.isEmpty())
            return platform::Value();
        if (errors.count() == 1)
            return errors.at(0);
        return platform::Value(errorWithDomain(kMultiErrorDomain, 0, errors));
    });
    LQ::bind(receiver, kErrorKey, folded);
}

} // namespace HV
