#include "platform/foundation/json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using platform::Value;

TEST(JSON, WritesAsThePlatformSerializer)
{
    struct Case {
        const char* name;
        Value value;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"slash escaped", Value::makeArray({"http://a/b"}), R"(["http:\/\/a\/b"])"},
        {"escapes", Value::makeArray({"q\"b\\n\nt\tc\x01 é"}), "[\"q\\\"b\\\\n\\nt\\tc\\u0001 é\"]"},
        {"integers", Value::makeArray({0, -12, Value(std::uint64_t(18446744073709551615ull))}), "[0,-12,18446744073709551615]"},
        {"doubles", Value::makeArray({0.1, 1.5, 1e20, 1.23e10, -0.5, 2.0}), "[0.1,1.5,1e+20,12300000000,-0.5,2]"},
        {"float", Value::makeArray({Value(0.1f)}), "[0.1]"},
        {"booleans and null", Value::makeArray({true, false, Value::null()}), "[true,false,null]"},
        {"order kept", Value::makeDictionary({{"z", 1}, {"a", Value::makeDictionary({})}, {"m", Value::makeArray()}}),
         R"({"z":1,"a":{},"m":[]})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::jsonText(c.value), std::optional<std::string>(c.text)) << c.name;
}

TEST(JSON, RefusesWhatJSONCannotHold)
{
    const std::vector<Value> refused = {
        Value(),
        Value::makeArray({std::numeric_limits<double>::infinity()}),
        Value::makeArray({std::nan("")}),
        Value::makeArray({Value(platform::Date{0})}),
        Value::makeDictionary({{1, "numeric key"}}),
        Value::makeArray({std::string("\xff")}),
    };
    for (const Value& value : refused) {
        std::string error;
        EXPECT_FALSE(platform::jsonText(value, &error)) << value.description();
        EXPECT_FALSE(error.empty());
    }
}

TEST(JSON, Reads)
{
    const Value value = platform::jsonValue(
        R"( {"a": [1, -2, 3.5, 1e2, 9223372036854775808, -9223372036854775808, true, null, "x\/y\u00e9\ud83d\ude00"],
             "b": {"c": false}, "a2": "" } )");
    ASSERT_TRUE(value.isDictionary());
    const Value list = value.dictionary()->get("a");
    const platform::ArrayRef a = list.array();
    ASSERT_TRUE(a);
    ASSERT_EQ(a->count(), 9u);
    EXPECT_EQ(a->at(0).numberType(), Value::NumberType::Signed);
    EXPECT_EQ(a->at(1), Value(-2));
    EXPECT_EQ(a->at(2), Value(3.5));
    EXPECT_EQ(a->at(3).numberType(), Value::NumberType::Double);
    EXPECT_EQ(a->at(3), Value(100));
    EXPECT_EQ(a->at(4).numberType(), Value::NumberType::Unsigned);
    EXPECT_EQ(a->at(4).unsignedLongLongValue(), 9223372036854775808ull);
    EXPECT_EQ(a->at(5).integerValue(), INT64_MIN);
    EXPECT_EQ(a->at(6).numberType(), Value::NumberType::Bool);
    EXPECT_TRUE(a->at(7).isNull());
    EXPECT_EQ(a->at(8), Value("x/yé\xF0\x9F\x98\x80"));
    EXPECT_EQ(platform::valueForKeyPath(value, "b.c"), Value(false));
    EXPECT_EQ(value.dictionary()->keys(), (std::vector<Value>{"a", "b", "a2"}));

    // What is written reads back equal.
    const auto text = platform::jsonText(value);
    ASSERT_TRUE(text);
    EXPECT_EQ(platform::jsonValue(*text), value);
}

TEST(JSON, RefusesMalformedText)
{
    const std::vector<std::string> malformed = {
        "",
        "[1,]",
        "{\"a\":1,}",
        "{a:1}",
        "[01]",
        "[1.]",
        "[.5]",
        "[1e]",
        "[\"unterminated]",
        "[\"\\x\"]",
        "[\"\\ud800\"]",
        "[\"\\udc00\"]",
        "[\"tab\there\"]",
        "[\"\xff\"]",
        "[tru]",
        "[1] x",
        "[1e400]",
        "3",
        "\"fragment\"",
        std::string(600, '[') + std::string(600, ']'),
    };
    for (const auto& text : malformed) {
        std::string error;
        EXPECT_TRUE(platform::jsonValue(text, &error).isNil()) << text.substr(0, 40);
        EXPECT_FALSE(error.empty()) << text.substr(0, 40);
    }
    EXPECT_EQ(platform::jsonValue("3", nullptr, {.allowFragments = true}), Value(3));
    EXPECT_TRUE(platform::jsonValue("null", nullptr, {.allowFragments = true}).isNull());
    EXPECT_EQ(platform::jsonValue(std::string(500, '[') + std::string(500, ']')).isArray(), true);
}
