/*
 * Tests the Value type and the helpers around it. This covers cross-type number equality and
 * matching hashes, truth and numeric readings of texts, the description text of each kind of
 * value, UTF-16 lengths and ranges, sharing of nested containers, refusal of nil in collections,
 * dictionary order and key-value coding into arrays. It also tests printf-style formatting with
 * object placeholders and the texts of errors and exceptions. Most tests are tables checked in a
 * loop, with each case's name or format printed on failure.
 */
#include "platform/foundation/error.h"
#include "platform/foundation/exception.h"
#include "platform/foundation/format.h"
#include "platform/foundation/object.h"
#include "platform/foundation/value.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>

using platform::Value;

namespace {

// One row of the equality table: two values, whether they should be equal, and a name printed on
// failure.
struct EqualityCase {
    const char* name;
    Value a;
    Value b;
    bool equal;
};

} // namespace

TEST(Value, EqualityFollowsThePlatformsNumberAndObjectRules)
{
    // The same array is used on both sides of one case, to check that an object equals itself.
    auto shared = platform::Array::make({Value(1)});
    // Numbers compare by value whatever their type, with YES as 1 and NO as 0. Nil, null and 0
    // stay distinct from one another. 9223372036854775808.0 is exactly 2^63, one past the largest
    // signed 64-bit integer, yet it equals the unsigned value. UINT64_MAX and -1 share their bits
    // but stay unequal.
    const EqualityCase cases[] = {
        {"1 == YES", Value(1), Value(true), true},
        {"1 == 1.0", Value(1), Value(1.0), true},
        {"YES == 1.0", Value(true), Value(1.0), true},
        {"NO == 0", Value(false), Value(0), true},
        {"2 != YES", Value(2), Value(true), false},
        {"1 != 1.5", Value(1), Value(1.5), false},
        {"unsigned max != -1", Value(UINT64_MAX), Value(-1), false},
        {"unsigned 5 == signed 5", Value(5u), Value(std::int64_t{5}), true},
        {"2^63 as double == unsigned 2^63", Value(9223372036854775808.0), Value(std::uint64_t{1} << 63), true},
        {"number != its text", Value(1), Value("1"), false},
        {"equal texts", Value("abc"), Value(std::string("abc")), true},
        {"nil == nil", Value(), Value(), true},
        {"null == null", Value::null(), Value::null(), true},
        {"nil != null", Value(), Value::null(), false},
        {"nil != 0", Value(), Value(0), false},
        {"arrays by element", Value::makeArray({1, "a"}), Value::makeArray({1.0, "a"}), true},
        {"arrays of other length", Value::makeArray({1}), Value::makeArray({1, 1}), false},
        {"dictionaries ignore order", Value::makeDictionary({{"a", 1}, {"b", 2}}),
         Value::makeDictionary({{"b", 2}, {"a", true}}), true},
        {"dictionaries with other value", Value::makeDictionary({{"a", 1}}), Value::makeDictionary({{"a", 2}}), false},
        {"data by bytes", Value(platform::Bytes{1, 2}), Value(platform::Bytes{1, 2}), true},
        {"dates by instant", Value(platform::Date{10}), Value(platform::Date{10}), true},
        {"same array", Value(shared), Value(shared), true},
        {"sets ignore order", Value(platform::Set::make({1, "a"})), Value(platform::Set::make({"a", 1.0})), true},
        {"sets with other members", Value(platform::Set::make({1})), Value(platform::Set::make({2})), false},
        {"errors by domain, code, info", Value(platform::Error::make("D", 1, "x")),
         Value(platform::Error::make("D", 1, "x")), true},
        {"errors with other code", Value(platform::Error::make("D", 1, "x")), Value(platform::Error::make("D", 2, "x")),
         false},
    };
    // Each case is checked both ways round to keep equality symmetric. Equal pairs must also share
    // a hash, since keyed lookups that match across number types depend on it.
    for (const auto& c : cases) {
        EXPECT_EQ(c.a.isEqual(c.b), c.equal) << c.name;
        EXPECT_EQ(c.b.isEqual(c.a), c.equal) << c.name << " (reversed)";
        if (c.equal) {
            EXPECT_EQ(c.a.hash(), c.b.hash()) << c.name << ": equal values must hash equal";
        }
    }
}

