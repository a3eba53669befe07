#pragma once
// The environment of a program under test started as a real process: its own configuration,
// data, cache, runtime and temporary folders under `root` (so user defaults, keychain, kit files
// and the private temporary folder are the test's), the offscreen platform, no session bus, and
// the crash kit's services at a closed port. Set in this process, inherited by its children.

#include "tests/support/peers.h"

#include <cstdlib>
#include <filesystem>
#include <string>

namespace testing_support {

inline void usePrivateProgramEnvironment(const std::filesystem::path& root)
{
    for (const char* name : {"config", "data", "cache", "tmp", "runtime"})
        std::filesystem::create_directories(root / name);
    std::filesystem::permissions(root / "runtime", std::filesystem::perms::owner_all);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
    ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string closed = "https://127.0.0.1:" + std::to_string(freeLoopbackPort());
    for (const char* key : {"SettingsEndpoint", "ConfigureEndpoint"})
        ::setenv(key, closed.c_str(), 1);
}

} // namespace testing_support
