/*
 * Starts a private dbus-daemon on a socket in its own temporary folder and writes its log there.
 * start() launches the process through ChildProcess, then tries a connection every 10 ms for up to
 * 20 s. It gives up early when the process has exited.
 */
#include "tests/support/dbus_daemon.h"

#include <chrono>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace testing_support {

namespace {

bool accepts(const std::string& socketPath)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // At most one byte short of the buffer, so the zeroed address keeps a terminating null even
    // for a long path.
    socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
    // Closed at once: only whether the daemon accepted the connection matters.
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

} // namespace

bool DBusDaemon::start()
{
    const std::string socket = (folder_.path() / "bus").string();
    address_ = "unix:path=" + socket;
    if (!daemon_.start({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address_},
                       folder_.path() / "dbus-daemon.log"))
        return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (accepts(socket))
            return true;
        if (!daemon_.isRunning())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

} // namespace testing_support
