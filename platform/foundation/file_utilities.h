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

// Removes what writeFileAtomically() leaves of `path` when the process dies between making its
// temporary file and the rename ("<name>.tmp-XXXXXX" beside it): copies of the store that would
// otherwise outlive it. Only under a lock that every writer of `path` holds while it writes.
void removeStaleTemporaryFiles(const std::filesystem::path& path);

// For tests that stop a writer at its most delicate moment: called with the temporary file once
// it is complete and before it is renamed over the target. Null (the default) calls nothing.
using AtomicWriteProbe = void (*)(const std::filesystem::path& temporary);
void setAtomicWriteProbe(AtomicWriteProbe probe);

// An exclusive lock between processes on a stored file: flock on "<path>.lock" (made when
// missing), held while the object lives. Every FileLock is its own owner, so two in one process
// exclude each other too (blocking the thread that comes second).
class FileLock {
public:
    explicit FileLock(const std::filesystem::path& path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    bool isHeld() const { return fd_ >= 0; }
    // The errno of the step that failed when not held.
    int error() const { return error_; }

private:
    int fd_ = -1;
    int error_ = 0;
};

} // namespace platform
