#pragma once

#include <filesystem>
#include <string_view>
#include <sys/types.h>

namespace platform {

// The per-user data directory: $XDG_DATA_HOME when it is an absolute path,
// otherwise ~/.local/share ($HOME unset or empty falls back to /tmp).
std::filesystem::path userDataDirectory();

// Replaces `path` whole with `bytes`: writes a temporary file beside it, flushes it to
// disk, gives it `mode` and renames it over `path`, then flushes the directory so the
// rename itself is durable. On failure the temporary file is removed and `path` is left
// as it was. Returns 0 on success, otherwise the errno of the step that failed.
int writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

} // namespace platform