TEST(Value, TruthRules)
{
    // Numbers are true when non-zero. Texts are true for yes and true words and for non-zero
    // integers after leading spaces or a sign, so "  007" and "-1" are true while "+0" and "x1"
    // are false. An array is false.
    const std::pair<Value, bool> cases[] = {
        {Value(), false},          {Value::null(), false},     {Value(0), false},      {Value(0.0), false},
        {Value(-1), true},         {Value(0.25), true},        {Value(true), true},    {Value(false), false},
        {Value("YES"), true},      {Value("yes"), true},       {Value("true"), true},  {Value("T"), true},
        {Value("NO"), false},      {Value("false"), false},    {Value(""), false},     {Value("0"), false},
        {Value("  007"), true},    {Value("-1"), true},        {Value("+0"), false},   {Value("x1"), false},
        {Value::makeArray({1}), false},
    };
    for (const auto& [value, truth] : cases)
        EXPECT_EQ(value.boolValue(), truth) << value.description();
}

TEST(Value, NumericReadingOfNumbersAndTexts)
{
    // Texts give a number from their leading numeric part after spaces, and 0 when there is none.
    EXPECT_EQ(Value("12abc").integerValue(), 12);
    EXPECT_EQ(Value("abc").integerValue(), 0);
    EXPECT_EQ(Value(" -42").integerValue(), -42);
    EXPECT_DOUBLE_EQ(Value(" 3.5kg").doubleValue(), 3.5);
    // Doubles convert to integers by truncating toward zero, so 3.9 gives 3 and -3.9 gives -3.
    EXPECT_EQ(Value(3.9).intValue(), 3);
    EXPECT_EQ(Value(-3.9).intValue(), -3);
    EXPECT_EQ(Value(true).integerValue(), 1);
    EXPECT_EQ(Value(UINT64_MAX).unsignedLongLongValue(), UINT64_MAX);
}

TEST(Value, DescriptionsAreThePlatformsTexts)
{
    auto error = platform::Error::make("Tessarine", 7, "Broken pipe");
    // Whole doubles print without a fraction (1.23e10 as 12300000000) until exponent form appears
    // (1e20). 0.1f prints as 0.1, but widened to double it shows every digit. -9007199254740993
    // lies beyond what a double holds exactly, yet it prints every digit. In the set, true equals
    // 1, so only 1 and b are listed.
    const std::pair<Value, std::string> cases[] = {
        {Value(true), "1"},
        {Value(false), "0"},
        {Value(1.23e10), "12300000000"},
        {Value(1.5), "1.5"},
        {Value(0.1), "0.1"},
        {Value(0.1f), "0.1"},
        {Value(static_cast<double>(0.1f)), "0.10000000149011612"},
        {Value(-2.0), "-2"},
        {Value(1e20), "1e+20"},
        {Value(1.5e-7), "1.5e-07"},
        {Value(0.0001), "0.0001"},
        {Value(std::int64_t{-9007199254740993}), "-9007199254740993"},
        {Value(UINT64_MAX), "18446744073709551615"},
        {Value(), "(null)"},
        {Value::null(), "<null>"},
        {Value("text as is"), "text as is"},
        {Value(platform::Bytes{0x00, 0xab, 0x10, 0x20, 0xff}), "<00ab1020 ff>"},
        {Value(platform::Date{1435777200}), "2015-07-01 19:00:00 +0000"},
        {Value::makeArray({1, "a b", "plain"}), "(\n    1,\n    \"a b\",\n    plain\n)"},
        {Value::makeArray({}), "(\n)"},
        {Value::makeDictionary({{"key", Value::makeArray({2})}}), "{\n    key = (\n        2\n    );\n}"},
        {Value::rangeValue({2, 3}), "{2, 3}"},
        {Value(platform::Set::make({1, true, "b"})), "{(\n    1,\n    b\n)}"},
        {Value(error), "Error Domain=Tessarine Code=7 \"Broken pipe\""},
    };
    for (const auto& [value, text] : cases)
        EXPECT_EQ(value.description(), text);
}

