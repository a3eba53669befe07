#pragma once
// One entry of a property mapping with validation: the target key path, how the value is boxed on
// the way, and named validators that must all accept the value before it is mapped.
//
//   auto entry = PXPropertyDescriptor::descriptorWithPropertyName("title", "")->isRequired()->lengthRange(1, 64);
//   mapping.set("name", platform::Value(entry));
//
// Validators chain: each call adds one and returns the same descriptor.

#include "platform/foundation/error.h"
#include "platform/foundation/object.h"
#include "platform/foundation/value.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class PXPropertyDescriptor;
using PXPropertyDescriptorRef = std::shared_ptr<PXPropertyDescriptor>;

class PXPropertyDescriptor : public platform::Object {
    PLATFORM_OBJECT(PXPropertyDescriptor, platform::Object)
public:
    // A raw validator: the value (nil when absent) and the descriptor's property name; an error
    // when the value is refused.
    using ValidationBlock = std::function<platform::ErrorRef(const platform::Value& value, const std::string& propertyName)>;

    // `mapping` is a type word, a complete mapping string, or empty (none).
    static PXPropertyDescriptorRef descriptorWithPropertyName(std::string propertyName, std::string mapping);
    // The mapping is the selector's name, sent to the target with the value.
    static PXPropertyDescriptorRef descriptorWithPropertyNameSelector(std::string propertyName, std::string selector);
    // Joins the mappings (strings as they are, descriptors as their stringMapping, anything else
    // skipped) with " & ". An empty list gives nullptr.
    static PXPropertyDescriptorRef descriptorWithPropertyNameAndMappings(std::string propertyName,
                                                                         const std::vector<platform::Value>& mappings);
    // Appends one mapping (string or descriptor) to the string, after " & " unless it is empty.
    static void addMapping(const platform::Value& mapping, std::string& mappingString);

    bool isUsingSelectorMapping() const { return isUsingSelectorMapping_; }
    const std::string& propertyName() const { return propertyName_; }
    const std::string& mapping() const { return mapping_; }
    std::string stringMapping() const;
    std::size_t validatorCount() const { return validationBlocks_.size(); }

    // Validators. Every one refuses an absent or null value, whatever its own test.
    PXPropertyDescriptorRef isRequired();
    PXPropertyDescriptorRef lengthRange(std::int64_t a, std::int64_t b);
    PXPropertyDescriptorRef matchesRegEx(std::string expression);
    PXPropertyDescriptorRef length(std::uint64_t n);
    PXPropertyDescriptorRef minLength(std::uint64_t n);
    PXPropertyDescriptorRef maxLength(std::uint64_t n);
    PXPropertyDescriptorRef oneOf(platform::ArrayRef values);
    PXPropertyDescriptorRef equalTo(std::string text);
    PXPropertyDescriptorRef min(std::int64_t n);
    PXPropertyDescriptorRef max(std::int64_t n);
    PXPropertyDescriptorRef range(std::int64_t a, std::int64_t b);

    // (The name keeps the framework's historical spelling, which callers use.)
    PXPropertyDescriptorRef addValidatonWithBlock(ValidationBlock block);
    // Wraps a test with the presence rule; a refusal reads "<property>: validation failed on <name>".
    PXPropertyDescriptorRef addValidatorWithName(std::string name, std::function<bool(const platform::Value&)> test);

    // The errors of all validators, in the order they were added; empty when all accept.
    std::vector<platform::ErrorRef> validateValue(const platform::Value& value) const;

    std::string description() const override;

private:
    PXPropertyDescriptor() = default;
    PXPropertyDescriptorRef self() { return sharedFromThis<PXPropertyDescriptor>(); }

    bool isUsingSelectorMapping_ = false;
    std::string propertyName_;
    std::string mapping_;
    std::vector<ValidationBlock> validationBlocks_;
};
