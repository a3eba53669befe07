#pragma once
// Dates as people read them: locales, time zones and formatters with ICU date patterns
// ("yyyy-MM-dd HH:mm:ss") or date/time styles, over libicu.
//
// Threads: a formatter is used by one thread at a time; Locale and TimeZone are plain values.

#include "platform/foundation/value.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// A locale by its identifier ("en_US", "en_US_POSIX", "ja_JP").
class Locale {
public:
    Locale() = default;
    explicit Locale(std::string identifier) : identifier_(std::move(identifier)) {}

    // The user's locale, read from the environment each time it is asked (LC_ALL, LC_TIME,
    // LANG), "en_US_POSIX" for the C and POSIX locales.
    static Locale current();
    static Locale posix() { return Locale("en_US_POSIX"); }
    // The user's preferred languages, most preferred first (BCP 47, "en-US"); never empty.
    static std::vector<std::string> preferredLanguages();

    const std::string& identifier() const { return identifier_; }
    // Equal locales hash equal.
    std::size_t hash() const { return std::hash<std::string>()(identifier_); }
    friend bool operator==(const Locale&, const Locale&) = default;

private:
    std::string identifier_ = "en_US_POSIX";
};

class TimeZone {
public:
    // Olson names ("America/Los_Angeles", "UTC").
    explicit TimeZone(std::string name) : name_(std::move(name)) {}
    static TimeZone utc() { return TimeZone("UTC"); }
    // The process's zone (TZ, else the system's).
    static TimeZone system();
    // The zone a common abbreviation stands for ("PST" and "PDT" -> America/Los_Angeles, "EST" ->
    // America/New_York, "GMT"/"UTC" -> UTC, ...); nullopt for an unknown one.
    static std::optional<TimeZone> fromAbbreviation(std::string_view abbreviation);

    const std::string& name() const { return name_; }
    // Seconds east of UTC at that instant (daylight saving included).
    int secondsFromGMT(Date date) const;
    friend bool operator==(const TimeZone&, const TimeZone&) = default;

private:
    std::string name_;
};

class DateFormatter {
public:
    enum class Style { None = 0, Short = 1, Medium = 2, Long = 3, Full = 4 };

    DateFormatter();
    ~DateFormatter();
    DateFormatter(const DateFormatter&) = delete;
    DateFormatter& operator=(const DateFormatter&) = delete;

    // A fixed ICU pattern; setting one clears the styles' effect.
    void setDateFormat(std::string pattern);
    void setDateStyle(Style style);
    void setTimeStyle(Style style);
    void setLocale(Locale locale);
    void setTimeZone(TimeZone zone);
    // Gregorian is the default; other ICU calendar names ("buddhist", "japanese") work too.
    void setCalendar(std::string calendar);
    // Lenient parsing accepts what a strict parse refuses (out-of-range fields roll over).
    void setLenient(bool lenient);

    const std::string& dateFormat() const;
    Style dateStyle() const;
    Style timeStyle() const;
    const Locale& locale() const;
    const TimeZone& timeZone() const;

    std::string stringFromDate(Date date) const;
    // The whole text must match; nullopt otherwise.
    std::optional<Date> dateFromString(std::string_view text) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace platform
