/*
 * Turns dates into display text in the system time zone. Calendar differences come from ICU's
 * Gregorian calendar through difference(), counted phrases from HV::foundationLocalizedString, and
 * fixed-pattern text from formatDate's cached formatters. transformedValue dispatches on the
 * transformer's type to the relative, tiny relative or absolute forms. locale_ is read and written
 * only under mutex_.
 */
#include "HVFramework/HVFoundation/LocalizedDateValueTransformer.h"

#include "HVFramework/HVFoundation/HVFoundationStrings.h"
#include "platform/foundation/format.h"

#include <unicode/calendar.h>
#include <unicode/gregocal.h>
#include <unicode/timezone.h>

#include <cmath>
#include <map>

namespace {

// Bit flags choosing which fields difference() counts.
constexpr unsigned kYears = 1 << 0, kMonths = 1 << 1, kWeeks = 1 << 2, kDays = 1 << 3, kHours = 1 << 4,
                   kMinutes = 1 << 5, kSeconds = 1 << 6;

// A Gregorian calendar set to the date in the system zone; the calendar takes the released zone,
// and UDate counts milliseconds, hence * 1000.
std::unique_ptr<icu::Calendar> calendarAt(platform::Date date)
{
    UErrorCode status = U_ZERO_ERROR;
    auto zoneName = platform::TimeZone::system().name();
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zoneName)));
    auto calendar = std::make_unique<icu::GregorianCalendar>(zone.release(), status);
    calendar->setTime(date.secondsSince1970 * 1000.0, status);
    return calendar;
}

// The calendar difference in the units asked for, largest first, each unit taking what the larger
// ones left (ICU's fieldDifference moves the calendar forward by the counted amount).
LocalizedDateValueTransformer::DateComponents difference(platform::Date from, platform::Date to, unsigned units)
{
    LocalizedDateValueTransformer::DateComponents result;
    auto calendar = calendarAt(from);
    UDate target = to.secondsSince1970 * 1000.0;
    UErrorCode status = U_ZERO_ERROR;
    // Counts a field only when its bit is set, in the order of the calls below; because each count
    // advances the calendar, 14 months come out as years 1, months 2. All calls share one status,
    // so a failure in any of them gives default components.
    auto take = [&](unsigned unit, UCalendarDateFields field, std::int64_t& out) {
        if (units & unit)
            out = calendar->fieldDifference(target, field, status);
    };
    take(kYears, UCAL_YEAR, result.years);
    take(kMonths, UCAL_MONTH, result.months);
    take(kWeeks, UCAL_WEEK_OF_YEAR, result.weeksOfYear);
    take(kDays, UCAL_DATE, result.days);
    take(kHours, UCAL_HOUR_OF_DAY, result.hours);
    take(kMinutes, UCAL_MINUTE, result.minutes);
    take(kSeconds, UCAL_SECOND, result.seconds);
    if (U_FAILURE(status))
        return {};
    return result;
}

int calendarYear(platform::Date date)
{
    UErrorCode status = U_ZERO_ERROR;
    return calendarAt(date)->get(UCAL_YEAR, status);
}

// Formatters by pattern for the current locale and zone: made once each, used under a lock.
std::string formatDate(platform::Date date, const std::string& pattern)
{
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<platform::DateFormatter>> formatters;
    // The locale identifier and zone name are part of the key, so a change of either gets a new
    // formatter instead of one configured for the old values.
    std::string key = platform::Locale::current().identifier() + "|" + platform::TimeZone::system().name() + "|" + pattern;
    // The lock covers creation and stringFromDate alike, since callers share each formatter.
    std::lock_guard lock(mutex);
    auto& formatter = formatters[key];
    if (!formatter) {
        formatter = std::make_unique<platform::DateFormatter>();
        formatter->setLocale(platform::Locale::current());
        formatter->setTimeZone(platform::TimeZone::system());
        formatter->setDateFormat(pattern);
    }
    return formatter->stringFromDate(date);
}

std::string counted(const std::string& key, std::int64_t count)
{
    // The localized string is the format, and the count fills it.
    return platform::format(HV::foundationLocalizedString(key), {count});
}

} // namespace

std::shared_ptr<LocalizedDateValueTransformer> LocalizedDateValueTransformer::localizedDateValueTransformerWithType(
    std::uint64_t type)
{
    return localizedDateValueTransformerWithLocale(platform::Locale::current(), type);
}

std::shared_ptr<LocalizedDateValueTransformer> LocalizedDateValueTransformer::localizedDateValueTransformerWithLocale(
    platform::Locale locale, std::uint64_t type)
{
    auto transformer = platform::makeObject<LocalizedDateValueTransformer>();
    transformer->locale_ = std::move(locale);
    transformer->localizedDateType_ = type;
    return transformer;
}

platform::Locale LocalizedDateValueTransformer::locale() const
{
    std::lock_guard lock(mutex_);
    return locale_;
}

