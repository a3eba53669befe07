/*
 * Tests for property descriptors: each built-in validator is run over values it must accept and
 * values it must refuse, then validators are chained so each adds its own error in order. It also
 * pins the string form of a mapping and how several mappings join with " & ". Last,
 * PXPropertyMapper::mapValuesFrom uses a joined mapping to copy one source value into two target
 * keys. The validation tests swap in a silent log sink and restore the previous one when they end.
 */
#include "PXPropertyMapper/PXPropertyDescriptor.h"
#include "PXPropertyMapper/PXPropertyMapper.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using platform::Value;

namespace {

// Swaps in a log sink that drops messages and puts the previous sink back when it goes out of
// scope.
struct QuietLog {
    QuietLog() { previous = PXPropertyMapper::setLogSink([](const std::string&) {}); }
    ~QuietLog() { PXPropertyMapper::setLogSink(previous); }
    PXPropertyMapper::LogSink previous;
};

using Make = std::function<PXPropertyDescriptorRef(PXPropertyDescriptorRef)>;

} // namespace

TEST(PXPropertyDescriptor, ValidatorsAcceptAndRefuse)
{
    QuietLog quiet;
    struct Case {
        const char* validator;
        Make add;
        std::vector<Value> accepted;
        std::vector<Value> refused;
    };
    // Reversed bounds, as in lengthRange(10, 2) and range(5, -5), still accept values between
    // them. The length cases count "éé" as 2 and "日本語" as 3. min accepts the string "3", and oneOf
    // accepts true and 1.0 alongside 1.
    const std::vector<Case> cases = {
        {"isRequired", [](auto d) { return d->isRequired(); }, {"", 0, Value::makeArray()}, {}},
        {"lengthRange", [](auto d) { return d->lengthRange(10, 2); }, {"ab", "abcdefghij", "éé"}, {"a", "abcdefghijk", ""}},
        {"matchesRegex", [](auto d) { return d->matchesRegEx("[0-9]+"); }, {"abc123", "7"}, {"12a34", "abc", Value(12)}},
        {"length", [](auto d) { return d->length(3); }, {"abc", "日本語"}, {"ab", "abcd"}},
        {"minLength", [](auto d) { return d->minLength(2); }, {"ab", "abc"}, {"a", ""}},
        {"maxLength", [](auto d) { return d->maxLength(2); }, {"ab", ""}, {"abc"}},
        {"oneOf", [](auto d) { return d->oneOf(platform::Array::make({"a", 1})); }, {"a", Value(1), Value(true), Value(1.0)}, {"b", 2}},
        {"equalTo", [](auto d) { return d->equalTo("yes"); }, {"yes"}, {"Yes", Value(true)}},
        {"min", [](auto d) { return d->min(-2); }, {-2, 5, "3"}, {-3}},
        {"max", [](auto d) { return d->max(4); }, {4, -10}, {5, 4.9e10}},
        {"range", [](auto d) { return d->range(5, -5); }, {-5, 0, 5}, {-6, 6}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.validator);
        auto descriptor = c.add(PXPropertyDescriptor::descriptorWithPropertyName("field", ""));
        for (const Value& value : c.accepted)
            EXPECT_TRUE(descriptor->validateValue(value).empty()) << value.description();
        std::vector<Value> refused = c.refused;
        // Absent and null are added to every case's refused values, including isRequired, which
        // accepts empty strings, zero and empty arrays.
        refused.push_back(Value());       // absent
        refused.push_back(Value::null()); // and null fail every validator
        for (const Value& value : refused) {
            const auto errors = descriptor->validateValue(value);
            ASSERT_EQ(errors.size(), 1u) << value.description();
            // Each refusal yields exactly one error, worded "<property>: validation failed on
            // <validator>".
            EXPECT_EQ(errors[0]->localizedDescription(), std::string("field: validation failed on ") + c.validator);
            EXPECT_EQ(errors[0]->code(), kPXPropertyMapperErrorCode);
        }
    }
}

