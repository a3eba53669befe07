/*
 * Checks the date value transformer against a manual clock held for each test, with the process
 * time zone and locale set before each one. Type 0 gives relative text for past dates and a
 * weekday or date for later ones. Type 1 gives the tiny unit form and type 2 the absolute date;
 * the other types tested return their input unchanged. Texts come from the installed foundation
 * strings lookup, and keys it does not answer fall back to English.
 */
#include "HVFramework/HVFoundation/HVFoundationStrings.h"
#include "HVFramework/HVFoundation/LocalizedDateValueTransformer.h"
#include "platform/foundation/clock.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

// Pacific time and US English for every case; the manual clock reads 2023-11-14 14:13:20 PST
// (a Tuesday), nine days after daylight saving ended.
class LocalizedDateValueTransformerTest : public testing::Test {
protected:
    // tzset makes the C library's local-time conversion pick up the new TZ; these settings stay in
    // the process after the test.
    void SetUp() override
    {
        ::setenv("TZ", "America/Los_Angeles", 1);
        ::setenv("LC_ALL", "en_US.UTF-8", 1);
        ::tzset();
    }
    // Offsets are measured from the manual clock's now, so every case is relative to the same
    // fixed instant.
    platform::Date ago(double seconds) { return platform::Date::now().addingTimeInterval(-seconds); }
    platform::Date ahead(double seconds) { return platform::Date::now().addingTimeInterval(seconds); }
    // Holds the manual clock for the fixture's lifetime, so Date::now() does not advance during a
    // test.
    platform::ManualClockScope time;
    static constexpr double kMinute = 60, kHour = 3600, kDay = 86400;
};

TEST_F(LocalizedDateValueTransformerTest, PastDatesTakeTheLargestUnitThatApplies)
{
    // Under 60 seconds reads Just now, and counts are whole units rounded down, so 90 seconds is 1
    // minute. Eight days already reads as a week, 100 days as 3 months and 400 days as 1 year.
    const std::vector<std::pair<double, std::string>> cases = {
        {30, "Just now"},
        {59, "Just now"},
        {60, "1 minute ago"},
        {90, "1 minute ago"},
        {2 * kMinute, "2 minutes ago"},
        {59 * kMinute, "59 minutes ago"},
        {kHour, "1 hour ago"},
        {2 * kHour, "2 hours ago"},
        {23 * kHour, "23 hours ago"},
        {kDay, "1 day ago"},
        {3 * kDay, "3 days ago"},
        {6 * kDay, "6 days ago"},
        {8 * kDay, "1 week ago"}, // weeks are tested before days
        // Across the end of daylight saving, 14 x 24 hours is an hour short of two calendar weeks.
        {14 * kDay, "1 week ago"},
        {14 * kDay + kHour, "2 weeks ago"},
        {40 * kDay, "1 month ago"},
        {100 * kDay, "3 months ago"},
        {400 * kDay, "1 year ago"},
        {3 * 366 * kDay, "3 years ago"},
    };
    auto transformer = LocalizedDateValueTransformer::localizedDateValueTransformerWithType(0);
    for (const auto& [seconds, text] : cases)
        EXPECT_EQ(transformer->transformedValue(platform::Value(ago(seconds))).string(), text) << seconds << " s ago";
}

TEST_F(LocalizedDateValueTransformerTest, FutureDatesShowTheWeekdayWithinThreeDaysElseTheDate)
{
    // A date that is not in the past, now included, shows its weekday while less than three days
    // ahead. Three days or more shows month and day, and another year adds the year. 120 days
    // ahead is back in daylight saving, so the wall time reads an hour later.
    const std::vector<std::pair<platform::Date, std::string>> cases = {
        {platform::Date::now(), "Tuesday at 2:13PM"}, // "now" is not in the past
        {ahead(kHour), "Tuesday at 3:13PM"},
        {ahead(2 * kDay), "Thursday at 2:13PM"},
        {ahead(3 * kDay), "Nov 17 at 2:13PM"},
        {ahead(20 * kDay), "Dec 4 at 2:13PM"},
        {ahead(120 * kDay), "Mar 13, 2024 at 3:13PM"}, // another year, daylight saving again
    };
    auto transformer = LocalizedDateValueTransformer::localizedDateValueTransformerWithType(0);
    for (const auto& [date, text] : cases)
        EXPECT_EQ(transformer->transformedValue(platform::Value(date)).string(), text);
}

