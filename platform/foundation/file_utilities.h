#pragma once

#include <filesystem>
#include <optional>
#include <string>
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
//
// Stores. A file that a program keeps state in and rewrites whole is a store: every writer holds
// its FileLock around writeFileAtomically(), and whoever loads it takes the lock with
// removingStaleTemporaries, which then clears what a writer killed before its rename left beside
// it (a full copy of the store, secrets included, that nothing would ever remove). Stores that
// only need whole reads and writes use loadStoredFile() and saveStoredFile() below.
struct RemovingStaleTemporaries {};
inline constexpr RemovingStaleTemporaries removingStaleTemporaries{};

class FileLock {
public:
    explicit FileLock(const std::filesystem::path& path);
    // Takes the lock, then removes the stale temporary files of `path` (only when it is held).
    FileLock(const std::filesystem::path& path, RemovingStaleTemporaries);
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

// A store's whole contents, read under its lock after its stale temporaries are removed. nullopt
// when there is no file (error 0) or it cannot be read (error: the errno).
std::optional<std::string> loadStoredFile(const std::filesystem::path& path, int* error = nullptr);
// Replaces a store whole under its lock (writeFileAtomically), making its folder when missing.
// Returns 0, or the errno of the step that failed, the old file left as it was.
int saveStoredFile(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

// Opens a log of lines for appending (made with `mode` when missing); `-1` with errno when it
// cannot be opened. A log that does not end in a newline was cut inside a line: its writer was
// killed in the middle of a write (a line of several pages goes out a page at a time). That part
// line is cut back off before anything is appended, so the next line does not run on from it and
// a reader never meets half a line. Safe in a signal handler: open, fstat, pread and ftruncate on
// the stack, nothing allocated. The log is opened for reading too; one that may only be written
// is opened as it is, not repaired.
int openLineLogForAppending(const char* path, mode_t mode);

} // namespace platform
