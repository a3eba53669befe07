/*
 * Creates or reuses the per-user folder under the given parent, then inspects it with lstat and
 * refuses it unless it is a real folder owned by the effective user with no group or other
 * permission bits. Every refusal becomes a message that names the path.
 */
#include "app/update/PrivateTemporaryDirectory.h"

#include "HVFramework/HVFoundation/HVApplicationFileSystem.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

std::optional<std::string> privateTemporaryDirectory(std::string* failure, const std::string& parent)
{
    std::string base = parent.empty() ? HV::temporaryDirectory() : parent;
    // Ensures exactly one "/" between the parent and the folder name, whether or not the parent
    // ends with one.
    if (base.empty() || base.back() != '/')
        base += '/';
    const std::string path = fmt::format("{}tessarine-{}", base, ::geteuid());
    auto fail = [&](std::string reason) -> std::optional<std::string> {
        if (failure)
            *failure = fmt::format("{}: {}", path, reason);
        return std::nullopt;
    };
    // An existing entry is accepted here because it goes through the same checks below as a newly
    // made one.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(std::strerror(errno));
    struct stat status {};
    // lstat: a link planted under our name must not lead us into someone else's folder.
    if (::lstat(path.c_str(), &status) != 0)
        return fail(std::strerror(errno));
    if (S_ISLNK(status.st_mode))
        return fail("is a symbolic link");
    if (!S_ISDIR(status.st_mode))
        return fail("is not a folder");
    if (status.st_uid != ::geteuid())
        return fail(fmt::format("belongs to user {}", status.st_uid));
    // 077 masks the group and other bits; a folder with mode 0755 is refused with "has mode 755,
    // not 700".
    if ((status.st_mode & 077) != 0)
        return fail(fmt::format("has mode {:o}, not 700", status.st_mode & 07777));
    return path + "/";
}
