#pragma once
// Shows the dictionary's entry for the value used as key (nil when absent or for nil).

#include "platform/foundation/value_transformer.h"

#include <memory>

class DictionaryValueTransformer : public platform::ValueTransformer {
    PLATFORM_OBJECT(DictionaryValueTransformer, platform::ValueTransformer)
public:
    static std::shared_ptr<DictionaryValueTransformer> create(platform::DictionaryRef dictionary);

    platform::Value transformedValue(const platform::Value& value) const override;
    const platform::DictionaryRef& dictionary() const { return dictionary_; }

private:
    DictionaryValueTransformer() = default;
    platform::DictionaryRef dictionary_;
};
