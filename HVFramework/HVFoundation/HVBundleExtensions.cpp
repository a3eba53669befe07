/*
 * Finds and caches the resource bundle of each named library, falling back to the main bundle, and
 * looks texts up in the main bundle before a library's own. useFoundationBundleTexts plugs that
 * lookup into the foundation strings and turns an untranslated key into no answer, so the built-in
 * text stays.
 */
#include "HVFramework/HVFoundation/HVBundleExtensions.h"

#include "HVFramework/HVFoundation/HVFoundationStrings.h"

#include <map>
#include <mutex>

namespace HV {

std::optional<std::string> locateBundleWithName(std::string_view name)
{
    return platform::Bundle::locateBundleNamed(name);
}

std::optional<std::string> locateBundleWithName(const platform::Bundle& bundle, std::string_view name)
{
    return bundle.locateBundleWithName(name);
}

std::string localizedStringForKey(const std::string& key, const platform::BundleRef& fallbackBundle)
{
    if (auto main = platform::Bundle::mainBundle()) {
        std::string text = main->localizedStringForKey(key, {});
        // A key that comes back unchanged is read as no translation, so a main-bundle entry whose
        // text equals its key also falls through to the fallback.
        if (text != key)
            return text;
    }
    return fallbackBundle ? fallbackBundle->localizedStringForKey(key, {}) : key;
}

platform::BundleRef libraryBundle(const std::string& name)
{
    // Kept for the process: every later call answers the bundle of the first.
    static std::mutex lock;
    // Allocated once and never deleted, so the map is not destroyed during static teardown.
    static auto* located = new std::map<std::string, platform::BundleRef>();
    // The lock is held while locating too, so two first calls for one name locate it only once.
    std::lock_guard<std::mutex> guard(lock);
    auto found = located->find(name);
    if (found != located->end())
        return found->second;
    platform::BundleRef bundle;
    if (auto path = locateBundleWithName(name))
        bundle = platform::Bundle::bundleWithPath(*path);
    if (!bundle)
        bundle = platform::Bundle::mainBundle();
    (*located)[name] = bundle;
    return bundle;
}

platform::BundleRef HVFoundationBundle() { return libraryBundle("HVFoundation"); }
platform::BundleRef RTMPObjCBundle() { return libraryBundle("RTMPObjC"); }
platform::BundleRef HVAnalyticsBundle() { return libraryBundle("HVAnalytics"); }
platform::BundleRef HVBroadcasterBundle() { return libraryBundle("HVBroadcaster"); }
platform::BundleRef HVNetworkingBundle() { return libraryBundle("HVNetworking"); }
platform::BundleRef OrdanoBundle() { return libraryBundle("Ordano"); }

void useFoundationBundleTexts()
{
    setFoundationStringsLookup([](const std::string& key) -> std::optional<std::string> {
        std::string text = localizedStringForKey(key, HVFoundationBundle());
        if (text == key)
            return std::nullopt;
        return text;
    });
}

} // namespace HV
