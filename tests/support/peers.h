#pragma once
// Helpers for tests that start real programs (label "peer"): finding the tree, free loopback ports,
// and running a child process that is killed when the test ends.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

std::filesystem::path sourceDir();
std::filesystem::path binaryDir();

// The Python the peers run on: Debian's (the python3 package the tests install) rather than
// whatever comes first in PATH. A version manager's shim there starts a shell and the manager
// each time: half a second a start, several seconds beside the whole suite.
std::string python();

// A fresh directory under the system temporary folder, removed when the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Asks the kernel for a free TCP port on the loopback address given.
int freeLoopbackPort(const std::string& address = "127.0.0.1");

// True when something accepts TCP connections on address:port within the timeout.
bool waitForPort(const std::string& address, int port, std::chrono::milliseconds timeout);

// A child process in its own process group; stop() (and the destructor) sends SIGTERM to the group,
// then SIGKILL after a grace period. start() on a running child stops it first. A child started on
// the main thread is sent SIGTERM when the test program ends without stopping it.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts argv[0] (looked up in PATH) with stdout and stderr appended to logPath when given.
    bool start(const std::vector<std::string>& argv, const std::filesystem::path& logPath = {});
    void stop(std::chrono::milliseconds grace = std::chrono::seconds(3));
    // Waits for the child to exit on its own; returns its exit status, or -1 on time-out.
    int wait(std::chrono::milliseconds timeout);
    bool isRunning();
    int pid() const { return pid_; }
    // The child is killed (SIGKILL) when the thread that started it ends (for peers kept by a test
    // program for its whole life, which no destructor stops). Only for children started on the main
    // thread.
    void setDiesWithParent(bool dies) { diesWithParent_ = dies; }

private:
    int pid_ = -1;
    int status_ = -1;
    bool diesWithParent_ = false;
};

bool programExists(const std::string& name);

} // namespace testing_support
