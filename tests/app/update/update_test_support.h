#pragma once
// What the update tests share: standard user defaults of the test's own and a file tree's contents as (relative path, SHA-256) pairs, to show that a
// failed install left every file as it was.

#include "platform/foundation/user_defaults.h"
#include "tests/support/peers.h"

#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>

namespace update_test_support {

// Standard user defaults over a file of the test's own, installed until it goes.
class ScopedDefaults {
public:
    ScopedDefaults()
    {
        defaults = platform::UserDefaults::create(folder.path() / "defaults.plist");
        platform::UserDefaults::setStandardUserDefaults(defaults);
    }
    ~ScopedDefaults() { platform::UserDefaults::setStandardUserDefaults(nullptr); }
    void set(const std::string& key, platform::Value value) { defaults->setObject(std::move(value), key); }
    testing_support::TempDir folder;
    std::shared_ptr<platform::UserDefaults> defaults;
};

// The process id of a process that has surely ended: a child of ours, already collected.
inline std::string endedPid()
{
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return std::to_string(child);
}

inline std::string readText(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// The source tree (TESSARINE_SOURCE_DIR, which the test main sets), for scripts and fixtures.
inline std::string sourceDir()
{
    const char* dir = std::getenv("TESSARINE_SOURCE_DIR");
    return dir ? dir : ".";
}

inline std::string sha256OfFile(const std::filesystem::path& path)
{
    const std::string bytes = readText(path);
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
