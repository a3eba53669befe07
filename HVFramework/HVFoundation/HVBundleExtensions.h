#pragma once
// Resource bundles of the in-house libraries: each library keeps its texts in a bundle named
// after it ("HVFoundation.bundle", "Ordano.bundle", ...), placed in the program's resources,
// inside a framework, or inside another resource bundle. The accessors find it once and keep it;
// a library bundle found nowhere is the main bundle, silently.
//
//     HV::localizedStringForKey("RelativeDate.Today", HV::HVFoundationBundle());
//
// Threads: any (each accessor locates under a once-only guard).

#include "platform/foundation/bundle.h"

#include <optional>
#include <string>
#include <string_view>

namespace HV {

// "<name>.bundle" in the main bundle, else in each framework in turn; its path or nullopt.
std::optional<std::string> locateBundleWithName(std::string_view name);
// "<name>.bundle" in this bundle's resources, else inside its own resource bundles.
std::optional<std::string> locateBundleWithName(const platform::Bundle& bundle, std::string_view name);

// The main bundle's text for the key; when it has none, the fallback bundle's, which is the key
// itself when that has none either.
std::string localizedStringForKey(const std::string& key, const platform::BundleRef& fallbackBundle);

// The library's bundle, located on the first call for that name and kept for the process.
platform::BundleRef libraryBundle(const std::string& name);

platform::BundleRef HVFoundationBundle();  // "HVFoundation": date and viewer-count texts
platform::BundleRef RTMPObjCBundle();      // "RTMPObjC": chat client error texts
platform::BundleRef HVAnalyticsBundle();   // "HVAnalytics"
platform::BundleRef HVBroadcasterBundle(); // "HVBroadcaster": RTMP session manager poll texts
platform::BundleRef HVNetworkingBundle();  // "HVNetworking": gateway error texts
platform::BundleRef OrdanoBundle();        // "Ordano": task and command library

// Lets the foundation library's texts (HV::foundationLocalizedString: relative dates, viewer
// counts) come from the program's texts and HVFoundationBundle(), keeping the built-in English
// text for every key neither translates. For start-up, before texts are asked for.
void useFoundationBundleTexts();

} // namespace HV
