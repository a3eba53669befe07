#include "platform/foundation/file_utilities.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

std::filesystem::path userDataDirectory()
{
    // XDG: an unset, empty or relative XDG_DATA_HOME means ~/.local/share.
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    if (dataHome && *dataHome && dataHome[0] == '/')
        return dataHome;
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home && *home ? home : "/tmp") / ".local" / "share";
}

namespace {

constexpr std::string_view kTemporaryInfix = ".tmp-";
constexpr std::size_t kTemporaryRandomLength = 6; // mkostemp's XXXXXX

std::atomic<AtomicWriteProbe> g_probe{nullptr};

bool writeAll(int fd, std::string_view bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (written == 0) {
            errno = EIO;
            return false;
        }
        done += std::size_t(written);
    }
    return true;
}

} // namespace

int writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode)
{
    std::string temporary = path.string() + ".tmp-XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC); // created 0600
    if (fd < 0)
        return errno;
    int error = 0;
    // The rename must not publish a file whose bytes are still only in the page cache.
    if (!writeAll(fd, bytes) || ::fsync(fd) != 0)
        error = errno;
    if (!error && (mode & 07777) != 0600 && ::fchmod(fd, mode & 07777) != 0)
        error = errno;
    if (::close(fd) != 0 && !error)
        error = errno;
    if (!error) {
        if (auto probe = g_probe.load())
            probe(temporary);
    }
    if (!error && ::rename(temporary.c_str(), path.c_str()) != 0)
        error = errno;
    if (error) {
        ::unlink(temporary.c_str());
        return error;
    }
    // The rename itself must reach the disk before we report success.
    const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    const int directory = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory >= 0) {
        ::fsync(directory);
        ::close(directory);
    }
    return 0;
}

void removeStaleTemporaryFiles(const std::filesystem::path& path)
{
    const std::string prefix = path.filename().string() + std::string(kTemporaryInfix);
    const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    std::error_code error;
    std::filesystem::directory_iterator entries(parent, error);
    if (error)
        return;
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().string();
        if (name.size() != prefix.size() + kTemporaryRandomLength || name.compare(0, prefix.size(), prefix) != 0)
            continue;
        std::error_code ignored;
        if (entry.is_regular_file(ignored))
            std::filesystem::remove(entry.path(), ignored);
    }
}

void setAtomicWriteProbe(AtomicWriteProbe probe)
{
    g_probe.store(probe);
}

FileLock::FileLock(const std::filesystem::path& path)
{
    const std::string lockPath = path.string() + ".lock";
    do
        fd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) {
        error_ = errno;
        return;
    }
    int result;
    do
        result = ::flock(fd_, LOCK_EX);
    while (result != 0 && errno == EINTR);
    if (result != 0) {
        error_ = errno;
        ::close(fd_);
        fd_ = -1;
    }
}

FileLock::FileLock(const std::filesystem::path& path, RemovingStaleTemporaries) : FileLock(path)
{
    // Every writer holds this lock until its rename is made, so what is left now is stale.
    if (isHeld())
        removeStaleTemporaryFiles(path);
}

FileLock::~FileLock()
{
    if (fd_ >= 0) {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
}

std::optional<std::string> loadStoredFile(const std::filesystem::path& path, int* error)
{
    if (error)
        *error = 0;
    FileLock lock(path, removingStaleTemporaries);
    // Without the lock (a read-only folder where the lock file cannot be made) the file is still
    // read: nobody can be writing it there either.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (error && errno != ENOENT)
            *error = errno;
        return std::nullopt;
    }
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (error)
                *error = errno;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0)
            break;
        bytes.append(buffer, std::size_t(n));
    }
    ::close(fd);
    return bytes;
}

namespace {

// Where the file's last whole line ends: just after its last newline, 0 without one, -1 when the
// file cannot be read (left as it is rather than cut at a guess). Reads backwards a block at a
// time, so a cut line of any length costs one pass over that line only.
off_t endOfLastWholeLine(int fd, off_t size)
{
    char block[512];
    off_t end = size;
    while (end > 0) {
        const off_t start = end > off_t(sizeof block) ? end - off_t(sizeof block) : 0;
        const ssize_t n = ::pread(fd, block, std::size_t(end - start), start);
        if (n != ssize_t(end - start))
            return -1;
        for (ssize_t i = n - 1; i >= 0; --i)
            if (block[i] == '\n')
                return start + i + 1;
        end = start;
    }
    return 0;
}

void cutBackToLastWholeLine(int fd)
{
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size == 0)
        return;
    const off_t whole = endOfLastWholeLine(fd, status.st_size);
    if (whole < 0 || whole == status.st_size || ::ftruncate(fd, whole) == 0)
        return;
    // Cannot be cut: ended instead, so at least the next line starts on a line of its own.
    [[maybe_unused]] const ssize_t ended = ::write(fd, "\n", 1);
}

} // namespace

int openLineLogForAppending(const char* path, mode_t mode)
{
    const int fd = ::open(path, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, mode);
    if (fd >= 0) {
        cutBackToLastWholeLine(fd);
        return fd;
    }
    if (errno != EACCES)
        return -1;
    return ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
}

int saveStoredFile(const std::filesystem::path& path, std::string_view bytes, mode_t mode)
{
    if (path.has_parent_path()) {
        std::error_code ignored;
        std::filesystem::create_directories(path.parent_path(), ignored);
    }
    FileLock lock(path);
    if (!lock.isHeld())
        return lock.error();
    return writeFileAtomically(path, bytes, mode);
}

} // namespace platform
