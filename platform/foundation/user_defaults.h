#pragma once
// User defaults: a program's small settings, kept per bundle identifier.
//
// Domains, searched in this order:
//   1. arguments: "-key value" pairs of the command line (values stay strings: "YES" reads true
//      through Value::boolValue, "12" as 12 through integerValue); never stored;
//   2. the persistent domain: a property list, $XDG_CONFIG_HOME/Tessarine/preferences/
//      <bundle identifier>.plist (~/.config when XDG_CONFIG_HOME is unset or relative);
//   3. registered defaults (registerDefaults): fallbacks of this run, never stored.
//
// The file is a store (file_utilities.h): loaded once when the object is made, under its lock,
// after the temporary files of a writer killed before its rename are removed; rewritten whole and
// atomically under the same lock. Changes are written by a writer thread of the object's own
// ("UserDefaultsWriter"), so setting a value never waits for the disk; synchronize() writes at
// once and answers whether that worked; the object writes what is pending before it goes. A
// store shared by two processes of one bundle identifier keeps the last whole write.
//
// Observation: every key is a key-value property of the object (valueForKey, setValueForKey,
// addObserver with the key as the key path). Changes made through this object send will and did
// change notices for their key on the thread that makes them; registerDefaults notices each key
// it registers.
//
// Threads: any thread.

#include "platform/foundation/object.h"
#include "platform/foundation/value.h"

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace platform {

class UserDefaults : public Object {
    PLATFORM_OBJECT(UserDefaults, Object)
public:
    // The process's defaults: the main bundle's identifier (else the executable's file name) and
    // the process's own arguments. Made once, on first use, unless one was installed.
    static std::shared_ptr<UserDefaults> standardUserDefaults();
    // Installs the defaults standardUserDefaults() answers (tests, tools); nullptr makes it build
    // the process's own again on next use.
    static void setStandardUserDefaults(std::shared_ptr<UserDefaults> defaults);

    // Defaults over an explicit file and argument list (arguments without the program's name).
    static std::shared_ptr<UserDefaults> create(std::filesystem::path file, std::vector<std::string> arguments = {});
    // Defaults of a bundle identifier in the user's configuration folder.
    static std::shared_ptr<UserDefaults> createForIdentifier(const std::string& bundleIdentifier,
                                                             std::vector<std::string> arguments = {});

    static std::filesystem::path userConfigDirectory();
    static std::filesystem::path fileForIdentifier(const std::string& bundleIdentifier);
    // The "-key value" pairs of an argument list, in a dictionary of strings. A dash alone, a
    // double dash, a number ("-5") and a key without a value that follows are not keys.
    static DictionaryRef argumentDomainFromArguments(const std::vector<std::string>& arguments);
    // The running process's arguments without the program's name (/proc/self/cmdline).
    static std::vector<std::string> processArguments();

    ~UserDefaults() override;

    const std::filesystem::path& fileURL() const { return file_; }

    Value objectForKey(std::string_view key) const;
    std::string stringForKey(std::string_view key) const; // a string or number's text, else ""
    bool boolForKey(std::string_view key) const;
    std::int64_t integerForKey(std::string_view key) const;
    double doubleForKey(std::string_view key) const;

    // A nil value removes the key; values must be property-list kinds (else refused: false).
    bool setObject(Value value, std::string_view key);
    void setBool(bool value, std::string_view key) { setObject(Value(value), key); }
    void setInteger(std::int64_t value, std::string_view key) { setObject(Value(value), key); }
    void setString(const std::string& value, std::string_view key) { setObject(Value(value), key); }
    void removeObjectForKey(std::string_view key) { setObject(Value(), key); }

    void registerDefaults(const DictionaryRef& defaults);

    // Every domain merged (arguments over stored values over registered ones).
    DictionaryRef dictionaryRepresentation() const;
    DictionaryRef persistentDomain() const;
    DictionaryRef argumentDomain() const;
    DictionaryRef registeredDefaults() const;

    // Writes pending changes now; false when the file could not be written (the error is logged
    // to standard error, the changes stay pending).
    bool synchronize();

    Value valueForUndefinedKey(std::string_view key) const override { return objectForKey(key); }
    void setValueForUndefinedKey(const Value& value, std::string_view key) override { setObject(value, key); }

private:
    UserDefaults(std::filesystem::path file, DictionaryRef arguments);
    void load();
    void startWriter();
    void writerLoop();
    bool writePending(std::unique_lock<std::mutex>& lock);

    std::filesystem::path file_;
    DictionaryRef arguments_;

    mutable std::mutex lock_;
    DictionaryRef persistent_;
    DictionaryRef registered_;
    std::uint64_t changes_ = 0; // bumped by every change of the persistent domain
    std::uint64_t written_ = 0; // the change count that the file holds

    // One write at a time; taken without lock_ held so readers never wait for the disk.
    std::mutex writeLock_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread writer_;
};

using UserDefaultsRef = std::shared_ptr<UserDefaults>;

} // namespace platform
