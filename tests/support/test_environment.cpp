#include "tests/support/test_environment.h"

#include <execinfo.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace testing_support {

void applyBuildEnvironment()
{
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return;
    std::ifstream file(std::string(path, static_cast<size_t>(length)) + ".env");
    std::string line;
    while (std::getline(file, line)) {
        const auto equals = line.find('=');
        if (equals == std::string::npos || equals == 0)
            continue;
        // As a test property would: the build's value wins over the caller's environment.
        setenv(line.substr(0, equals).c_str(), line.substr(equals + 1).c_str(), 1);
    }
}

namespace {

// Before any static initialiser of the test program: fixtures named at namespace scope read
// TESSARINE_SOURCE_DIR while the program loads, before main runs.
__attribute__((constructor(101))) void applyBuildEnvironmentAtLoad()
{
    applyBuildEnvironment();
}

// A test program that dies of SIGPIPE says where: a write to a closed pipe or socket raises it on
// the writing thread, whose name and call stack go to standard error before the default action
// ends the program as before.
void reportBrokenPipe(int)
{
    static const char head[] = "\n*** SIGPIPE on thread \"";
    [[maybe_unused]] auto n = ::write(2, head, sizeof head - 1);
    char name[32] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) == 0)
        n = ::write(2, name, std::strlen(name));
    n = ::write(2, "\":\n", 3);
    void* frames[64];
    backtrace_symbols_fd(frames, backtrace(frames, 64), 2);
    std::signal(SIGPIPE, SIG_DFL);
    std::raise(SIGPIPE); // delivered as the handler returns
}

__attribute__((constructor(102))) void reportBrokenPipesAtLoad()
{
    void* first[1];
    backtrace(first, 1); // loads the unwinder now rather than inside the handler
    struct sigaction action {};
    action.sa_handler = reportBrokenPipe;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, nullptr);
}

} // namespace

} // namespace testing_support

#if defined(__SANITIZE_ADDRESS__)
// LeakSanitizer's suppressions for every test program of the sanitizer build. Qt's D-Bus thread,
// which the GUI start-up of widget tests opens a session-bus connection on, still runs when the
// process exits; libdbus's read buffer of that connection (about 1 KB, allocated under
// _dbus_read) is then unreachable. It is libdbus's memory, owned by Qt's connection, not ours.
//
// The embedded browser's engine (libQt6WebEngineCore, Chromium inside) keeps allocations of its
// own threads to the end of the process, and fontconfig keeps the font set the engine's first
// page loaded: the libraries' memory, not ours.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libdbus-1.so\nleak:libQt6WebEngineCore.so\nleak:libfontconfig.so\n";
}
#endif

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer's defaults for every test program of the ThreadSanitizer build (TESSARINE_TSAN).
// Qt, libdbus, PulseAudio and the other system libraries are not instrumented: what they hand from
// one of their threads to another goes through their own atomics and futexes, which the sanitizer
// cannot see. It still sees their calls of malloc, free, memmove and the pthread functions, and
// would report each of those as a race with the library's own next call on another thread (Qt's
// thread pool freeing what its image scaler allocated, Qt's adopted-thread data freed at exit,
// libpulse's mutexes, Qt's D-Bus thread's strings). ignore_noninstrumented_modules leaves out
// the memory accesses of such calls from those libraries only; their locks still order our code,
// and every access our own code makes is still checked. The exit status 66 of a program that
// reported a race fails its test.
extern "C" const char* __tsan_default_options()
{
    return "ignore_noninstrumented_modules=1:second_deadlock_stack=1";
}
#endif
