#include "platform/foundation/date_formatter.h"

#include <gtest/gtest.h>

using platform::Date;
using platform::DateFormatter;
using platform::Locale;
using platform::TimeZone;

namespace {

DateFormatter& pacificParser()
{
    static DateFormatter formatter;
    static bool made = [] {
        formatter.setLocale(Locale::posix());
        formatter.setDateFormat("yyyy-MM-dd HH:mm:ss");
        formatter.setTimeZone(*TimeZone::fromAbbreviation("PST"));
        return true;
    }();
    (void)made;
    return formatter;
}

} // namespace

TEST(DateFormatter, PacificTimeFollowsDaylightSaving)
{
    const std::pair<const char*, double> cases[] = {
        {"2015-07-01 12:00:00", 1435777200}, // PDT, -07:00: 19:00 UTC
        {"2015-01-01 12:00:00", 1420142400}, // PST, -08:00: 20:00 UTC
    };
    for (const auto& [text, seconds] : cases) {
        auto date = pacificParser().dateFromString(text);
        ASSERT_TRUE(date) << text;
        EXPECT_EQ(date->secondsSince1970, seconds) << text;
        EXPECT_EQ(pacificParser().stringFromDate(*date), text);
    }
    EXPECT_EQ(TimeZone("America/Los_Angeles").secondsFromGMT(Date{1435777200}), -7 * 3600);
    EXPECT_FALSE(TimeZone::fromAbbreviation("XYZ"));
}

TEST(DateFormatter, StrictWholeTextParsing)
{
    for (const char* text : {"2015-07-01", "2015-07-01 12:00:00 trailing", "", "2015-13-45 12:00:00", "yesterday"})
        EXPECT_FALSE(pacificParser().dateFromString(text)) << text;
}

TEST(DateFormatter, PatternsInUTCAndLocalesAndStyles)
{
    DateFormatter utc;
    utc.setLocale(Locale::posix());
    utc.setTimeZone(TimeZone::utc());
    utc.setDateFormat("yyyy-MM-dd'T'HH:mm:ss.SSS'Z' EEE MMM");
    EXPECT_EQ(utc.stringFromDate(Date{1435777200.25}), "2015-07-01T19:00:00.250Z Wed Jul");

    DateFormatter german;
    german.setLocale(Locale("de_DE"));
    german.setTimeZone(TimeZone::utc());
    german.setDateFormat("EEEE, d. MMMM yyyy");
    EXPECT_EQ(german.stringFromDate(Date{1435777200}), "Mittwoch, 1. Juli 2015");

    DateFormatter styled;
    styled.setLocale(Locale("en_US"));
    styled.setTimeZone(TimeZone::utc());
    styled.setDateStyle(DateFormatter::Style::Medium);
    styled.setTimeStyle(DateFormatter::Style::None);
    EXPECT_EQ(styled.stringFromDate(Date{1435777200}), "Jul 1, 2015");
}

TEST(Locale, CurrentFollowsTheEnvironment)
{
    const char* saved = std::getenv("LC_ALL");
    std::string savedValue = saved ? saved : "";
    setenv("LC_ALL", "ja_JP.UTF-8", 1);
    EXPECT_EQ(Locale::current().identifier(), "ja_JP");
    setenv("LC_ALL", "C", 1);
    EXPECT_EQ(Locale::current(), Locale::posix());
    if (saved)
        setenv("LC_ALL", savedValue.c_str(), 1);
    else
        unsetenv("LC_ALL");
    EXPECT_FALSE(Locale::preferredLanguages().empty());
}
