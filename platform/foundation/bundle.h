#pragma once
// Bundles: the installed program is a folder tree
//
//     Tessarine.app/Contents/Info.plist            the bundle's description
//     Tessarine.app/Contents/MacOS/Tessarine       the executable
//     Tessarine.app/Contents/Resources/...         resources, nested bundles (HVFoundation.bundle,
//                                                  TessarineUpdater.app), en.lproj/*.strings
//     Tessarine.app/Contents/Frameworks/*.framework
//
// A bundle without a Contents folder (a resource bundle, a build tree) keeps Info.plist and its
// resources at its top, or its resources in a "Resources" folder there.
//
// The main bundle is found from the executable: two folders up from ".../Contents/MacOS/", else
// the executable's own folder. The environment variable TESSARINE_MAIN_BUNDLE or
// Bundle::setMainBundlePath (tests, tools) names another folder.
//
// Texts: localizedStringForKey reads "<table>.strings" from en.lproj, English.lproj, Base.lproj,
// then the resource folder itself (old-style "key" = "value"; tables, UTF-8 or UTF-16 with a byte
// order mark, or XML property lists).
//
// Threads: every member may be called from any thread; lazily read tables take a private lock.

#include "platform/foundation/object.h"
#include "platform/foundation/value.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class Bundle : public Object {
    PLATFORM_OBJECT(Bundle, Object)
public:
    // The bundle at a folder (one object per absolute path), or nullptr when it is not a folder.
    static std::shared_ptr<Bundle> bundleWithPath(const std::string& path);
    static std::shared_ptr<Bundle> mainBundle();
    // Makes the folder the main bundle; an empty path goes back to the executable's.
    static void setMainBundlePath(const std::string& path);
    // The frameworks of the main bundle (Contents/Frameworks/*.framework), by name.
    static std::vector<std::shared_ptr<Bundle>> allFrameworks();

    const std::string& bundlePath() const { return path_; }
    std::string resourcePath() const;
    // Contents/MacOS/<CFBundleExecutable>, or the main bundle's running executable; empty if none.
    std::string executablePath() const;
    // "CFBundleIdentifier" of Info.plist; empty without one.
    std::string bundleIdentifier() const;
    // Info.plist's dictionary (read once); an empty dictionary without a readable one.
    DictionaryRef infoDictionary() const;
    Value objectForInfoDictionaryKey(std::string_view key) const;

    // "<name>.<extension>" at the top of the resources (an empty extension: the name as given).
    std::optional<std::string> pathForResource(std::string_view name, std::string_view extension) const;
    // Every entry of the resources' top level with that extension, sorted by name.
    std::vector<std::string> pathsForResourcesOfType(std::string_view extension) const;

    // The text for the key in the table ("Localizable" when empty); else the value when it is not
    // empty; else the key.
    std::string localizedStringForKey(const std::string& key, const std::string& value = {},
                                      const std::string& table = {}) const;

    // The first bundle named "<name>.bundle" in this bundle's resources, else inside its own
    // resource bundles, depth first in name order; its path, or nullopt.
    std::optional<std::string> locateBundleWithName(std::string_view name) const;
    // The same search in the main bundle, then in each framework in turn.
    static std::optional<std::string> locateBundleNamed(std::string_view name);

    std::string description() const override;

private:
    explicit Bundle(std::string path) : path_(std::move(path)) {}
    std::optional<std::string> locate(std::string_view name, int depth) const;

    std::string path_;
    mutable std::mutex lock_;
    mutable DictionaryRef info_;
    mutable std::map<std::string, std::shared_ptr<const std::map<std::string, std::string>>> tables_;
};

using BundleRef = std::shared_ptr<Bundle>;

// A strings table's entries from its text; nullopt with a message for a malformed table.
std::optional<std::map<std::string, std::string>> parseStringsTable(std::string_view text,
                                                                   std::string* errorMessage = nullptr);

} // namespace platform
