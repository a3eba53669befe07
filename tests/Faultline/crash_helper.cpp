// A program that starts the crash kit and then crashes the way its second argument names, so
// the tests can check the record that the dying process leaves behind.
//
//   faultline_crash_helper <report directory> <case>
//
// Some cases write facts the test compares with the record ("expected.txt") before crashing.

// The recursions below are meant to overflow or to park at depth.
#pragma GCC diagnostic ignored "-Winfinite-recursion"

#include "Faultline/Capture/context.h"
#include "Faultline/Capture/process.h"
#include "Faultline/Capture/user_logging.h"
#include "Faultline/Reports/FLTInternalReport.h"
#include "Faultline/Symbolication/FLTSymbolication.h"

#include "platform/dispatch/dispatch_queue.h"

#include <QCoreApplication>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <mutex>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

// These are glibc's own allocator entry points. The malloc, calloc, realloc and free overrides
// below count allocations and then forward here, so they never call back into themselves.
extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __libc_calloc(std::size_t, std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);
extern "C" void __libc_free(void*);

namespace {

// Holds the report directory from argv[1], set first thing in main. writeExpected and
// writeNumberFile build their paths from it.
std::string g_directory;
// Thread-local, so only the thread that sets it has its allocations counted, not the threads
// churning the allocator in crashWhileAllocating.
thread_local bool t_countAllocations = false;
// Counts allocations with relaxed increments; reportAllocations reads it once the record is
// written.
std::atomic<long> g_allocations{0};

void noteAllocation()
{
    if (t_countAllocations)
        g_allocations.fetch_add(1, std::memory_order_relaxed);
}

// Writes expected.txt for the test to compare with the record. If the file cannot be opened,
// nothing is written and no error is raised.
void writeExpected(const std::string& text)
{
    const std::string path = g_directory + "/expected.txt";
    FILE* file = std::fopen(path.c_str(), "w");
    if (file != nullptr) {
        std::fputs(text.c_str(), file);
        std::fclose(file);
    }
}

// Runs after the record is written, still inside the handler: reports how many allocations the
// crashing thread made since it started counting.
// Paths the crash callback writes, made before any crash: the callback itself allocates nothing.
char g_recordedPath[4096];
// Both buffers are filled by snprintf in main, which truncates any path of 4096 bytes or more.
char g_allocationsPath[4096];

// Declared ahead because writeNumberFile, defined first, calls it.
void writeNumberToPath(const char* path, unsigned long long value);

// Concatenating the path allocates a std::string, so this is used only before a fault, never in
// the crash callback.
void writeNumberFile(const char* name, unsigned long long value)
{
    writeNumberToPath((g_directory + "/" + name).c_str(), value);
}

// Formats the number without stdio or heap use. Digits are produced lowest first and then
// reversed, so 305 gives "503" and then "305". The do-while writes "0" for zero, and 24 bytes hold
// all 20 digits of the largest value. No newline is written, and an open failure is ignored.
void writeNumberToPath(const char* path, unsigned long long value)
{
    char digits[24];
    int length = 0;
    do {
        digits[length++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    char text[24];
    for (int index = 0; index < length; ++index)
        text[index] = digits[length - 1 - index];
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
        const ssize_t ignored = write(fd, text, static_cast<std::size_t>(length));
        (void)ignored;
        close(fd);
    }
}

// Returns monotonic nanoseconds: 2 s and 5 ns give 2000000005. This lets fault_ns.txt and
// recorded_ns.txt be subtracted from each other.
unsigned long long monotonicNow()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<unsigned long long>(now.tv_sec) * 1000000000ull + static_cast<unsigned long long>(now.tv_nsec);
}

// Set in main from the case name before the kit starts, so the callback sees it when the crash
// comes.
bool g_faultInCallback = false;

// Serves as the kit's crash callback. It loads the count before its own file writes, and it writes
// through the paths main prepared.
void reportAllocations(void*)
{
    if (g_faultInCallback) {
        // A second fault, on the thread that is recording: the process must end with status 1.
        volatile int* pointer = nullptr;
        *pointer = 1;
    }
    const long count = g_allocations.load();
    writeNumberToPath(g_recordedPath, monotonicNow());
    writeNumberToPath(g_allocationsPath, static_cast<unsigned long long>(count));
}

// noinline keeps each crash function as its own frame, so the record's innermost frame names it.
// volatile keeps the null read from being optimized away.
__attribute__((noinline)) void crashNullRead()
{
    volatile int* pointer = nullptr;
    std::printf("%d\n", *pointer);
}

__attribute__((noinline)) void crashReadOnlyWrite()
{
    // The page is mapped read-only, so the write faults on a present page rather than on an
    // unmapped address.
    void* page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile char*>(page) = 1;
}

// The file holds one byte but 8192 bytes are mapped. Offset 4096 lies in a page wholly past the
// end of the file, so reading it raises SIGBUS rather than SIGSEGV.
__attribute__((noinline)) void crashTruncatedMapping()
{
    const std::string path = g_directory + "/short.bin";
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    const ssize_t ignored = write(fd, "x", 1);
    (void)ignored;
    auto* mapping = static_cast<volatile char*>(mmap(nullptr, 8192, PROT_READ, MAP_SHARED, fd, 0));
    std::printf("%d\n", mapping[4096]);
}

__attribute__((noinline)) void crashAbort()
{
    std::abort();
}

__attribute__((noinline)) void crashUndefinedInstruction()
{
    // On x86 this emits ud2, matching the case name, and raises SIGILL.
    __builtin_trap();
}

// cltd sign-extends eax into edx as idivl requires, and the divisor ecx is zero, so the
// instruction raises SIGFPE.
__attribute__((noinline)) void crashDivideByZero()
{
    // In assembly: the compiler turns 1 / x into a comparison.
    asm volatile("xor %%ecx, %%ecx\n"
                 "mov $1, %%eax\n"
                 "cltd\n"
                 "idivl %%ecx\n"
                 :
                 :
                 : "eax", "ecx", "edx");
}

__attribute__((noinline)) void crashBreakpoint()
{
    // int3 raises SIGTRAP.
    asm volatile("int3");
}

__attribute__((noinline)) void crashSeccompTrap()
{
    // Only personality(2) traps, so everything the handler does still works.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_personality, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    // Without no_new_privs, an unprivileged process cannot install a seccomp filter.
    prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program);
    // This call matches the filter, so the kernel answers it with SECCOMP_RET_TRAP, which delivers
    // SIGSYS instead of running the call.
    syscall(SYS_personality, 0xffffffff);
}

