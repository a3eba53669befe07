#pragma once
// Dates with fixed formats, a process-wide cache of shared date formatters, and the locale
// identifiers of the user's and the application's language.
//
// Threads: any; the cache and the shared PST parser take a lock. Cached formatters are shared by
// every caller and must not be changed (they are handed out const).

#include "platform/foundation/date_formatter.h"
#include "platform/foundation/value.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace HV {

using DateStyle = platform::DateFormatter::Style;

// Parses "yyyy-MM-dd HH:mm:ss" in Pacific time (daylight saving included) with the POSIX
// locale. nil, null, a non-text value or text in another layout give nullopt.
std::optional<platform::Date> dateFromPSTString(const platform::Value& text);
// "yyyy-MM-dd HH:mm:ss" in UTC. Machine timestamps: always the POSIX locale (Western digits and
// Gregorian calendar whatever the user's locale).
std::string UTCFormatDate(platform::Date date);

std::shared_ptr<const platform::DateFormatter> formatterWithDateStyle(DateStyle dateStyle, DateStyle timeStyle,
                                                                      const platform::Locale& locale);
// With the user's current locale.
std::shared_ptr<const platform::DateFormatter> formatterWithDateStyle(DateStyle dateStyle, DateStyle timeStyle);
std::shared_ptr<const platform::DateFormatter> formatterWithDateFormat(const std::string& format,
                                                                       const platform::Locale& locale);
std::shared_ptr<const platform::DateFormatter> formatterWithDateFormat(const std::string& format);
std::string cachedLocalizedStringFromDate(platform::Date date, const std::string& format);
std::string cachedLocalizedStringFromDate(platform::Date date, DateStyle dateStyle, DateStyle timeStyle);
// "<locale hash>.<date style>.<time style>" and "<locale hash>.<format>".
std::string cacheKeyWithDateStyle(DateStyle dateStyle, DateStyle timeStyle, const platform::Locale& locale);
std::string cacheKeyWithDateFormat(const std::string& format, const platform::Locale& locale);
// The keys of the cache, in the order they were made. Entries are never removed.
std::vector<std::string> formatterCacheKeys();

// The first of the user's preferred languages ("en-US").
std::string deviceLanguageID();
// The identifier of the user's current locale ("en_US").
std::string deviceLocaleID();
// The first of the application's localizations that the user prefers (by language), else "en".
std::string appLanguageID();
// "es_ES" for "es", "ja_JP" for "ja", "ko_KR" for "ko", "en_US" for anything else.
std::string preferredAppLocaleID();
std::string localeIDForAppLanguage(const std::string& languageID);
// The languages the application is localized in (the bundle layer sets them from its resources;
// "en" until then).
void setAppLocalizations(std::vector<std::string> languageIDs);

} // namespace HV
