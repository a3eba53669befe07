#pragma once
// What the update tests share: user defaults held in a map (installed as the standard ones for
// the test's lifetime) and a file tree's contents as (relative path, SHA-256) pairs, to show that a
// failed install left every file as it was.

#include "HVFramework/HVFoundation/HVKeychain.h"
#include "HVFramework/HVFoundation/HVUserDefaultsSource.h"

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace update_test_support {

class MapDefaults : public HVUserDefaultsSource {
public:
    platform::Value objectForKey(const std::string& key) override
    {
        std::lock_guard lock(mutex);
        auto it = values.find(key);
        return it == values.end() ? platform::Value() : it->second;
    }
    void removeObjectForKey(const std::string& key) override
    {
        std::lock_guard lock(mutex);
        values.erase(key);
    }
    void set(const std::string& key, platform::Value value)
    {
        std::lock_guard lock(mutex);
        values[key] = std::move(value);
    }
    std::mutex mutex;
    std::map<std::string, platform::Value> values;
};

// Installs map defaults as the standard user defaults until it goes.
class ScopedDefaults {
public:
    ScopedDefaults() : defaults(std::make_shared<MapDefaults>()) { HVKeychain::setStandardUserDefaults(defaults); }
    ~ScopedDefaults() { HVKeychain::setStandardUserDefaults(nullptr); }
    std::shared_ptr<MapDefaults> defaults;
};

inline std::string sha256OfFile(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

// Every entry under the folder: files by their hash, links by their target, folders as "dir".
inline std::map<std::string, std::string> treeHashes(const std::filesystem::path& root)
{
    std::map<std::string, std::string> entries;
    if (!std::filesystem::exists(root))
        return entries;
    for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::recursive_directory_iterator(); ++it) {
        const std::string relative = std::filesystem::relative(it->path(), root).string();
        if (it->is_symlink())
            entries[relative] = "link " + std::filesystem::read_symlink(it->path()).string();
        else if (it->is_directory())
            entries[relative] = "dir";
        else
            entries[relative] = sha256OfFile(it->path());
    }
    return entries;
}

} // namespace update_test_support