TEST_F(LocalizedDateValueTransformerTest, AbsoluteAndTinyForms)
{
    auto absolute = LocalizedDateValueTransformer::localizedDateValueTransformerWithType(2);
    // Ten days back falls before daylight saving ended, so the same clock instant reads one hour
    // later as local time.
    EXPECT_EQ(absolute->transformedValue(platform::Value(ago(10 * kDay))).string(), "Nov 4 at 3:13PM");
    EXPECT_EQ(absolute->transformedValue(platform::Value(ago(330 * kDay))).string(), "Dec 19, 2022 at 2:13PM");

    // The tiny form uses the distance in either direction, with units s, m, h, d, w and y and no
    // months, so 40 days is 5 whole weeks.
    const std::vector<std::pair<platform::Date, std::string>> tiny = {
        {ago(3 * kHour + 20 * kMinute), "3h"},
        {ahead(45), "45s"},
        {ago(45), "45s"},
        {platform::Date::now(), "0s"},
        {ago(90), "1m"},
        {ago(kDay + kHour), "1d"},
        {ago(8 * kDay), "1w"},
        {ago(40 * kDay), "5w"}, // no months in the tiny form
        {ahead(400 * kDay), "1y"},
    };
    auto tinyTransformer = LocalizedDateValueTransformer::localizedDateValueTransformerWithType(1);
    for (const auto& [date, text] : tiny)
        EXPECT_EQ(tinyTransformer->transformedValue(platform::Value(date)).string(), text);
}

TEST_F(LocalizedDateValueTransformerTest, ComponentsCountLargestUnitsFirst)
{
    // 8 days, 3 hours and 61 seconds splits into 1 week, 1 day, 3 hours, 1 minute and 1 second,
    // each unit taking what the larger ones leave.
    auto c = LocalizedDateValueTransformer::dateComponentsFromDate(ago(8 * kDay + 3 * kHour + 61));
    EXPECT_EQ(c.years, 0);
    EXPECT_EQ(c.months, 0);
    EXPECT_EQ(c.weeksOfYear, 1);
    EXPECT_EQ(c.days, 1);
    EXPECT_EQ(c.hours, 3);
    EXPECT_EQ(c.minutes, 1);
    EXPECT_EQ(c.seconds, 1);
    // With the later date passed first the components come out negative.
    auto backwards = LocalizedDateValueTransformer::dateComponentsFromDate(platform::Date::now(), ago(2 * kHour));
    EXPECT_EQ(backwards.hours, -2);
}

TEST_F(LocalizedDateValueTransformerTest, NilStaysNilAndUnknownTypesPassTheValueThrough)
{
    // Nil input yields nil instead of text, and the locale given at creation is kept.
    auto relative = LocalizedDateValueTransformer::localizedDateValueTransformerWithLocale(platform::Locale("de_DE"), 0);
    EXPECT_TRUE(relative->transformedValue(platform::Value()).isNil());
    EXPECT_EQ(relative->locale().identifier(), "de_DE");
    auto other = LocalizedDateValueTransformer::localizedDateValueTransformerWithType(7);
    platform::Value date(ago(30));
    // An unknown type returns the very same value object, not an equal one.
    EXPECT_TRUE(other->transformedValue(date).isIdenticalTo(date));
    EXPECT_TRUE(other->transformedValue(platform::Value()).isNil());
}

TEST_F(LocalizedDateValueTransformerTest, TextsComeFromTheInstalledStrings)
{
    // Only the plural hours key is answered, so the one-hour case, which does not use it, keeps
    // its English text.
    HV::setFoundationStringsLookup([](const std::string& key) -> std::optional<std::string> {
        if (key == "app.date.relative.hours")
            return "vor %d Stunden";
        return std::nullopt;
    });
    auto transformer = LocalizedDateValueTransformer::localizedDateValueTransformerWithType(0);
    EXPECT_EQ(transformer->transformedValue(platform::Value(ago(2 * kHour))).string(), "vor 2 Stunden");
    EXPECT_EQ(transformer->transformedValue(platform::Value(ago(kHour))).string(), "1 hour ago");
    // Clearing the lookup restores the defaults for later tests; a key with no text comes back as
    // itself.
    HV::setFoundationStringsLookup(nullptr);
    EXPECT_EQ(HV::foundationLocalizedString("no.such.key"), "no.such.key");
}

} // namespace