// The emoji is one code point but two UTF-16 units, so the length is 5 and z sits at index 4. The
// range {4, 2} runs past the end and throws.
TEST(Value, StringLengthsAndIndexesCountUTF16Units)
{
    Value text("a\xC3\xA9\xF0\x9F\x98\x80z"); // a, e-acute, an emoji outside the BMP, z
    EXPECT_EQ(text.length(), 5u);
    EXPECT_EQ(platform::substringUTF16(text.string(), {1, 1}), "\xC3\xA9");
    EXPECT_EQ(platform::substringUTF16(text.string(), {2, 2}), "\xF0\x9F\x98\x80");
    EXPECT_EQ(platform::substringUTF16(text.string(), {4, 1}), "z");
    EXPECT_THROW(platform::substringUTF16(text.string(), {4, 2}), platform::Exception);
    EXPECT_EQ(Value::fromUTF16(u"\u00e9t\u00e9").string(), "\xC3\xA9t\xC3\xA9");
    EXPECT_FALSE(platform::isValidUTF8("\xC3"));
    EXPECT_FALSE(platform::isValidUTF8("\xC0\xAF")); // overlong "/"
    EXPECT_TRUE(platform::isValidUTF8("\xE2\x82\xAC"));
}

// Containers inside a Value are held by reference, so a change made through one holder shows
// through every other holder and through inner itself.
TEST(Value, NestedContainersAreSharedAndChangedInPlace)
{
    Value inner = Value::makeDictionary({{"count", 1}});
    Value outer = Value::makeDictionary({{"inner", inner}});
    Value alias = outer; // another holder of the same dictionary

    // The key path splits at its dot and changes the inner dictionary in place.
    platform::setValueForKeyPath(outer, Value(2), "inner.count");
    EXPECT_EQ(platform::valueForKeyPath(alias, "inner.count"), Value(2));
    EXPECT_EQ(inner.dictionary()->get("count"), Value(2));

    // copy() gives a separate outer dictionary, so replacing a key in it leaves the source
    // untouched.
    auto copy = outer.dictionary()->copy();
    copy->set("inner", 5);
    EXPECT_TRUE(platform::valueForKeyPath(outer, "inner").isDictionary()) << "copy() must not change the source";

    platform::setValueForKeyPath(outer, Value(), "inner.count");
    EXPECT_FALSE(inner.dictionary()->contains("count")) << "setting nil removes the entry";
}

TEST(Value, CollectionsRefuseNilAndBadIndexes)
{
    auto array = platform::Array::make();
    // Adding nil to an array throws. Nil is also refused as a dictionary key or value below.
    EXPECT_THROW(array->add(Value()), platform::Exception);
    array->add(Value::null()); // the placeholder stands in for nil
    EXPECT_EQ(array->count(), 1u);
    // Reading past the end must throw an exception named range; the name is checked, not just the
    // type.
    try {
        array->at(3);
        FAIL() << "no range error";
    } catch (const platform::Exception& e) {
        EXPECT_EQ(e.name(), platform::Exception::range);
    }
    auto dictionary = platform::Dictionary::make();
    EXPECT_THROW(dictionary->set(Value(), 1), platform::Exception);
    EXPECT_THROW(dictionary->set("k", Value()), platform::Exception);
}

TEST(Value, DictionariesEnumerateInInsertionOrderAndKeepReplacedKeysInPlace)
{
    auto dictionary = platform::Dictionary::make();
    dictionary->set("b", 1);
    dictionary->set("a", 2);
    dictionary->set("c", 3);
    dictionary->set("b", 4);
    dictionary->remove("a");
    dictionary->set(1.0, "one"); // numeric keys match across number types
    EXPECT_EQ(dictionary->get(true), Value("one"));
    std::vector<std::string> keys;
    for (const auto& [key, value] : *dictionary)
        keys.push_back(key.description());
    // Replacing b kept its first place, removing a closed its slot, and the numeric key 1.0 prints
    // as 1. It also answered to true above, because numeric keys match across number types.
    EXPECT_EQ(keys, (std::vector<std::string>{"b", "c", "1"}));
    EXPECT_EQ(dictionary->get("b"), Value(4));
}

