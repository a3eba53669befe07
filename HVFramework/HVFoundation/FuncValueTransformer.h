#pragma once
// Shows what its function makes of the value.

#include "platform/foundation/value_transformer.h"

#include <functional>
#include <memory>

class FuncValueTransformer : public platform::ValueTransformer {
    PLATFORM_OBJECT(FuncValueTransformer, platform::ValueTransformer)
public:
    using Function = std::function<platform::Value(const platform::Value& value)>;
    static std::shared_ptr<FuncValueTransformer> create(Function function);

    // nil when no function was given.
    platform::Value transformedValue(const platform::Value& value) const override;
    const Function& func() const { return func_; }

private:
    FuncValueTransformer() = default;
    Function func_;
};
