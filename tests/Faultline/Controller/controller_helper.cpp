// One launch of an application that starts the crash kit through the kit registry, for the
// crash-to-next-launch tests: faultline_controller_helper <home> <mode>. The bundle is named by
// TESSARINE_MAIN_BUNDLE; HOME and the XDG folders are put under <home>.
//
//   segv-after-loop   starts, records a key, a log line and an error, lets the main loop turn, then
//                     dies of SIGSEGV
//   segv-before-loop  starts and dies of SIGSEGV before the main loop runs
//   overflow-thread   after the first loop turn, a std::thread named "overflow-worker" overflows
//                     its stack
//   overflow-qthread  the same on a QThread named "qt-overflow"
//   throw-main        after the first loop turn, an exception escapes the main thread
//   throw-worker      the same on a std::thread named "throw-worker"
//   throw-noexcept    the same on the main thread, through a noexcept function
//   call-at-end       after the first loop turn, dies of SIGSEGV in a function called by a call
//                     that is the last instruction of its caller, padding behind it
//   call-at-end-next  the same with the next function right behind the call
//   throw             starts and lets the kit's test exception escape
//   uncaught          starts and lets a std::logic_error escape
//   die-packaging     serves, and is killed (SIGKILL) half-way through writing a report package
//   serve             starts and runs the main loop until the file <home>/stop appears (60 s at
//                     most, exit status 4 then)
//   start             starts and exits right after the start (no loop)
//   timed-start       the same, printing "launch-thread-ns <n>": the time Trellis::with took

#include "Faultline/Controller/Faultline.h"

#include "Faultline/Capture/context.h"
#include "Faultline/Capture/user_logging.h"
#include "Faultline/Reports/FLTPackageReportOperation.h"
#include "Trellis/TRLMultipartMimeStreamEncoder.h"

#include "platform/dispatch/dispatch_queue.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include "Trellis/TRLApplicationIdentity.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>
#include <csignal>
#include <stdexcept>
#include <unistd.h>
#include <cstdlib>
#include <string>
#include <pthread.h>

// Two functions whose call is their last instruction, so their return address lies past their
// end: in padding no symbol covers, or on the next function's first byte.
asm(R"(
    .macro faultline_helper_call_last name
    .globl \name
    .type \name, @function
\name:
    .cfi_startproc
    pushq %rbp
    .cfi_def_cfa_offset 16
    .cfi_offset %rbp, -16
    movq %rsp, %rbp
    .cfi_def_cfa_register %rbp
    call *%rdi
    .cfi_endproc
    .size \name, .-\name
    .endm

    .text
    .p2align 6
    faultline_helper_call_last faultline_helper_call_at_end
    .fill 24, 1, 0xcc
    .p2align 6
    faultline_helper_call_last faultline_helper_call_at_end_next
    .globl faultline_helper_after_call_at_end
    .type faultline_helper_after_call_at_end, @function
faultline_helper_after_call_at_end:
    .cfi_startproc
    ret
    .cfi_endproc
    .size faultline_helper_after_call_at_end, .-faultline_helper_after_call_at_end
)");
extern "C" void faultline_helper_call_at_end(void (*)());
extern "C" void faultline_helper_call_at_end_next(void (*)());

