#pragma once
// Our own keychain: generic items (service, account, a generic
// attribute, data) kept in files, one file per service, under the XDG data directory
// ($XDG_DATA_HOME/Tessarine/keychain, or ~/.local/share/Tessarine/keychain).
//
// Files are mode 0600 in a 0700 folder and are only ever replaced whole (write to a temporary
// file, fsync, rename), so a crash leaves the old or the new contents, never a mix. Every
// operation holds a lock on the service, taken both inside the process (threads) and across
// processes (flock on a lock file beside the store), so two programs sharing a home do not lose
// each other's writes. Each item carries a checksum: an item that fails it is logged, removed
// from the file and read as absent. Failed writes come back as a status; nothing throws.
//
// Threads: any thread.

#include "platform/foundation/bytes.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// Status numbers are fixed values, so callers compare the same values everywhere
// (0 success, -25300 no such item, ...).
namespace KeychainStatus {
inline constexpr int Success = 0;
inline constexpr int ItemNotFound = -25300;
inline constexpr int DuplicateItem = -25299;
inline constexpr int Param = -50;
inline constexpr int IO = -36;
inline constexpr int DiskFull = -34;
inline constexpr int WritePermission = -61;
} // namespace KeychainStatus

struct KeychainItem {
    std::string service;
    std::string account;
    std::string generic; // the generic attribute
    Bytes data;

    bool operator==(const KeychainItem&) const = default;
};

// What an operation matches: always one service; account and generic attribute when given.
struct KeychainQuery {
    std::string service;
    std::optional<std::string> account = std::nullopt;
    std::optional<std::string> generic = std::nullopt;
};

struct KeychainResult {
    int status = KeychainStatus::ItemNotFound;
    std::vector<KeychainItem> items; // in the order they were added
};

class KeychainStore {
public:
    // The store under the XDG data directory, read from the environment on each call.
    static std::filesystem::path defaultDirectory();
    static KeychainStore& defaultStore();

    explicit KeychainStore(std::filesystem::path directory);

    const std::filesystem::path& directory() const { return directory_; }
    std::filesystem::path fileForService(const std::string& service) const;

    // DuplicateItem when the service already holds an item with this account.
    int add(const KeychainItem& item);
    // Replaces the data of every matching item; ItemNotFound when none matches.
    int update(const KeychainQuery& query, const Bytes& data);
    // Success with the matching items, or ItemNotFound.
    KeychainResult copyMatching(const KeychainQuery& query) const;
    // Removes every matching item; ItemNotFound when none matches.
    int remove(const KeychainQuery& query);

    // Where corrupt items and failed writes are reported (default: standard error). Process-wide.
    static void setLogHandler(std::function<void(const std::string&)> handler);

private:
    std::filesystem::path directory_;
};

} // namespace platform
