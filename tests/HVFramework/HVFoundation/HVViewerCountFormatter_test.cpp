/*
 * Checks the viewer-count formatter. shortenViewerCount turns a count into text, and
 * stringFromViewerCount puts text into a format chosen by type (viewers, views or total views) and
 * by style. With style 0, counts above 1000 take the shortened path. The cases with other styles
 * print the full number in a format looked up through the installed foundation strings, which the
 * last test replaces and then clears. Unknown types have no format and give nullopt.
 */
#include "HVFramework/HVFoundation/HVFoundationStrings.h"
#include "HVFramework/HVFoundation/HVViewerCountFormatter.h"

#include <gtest/gtest.h>

namespace {

TEST(HVViewerCountFormatter, ShortensLargeCountsTruncating)
{
    // Shortening truncates rather than rounds: 10099 is 10.099k and prints 10.0k, and 1999999
    // prints 1.99M. There is no unit above millions, so 123456789012 prints as 123456.78M. The -5
    // case prints as 2^64 - 5, its value taken as an unsigned 64-bit integer.
    const std::vector<std::pair<std::int64_t, std::string>> cases = {
        {0, "0"},          {999, "999"},         {9999, "9999"},       {10000, "10.0k"},
        {10050, "10.0k"},  {10099, "10.0k"},     {10100, "10.1k"},     {12345, "12.3k"},
        {999999, "999.9k"}, {1000000, "1M"},     {1004999, "1M"},      {1009999, "1M"},
        {1010000, "1.01M"}, {1234567, "1.23M"},  {2050000, "2.05M"},   {1999999, "1.99M"},
        {123456789012, "123456.78M"},
        {-5, "18446744073709551611"}, // counts print unsigned
    };
    for (const auto& [count, text] : cases)
        EXPECT_EQ(HVViewerCountFormatter::shortenViewerCount(count), text) << count;
}

TEST(HVViewerCountFormatter, FormatsByTypeAndStyle)
{
    struct Case {
        std::int64_t count;
        std::uint64_t type;
        std::uint64_t style;
        std::string text;
    };
    const std::vector<Case> cases = {
        {999, 0, 0, "999 viewers"},
        {1000, 0, 0, "1000 viewers"},   // not above 1000: the localized full form
        {1001, 0, 0, "1001 viewers"},   // above 1000: shortened path, printed in full below 10000
        {10000, 0, 0, "10.0k viewers"},
        {15000, 1, 0, "15.0k views"},
        {15000, 2, 0, "15.0k total views"},
        {1010000, 2, 0, "1.01M total views"},
        {2500000, 0, 1, "2500000 viewers"},
        {2500000, 1, 7, "2500000 views"},
        {0, 2, 1, "0 total views"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HVViewerCountFormatter::stringFromViewerCount(c.count, c.type, c.style), c.text)
            << c.count << " type " << c.type << " style " << c.style;
    EXPECT_EQ(HVViewerCountFormatter::stringFromViewerCount(12345, 0), "12.3k viewers");
    EXPECT_EQ(HVViewerCountFormatter::cacheKeyForType(2, 1), "viewercount-formatter-2.1");
}

TEST(HVViewerCountFormatter, OnlyNumbersFormatAndUnknownTypesHaveNoFormat)
{
    auto formatter = HVViewerCountFormatter::create(0, 0);
    // Only numeric values format: a numeric string and nil both give nullopt, and 12.9 is
    // truncated to 12.
    EXPECT_EQ(formatter->stringForObjectValue(platform::Value("12")), std::nullopt);
    EXPECT_EQ(formatter->stringForObjectValue(platform::Value()), std::nullopt);
    EXPECT_EQ(formatter->stringForObjectValue(platform::Value(12.9)), "12 viewers");
    // The text representation uses an object placeholder; otherwise the placeholder is for an
    // unsigned long.
    EXPECT_EQ(formatter->viewerCountFormatForTextRepresentation(true), "%@ viewers");
    EXPECT_EQ(formatter->viewerCountFormatForTextRepresentation(false), "%lu viewers");
    auto unknown = HVViewerCountFormatter::create(3, 0);
    EXPECT_EQ(unknown->viewerCountFormatForTextRepresentation(true), std::nullopt);
    EXPECT_EQ(unknown->stringFromViewerCount(5), std::nullopt);
    EXPECT_EQ(unknown->stringFromViewerCount(50000), std::nullopt);
}

TEST(HVViewerCountFormatter, FullCountsUseTheLocalizedFormat)
{
    // The lookup is process-wide, so it is reset to nullptr at the end to keep later tests on the
    // built-in English texts.
    HV::setFoundationStringsLookup([](const std::string& key) -> std::optional<std::string> {
        if (key == "%lu viewers")
            return "%lu Zuschauer";
        return std::nullopt;
    });
    EXPECT_EQ(HVViewerCountFormatter::stringFromViewerCount(999, 0), "999 Zuschauer");
    EXPECT_EQ(HVViewerCountFormatter::stringFromViewerCount(5000, 0), "5000 viewers"); // shortened path: not localized
    HV::setFoundationStringsLookup(nullptr);
}

} // namespace
