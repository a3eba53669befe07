#include "tests/support/peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <stdexcept>
#include <thread>

namespace testing_support {

namespace fs = std::filesystem;

fs::path sourceDir()
{
    if (const char* dir = std::getenv("TESSARINE_SOURCE_DIR"))
        return dir;
    return fs::current_path();
}

fs::path binaryDir()
{
    if (const char* dir = std::getenv("TESSARINE_BINARY_DIR"))
        return dir;
    return fs::current_path();
}

TempDir::TempDir()
{
    std::string pattern = (fs::temp_directory_path() / "tessarine-test-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

int freeLoopbackPort(const std::string& address)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    addr.sin_port = 0;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        socklen_t len = sizeof addr;
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    close(fd);
    return port;
}

bool waitForPort(const std::string& address, int port, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr {};
        addr.sin_family = AF_INET;
        inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
        addr.sin_port = htons(uint16_t(port));
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        close(fd);
        if (ok)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

ChildProcess::~ChildProcess()
{
    stop();
}

bool ChildProcess::start(const std::vector<std::string>& argv, const fs::path& logPath)
{
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // One child at a time: a child started over a running one would run on with nobody to stop it
    // (a fixture's SetUp run again left its display servers behind this way).
    stop();
    const pid_t parent = getpid();
    // A child of the main thread goes with the test program, however that ends (a fatal failure, a
    // time-out's SIGKILL, _exit): SIGTERM, so a server still removes its lock and socket. A child
    // of another thread would be sent it when that thread ends, so only the main thread's.
    const bool fromMainThread = gettid() == parent;
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        setpgid(0, 0);
        // A peer starts with SIGINT and SIGQUIT at their defaults, however the test was started:
        // a shell's background job ignores them, an ignored signal stays ignored across exec, and
        // a script cannot trap one it was started ignoring (Ctrl-C would not end run.sh). The
        // mask is left as the caller set it: a test blocks a signal to start a peer with it
        // blocked.
        for (const int number : {SIGINT, SIGQUIT})
            signal(number, SIG_DFL);
        if (diesWithParent_ || fromMainThread) {
            prctl(PR_SET_PDEATHSIG, diesWithParent_ ? SIGKILL : SIGTERM);
            if (getppid() != parent)
                _exit(127);
        }
        if (!logPath.empty()) {
            int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
                close(fd);
            }
        }
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) {
            dup2(devnull, 0);
            if (devnull > 2)
                close(devnull);
        }
        // A peer keeps nothing of the test's: a daemon that outlived a killed test would otherwise
        // hold the test's sockets, and the lock a caller's `flock ctest` took, for as long as it runs.
        close_range(3, ~0U, 0);
        execvp(args[0], args.data());
        _exit(127);
    }
    setpgid(pid, pid);
    pid_ = pid;
    status_ = -1;
    return true;
}

bool ChildProcess::isRunning()
{
    if (pid_ <= 0)
        return false;
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid_ = -1;
        return false;
    }
    return true;
}

int ChildProcess::wait(std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (isRunning()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
}

void ChildProcess::stop(std::chrono::milliseconds grace)
{
    if (!isRunning())
        return;
    kill(-pid_, SIGTERM);
    if (wait(grace) == -1 && pid_ > 0) {
        kill(-pid_, SIGKILL);
        wait(std::chrono::seconds(5));
    }
}

std::string python()
{
    return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

bool programExists(const std::string& name)
{
    std::string command = "command -v '" + name + "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

} // namespace testing_support
