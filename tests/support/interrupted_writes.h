#pragma once
// Stored files under a crash or a full disk: a child process that writes in a loop and is killed
// with SIGKILL at the most delicate moment of an atomic write (its temporary file complete, the
// rename not yet made), and a child whose file size limit stands for a full disk.
//
// Both fork the test process; the child only runs the store code it is given and leaves with
// _exit(), so nothing of the test runs twice.

#include "platform/foundation/file_utilities.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace testing_support {

namespace detail {
inline int g_probePipe = -1;
inline int g_probeCountdown = 0;

// In the child: from the chosen write on, tell the parent where the temporary file is and wait
// for the kill.
inline void stopBeforeRename(const std::filesystem::path& temporary)
{
    if (--g_probeCountdown > 0)
        return;
    const std::string line = temporary.string() + "\n";
    [[maybe_unused]] auto written = ::write(g_probePipe, line.data(), line.size());
    for (;;)
        ::pause();
}
} // namespace detail

// Runs `write(1)`, `write(2)`, ... in a child process and kills it with SIGKILL while its
// `killedWrite`-th atomic write has its temporary file complete and not yet renamed. Returns that
// temporary file's path (nullopt when the child never got there within 30 seconds). `write`
// answers false to stop the loop early (an error in the child).
inline std::optional<std::filesystem::path> killWriterBeforeRename(const std::function<bool(int)>& write, int killedWrite)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return std::nullopt;
    const pid_t child = ::fork();
    if (child < 0)
        return std::nullopt;
    if (child == 0) {
        ::close(fds[0]);
        detail::g_probePipe = fds[1];
        detail::g_probeCountdown = killedWrite;
        platform::setAtomicWriteProbe(&detail::stopBeforeRename);
        for (int value = 1;; ++value) {
            if (!write(value))
                ::_exit(3);
        }
    }
    ::close(fds[1]);
    std::string line;
    pollfd wait{fds[0], POLLIN, 0};
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
        if (::poll(&wait, 1, 100) <= 0)
            continue;
        char buffer[512];
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        line.append(buffer, std::size_t(n));
    }
    ::close(fds[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (line.find('\n') == std::string::npos)
        return std::nullopt;
    return std::filesystem::path(line.substr(0, line.find('\n')));
}

// Runs `write` in a child process whose files may not grow past `limit` bytes (a full disk, with
// SIGXFSZ ignored so that the write fails with EFBIG instead). Returns the child's exit status:
// 0 when `write` answered false (the failure was reported), 1 when it answered true.
inline int exitStatusOfWriteOnFullDisk(const std::function<bool()>& write, rlim_t limit)
{
    const pid_t child = ::fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit fileSize{limit, limit};
        ::setrlimit(RLIMIT_FSIZE, &fileSize);
        ::_exit(write() ? 1 : 0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The temporary files of writeFileAtomically() beside `path`.
inline std::vector<std::filesystem::path> temporaryFilesOf(const std::filesystem::path& path)
{
    std::vector<std::filesystem::path> found;
    const std::string prefix = path.filename().string() + ".tmp-";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(path.parent_path(), error)) {
        if (entry.path().filename().string().rfind(prefix, 0) == 0)
            found.push_back(entry.path());
    }
    return found;
}

} // namespace testing_support
