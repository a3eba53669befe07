/*
 * Checks the string helpers as pure functions, each case feeding literal text in and comparing the
 * exact text out. Percent encoding is checked both ways on one table. Decoding and recoding must
 * refuse malformed escapes and bytes that are not valid UTF-8 by returning nullopt instead of
 * partial text. Further cases pin viewer-number shortening, removal of a trailing parenthesized
 * group, filling a format from an array, and subscripts that count UTF-16 units rather than bytes.
 */
#include "HVFramework/HVFoundation/HVStringExtensions.h"

#include "platform/foundation/exception.h"

#include <gtest/gtest.h>

using platform::Value;

TEST(HVStringExtensions, PercentEncodingTable)
{
    // Letters, digits, '-', '.', '_' and '~' pass through. Everything else becomes %XX in
    // uppercase hex, one escape per UTF-8 byte, including space, '/', '?', '=', '&' and '+'.
    const std::pair<std::string, std::string> cases[] = {
        {"a b~", "a%20b~"},
        {"\xC3\xA4", "%C3%A4"},   // a with diaeresis
        {"\xC3\xA9", "%C3%A9"},   // e with acute accent
        {"\t", "%09"},
        {"\n", "%0A"},
        {"A-Z.a_z~09", "A-Z.a_z~09"},
        {"a/b?c=d&e+f", "a%2Fb%3Fc%3Dd%26e%2Bf"},
        {"", ""},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(HV::urlEncodedString(plain), encoded) << plain;
        // Decoding the encoded side must give back the plain side exactly, so any case added here
        // has to round-trip losslessly.
        EXPECT_EQ(HV::urlDecodedString(encoded), plain) << encoded;
    }
}

TEST(HVStringExtensions, DecodingRefusesBrokenEscapesAndBadUTF8)
{
    // Each input is either a truncated or non-hex escape, or escapes whose bytes are not valid
    // UTF-8, such as a lone lead byte. Recoding must refuse them just as decoding does.
    for (const char* bad : {"%", "%4", "%G0", "abc%zz", "%C3", "%FF%FE"}) {
        EXPECT_EQ(HV::urlDecodedString(bad), std::nullopt) << bad;
        EXPECT_EQ(HV::urlRecodedString(bad), std::nullopt) << bad;
    }
    EXPECT_EQ(HV::urlDecodedString("a+b%2b"), "a+b+") << "plus is not a space here";
    // Recoding keeps an existing valid escape as it is and encodes only the raw space, so
    // already-encoded text is not encoded twice.
    EXPECT_EQ(HV::urlRecodedString("a%20b c"), "a%20b%20c");
    EXPECT_EQ(HV::urlEscapedOfOccurences("a.b.c", '.'), "a%2Eb%2Ec");
}

TEST(HVStringExtensions, ViewerCountTexts)
{
    // Below 10000 the count prints in full, negatives included. From 10000 it shows thousands with
    // one truncated decimal, so 999999 gives 999.9k. From a million it shows millions with two
    // truncated decimals, and 1.00 collapses to 1M, as 1009999 shows.
    const std::pair<std::int32_t, const char*> cases[] = {
        {-5, "-5"},          {0, "0"},           {9999, "9999"},      {10000, "10.0k"},    {12345, "12.3k"},
        {999999, "999.9k"},  {1000000, "1M"},    {1009999, "1M"},     {1010000, "1.01M"},  {2500000, "2.50M"},
        {2147483647, "2147.48M"},
    };
    for (const auto& [count, text] : cases)
        EXPECT_EQ(HV::formatViewerNumber(count), text) << count;
}

TEST(HVStringExtensions, SocialStreamSuffix)
{
    const std::pair<std::string, std::string> cases[] = {
        {"My stream (Facebook)", "My stream "},
        {"My stream (LIVE) now", "My stream (LIVE) now"},
        {"Empty group ()", "Empty group ()"},
        {"(only)", ""},
        {"Nested (a (b))", "Nested (a (b))"},
        {"No suffix", "No suffix"},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(HV::stringByRemovingSocialStreamSuffix(text), expected) << text;
    EXPECT_EQ(HV::stringByReplacingNewLinesWithHTMLBreaks("a\nb\n"), "a<br/>b<br/>");
}

TEST(HVStringExtensions, FormattingWithAnArrayOfArguments)
{
    // A placeholder with no matching array element is filled with (null).
    EXPECT_EQ(HV::stringWithFormat("%@-%@", *platform::Array::make({"a"})), "a-(null)");
    std::vector<Value> twelve;
    for (int i = 0; i < 12; ++i)
        twelve.emplace_back(i);
    EXPECT_EQ(HV::stringWithFormat("%@ %@ %@ %@ %@ %@ %@ %@ %@ %@ %@", *platform::Array::make(twelve)),
              "0 1 2 3 4 5 6 7 8 9 (null)")
        << "only the first ten elements are used";
}

TEST(HVStringExtensions, SubscriptsCountUTF16Units)
{
    // The emoji is four UTF-8 bytes but two UTF-16 units, so 'b' sits at index 3 and index 4 is
    // past the end.
    std::string text = "a\xF0\x9F\x98\x80" "b"; // a, an emoji (two UTF-16 units), b
    EXPECT_EQ(HV::objectAtIndexedSubscript(text, 0), "a");
    EXPECT_EQ(HV::objectAtIndexedSubscript(text, 3), "b");
    EXPECT_THROW(HV::objectAtIndexedSubscript(text, 4), platform::Exception);
    // A range value selects units 1 and 2, which is the whole emoji; a plain number is not
    // accepted as a key and yields nil.
    EXPECT_EQ(HV::objectForKeyedSubscript(text, Value::rangeValue({1, 2})), Value("\xF0\x9F\x98\x80"));
    EXPECT_TRUE(HV::objectForKeyedSubscript(text, Value(1)).isNil());
    EXPECT_EQ(platform::utf16Length(HV::loremIpsum()), 446u);
    EXPECT_EQ(HV::loremIpsum().find('\n'), std::string::npos);
}
