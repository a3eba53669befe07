/*
 * Tests DateUtil's weekday helpers, which turn day numbers or English day names into a seven-bit
 * mask and back, and read localized weekday symbols from a shared formatter. The fixture sets the
 * locale once for the whole suite, because the formatter keeps whatever locale is current when it
 * is first used, so the setting must come before any test touches it.
 */
#include "HVFramework/HVFoundation/DateUtil.h"

#include <gtest/gtest.h>

namespace {

using Days = std::vector<std::int64_t>;
using Names = std::vector<std::string>;

class DateUtilTest : public testing::Test {
protected:
    // The shared formatter takes the locale current at its first use.
    static void SetUpTestSuite() { ::setenv("LC_ALL", "en_US.UTF-8", 1); }
};

TEST_F(DateUtilTest, MasksAndUnmasksWeekdays)
{
    struct Case {
        Days days;
        std::uint32_t mask;
    };
    // Each day number sets bit (day mod 32): {0, 6} gives 1 + 64 = 65, a repeated day changes
    // nothing, 32 wraps to bit 0 and 33 to bit 1.
    const std::vector<Case> cases = {
        {{}, 0},        {{0, 6}, 65},         {{6, 0, 6}, 65}, {{0, 1, 2, 3, 4, 5, 6}, 127},
        {{3}, 8},       {{32}, 1},            {{33, 1}, 2},    {{31}, 0x80000000u},
        {{-1}, 0x80000000u}, // the remainder is taken non-negative: no shift by a negative count
    };
    for (const auto& c : cases)
        EXPECT_EQ(DateUtil::maskDays(c.days), c.mask);

    auto numbers = platform::Array::make({platform::Value(0), platform::Value(6.0), platform::Value("3")});
    // Array elements are read as numbers, so 0, 6.0 and the string "3" give 1 + 64 + 8 = 73.
    EXPECT_EQ(DateUtil::maskDays(*numbers), 73u);

    EXPECT_EQ(DateUtil::unmaskDays(65), (Days{0, 6}));
    EXPECT_EQ(DateUtil::unmaskDays(0), Days{});
    EXPECT_EQ(DateUtil::unmaskDays(0xFFFFFF80u), Days{}); // only bits 0 to 6 count
    EXPECT_EQ(DateUtil::unmaskDays(0xFF), (Days{0, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(DateUtil::unmaskDayNames(65), (Names{"Sunday", "Saturday"}));
}

TEST_F(DateUtilTest, DayNamesAreEnglishWhateverTheLocale)
{
    EXPECT_EQ(DateUtil::daynameList(),
              (Names{"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"}));
    // Monday is day 1 and Friday is day 5, so the mask is 2 + 32 = 34.
    EXPECT_EQ(DateUtil::maskDayNames(Names{"Monday", "Friday"}), 34u);
    EXPECT_EQ(DateUtil::maskDayNames(Names{"Saturday", "Funday", "Sunday"}), 65u); // unknown names skipped
    auto names = platform::Array::make({platform::Value("Wednesday")});
    EXPECT_EQ(DateUtil::maskDayNames(*names), 8u);
    // Every seven-bit mask survives the trip to names and back unchanged.
    for (std::uint32_t mask = 0; mask < 128; ++mask)
        EXPECT_EQ(DateUtil::maskDayNames(DateUtil::unmaskDayNames(mask)), mask);
}

TEST_F(DateUtilTest, SymbolsFollowTheLocale)
{
    EXPECT_EQ(DateUtil::weekdayArray(), (Days{0, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(DateUtil::formatter()->locale().identifier(), "en_US");
    EXPECT_EQ(DateUtil::weekdaySymbols(),
              (Names{"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"}));
    EXPECT_EQ(DateUtil::shortWeekdaySymbols(), (Names{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"}));
    EXPECT_EQ(DateUtil::veryShortWeekdaySymbols(), (Names{"S", "M", "T", "W", "T", "F", "S"}));
    EXPECT_EQ(DateUtil::weekdayMap().at(3), "Wednesday");
    // Symbols come back in the order the days are given, and a day outside 0 to 6 is dropped, as 9
    // is below.
    EXPECT_EQ(DateUtil::shortWeekdaySymbolsForDays(Days{6, 0, 2}), (Names{"Sat", "Sun", "Tue"}));
    EXPECT_EQ(DateUtil::weekdaySymbolsForDays(Days{1, 9}), (Names{"Monday"}));
    EXPECT_EQ(DateUtil::veryShortWeekdaySymbolsForDays(Days{5}), (Names{"F"}));
}

} // namespace
