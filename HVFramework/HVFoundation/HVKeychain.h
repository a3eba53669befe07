#pragma once
// Small values of the program kept in the keychain (platform/security): generic items of one
// service, addressed by a string key. Values are raw data or values archived by archivedData()
// (strings, numbers, data, dates, arrays, sets and dictionaries of them).
//
//   auto keychain = HVKeychain::defaultKeychain();
//   if (!keychain->setObject(platform::Value(token), "token")) { /* logged; tell the user */ }
//   platform::Value token = keychain->objectForKey("token");   // nil when absent
//
// Each item is written with service = serviceIdentifier(), account = key, generic attribute = key.
// Failures are logged ("HVFramework/HVFoundation", level 3) and reported to the caller: writes
// answer false, reads answer nothing. An item whose data does not decode is logged, removed and
// read as absent, so one damaged item never stops the program from starting.
//
// Threads: any thread. The store serialises operations on a service across threads and processes;
// a read-then-write sequence is not atomic, except addObjectIfAbsent().

#include "HVFramework/HVFoundation/HVUserDefaultsSource.h"
#include "platform/foundation/bytes.h"
#include "platform/foundation/object.h"
#include "platform/security/keychain_store.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

class HVKeychain : public platform::Object {
    PLATFORM_OBJECT(HVKeychain, platform::Object)
public:
    // The service of the program's own items (the application bundle's identifier).
    static constexpr const char* kMainServiceIdentifier = "com.halvane.Tessarine";

    // The program's keychain: main service, default store. Made once, on first use.
    static const std::shared_ptr<HVKeychain>& defaultKeychain();
    static std::shared_ptr<HVKeychain> create();
    // A keychain over the given store (the default store when none is given).
    static std::shared_ptr<HVKeychain> createWithServiceIdentifier(
        std::string serviceIdentifier, std::optional<platform::KeychainStore> store = std::nullopt);

    std::string serviceIdentifier() const;
    void setServiceIdentifier(std::string serviceIdentifier);
    const platform::KeychainStore& store() const { return store_; }

    // Adds the item or replaces its data. False (and logged) when the store refused.
    bool setData(const platform::Bytes& data, const std::string& key);
    // Nothing when the item is missing, or (logged) when the store could not be read.
    std::optional<platform::Bytes> dataForKey(const std::string& key);

    // Archives and writes the value; nil removes the key. False when the value cannot be archived
    // (objects, errors, boxed structures) or the store refused; both are logged.
    bool setObject(const platform::Value& object, const std::string& key);
    // nil when absent; an item that does not decode is logged, removed and read as absent.
    platform::Value objectForKey(const std::string& key);
    // Writes the value only when the key holds nothing yet, atomically against other threads and
    // processes sharing the store, and answers the value the keychain now holds (the earlier one
    // when someone else was first). nil when the write failed (logged).
    platform::Value addObjectIfAbsent(const platform::Value& object, const std::string& key);

    // True when the key is gone afterwards. A missing key is logged as a failed removal, as the
    // keychain always has, and answers true.
    bool removeObjectForKey(const std::string& key);
    void removeAllObjects();
    // Every decodable item of the service, key to value.
    platform::DictionaryRef dictionaryRepresentation();

    // Moves the user-defaults value of the key into the keychain. The user-defaults value is
    // removed only once the keychain holds it. False when there was nothing to move or it failed.
    bool migrateUserDefaultsObjectWithKey(const std::string& key);

    // The user-defaults domain of the process (null: an empty domain).
    static void setStandardUserDefaults(std::shared_ptr<HVUserDefaultsSource> defaults);
    static std::shared_ptr<HVUserDefaultsSource> standardUserDefaults();

    // The archive of a value: a tagged binary form. Nothing for values that cannot be archived.
    static std::optional<platform::Bytes> archivedData(const platform::Value& object);
    // nil for data that is not a whole, valid archive.
    static platform::Value unarchiveObject(const platform::Bytes& data);

private:
    HVKeychain() = default;

    platform::KeychainQuery lookup(const std::string& key) const;
    void logFailure(const std::string& message) const;
    platform::Value decodeOrDiscard(const platform::Bytes& data, const std::string& key);

    mutable std::mutex mutex_;
    std::string serviceIdentifier_;
    platform::KeychainStore store_{std::filesystem::path()};
};
