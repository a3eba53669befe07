/*
 * Wraps a function as a value transformer; each transformed value is the function's result, or nil
 * when no function was given.
 */
#include "HVFramework/HVFoundation/FuncValueTransformer.h"

std::shared_ptr<FuncValueTransformer> FuncValueTransformer::create(Function function)
{
    auto transformer = platform::makeObject<FuncValueTransformer>();
    transformer->func_ = std::move(function);
    return transformer;
}

platform::Value FuncValueTransformer::transformedValue(const platform::Value& value) const
{
    return func_ ? func_(value) : platform::Value();
}