namespace {

[[gnu::noinline]] void faultlineHelperCrashingFunction()
{
    volatile int* nowhere = nullptr;
    *nowhere = 1;
}

// Recurses until the thread's stack runs out.
[[gnu::noinline]] int faultlineHelperRecurse(int depth)
{
    volatile char pad[256];
    pad[0] = static_cast<char>(depth);
    if (depth < 0)
        return 0;
    return faultlineHelperRecurse(depth + 1) + pad[0];
}

[[gnu::noinline]] void faultlineHelperThrowingFunction()
{
    throw std::runtime_error("helper thrown");
}

[[gnu::noinline]] void faultlineHelperNoexceptFunction() noexcept
{
    faultlineHelperThrowingFunction();
}

// The analytics kit writes this run's metadata on its own queue; waits (5 s at most) for it.
void waitForAnalyticsRunNote()
{
    const std::string path = std::string(std::getenv("XDG_CACHE_HOME")) + "/com.tessarine.kit.data/" + TRLSanitizedBundleIdentifier()
        + "/analytics/v2/crash_metadata";
    const std::string run = Trellis::sharedSDK()->executionIdentifier();
    for (int i = 0; i < 500; ++i) {
        std::ifstream file(path);
        const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (text.find(run) != std::string::npos)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Dies on its third write, as a process killed while packaging does.
class DyingStream : public TRLFileOutputStream {
public:
    using TRLFileOutputStream::TRLFileOutputStream;
    std::ptrdiff_t write(const std::uint8_t* bytes, std::size_t length) override
    {
        const auto written = TRLFileOutputStream::write(bytes, length);
        if (++writes_ == 3)
            std::raise(SIGKILL);
        return written;
    }

private:
    int writes_ = 0;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    const std::string home = argv[1];
    const std::string mode = argv[2];
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    QCoreApplication application(argc, argv);

    if (mode == "die-packaging")
        FLTPackageReportOperation::setOutputStreamFactoryForTesting(
            [](const std::string& path) -> std::shared_ptr<TRLOutputStream> { return std::make_shared<DyingStream>(path); });
    const auto before = std::chrono::steady_clock::now();
    Trellis::with({&Faultline::kitClass()});
    const auto elapsed = std::chrono::steady_clock::now() - before;
    if (mode == "timed-start") {
        std::printf("launch-thread-ns %lld\n", static_cast<long long>(std::chrono::nanoseconds(elapsed).count()));
        std::fflush(stdout);
        return 0;
    }
    if (mode == "serve" || mode == "die-packaging") {
        const std::string stop = home + "/stop";
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &application, [&] {
            if (::access(stop.c_str(), F_OK) == 0)
                application.quit();
        });
        poll.start(20);
        QTimer::singleShot(60000, &application, [] { std::exit(4); });
        return application.exec();
    }
    auto kit = Faultline::sharedInstance();
    kit->setUserIdentifier("user-7");
    kit->setObjectValue(platform::Value("blue"), "colour");
    FLTLog("helper log line %@", {platform::Value(42)});
    kit->recordError(platform::Error::make("HelperDomain", 17));

    if (mode == "segv-before-loop")
        faultlineHelperCrashingFunction();
    if (mode == "throw")
        kit->throwException();
    if (mode == "uncaught")
        throw std::logic_error("helper uncaught");
    if (mode == "start") {
        std::printf("started %d\n", kit->isStarted() ? 1 : 0);
        return 0;
    }
    // The crash of the mode, on the thread it names.
    std::function<void()> crash = [] { faultlineHelperCrashingFunction(); };
    const auto onThread = [](const char* name, std::function<void()> body) {
        return [name, body] {
            std::thread worker([name, body] {
                pthread_setname_np(pthread_self(), name);
                body();
            });
            worker.join();
        };
    };
    if (mode == "overflow-thread")
        crash = onThread("overflow-worker", [] { faultlineHelperRecurse(0); });
    if (mode == "overflow-qthread")
        crash = [] {
            QThread* thread = QThread::create([] { faultlineHelperRecurse(0); });
            thread->setObjectName("qt-overflow");
            thread->start();
            thread->wait();
        };
    if (mode == "throw-main")
        crash = [] { faultlineHelperThrowingFunction(); };
    if (mode == "throw-noexcept")
        crash = [] { faultlineHelperNoexceptFunction(); };
    if (mode == "throw-worker")
        crash = onThread("throw-worker", [] { faultlineHelperThrowingFunction(); });
    if (mode == "call-at-end")
        crash = [] { faultline_helper_call_at_end(&faultlineHelperCrashingFunction); };
    if (mode == "call-at-end-next")
        crash = [] { faultline_helper_call_at_end_next(&faultlineHelperCrashingFunction); };
    // Queued behind the kit's own first-turn block (the marker's removal).
    platform::DispatchQueue::main()->async([crash] {
        platform::DispatchQueue::main()->async([crash] {
            // What was recorded is on disk before the crash, so the test can look for it; so is
            // the analytics kit's note of this run, under which the next run reports the crash.
            FLTLoggingQueue()->sync([] {});
            waitForAnalyticsRunNote();
            crash();
        });
    });
    QTimer::singleShot(10000, &application, [] { std::exit(3); });
    return application.exec();
}
