/*
 * Builds property descriptors and their validators. The factories set the property name and the
 * mapping text, and stringMapping renders them in the mapper's mapping syntax. Each validator
 * method wraps a test with addValidatorWithName, which adds the presence rule and the error text,
 * then stores it through addValidatonWithBlock. validateValue runs the stored blocks in order and
 * collects every refusal.
 */
#include "PXPropertyMapper/PXPropertyDescriptor.h"

#include "PXPropertyMapper/PXPropertyMapper.h"
#include "platform/foundation/format.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>

using platform::ErrorRef;
using platform::Value;

PXPropertyDescriptorRef PXPropertyDescriptor::descriptorWithPropertyName(std::string propertyName, std::string mapping)
{
    auto descriptor = platform::makeObject<PXPropertyDescriptor>();
    descriptor->propertyName_ = std::move(propertyName);
    descriptor->mapping_ = std::move(mapping);
    return descriptor;
}

PXPropertyDescriptorRef PXPropertyDescriptor::descriptorWithPropertyNameSelector(std::string propertyName, std::string selector)
{
    auto descriptor = descriptorWithPropertyName(std::move(propertyName), std::move(selector));
    descriptor->isUsingSelectorMapping_ = true;
    return descriptor;
}

PXPropertyDescriptorRef PXPropertyDescriptor::descriptorWithPropertyNameAndMappings(std::string propertyName,
                                                                                    const std::vector<Value>& mappings)
{
    // Returns nullptr both for an empty list and for one whose first element is nil. A later nil
    // ends the list, so ["a", nil, "b"] joins to "a".
    if (mappings.empty() || mappings.front().isNil())
        return nullptr;
    std::string joined;
    for (const Value& mapping : mappings) {
        if (mapping.isNil())
            break; // the list ends at the first none
        // Non-string, non-descriptor values add nothing, and no stray " & " is left behind.
        addMapping(mapping, joined);
    }
    return descriptorWithPropertyName(std::move(propertyName), std::move(joined));
}

void PXPropertyDescriptor::addMapping(const Value& mapping, std::string& mappingString)
{
    std::string part;
    if (mapping.isString())
        part = mapping.string();
    else if (auto descriptor = mapping.objectAs<PXPropertyDescriptor>())
        part = descriptor->stringMapping();
    else
        return;
    if (!mappingString.empty())
        mappingString += " & ";
    mappingString += part;
}

std::string PXPropertyDescriptor::stringMapping() const
{
    // With both set: name "link" and mapping "URL" give "@URL(link)", and in selector mode mapping
    // "parse:" gives "@Selector(parse:, link)". With one empty, the other is returned bare.
    if (!mapping_.empty() && !propertyName_.empty()) {
        if (isUsingSelectorMapping_)
            return "@Selector(" + mapping_ + ", " + propertyName_ + ")";
        return "@" + mapping_ + "(" + propertyName_ + ")";
    }
    if (mapping_.empty())
        return propertyName_;
    return mapping_;
}

PXPropertyDescriptorRef PXPropertyDescriptor::addValidatonWithBlock(ValidationBlock block)
{
    validationBlocks_.push_back(std::move(block));
    // Returns the same shared descriptor, so validator calls chain.
    return self();
}

PXPropertyDescriptorRef PXPropertyDescriptor::addValidatorWithName(std::string name, std::function<bool(const Value&)> test)
{
    return addValidatonWithBlock([name = std::move(name), test = std::move(test)](const Value& value,
                                                                                   const std::string& propertyName) -> ErrorRef {
        // The presence rule runs before the test, so tests never see nil or null.
        // PXMakeMapperError logs the refusal as soon as it is made.
        if (!value.isNilOrNull() && test(value))
            return nullptr;
        return PXMakeMapperError(platform::format("%@: validation failed on %@", {Value(propertyName), Value(name)}));
    });
}

