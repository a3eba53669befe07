/*
 * Covers parsing of a fixed Pacific-time text layout, UTC formatting that ignores the user's
 * locale, a formatter cache keyed by locale hash plus a format or styles, and the mapping between
 * app, device and locale language IDs. Environment changes go through EnvironmentScope, which
 * restores them when the scope ends. The app localization list set in the last test persists in
 * the process.
 */
#include "HVFramework/HVFoundation/HVDateExtensions.h"

#include <gtest/gtest.h>

#include <cstdlib>

using platform::Date;
using platform::Value;

namespace {

// Sets an environment variable for the scope of a test.
class EnvironmentScope {
public:
    // Saves any previous value before overwriting so the destructor can restore it. Only the
    // pointer to the name is kept, so the name must outlive the scope, as string literals do.
    EnvironmentScope(const char* name, const char* value) : name_(name)
    {
        if (const char* old = std::getenv(name))
            saved_ = old;
        setenv(name, value, 1);
    }
    // Puts back the saved value, or removes the variable if it was unset before.
    ~EnvironmentScope()
    {
        if (saved_)
            setenv(name_, saved_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> saved_;
};

} // namespace

TEST(HVDateExtensions, PSTParsing)
{
    auto july = HV::dateFromPSTString(Value("2015-07-01 12:00:00"));
    ASSERT_TRUE(july);
    EXPECT_EQ(*july, Date{1435777200}) << "noon PDT is 19:00 UTC";
    EXPECT_EQ(HV::dateFromPSTString(Value("2015-01-01 12:00:00")), Date{1420142400}) << "noon PST is 20:00 UTC";
    // A missing value, null, an ISO layout with "T" and "Z", and a number all yield no date.
    for (const Value& nothing : {Value(), Value::null(), Value("2015-07-01T12:00:00Z"), Value(42)})
        EXPECT_FALSE(HV::dateFromPSTString(nothing)) << nothing.description();
}

TEST(HVDateExtensions, UTCFormattingIgnoresTheUsersLocale)
{
    // A user locale with other digits and calendar must not change a machine timestamp.
    EnvironmentScope locale("LC_ALL", "ar_SA.UTF-8");
    // The .9 fraction is dropped, not rounded, so the seconds read :00.
    EXPECT_EQ(HV::UTCFormatDate(Date{1435777200.9}), "2015-07-01 19:00:00");
}

TEST(HVDateExtensions, FormatterCacheSharesFormatters)
{
    auto first = HV::formatterWithDateFormat("yyyy", platform::Locale("en_US"));
    auto second = HV::formatterWithDateFormat("yyyy", platform::Locale("en_US"));
    // The same format and locale return the same shared formatter; another locale gets a different
    // one.
    EXPECT_EQ(first, second);
    EXPECT_NE(HV::formatterWithDateFormat("yyyy", platform::Locale("de_DE")), first);
    auto styled = HV::formatterWithDateStyle(HV::DateStyle::Medium, HV::DateStyle::None, platform::Locale("en_US"));
    EXPECT_EQ(styled, HV::formatterWithDateStyle(HV::DateStyle::Medium, HV::DateStyle::None, platform::Locale("en_US")));
    EXPECT_NE(static_cast<const void*>(styled.get()), static_cast<const void*>(first.get()));

    auto hash = platform::Locale("en_US").hash();
    // The key is the locale hash, then the date style and time style as numbers: Medium is 2 and
    // Short is 1.
    EXPECT_EQ(HV::cacheKeyWithDateStyle(HV::DateStyle::Medium, HV::DateStyle::Short, platform::Locale("en_US")),
              std::to_string(hash) + ".2.1");
    EXPECT_EQ(HV::cacheKeyWithDateFormat("yyyy", platform::Locale("en_US")), std::to_string(hash) + ".yyyy");
    auto keys = HV::formatterCacheKeys();
    EXPECT_NE(std::find(keys.begin(), keys.end(), std::to_string(hash) + ".yyyy"), keys.end());

    EnvironmentScope locale("LC_ALL", "en_US.UTF-8");
    EXPECT_EQ(HV::cachedLocalizedStringFromDate(Date{1435777200}, "yyyy"), "2015");
}

TEST(HVDateExtensions, LanguageAndLocaleIdentifiers)
{
    const std::pair<const char*, const char*> mapping[] = {
        {"es", "es_ES"}, {"ja", "ja_JP"}, {"ko", "ko_KR"}, {"en", "en_US"}, {"fr", "en_US"},
    };
    for (const auto& [language, locale] : mapping)
        EXPECT_EQ(HV::localeIDForAppLanguage(language), locale) << language;

    EnvironmentScope languages("LANGUAGE", "fr_FR:es_MX:en");
    EnvironmentScope locale("LC_ALL", "fr_FR.UTF-8");
    // The language ID uses a hyphen, while the locale ID keeps the underscore.
    EXPECT_EQ(HV::deviceLanguageID(), "fr-FR");
    EXPECT_EQ(HV::deviceLocaleID(), "fr_FR");
    HV::setAppLocalizations({"en", "es", "ja", "ko"});
    // fr leads LANGUAGE but is not in the app's list, so the next preference, es from es_MX, wins
    // and maps to es_ES rather than es_MX.
    EXPECT_EQ(HV::appLanguageID(), "es") << "the first preferred language the application has";
    EXPECT_EQ(HV::preferredAppLocaleID(), "es_ES");
    // With only en available, fr and es are passed over until en matches.
    HV::setAppLocalizations({"en"});
    EXPECT_EQ(HV::appLanguageID(), "en");
}
