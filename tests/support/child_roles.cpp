#include "tests/support/child_roles.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>

namespace testing_support {

namespace {

constexpr const char* kVariable = "TESSARINE_TEST_CHILD_ROLE";

// Built on first use: roles register from static initialisers of other files.
std::map<std::string, ChildRole>& roles()
{
    static std::map<std::string, ChildRole> registered;
    return registered;
}

} // namespace

bool registerChildRole(const char* name, ChildRole role)
{
    // Test files that share a program share its roles: a second role of the same name would
    // silently run the wrong file's code in the child.
    if (!roles().emplace(name, role).second) {
        std::fprintf(stderr, "test program: two child roles are named %s\n", name);
        std::abort();
    }
    return true;
}

std::optional<int> runChildRoleIfAsked()
{
    const char* name = std::getenv(kVariable);
    if (!name || !*name)
        return std::nullopt;
    const auto found = roles().find(name);
    return found != roles().end() ? found->second() : 127;
}

std::vector<std::string> childRoleCommand(const std::string& name)
{
    ::setenv(kVariable, name.c_str(), 1);
    return {std::filesystem::read_symlink("/proc/self/exe").string()};
}

void clearChildRole()
{
    ::unsetenv(kVariable);
}

} // namespace testing_support