namespace {

// Lengths count what the value holds: UTF-16 units of a string, elements of a container, bytes.
std::uint64_t lengthOf(const Value& value)
{
    return value.length();
}

bool matchesExactlyOnce(const Value& value, const std::string& expression)
{
    if (!value.isString())
        return false;
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString pattern = icu::UnicodeString::fromUTF8(expression);
    std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(pattern, 0, status));
    // A pattern that fails to compile makes the validator refuse every value.
    if (U_FAILURE(status) || !compiled)
        return false; // an expression that does not compile accepts nothing
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(value.string());
    std::unique_ptr<icu::RegexMatcher> matcher(compiled->matcher(text, status));
    if (U_FAILURE(status) || !matcher)
        return false;
    // Counting stops at two, since any count above one refuses. For example, \d accepts "a1b" and
    // refuses "12".
    int matches = 0;
    while (matcher->find(status) && U_SUCCESS(status)) {
        if (++matches > 1)
            break;
    }
    return matches == 1;
}

} // namespace

PXPropertyDescriptorRef PXPropertyDescriptor::isRequired()
{
    // The test accepts anything, so only the presence rule can refuse.
    return addValidatorWithName("isRequired", [](const Value&) { return true; });
}

PXPropertyDescriptorRef PXPropertyDescriptor::lengthRange(std::int64_t a, std::int64_t b)
{
    // Bounds may come in either order: lengthRange(64, 1) equals lengthRange(1, 64). Both ends are
    // included.
    const std::int64_t low = std::min(a, b);
    const std::int64_t high = std::max(a, b);
    return addValidatorWithName("lengthRange", [low, high](const Value& value) {
        // The unsigned length is compared as signed so it can meet signed bounds.
        const auto n = static_cast<std::int64_t>(lengthOf(value));
        return low <= n && n <= high;
    });
}

PXPropertyDescriptorRef PXPropertyDescriptor::matchesRegEx(std::string expression)
{
    return addValidatorWithName("matchesRegex",
                                [expression = std::move(expression)](const Value& value) { return matchesExactlyOnce(value, expression); });
}

PXPropertyDescriptorRef PXPropertyDescriptor::length(std::uint64_t n)
{
    return addValidatorWithName("length", [n](const Value& value) { return lengthOf(value) == n; });
}

PXPropertyDescriptorRef PXPropertyDescriptor::minLength(std::uint64_t n)
{
    return addValidatorWithName("minLength", [n](const Value& value) { return lengthOf(value) >= n; });
}

PXPropertyDescriptorRef PXPropertyDescriptor::maxLength(std::uint64_t n)
{
    return addValidatorWithName("maxLength", [n](const Value& value) { return lengthOf(value) <= n; });
}

PXPropertyDescriptorRef PXPropertyDescriptor::oneOf(platform::ArrayRef values)
{
    // A null array refuses every value.
    return addValidatorWithName("oneOf", [values = std::move(values)](const Value& value) { return values && values->contains(value); });
}

PXPropertyDescriptorRef PXPropertyDescriptor::equalTo(std::string text)
{
    // Only a string can match; any other kind is refused.
    return addValidatorWithName("equalTo", [text = std::move(text)](const Value& value) { return value.isString() && value.string() == text; });
}

PXPropertyDescriptorRef PXPropertyDescriptor::min(std::int64_t n)
{
    return addValidatorWithName("min", [n](const Value& value) { return value.integerValue() >= n; });
}

PXPropertyDescriptorRef PXPropertyDescriptor::max(std::int64_t n)
{
    return addValidatorWithName("max", [n](const Value& value) { return value.integerValue() <= n; });
}

PXPropertyDescriptorRef PXPropertyDescriptor::range(std::int64_t a, std::int64_t b)
{
    // Same ordering as lengthRange: range(10, 0) accepts 0 through 10.
    const std::int64_t low = std::min(a, b);
    const std::int64_t high = std::max(a, b);
    return addValidatorWithName("range", [low, high](const Value& value) {
        const std::int64_t n = value.integerValue();
        return low <= n && n <= high;
    });
}

std::vector<ErrorRef> PXPropertyDescriptor::validateValue(const Value& value) const
{
    std::vector<ErrorRef> errors;
    // Every block runs, so one call reports all refusals, not just the first.
    for (const auto& block : validationBlocks_) {
        if (ErrorRef error = block(value, propertyName_))
            errors.push_back(std::move(error));
    }
    return errors;
}

std::string PXPropertyDescriptor::description() const
{
    // For example, "<PXPropertyDescriptor: @URL(link)>".
    return "<PXPropertyDescriptor: " + stringMapping() + ">";
}
