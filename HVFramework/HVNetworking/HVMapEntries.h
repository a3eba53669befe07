#pragma once
// Entries of the response maps that the gateway and REST mappers share: a target the payload must
// hold, a target read through a registered converter, and the empty dictionary a mapping starts from.
#include "PXPropertyMapper/PXPropertyMapper.h"

namespace HVMapEntries {

inline platform::Value req(const char* target)
{
    return platform::Value(PXPropertyDescriptor::descriptorWithPropertyName(target, "")->isRequired());
}

inline platform::Value by(const char* target, const char* selector)
{
    return platform::Value(PXPropertyDescriptor::descriptorWithPropertyNameSelector(target, selector));
}

inline platform::Value emptyDictionary() { return platform::Value(platform::Dictionary::make()); }

} // namespace HVMapEntries
