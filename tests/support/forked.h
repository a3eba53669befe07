#pragma once
// Runs a piece of a test in a forked child process and hands back the text it produced: for code
// that keeps what it found once per process (library bundles, shared managers), so each case can
// start afresh. The child leaves with _exit(), so nothing of the test runs twice.

#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace testing_support {

// The text `body` returned in the child, or "child failed" when it did not end normally.
inline std::string textFromChildProcess(const std::function<std::string()>& body)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return "child failed";
    const pid_t child = ::fork();
    if (child < 0)
        return "child failed";
    if (child == 0) {
        ::close(fds[0]);
        const std::string text = body();
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
            if (n <= 0)
                ::_exit(2);
            done += std::size_t(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        text.append(buffer, std::size_t(n));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "child failed";
}

} // namespace testing_support
