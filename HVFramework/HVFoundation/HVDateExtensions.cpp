/*
 * Formats and parses dates in fixed layouts, hands out date formatters from a process-wide cache,
 * and picks the application's language from the user's preferred languages. The cache is keyed by
 * locale hash plus styles or format text. A formatter is built and configured once under the cache
 * lock, then shared as const by every caller. Keys are recorded in creation order and never
 * removed. The list of localizations has its own lock and is copied out before matching, so a
 * concurrent setAppLocalizations cannot change it mid-loop.
 */
#include "HVFramework/HVFoundation/HVDateExtensions.h"

#include <fmt/format.h>

#include <map>
#include <mutex>

namespace HV {

namespace {

// Function-local statics exist from their first use, whatever order other static objects are
// initialised in.
std::mutex& cacheMutex()
{
    static std::mutex mutex;
    return mutex;
}

// byKey holds the formatters; order exists because a std::map iterates by key, not by creation
// time, and formatterCacheKeys promises creation order.
struct FormatterCache {
    std::map<std::string, std::shared_ptr<platform::DateFormatter>> byKey;
    std::vector<std::string> order;
};

FormatterCache& cache()
{
    // Allocated and never deleted, so the cache is not destroyed at exit and callers running
    // during static destruction still find it.
    static auto* made = new FormatterCache;
    return *made;
}

template <class Configure>
std::shared_ptr<const platform::DateFormatter> cached(const std::string& key, Configure&& configure)
{
    // Lookup and creation run under one lock, so two threads asking for the same key get the same
    // formatter and configure runs once per key.
    std::lock_guard lock(cacheMutex());
    auto& entries = cache();
    auto found = entries.byKey.find(key);
    if (found != entries.byKey.end())
        return found->second;
    auto formatter = std::make_shared<platform::DateFormatter>();
    // The configure step runs while the formatter is still mutable and before any other caller can
    // see it.
    configure(*formatter);
    // The key was just found absent, so this always inserts and order never holds a key twice.
    entries.byKey.emplace(key, formatter);
    entries.order.push_back(key);
    return formatter;
}

std::vector<std::string>& appLocalizations()
{
    // Stays "en" until setAppLocalizations replaces it.
    static std::vector<std::string> languages{"en"};
    return languages;
}

std::mutex& localizationsMutex()
{
    static std::mutex mutex;
    return mutex;
}

// The text before the first '-' or '_': "en-US" and "en_GB" both give "en"; an identifier with
// neither is returned whole.
std::string languageOf(const std::string& identifier)
{
    auto cut = identifier.find_first_of("-_");
    return cut == std::string::npos ? identifier : identifier.substr(0, cut);
}

} // namespace

std::optional<platform::Date> dateFromPSTString(const platform::Value& text)
{
    if (!text.isString())
        return std::nullopt;
    // One parser is kept across calls and every parse runs under this lock.
    static std::mutex mutex;
    static std::unique_ptr<platform::DateFormatter> parser;
    std::lock_guard lock(mutex);
    if (!parser) {
        parser = std::make_unique<platform::DateFormatter>();
        parser->setLocale(platform::Locale::posix());
        parser->setDateFormat("yyyy-MM-dd HH:mm:ss");
        parser->setTimeZone(*platform::TimeZone::fromAbbreviation("PST"));
        parser->setCalendar("gregorian");
    }
    return parser->dateFromString(text.string());
}

// A fresh formatter on each call, not one from the cache.
std::string UTCFormatDate(platform::Date date)
{
    platform::DateFormatter formatter;
    formatter.setTimeZone(platform::TimeZone::utc());
    formatter.setDateFormat("yyyy-MM-dd HH:mm:ss");
    formatter.setLocale(platform::Locale::posix());
    return formatter.stringFromDate(date);
}

// Locale hash 42 with styles 1 and 0 gives "42.1.0".
std::string cacheKeyWithDateStyle(DateStyle dateStyle, DateStyle timeStyle, const platform::Locale& locale)
{
    return fmt::format("{}.{}.{}", locale.hash(), static_cast<unsigned long>(dateStyle),
                       static_cast<unsigned long>(timeStyle));
}

std::string cacheKeyWithDateFormat(const std::string& format, const platform::Locale& locale)
{
    return fmt::format("{}.{}", locale.hash(), format);
}

std::shared_ptr<const platform::DateFormatter> formatterWithDateStyle(DateStyle dateStyle, DateStyle timeStyle,
                                                                      const platform::Locale& locale)
{
    // The lambda captures by reference; this is sound because cached() runs it before returning.
    return cached(cacheKeyWithDateStyle(dateStyle, timeStyle, locale), [&](platform::DateFormatter& formatter) {
        formatter.setDateStyle(dateStyle);
        formatter.setTimeStyle(timeStyle);
        formatter.setLocale(locale);
    });
}

std::shared_ptr<const platform::DateFormatter> formatterWithDateStyle(DateStyle dateStyle, DateStyle timeStyle)
{
    // The current locale is read on every call, so a changed locale selects another cache entry
    // instead of altering one already handed out.
    return formatterWithDateStyle(dateStyle, timeStyle, platform::Locale::current());
}

std::shared_ptr<const platform::DateFormatter> formatterWithDateFormat(const std::string& format,
                                                                       const platform::Locale& locale)
{
    return cached(cacheKeyWithDateFormat(format, locale), [&](platform::DateFormatter& formatter) {
        formatter.setDateFormat(format);
        formatter.setLocale(locale);
    });
}

std::shared_ptr<const platform::DateFormatter> formatterWithDateFormat(const std::string& format)
{
    return formatterWithDateFormat(format, platform::Locale::current());
}

std::string cachedLocalizedStringFromDate(platform::Date date, const std::string& format)
{
    return formatterWithDateFormat(format)->stringFromDate(date);
}

std::string cachedLocalizedStringFromDate(platform::Date date, DateStyle dateStyle, DateStyle timeStyle)
{
    return formatterWithDateStyle(dateStyle, timeStyle)->stringFromDate(date);
}

std::vector<std::string> formatterCacheKeys()
{
    std::lock_guard lock(cacheMutex());
    // Returns a copy taken under the lock.
    return cache().order;
}

std::string deviceLanguageID() { return platform::Locale::preferredLanguages().front(); }

std::string deviceLocaleID() { return platform::Locale::current().identifier(); }

std::string appLanguageID()
{
    std::vector<std::string> localizations;
    {
        std::lock_guard lock(localizationsMutex());
        localizations = appLocalizations();
    }
    // The user's order wins. Preferred ["fr-FR", "es-MX"] with localizations ["en", "es"]: "fr"
    // matches nothing, then "es-MX" matches "es" by language, so "es" is returned.
    for (const auto& preferred : platform::Locale::preferredLanguages()) {
        for (const auto& localization : localizations) {
            if (preferred == localization || languageOf(preferred) == languageOf(localization))
                return localization;
        }
    }
    // The list can be empty after setAppLocalizations({}); "en" answers then.
    return localizations.empty() ? "en" : localizations.front();
}

std::string localeIDForAppLanguage(const std::string& languageID)
{
    if (languageID == "es")
        return "es_ES";
    if (languageID == "ja")
        return "ja_JP";
    if (languageID == "ko")
        return "ko_KR";
    return "en_US";
}

std::string preferredAppLocaleID() { return localeIDForAppLanguage(appLanguageID()); }

void setAppLocalizations(std::vector<std::string> languageIDs)
{
    std::lock_guard lock(localizationsMutex());
    appLocalizations() = std::move(languageIDs);
}

} // namespace HV