__attribute__((noinline)) void crashKillSegv()
{
    // The SIGSEGV is sent by kill rather than caused by a fault, so the record sees a signal with
    // a sender rather than a faulting address.
    kill(getpid(), SIGSEGV);
}

// The 64-byte volatile pad and the addition after the recursive call keep every call a real frame,
// not a tail call, so the stack grows until it overflows.
__attribute__((noinline)) int overflowStack(int depth)
{
    volatile char pad[64];
    pad[0] = static_cast<char>(depth);
    return overflowStack(depth + 1) + pad[0];
}

__attribute__((noinline)) void crashOverflowOnQueue()
{
    // The overflow happens on a queue thread while the main thread parks in pause. The process
    // ends only through the crash.
    auto queue = platform::DispatchQueue::createSerial("com.tessarine.test.overflow");
    queue->async([] { overflowStack(0); });
    for (;;)
        pause();
}

// Nothing in main catches this exception, so it leaves the program through the uncaught-exception
// path.
__attribute__((noinline)) void throwRuntimeError()
{
    throw std::runtime_error("the helper's runtime error");
}

__attribute__((noinline)) void throwInteger()
{
    throw 42;
}

// The label is defined inside the asm below. Its address goes to expected.txt so the test can
// compare it with the recorded faulting instruction.
extern "C" void faultline_fault_here();

__attribute__((noinline)) void crashWithKnownRegisters()
{
    char text[64];
    std::snprintf(text, sizeof text, "%llu\n", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(&faultline_fault_here)));
    writeExpected(text);
    // r12 to r15 receive known values, then rax is zeroed and dereferenced. The fault lands
    // exactly at faultline_fault_here with those registers still holding their values.
    asm volatile(
        "movabs $0x1212121212121212, %%r12\n"
        "movabs $0x1313131313131313, %%r13\n"
        "movabs $0x1414141414141414, %%r14\n"
        "movabs $0x1515151515151515, %%r15\n"
        "xor %%eax, %%eax\n"
        ".globl faultline_fault_here\n"
        "faultline_fault_here:\n"
        "movq (%%rax), %%rax\n"
        :
        :
        : "rax", "r12", "r13", "r14", "r15", "memory");
}

// Threads in every state the capture meets, then a fault on the main thread.
std::mutex g_mutex;
std::condition_variable g_ready;
// Counts markReady calls, guarded by g_mutex.
int g_readyCount = 0;

