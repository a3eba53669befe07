#pragma once
// Shows a date relative to now, in the framework's localized texts:
//   type 0: "5 minutes ago" for the past, "Friday at 3:05PM" or "Mar 4 at 3:05PM" for the future;
//   type 1: tiny "5m", "3h", "2w" (past and future alike);
//   type 2: absolute "Mar 4 at 3:05PM", "Mar 4, 2019 at 3:05PM" outside the current year.
// Any other type passes the value through; nil stays nil.
//
// Calendar arithmetic is the Gregorian calendar in the process's time zone (TZ); "now" is
// platform::clock(), so tests fix it with platform::ManualClockScope.

#include "platform/foundation/date_formatter.h"
#include "platform/foundation/value_transformer.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class LocalizedDateValueTransformer : public platform::ValueTransformer {
    PLATFORM_OBJECT(LocalizedDateValueTransformer, platform::ValueTransformer)
public:
    enum Type : std::uint64_t { Relative = 0, TinyRelative = 1, Absolute = 2 };

    // The difference between two dates, largest units first: 8 days is 1 week and 1 day.
    struct DateComponents {
        std::int64_t years = 0;
        std::int64_t months = 0;
        std::int64_t weeksOfYear = 0;
        std::int64_t days = 0;
        std::int64_t hours = 0;
        std::int64_t minutes = 0;
        std::int64_t seconds = 0;
    };

    // With the user's current locale.
    static std::shared_ptr<LocalizedDateValueTransformer> localizedDateValueTransformerWithType(std::uint64_t type);
    static std::shared_ptr<LocalizedDateValueTransformer> localizedDateValueTransformerWithLocale(
        platform::Locale locale, std::uint64_t type);

    platform::Value transformedValue(const platform::Value& value) const override;

    static std::string relativeDateString(platform::Date date);
    static std::string relativePastDateStringFromDate(platform::Date date);
    static std::string relativeFutureDateStringFromDate(platform::Date date);
    static std::string tinyRelativeDateStringFromDate(platform::Date date);
    static std::string absoluteDateString(platform::Date date);
    // Years, months, weeks of year, days, hours, minutes and seconds from one date to the other.
    static DateComponents dateComponentsFromDate(platform::Date from, platform::Date to);
    static DateComponents dateComponentsFromDate(platform::Date from);

    std::uint64_t localizedDateType() const { return localizedDateType_; }
    void setLocalizedDateType(std::uint64_t type) { localizedDateType_ = type; }
    // Kept for callers that read it back; the texts follow the user's locale.
    platform::Locale locale() const;
    void setLocale(platform::Locale locale);

private:
    LocalizedDateValueTransformer() = default;

    std::uint64_t localizedDateType_ = Relative;
    mutable std::mutex mutex_;
    platform::Locale locale_;
};
