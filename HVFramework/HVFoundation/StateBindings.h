#pragma once
// Summary states bound to a list of parts: an object that is made of data sources, loaders or
// tasks shows "isEmpty", "isLoading" or "error" folded from the same key of every source.
//
//     HV::setLoadingStatePolicy(*viewModel, HV::loadingStatePolicyAny(), loaders);  // any loads
//     HV::bindErrorStateToSources(*viewModel, tasks);     // nil, the one error, or a "MultiError"
//
// The receiver's key is bound through the shared binder (LQ::bind) to a list signal of the
// sources at that key: it follows the list and every source's value, and a later call replaces
// the earlier binding of the same key. The receiver must declare a settable property of that name
// (its first write raises "UndefinedKeyException" otherwise). Sources must answer "isEmpty" and
// "isLoading" with booleans: a nil value has no truth and the policy raises.
//
// Threads: none of their own; states are written on the thread that changes a source.

#include "HVFramework/Lumeq/LQList.h"
#include "platform/foundation/object.h"
#include "platform/foundation/value.h"

#include <functional>
#include <memory>

namespace HV {

// Folds the sources' values at one key (in list order; the null placeholder for nil) into YES/NO.
using StatePolicy = std::function<bool(const platform::Array& values)>;

// Binds the receiver's "isEmpty"; with no sources (nullptr) it reads NO whatever the policy.
void setEmptyStatePolicy(platform::Object& receiver, StatePolicy policy, const std::shared_ptr<IList>& sources);
StatePolicy emptyStatePolicyIgnore(); // always NO
StatePolicy emptyStatePolicyAny();    // YES with no values, or when some value is YES
StatePolicy emptyStatePolicyAll();    // YES with no values, or when every value is YES

// Binds the receiver's "isLoading"; with no sources it reads NO.
void setLoadingStatePolicy(platform::Object& receiver, StatePolicy policy, const std::shared_ptr<IList>& sources);
StatePolicy loadingStatePolicyIgnore(); // always NO
StatePolicy loadingStatePolicyAny();    // YES when some value is YES (NO with no values)
StatePolicy loadingStatePolicyAll();    // YES when every value is YES (NO with no values)

// Binds the receiver's "error" to the sources' errors: none gives nil, one gives that error, more
// give one error of domain "MultiError", code 0, holding them in list order (HV::errorWithDomain).
// With no sources (nullptr) the binding is removed and the last value written stays.
void bindErrorStateToSources(platform::Object& receiver, const std::shared_ptr<IList>& sources);

// The domain of the combined error.
inline constexpr const char* kMultiErrorDomain = "MultiError";

} // namespace HV
