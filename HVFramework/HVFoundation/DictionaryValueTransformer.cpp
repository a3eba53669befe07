/*
 * Wraps the dictionary given at creation and answers each value with that dictionary's entry for
 * it.
 */
#include "HVFramework/HVFoundation/DictionaryValueTransformer.h"

std::shared_ptr<DictionaryValueTransformer> DictionaryValueTransformer::create(platform::DictionaryRef dictionary)
{
    auto transformer = platform::makeObject<DictionaryValueTransformer>();
    transformer->dictionary_ = std::move(dictionary);
    return transformer;
}

platform::Value DictionaryValueTransformer::transformedValue(const platform::Value& value) const
{
    // A null dictionary also gives nil.
    if (!dictionary_ || value.isNil())
        return {};
    return dictionary_->get(value);
}