void markReady()
{
    std::lock_guard lock(g_mutex);
    ++g_readyCount;
    g_ready.notify_all();
}

void waitReady(int count)
{
    std::unique_lock lock(g_mutex);
    // The predicate handles spurious wakeups and any markReady calls that happened before the wait
    // started.
    g_ready.wait(lock, [count] { return g_readyCount >= count; });
}

// Parks depth frames deep. The volatile local and the addition keep each frame from being folded
// away.
__attribute__((noinline)) int recurseThenPark(int depth)
{
    if (depth == 0) {
        markReady();
        for (;;)
            pause();
    }
    volatile int keep = depth;
    return recurseThenPark(depth - 1) + keep;
}

__attribute__((noinline)) void crashWithManyThreads()
{
    std::vector<std::thread> threads;
    for (int index = 0; index < 3; ++index) {
        threads.emplace_back([index] {
            const std::string name = "fault-worker-" + std::to_string(index);
            pthread_setname_np(pthread_self(), name.c_str());
            markReady();
            for (;;)
                pause();
        });
    }
    threads.emplace_back([] {
        pthread_setname_np(pthread_self(), "fault-blocker");
        sigset_t all;
        sigfillset(&all);
        // This thread blocks every signal, so the capture meets a thread that cannot take one.
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        markReady();
        for (;;)
            pause();
    });
    threads.emplace_back([] {
        pthread_setname_np(pthread_self(), "fault-recursion");
        recurseThenPark(1000);
    });
    // Threads that keep starting and ending: some end between the listing and the stop.
    threads.emplace_back([] {
        // This thread never calls markReady and is left out of the count below.
        for (;;)
            std::thread([] {}).join();
    });
    auto queue = platform::DispatchQueue::createSerial("com.tessarine.test.serial");
    queue->async([] {
        markReady();
        for (;;)
            pause();
    });
    // The count of 6 covers three workers, the blocker, the recursion thread and the queue task.
    waitReady(6);
    crashNullRead();
}

// For the benchmark: 32 threads parked in a few frames each, then a fault on the main thread.
__attribute__((noinline)) void crashWithThirtyTwoThreads()
{
    for (int index = 0; index < 31; ++index) {
        std::thread([] {
            markReady();
            recurseThenPark(8);
        }).detach();
    }
    // Each of the 31 threads marks ready twice, once before recursing and once at depth 0, which
    // gives 62. With the main thread, that makes 32 threads.
    waitReady(62);
    // The fault time is written just before the fault. The callback's recorded_ns.txt then gives
    // the time taken to record.
    writeNumberFile("fault_ns.txt", monotonicNow());
    crashNullRead();
}

__attribute__((noinline)) void overflowTimed()
{
    writeNumberFile("fault_ns.txt", monotonicNow());
    overflowStack(0);
}

__attribute__((noinline)) void crashTwoThreadsAtOnce()
{
    std::atomic<int> waiting{0};
    // This is a spin barrier: each thread increments the counter and then waits until both have
    // arrived, so the two faults come as close together as possible.
    auto body = [&waiting] {
        waiting.fetch_add(1);
        while (waiting.load() < 2) {
        }
        crashNullRead();
    };
    std::thread first(body);
    std::thread second(body);
    first.join();
    second.join();
}

__attribute__((noinline)) void crashWhileAllocating()
{
    for (int index = 0; index < 2; ++index) {
        std::thread([] {
            for (;;) {
                void* block = std::malloc(64 + static_cast<std::size_t>(std::rand() % 4096));
                std::free(block);
            }
        }).detach();
    }
    // Gives the two allocator threads 20 ms to get going before the fault.
    usleep(20000);
    // Counting starts only on this thread. allocations.txt then holds what this thread allocated
    // between here and the callback, including anything allocated while handling its fault.
    t_countAllocations = true;
    crashNullRead();
}

// Compacts the user keys once, writes one more key, then compacts again under a filter that
// kills the process at the rename that would publish the new compacted file.
void compactThenDieAtRename()
{
    FLTContext* context = FLTContextGet();
    for (int index = 0; index < 10; ++index)
        FLTUserLoggingRecordUserKeyValue("k" + std::to_string(index), "v" + std::to_string(index));
    // The first compaction runs synchronously on the logging queue.
    FLTLoggingQueue()->sync([context] { FLTUserLoggingCompactKVEntries(&context->userKV); });
    // One key is added after the first compaction, so the second compaction has a new file to
    // publish.
    FLTUserLoggingRecordUserKeyValue("late", "x");
    // rename, renameat and renameat2 jump to the kill instruction, and every other syscall is
    // allowed.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_rename, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_renameat, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_renameat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    // On every thread: the compaction runs on the logging queue's.
    syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program);
    // This compaction is killed at its rename, so main's return 4 is reached only if no rename
    // happens.
    FLTLoggingQueue()->sync([context] { FLTUserLoggingCompactKVEntries(&context->userKV); });
}

} // namespace

