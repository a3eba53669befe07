/*
 * Answers the foundation library's texts by key from an installed lookup, falling back to a
 * built-in English table. The lookup is copied out under the mutex and called after the lock is
 * released. A slow lookup therefore does not hold up others, and a lookup that installs another
 * one does not deadlock. The English table is a const static built on first use, so reading it
 * needs no lock.
 */
#include "HVFramework/HVFoundation/HVFoundationStrings.h"

#include <map>
#include <mutex>

namespace HV {

namespace {

// Guards only installedLookup; the English table never changes after it is built.
std::mutex lookupMutex;
std::function<std::optional<std::string>(const std::string&)> installedLookup;

// Each relative-date text but "just now" takes one integer.
const std::map<std::string, std::string>& englishTexts()
{
    static const std::map<std::string, std::string> texts = {
        {"app.date.relative.year", "%d year ago"},
        {"app.date.relative.years", "%d years ago"},
        {"app.date.relative.month", "%d month ago"},
        {"app.date.relative.months", "%d months ago"},
        {"app.date.relative.week", "%d week ago"},
        {"app.date.relative.weeks", "%d weeks ago"},
        {"app.date.relative.day", "%d day ago"},
        {"app.date.relative.days", "%d days ago"},
        {"app.date.relative.hour", "%d hour ago"},
        {"app.date.relative.hours", "%d hours ago"},
        {"app.date.relative.minute", "%d minute ago"},
        {"app.date.relative.minutes", "%d minutes ago"},
        {"app.date.justnow", "Just now"},
    };
    return texts;
}

} // namespace

std::string foundationLocalizedString(const std::string& key)
{
    std::function<std::optional<std::string>(const std::string&)> lookup;
    {
        std::lock_guard lock(lookupMutex);
        // Copied so the call below runs without the lock held.
        lookup = installedLookup;
    }
    if (lookup) {
        if (auto text = lookup(key))
            return *text;
    }
    auto found = englishTexts().find(key);
    // A key in neither source comes back unchanged: "app.date.relative.decades" answers
    // "app.date.relative.decades".
    return found != englishTexts().end() ? found->second : key;
}

void setFoundationStringsLookup(std::function<std::optional<std::string>(const std::string& key)> lookup)
{
    std::lock_guard lock(lookupMutex);
    installedLookup = std::move(lookup);
}

} // namespace HV
