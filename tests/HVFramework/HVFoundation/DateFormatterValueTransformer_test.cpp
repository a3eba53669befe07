/*
 * Checks three value transformers through their public calls: a date transformer built from styles
 * or from a configured formatter, a dictionary lookup, and one that applies a caller-supplied
 * function. Each test builds a transformer through its factory, then compares transformedValue
 * results for matching, nil and mismatched inputs.
 */
#include "HVFramework/HVFoundation/DateFormatterValueTransformer.h"
#include "HVFramework/HVFoundation/DictionaryValueTransformer.h"
#include "HVFramework/HVFoundation/FuncValueTransformer.h"

#include <gtest/gtest.h>

namespace {

TEST(DateFormatterValueTransformer, ShowsDatesThroughItsFormatter)
{
    ::setenv("TZ", "UTC", 1);
    auto transformer = DateFormatterValueTransformer::transformerWithDateStyle(
        platform::DateFormatter::Style::Medium, platform::DateFormatter::Style::None, platform::Locale("en_US"));
    platform::Date date{1435777200}; // 2015-07-01 19:00:00 UTC
    EXPECT_EQ(transformer->transformedValue(platform::Value(date)).string(), "Jul 1, 2015");
    EXPECT_TRUE(transformer->transformedValue(platform::Value()).isNil());
    // A string that merely looks like a date is not a Date, so the transformer yields nil instead
    // of parsing it.
    EXPECT_TRUE(transformer->transformedValue(platform::Value("2015-07-01")).isNil());
    EXPECT_FALSE(transformer->allowsReverseTransformation());
    // With reverse transformation disallowed, asking for it throws rather than returning nil.
    EXPECT_THROW(transformer->reverseTransformedValue(platform::Value("Jul 1, 2015")), platform::Exception);

    auto formatter = std::make_shared<platform::DateFormatter>();
    formatter->setDateFormat("yyyy-MM-dd HH:mm");
    // The formatter's own zone wins over TZ: 19:00 UTC plus nine hours in Tokyo gives 04:00 on
    // July 2.
    formatter->setTimeZone(platform::TimeZone("Asia/Tokyo"));
    EXPECT_EQ(DateFormatterValueTransformer::transformerWithDateFormatter(formatter)
                  ->transformedValue(platform::Value(date))
                  .string(),
              "2015-07-02 04:00");
}

TEST(DictionaryValueTransformer, LooksTheValueUp)
{
    auto dictionary = platform::Dictionary::make();
    dictionary->set(platform::Value(1), platform::Value("one"));
    dictionary->set(platform::Value("live"), platform::Value("On air"));
    auto transformer = DictionaryValueTransformer::create(dictionary);
    EXPECT_EQ(transformer->transformedValue(platform::Value(1)).string(), "one");
    EXPECT_EQ(transformer->transformedValue(platform::Value(true)).string(), "one"); // numbers compare by value
    EXPECT_EQ(transformer->transformedValue(platform::Value("live")).string(), "On air");
    // A key missing from the dictionary, like a nil input, maps to nil.
    EXPECT_TRUE(transformer->transformedValue(platform::Value("offline")).isNil());
    EXPECT_TRUE(transformer->transformedValue(platform::Value()).isNil());
}

TEST(FuncValueTransformer, AppliesItsFunction)
{
    auto transformer = FuncValueTransformer::create(
        [](const platform::Value& value) { return platform::Value(value.integerValue() * 2); });
    EXPECT_EQ(transformer->transformedValue(platform::Value(21)).integerValue(), 42);
    // A transformer made with no function returns nil instead of calling through.
    EXPECT_TRUE(FuncValueTransformer::create(nullptr)->transformedValue(platform::Value(1)).isNil());
}

} // namespace