// Each counted allocation forwards to glibc; free is not counted.
extern "C" void* malloc(std::size_t size)
{
    noteAllocation();
    return __libc_malloc(size);
}

extern "C" void* calloc(std::size_t count, std::size_t size)
{
    noteAllocation();
    return __libc_calloc(count, size);
}

extern "C" void* realloc(void* pointer, std::size_t size)
{
    noteAllocation();
    return __libc_realloc(pointer, size);
}

extern "C" void free(void* pointer)
{
    __libc_free(pointer);
}

int main(int argc, char** argv)
{
    // Exit codes are 2 for bad usage or an unknown case, 3 if the kit did not start, 4 if the case
    // did not crash, and 5 if symbolicate found no report.
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <report directory> <case>\n", argv[0]);
        return 2;
    }
    g_directory = argv[1];
    // The symbolicate case returns before the crash paths are prepared and before the kit starts.
    if (std::string(argv[2]) == "symbolicate") {
        // The next launch of the same executable: symbolicate the report an earlier run left.
        auto report = FLTInternalReport::reportWithPath(argv[1]);
        if (!report)
            return 5;
        FLTProcessReportOperation(report, std::make_shared<FLTSymbolResolver>()).start();
        return 0;
    }
    // These paths are built before any crash, so the callback allocates nothing for them.
    std::snprintf(g_recordedPath, sizeof g_recordedPath, "%s/recorded_ns.txt", argv[1]);
    std::snprintf(g_allocationsPath, sizeof g_allocationsPath, "%s/allocations.txt", argv[1]);
    const std::string kind = argv[2];
    if (kind == "traced") {
        // The test is the tracer: it sees the fault stop and lets the signal through.
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    }
    if (kind == "log_before_start")
        FLTLog("before the kit %@", {"started"});
    // Set before initialization, so it is already in place when the callback runs.
    g_faultInCallback = kind == "fault_while_recording";
    QCoreApplication application(argc, argv);
    FLTContextConfiguration configuration;
    configuration.reportDirectory = g_directory;
    configuration.reportIdentifier = "helper";
    configuration.apiKey = "helper-key";
    configuration.crashCallback = reportAllocations;
    if (!FLTContextInitialize(configuration)) {
        std::fprintf(stderr, "the kit did not start\n");
        return 3;
    }
    if (kind == "log_before_start") {
        FLTLog("after the kit %@", {"started"});
        return 0;
    }
    if (kind == "compaction_killed_at_rename") {
        compactThenDieAtRename();
        return 4;
    }
    const struct {
        const char* name;
        void (*run)();
    } cases[] = {
        {"null_read", crashNullRead},
        {"read_only_write", crashReadOnlyWrite},
        {"truncated_mapping", crashTruncatedMapping},
        {"abort", crashAbort},
        {"ud2", crashUndefinedInstruction},
        {"divide_by_zero", crashDivideByZero},
        {"int3", crashBreakpoint},
        {"seccomp_trap", crashSeccompTrap},
        {"kill_segv", crashKillSegv},
        {"overflow_main", [] { overflowStack(0); }},
        {"overflow_queue", crashOverflowOnQueue},
        {"runtime_error", throwRuntimeError},
        {"throw_int", throwInteger},
        {"traced", crashNullRead},
        {"registers", crashWithKnownRegisters},
        {"many_threads", crashWithManyThreads},
        {"two_threads", crashTwoThreadsAtOnce},
        {"allocating", crashWhileAllocating},
        {"bench_threads", crashWithThirtyTwoThreads},
        {"fault_while_recording", crashNullRead},
        {"bench_overflow", overflowTimed},
    };
    // Each entry is expected to end the process. Returning from run means the case failed to
    // crash.
    for (const auto& entry : cases) {
        if (kind == entry.name) {
            entry.run();
            std::fprintf(stderr, "the case did not crash\n");
            return 4;
        }
    }
    std::fprintf(stderr, "unknown case %s\n", kind.c_str());
    return 2;
}