TEST(Value, IndexKeysReachArrayElements)
{
    Value list = Value::makeArray({"a", "b", "c"});
    EXPECT_EQ(platform::valueForKey(list, "2"), Value("c"));
    // A key is read as an array index taken from its digits.
    EXPECT_EQ(platform::valueForKey(list, "x"), Value("a")) << "a key without digits names index 0";
    // Setting nil at index 0 removes that element, and setting at index 2, the current count,
    // appends.
    platform::setValueForKey(list, Value(), "0");
    EXPECT_EQ(list, Value::makeArray({"b", "c"}));
    platform::setValueForKey(list, Value("d"), "2");
    EXPECT_EQ(list, Value::makeArray({"b", "c", "d"}));
    // Reading past the end throws, a plain number has no keys to read and throws, and a key path
    // on nil gives nil.
    EXPECT_THROW(platform::valueForKey(list, "7"), platform::Exception);
    EXPECT_THROW(platform::valueForKey(Value(3), "x"), platform::Exception);
    EXPECT_TRUE(platform::valueForKeyPath(Value(), "a.b").isNil());
}

TEST(Format, ObjectPlaceholdersAndPrintfConversions)
{
    // Qt sets the process locale from the environment; number texts must not follow it.
    std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
    // %@ prints a Value's description, and a missing argument prints (null). Integer conversions
    // take any numeric Value, so %ld of 3.9 prints 3. %x of -1 prints all 64 bits. %2$@ picks
    // arguments by position, %.1f of 2.25 gives 2.2, and a trailing lone % prints as is.
    const struct {
        const char* format;
        std::vector<Value> arguments;
        std::string expected;
    } cases[] = {
        {"%@-%@", {Value("a")}, "a-(null)"},
        {"%@ and %@", {Value(true), Value(1.23e10)}, "1 and 12300000000"},
        {"%d.%dk", {Value(12), Value(3)}, "12.3k"},
        {"%d.%02dM", {Value(1), Value(1)}, "1.01M"},
        {"%lu.%lu.%lu", {Value(7u), Value(1), Value(2)}, "7.1.2"},
        {"%02x%02X", {Value(10), Value(255)}, "0aFF"},
        {"%.1f%%", {Value(2.25)}, "2.2%"},
        {"%5s|%-5s|", {Value("ab"), Value("cd")}, "   ab|cd   |"},
        {"%2$@ %1$@", {Value("world"), Value("hello")}, "hello world"},
        {"%05d|%+d|%x", {Value(-42), Value(7), Value(-1)}, "-0042|+7|ffffffffffffffff"},
        {"%ld items", {Value(3.9)}, "3 items"},
        {"%p", {Value()}, "0x0"},
        {"100%", {}, "100%"},
        {"%@", {Value::makeArray({"x"})}, "(\n    x\n)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::format(c.format, c.arguments), c.expected) << c.format;
    // Puts the C locale back so later tests in this process are not affected.
    std::setlocale(LC_NUMERIC, "C");
}

TEST(Error, DescriptionUnderlyingErrorAndDefaults)
{
    auto cause = platform::Error::make(std::string(platform::kURLErrorDomain), platform::URLErrorCode::timedOut,
                                       "The request timed out.");
    auto error = platform::Error::make("Tessarine", 3, "Login failed", cause);
    EXPECT_EQ(error->localizedDescription(), "Login failed");
    ASSERT_TRUE(error->underlyingError());
    // The timed-out code of the URL error domain reads back as -1001 through the underlying error.
    EXPECT_EQ(error->underlyingError()->code(), -1001);
    auto bare = platform::Error::make("Tessarine", 9);
    // Without a description, the text is built from the domain and the code.
    EXPECT_EQ(bare->localizedDescription(), "The operation couldn't be completed. (Tessarine error 9.)");
    EXPECT_FALSE(bare->underlyingError());
}

TEST(Exception, ReasonTexts)
{
    // Each reason is a fixed sentence with the given names filled in. mustSubclass reports its
    // exception under the internalInconsistency name.
    EXPECT_EQ(platform::Exception::mustOverride("binding", "LQBindingInfo").reason(),
              "You must override binding in a subclass of LQBindingInfo");
    EXPECT_EQ(platform::Exception::mustSubclass("LQBindingInfo").reason(), "You must subclass to use LQBindingInfo");
    EXPECT_EQ(platform::Exception::unimplemented("reload").reason(), "Unimplemented method called: reload");
    EXPECT_EQ(platform::Exception::mustSubclass("X").name(), platform::Exception::internalInconsistency);
}