void LocalizedDateValueTransformer::setLocale(platform::Locale locale)
{
    std::lock_guard lock(mutex_);
    locale_ = std::move(locale);
}

platform::Value LocalizedDateValueTransformer::transformedValue(const platform::Value& value) const
{
    if (value.isNil())
        return {};
    // For values that are neither nil nor dates, types up to Absolute give nil and larger types
    // pass the value through.
    if (!value.isDate())
        return localizedDateType_ <= Absolute ? platform::Value() : value;
    switch (localizedDateType_) {
    case Relative: return platform::Value(relativeDateString(value.date()));
    case TinyRelative: return platform::Value(tinyRelativeDateStringFromDate(value.date()));
    case Absolute: return platform::Value(absoluteDateString(value.date()));
    default: return value;
    }
}

LocalizedDateValueTransformer::DateComponents LocalizedDateValueTransformer::dateComponentsFromDate(platform::Date from,
                                                                                                   platform::Date to)
{
    return difference(from, to, kYears | kMonths | kWeeks | kDays | kHours | kMinutes | kSeconds);
}

LocalizedDateValueTransformer::DateComponents LocalizedDateValueTransformer::dateComponentsFromDate(platform::Date from)
{
    return dateComponentsFromDate(from, platform::Date::now());
}

std::string LocalizedDateValueTransformer::relativeDateString(platform::Date date)
{
    // Only strictly past dates take the past wording; now and later take the future wording.
    if (date.timeIntervalSinceNow() < 0)
        return relativePastDateStringFromDate(date);
    return relativeFutureDateStringFromDate(date);
}

std::string LocalizedDateValueTransformer::relativePastDateStringFromDate(platform::Date date)
{
    // Counts from the date to now, and the largest unit of at least one wins: 3 hours 40 minutes
    // ago gives the plural hour key with 3.
    auto c = dateComponentsFromDate(date);
    auto pick = [](std::int64_t count, const char* one, const char* many) {
        return counted(count == 1 ? one : many, count);
    };
    if (c.years >= 1)
        return pick(c.years, "app.date.relative.year", "app.date.relative.years");
    if (c.months >= 1)
        return pick(c.months, "app.date.relative.month", "app.date.relative.months");
    if (c.weeksOfYear >= 1)
        return pick(c.weeksOfYear, "app.date.relative.week", "app.date.relative.weeks");
    if (c.days >= 1)
        return pick(c.days, "app.date.relative.day", "app.date.relative.days");
    if (c.hours > 0)
        return pick(c.hours, "app.date.relative.hour", "app.date.relative.hours");
    // Under an hour, two or more minutes take the plural key and exactly one takes the singular;
    // anything less reads as "just now", since seconds are never shown.
    if (c.minutes >= 2)
        return counted("app.date.relative.minutes", c.minutes);
    if (c.minutes == 1)
        return counted("app.date.relative.minute", 1);
    return HV::foundationLocalizedString("app.date.justnow");
}

std::string LocalizedDateValueTransformer::relativeFutureDateStringFromDate(platform::Date date)
{
    auto c = dateComponentsFromDate(platform::Date::now(), date);
    // Less than three days ahead, with no weeks or months, gives weekday and time (2 days 5 hours
    // ahead -> "EEEE 'at' h:mma"); anything further falls to the absolute form.
    if (c.months < 1 && c.weeksOfYear < 1 && c.days < 3)
        return formatDate(date, "EEEE 'at' h:mma");
    return absoluteDateString(date);
}

std::string LocalizedDateValueTransformer::absoluteDateString(platform::Date date)
{
    // Years are compared in the system zone; a date in the current year omits yyyy.
    if (calendarYear(date) == calendarYear(platform::Date::now()))
        return formatDate(date, "MMM d 'at' h:mma");
    return formatDate(date, "MMM d, yyyy 'at' h:mma");
}

std::string LocalizedDateValueTransformer::tinyRelativeDateStringFromDate(platform::Date date)
{
    // Months are left out, so their span is counted in weeks instead: 40 days ago is 5 weeks 5
    // days, giving "5w". A future date gives negative counts, and llabs makes 3 hours ahead and 3
    // hours ago both "3h".
    auto c = difference(date, platform::Date::now(), kYears | kWeeks | kDays | kHours | kMinutes | kSeconds);
    auto text = [](const char* format, std::int64_t count) {
        return platform::format(format, {static_cast<std::int64_t>(std::llabs(count))});
    };
    // The first nonzero unit wins; when all are zero the result is "0s".
    if (c.years != 0)
        return text("%dy", c.years);
    if (c.weeksOfYear != 0)
        return text("%dw", c.weeksOfYear);
    if (c.days != 0)
        return text("%dd", c.days);
    if (c.hours != 0)
        return text("%dh", c.hours);
    if (c.minutes != 0)
        return text("%dm", c.minutes);
    return text("%ds", c.seconds);
}
