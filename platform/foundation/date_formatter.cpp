/*
 * Connects the platform's Locale, TimeZone and DateFormatter values to libicu. Locale reads the
 * POSIX environment on every call, and TimeZone holds an Olson name that becomes an icu::TimeZone
 * only when an offset or a formatter needs it. DateFormatter keeps its settings in Impl and builds
 * one icu::DateFormat lazily in icuFormat(). Each setter drops that object, so the next
 * stringFromDate or dateFromString rebuilds it from the current settings. All text crosses into
 * ICU as UTF-8 through toICU and fromICU.
 */
#include "platform/foundation/date_formatter.h"

#include <unicode/calendar.h>
#include <unicode/datefmt.h>
#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>


#include <cstdlib>
#include <map>
#include <mutex>

namespace platform {

namespace {

// The length is narrowed to int32_t because that is the size type ICU's StringPiece takes.
icu::UnicodeString toICU(std::string_view text)
{
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string fromICU(const icu::UnicodeString& text)
{
    std::string out;
    text.toUTF8String(out);
    return out;
}

// The first non-empty variable wins, in the order LC_ALL, LC_TIME, LANG. When all three are unset
// or empty, the result is "C", which current() maps to en_US_POSIX.
std::string localeFromEnvironment()
{
    for (const char* name : {"LC_ALL", "LC_TIME", "LANG"}) {
        const char* value = std::getenv(name);
        if (value && *value)
            return value;
    }
    return "C";
}

} // namespace

Locale Locale::current()
{
    std::string posixName = localeFromEnvironment();
    // "de_DE.UTF-8@euro" -> "de_DE".
    auto cut = posixName.find_first_of(".@");
    if (cut != std::string::npos)
        posixName.resize(cut);
    // An empty name counts as POSIX, the same as C and POSIX. For example, "@euro" alone is cut at
    // 0 and leaves an empty name.
    if (posixName.empty() || posixName == "C" || posixName == "POSIX")
        return posix();
    return Locale(posixName);
}

std::vector<std::string> Locale::preferredLanguages()
{
    std::vector<std::string> languages;
    // LANGUAGE lists the user's languages in order ("de:en"); otherwise the locale's language.
    if (const char* list = std::getenv("LANGUAGE"); list && *list) {
        std::string text = list;
        std::size_t start = 0;
        // The <= test lets the segment after the last colon be read, and empty segments such as
        // the middle of "de::en" are skipped. Example: "de_DE:en" yields "de-DE", then "en".
        while (start <= text.size()) {
            auto end = text.find(':', start);
            if (end == std::string::npos)
                end = text.size();
            std::string entry = text.substr(start, end - start);
            if (!entry.empty()) {
                for (auto& c : entry)
                    if (c == '_')
                        c = '-';
                languages.push_back(entry);
            }
            start = end + 1;
        }
    }
    // LANGUAGE may be unset, empty or only colons; in each case the current locale fills in, so
    // the list always has an entry. en_US_POSIX is reported as en-US.
    if (languages.empty()) {
        std::string identifier = current().identifier();
        if (identifier == "en_US_POSIX")
            identifier = "en_US";
        for (auto& c : identifier)
            if (c == '_')
                c = '-';
        languages.push_back(identifier);
    }
    return languages;
}

TimeZone TimeZone::system()
{
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::detectHostTimeZone());
    icu::UnicodeString id;
    zone->getID(id);
    std::string name = fromICU(id);
    // An empty id, or ICU's "Etc/Unknown" for a zone it cannot detect, becomes UTC.
    return TimeZone(name.empty() || name == "Etc/Unknown" ? "UTC" : name);
}

std::optional<TimeZone> TimeZone::fromAbbreviation(std::string_view abbreviation)
{
    // Abbreviations name the region zone, so daylight saving applies: "PST" in July is -07:00.
    static const std::map<std::string, std::string, std::less<>> table = {
        {"UTC", "UTC"},
        {"GMT", "UTC"},
        {"BST", "Europe/London"},
        {"CET", "Europe/Paris"},
        {"CEST", "Europe/Paris"},
        {"EET", "Europe/Istanbul"},
        {"EST", "America/New_York"},
        {"EDT", "America/New_York"},
        {"CST", "America/Chicago"},
        {"CDT", "America/Chicago"},
        {"MST", "America/Denver"},
        {"MDT", "America/Denver"},
        {"PST", "America/Los_Angeles"},
        {"PDT", "America/Los_Angeles"},
        {"AKST", "America/Juneau"},
        {"HST", "Pacific/Honolulu"},
        {"JST", "Asia/Tokyo"},
        {"KST", "Asia/Seoul"},
        {"IST", "Asia/Calcutta"},
        {"MSK", "Europe/Moscow"},
    };
    // The lookup is case-sensitive. std::less<> lets it search with the string_view without
    // building a std::string.
    auto found = table.find(abbreviation);
    if (found == table.end())
        return std::nullopt;
    return TimeZone(found->second);
}

int TimeZone::secondsFromGMT(Date date) const
{
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(toICU(name_)));
    int32_t raw = 0, dst = 0;
    UErrorCode status = U_ZERO_ERROR;
    // getOffset takes milliseconds since 1970, and false marks that instant as UTC. Raw plus
    // daylight gives the total: Los Angeles in July is -28800000 + 3600000 = -25200000 ms, which
    // is -25200 s. A failed lookup returns 0.
    zone->getOffset(date.secondsSince1970 * 1000.0, false, raw, dst, status);
    return U_SUCCESS(status) ? (raw + dst) / 1000 : 0;
}