TEST(PXPropertyDescriptor, ValidatorsChainAndReportInOrder)
{
    QuietLog quiet;
    auto descriptor = PXPropertyDescriptor::descriptorWithPropertyName("code", "");
    // Each validator call returns the same descriptor, so calls chain, and errors come back in the
    // order the validators were added.
    EXPECT_EQ(descriptor->minLength(3)->maxLength(1), descriptor);
    descriptor->addValidatonWithBlock([](const Value& value, const std::string& name) -> platform::ErrorRef {
        return value.string() == "xx" ? PXMakeMapperError(name + " is xx") : nullptr;
    });
    const auto errors = descriptor->validateValue("xx");
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[0]->localizedDescription(), "code: validation failed on minLength");
    EXPECT_EQ(errors[1]->localizedDescription(), "code: validation failed on maxLength");
    EXPECT_EQ(errors[2]->localizedDescription(), "code is xx");
    // "y" passes maxLength(1) and the block, and fails only minLength(3).
    EXPECT_EQ(descriptor->validateValue("y").size(), 1u);
}

TEST(PXPropertyDescriptor, StringMappingForms)
{
    struct Case {
        PXPropertyDescriptorRef descriptor;
        const char* expected;
    };
    // With a type, the form is "@Type(name)"; an empty type gives the bare name; an empty name
    // keeps the mapping text as given; a selector gives "@Selector(selector, name)".
    const std::vector<Case> cases = {
        {PXPropertyDescriptor::descriptorWithPropertyName("link", "URL"), "@URL(link)"},
        {PXPropertyDescriptor::descriptorWithPropertyName("link", ""), "link"},
        {PXPropertyDescriptor::descriptorWithPropertyName("", "@Date(when)"), "@Date(when)"},
        {PXPropertyDescriptor::descriptorWithPropertyNameSelector("items", "itemsFromArray:"), "@Selector(itemsFromArray:, items)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.descriptor->stringMapping(), c.expected);
    EXPECT_TRUE(PXPropertyDescriptor::descriptorWithPropertyNameSelector("items", "x:")->isUsingSelectorMapping());
    EXPECT_FALSE(PXPropertyDescriptor::descriptorWithPropertyName("items", "x")->isUsingSelectorMapping());
}

TEST(PXPropertyDescriptor, JoinsMappings)
{
    // Strings and descriptors join with " & ", the 7 is skipped, and the absent value ends the
    // list, so "after the end" is dropped.
    auto joined = PXPropertyDescriptor::descriptorWithPropertyNameAndMappings(
        "", {Value("plain"), Value(PXPropertyDescriptor::descriptorWithPropertyNameSelector("a", "f:")), Value(7),
             Value(PXPropertyDescriptor::descriptorWithPropertyName("b", "Date")), Value(), Value("after the end")});
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->stringMapping(), "plain & @Selector(f:, a) & @Date(b)");
    // With no mapping before the list ends, as with an empty list or a leading absent value, the
    // result is null.
    EXPECT_EQ(PXPropertyDescriptor::descriptorWithPropertyNameAndMappings("x", {}), nullptr);
    EXPECT_EQ(PXPropertyDescriptor::descriptorWithPropertyNameAndMappings("x", {Value(), Value("a")}), nullptr);

    std::string text;
    PXPropertyDescriptor::addMapping(Value("a"), text);
    // addMapping skips the number, so the separator appears only between the two strings.
    PXPropertyDescriptor::addMapping(Value(1), text);
    PXPropertyDescriptor::addMapping(Value("b"), text);
    EXPECT_EQ(text, "a & b");
}

TEST(PXPropertyDescriptor, JoinedMappingMapsOneValueToSeveralTargets)
{
    // The joined mapping names two targets, "copy" and the "link" of the @URL form, and the source
    // key "u" fills both.
    auto descriptor = PXPropertyDescriptor::descriptorWithPropertyNameAndMappings("", {Value("copy"), Value("@URL(link)")});
    descriptor->isRequired();
    Value target(platform::Dictionary::make());
    EXPECT_TRUE(PXPropertyMapper::mapValuesFrom(Value::makeDictionary({{"u", "http://a.b/c"}}), target,
                                                Value::makeDictionary({{"u", Value(descriptor)}})));
    EXPECT_EQ(target.dictionary()->get("copy"), Value("http://a.b/c"));
    EXPECT_EQ(target.dictionary()->get("link"), Value("http://a.b/c"));
}
