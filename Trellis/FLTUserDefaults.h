#pragma once
// The kit's own small key-value store: a dictionary kept in a property-list file, so the kit's
// values stay out of the application's own defaults. Changes live in memory until synchronize();
// the file is read once, when the store is made, so a store does not see later writes by other
// processes.
//
// File: $XDG_DATA_HOME/<sanitized bundle identifier>/com.tessarine.kit/FLTUserDefaults.plist,
// a store (platform/foundation/file_utilities.h): written atomically as XML under its lock, and
// loaded under the same lock after what a writer killed before its rename left is removed.
//
// Values kept by earlier versions in the application's own defaults can be taken over; the
// application's defaults reach the store through an injected source (none: nothing to take over).
//
// Threads: any thread. Dictionary access and file work are each serialised under their own lock.

#include "platform/foundation/object.h"
#include "platform/foundation/user_defaults.h"
#include "platform/foundation/value.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The application's own defaults, as far as the take-over needs them.
class FLTApplicationDefaultsSource {
public:
    virtual ~FLTApplicationDefaultsSource() = default;
    virtual platform::Value objectForKey(const std::string& key) = 0;
    virtual void removeObjectForKey(const std::string& key) = 0;
    virtual void synchronize() = 0;

    // The program's own user defaults (platform::UserDefaults) seen through this interface.
    static std::shared_ptr<FLTApplicationDefaultsSource> sourceForUserDefaults(std::shared_ptr<platform::UserDefaults> defaults);
};

class FLTUserDefaults : public platform::Object {
    PLATFORM_OBJECT(FLTUserDefaults, platform::Object)
public:
    // The shared store, made once on first use.
    static std::shared_ptr<FLTUserDefaults> standardUserDefaults();
    // A store over the file in that directory (tests; the shared store uses defaultDirectory()).
    static std::shared_ptr<FLTUserDefaults> storeWithDirectory(std::filesystem::path directory);
    static std::filesystem::path defaultDirectory();

    // Where application defaults come from for the take-over; process-wide.
    static void setApplicationDefaultsSource(std::shared_ptr<FLTApplicationDefaultsSource> source);

    const std::filesystem::path& directoryURL() const { return directory_; }
    const std::filesystem::path& fileURL() const { return file_; }

    platform::Value objectForKey(const std::string& key) const;
    // The value when it is a string, else "" (check objectForKey for presence).
    std::string stringForKey(const std::string& key) const;
    bool hasStringForKey(const std::string& key) const;
    bool boolForKey(const std::string& key) const;
    // A nil value removes the key.
    void setObject(platform::Value value, const std::string& key);
    void setString(const std::string& value, const std::string& key);
    void setBool(bool value, const std::string& key);
    void removeObjectForKey(const std::string& key);
    void removeAllObjects();
    platform::DictionaryRef dictionaryRepresentation() const;

    void synchronize();

    void migrateFromNSUserDefaults(const std::vector<std::string>& keys);
    platform::Value objectForKeyByMigratingFromNSUserDefaults(const std::string& key);

private:
    explicit FLTUserDefaults(std::filesystem::path directory);
    platform::DictionaryRef loadDefaults();

    std::filesystem::path directory_;
    std::filesystem::path file_;
    mutable std::mutex dictionaryLock_;
    platform::DictionaryRef dataDictionary_;
    std::mutex fileLock_;
};