struct DateFormatter::Impl {
    std::string pattern;
    Style dateStyle = Style::None;
    Style timeStyle = Style::None;
    Locale locale = Locale::current();
    TimeZone timeZone = TimeZone::system();
    std::string calendar = "gregorian";
    bool lenient = false;
    // This is mutable so the const formatting calls can build it, and null whenever a setter has
    // changed a setting.
    mutable std::unique_ptr<icu::DateFormat> format; // made on first use after a change

    // None maps to kNone, which leaves that half out of a style-based format.
    static icu::DateFormat::EStyle icuStyle(Style style)
    {
        switch (style) {
        case Style::Short: return icu::DateFormat::kShort;
        case Style::Medium: return icu::DateFormat::kMedium;
        case Style::Long: return icu::DateFormat::kLong;
        case Style::Full: return icu::DateFormat::kFull;
        case Style::None: break;
        }
        return icu::DateFormat::kNone;
    }

    icu::DateFormat& icuFormat() const
    {
        if (format)
            return *format;
        icu::Locale icuLocale(locale.identifier() == "en_US_POSIX" ? "en_US_POSIX" : locale.identifier().c_str());
        // The calendar travels as a locale keyword, for example en_US@calendar=buddhist. The
        // status is then reset so that a failed keyword does not block building the formatter.
        icu::Locale withCalendar(icuLocale);
        UErrorCode status = U_ZERO_ERROR;
        withCalendar.setKeywordValue("calendar", calendar.c_str(), status);
        status = U_ZERO_ERROR;
        // A non-empty pattern takes precedence over the styles, and with neither set an empty
        // pattern is used. If ICU rejects the pattern, a formatter with an empty pattern is made
        // in its place.
        if (!pattern.empty() || (dateStyle == Style::None && timeStyle == Style::None)) {
            format = std::make_unique<icu::SimpleDateFormat>(toICU(pattern), withCalendar, status);
            if (U_FAILURE(status))
                format = std::make_unique<icu::SimpleDateFormat>(icu::UnicodeString(), withCalendar, status);
        } else {
            format.reset(icu::DateFormat::createDateTimeInstance(icuStyle(dateStyle), icuStyle(timeStyle), withCalendar));
        }
        // The zone and leniency are applied after creation so that they hold for both kinds of
        // formatter; adoptTimeZone takes ownership of the new zone.
        format->adoptTimeZone(icu::TimeZone::createTimeZone(toICU(timeZone.name())));
        format->setLenient(lenient);
        return *format;
    }
};

DateFormatter::DateFormatter() : impl_(std::make_unique<Impl>()) {}
DateFormatter::~DateFormatter() = default;

void DateFormatter::setDateFormat(std::string pattern)
{
    impl_->pattern = std::move(pattern);
    impl_->format.reset();
}

void DateFormatter::setDateStyle(Style style)
{
    // Setting a style clears the pattern, since icuFormat would otherwise keep using the pattern.
    // setDateFormat does not reset the styles; they just go unused while a pattern is set.
    impl_->dateStyle = style;
    impl_->pattern.clear();
    impl_->format.reset();
}

void DateFormatter::setTimeStyle(Style style)
{
    impl_->timeStyle = style;
    impl_->pattern.clear();
    impl_->format.reset();
}

void DateFormatter::setLocale(Locale locale)
{
    impl_->locale = std::move(locale);
    impl_->format.reset();
}

void DateFormatter::setTimeZone(TimeZone zone)
{
    impl_->timeZone = std::move(zone);
    impl_->format.reset();
}

void DateFormatter::setCalendar(std::string calendar)
{
    impl_->calendar = std::move(calendar);
    impl_->format.reset();
}

void DateFormatter::setLenient(bool lenient)
{
    impl_->lenient = lenient;
    impl_->format.reset();
}

const std::string& DateFormatter::dateFormat() const { return impl_->pattern; }
DateFormatter::Style DateFormatter::dateStyle() const { return impl_->dateStyle; }
DateFormatter::Style DateFormatter::timeStyle() const { return impl_->timeStyle; }
const Locale& DateFormatter::locale() const { return impl_->locale; }
const TimeZone& DateFormatter::timeZone() const { return impl_->timeZone; }

std::string DateFormatter::stringFromDate(Date date) const
{
    icu::UnicodeString out;
    // ICU works in milliseconds held as a double, so 1.5 s after 1970 is passed as 1500.0.
    impl_->icuFormat().format(date.secondsSince1970 * 1000.0, out);
    return fromICU(out);
}

std::optional<Date> DateFormatter::dateFromString(std::string_view text) const
{
    icu::UnicodeString input = toICU(text);
    icu::ParsePosition position(0);
    UDate parsed = impl_->icuFormat().parse(input, position);
    // A parse is refused if it failed (error index set), stopped short of the end (as with
    // "2024-01-02 junk"), or was given empty text.
    if (position.getErrorIndex() >= 0 || position.getIndex() != input.length() || input.isEmpty())
        return std::nullopt;
    return Date{parsed / 1000.0};
}

} // namespace platform
