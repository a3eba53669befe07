/*
 * Records every thread of the process into a crash record. FLTProcessInit lists the threads from
 * /proc/self/task into shared slots. Freezing sends each other thread the context's stop signal;
 * its handler saves its registers into its slot and sleeps on a futex. The recording thread then
 * walks each stack and writes queue labels, thread names, memory and CPU stats and storage.
 * Thawing bumps a generation counter to release the sleepers. Slot states are 0 (empty), 1 (stop
 * requested) and 2 (registers saved). FLTHandler runs the steps in that order, and thawing must
 * follow every read of the slots.
 */
#include "Faultline/Capture/process.h"

#include "Faultline/Capture/context.h"
#include "Faultline/Capture/safe_memory.h"
#include "Faultline/Capture/sdk_log.h"

#include "platform/dispatch/queue_thread_labels.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Half a second, in nanoseconds, that FLTProcessFreezeOthers waits for the signalled threads to
// report.
constexpr long kStopDeadlineNanoseconds = 500L * 1000 * 1000;
// A frame whose repeat count reaches this value marks a recursion that writeStack collapses into
// repeated_pc and repeat_count.
constexpr std::uint32_t kRepeatLimit = 10;

// Calls the futex system call directly; the two trailing arguments are unused by FUTEX_WAIT and
// FUTEX_WAKE.
long futex(int* word, int operation, int value, const timespec* timeout)
{
    return syscall(SYS_futex, word, operation, value, timeout, nullptr, 0);
}

// Monotonic time, so the stop deadline is unaffected by wall-clock changes.
std::uint64_t monotonicNanoseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(now.tv_nsec);
}

// Small readers for /proc files into a stack buffer.
long readSmallFile(const char* path, char* buffer, std::size_t size)
{
    // Returns the number of bytes read, or -1 when the file cannot be opened. Reading stops at end
    // of file, at an error, or at size - 1 bytes, keeping one byte for the terminator.
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    std::size_t total = 0;
    while (total + 1 < size) {
        const ssize_t got = read(fd, buffer + total, size - 1 - total);
        if (got <= 0)
            break;
        total += static_cast<std::size_t>(got);
    }
    close(fd);
    buffer[total] = '\0';
    return static_cast<long>(total);
}

char* appendText(char* cursor, const char* end, const char* text)
{
    // Copies until the text ends or only the terminator's byte is left, so a longer text is cut
    // off. The returned cursor sits on the terminator, so appends chain.
    while (*text != '\0' && cursor + 1 < end)
        *cursor++ = *text++;
    *cursor = '\0';
    return cursor;
}

char* appendNumber(char* cursor, const char* end, std::uint64_t value)
{
    char digits[21];
    int count = 0;
    // Digits come out least significant first and are written back reversed; do-while makes zero
    // give "0". 21 places hold the 20 digits of UINT64_MAX. E.g. 407 gives digits 7, 0, 4, written
    // as "407".
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    // When space runs out, the least significant digits are the ones dropped.
    while (count > 0 && cursor + 1 < end)
        *cursor++ = digits[--count];
    *cursor = '\0';
    return cursor;
}

std::uint64_t parseUnsigned(const char** cursor)
{
    std::uint64_t value = 0;
    // Skips spaces and tabs, then reads decimal digits, leaving the cursor on the first non-digit.
    // With no digits it returns 0 and the cursor stays on that character.
    while (**cursor == ' ' || **cursor == '\t')
        ++*cursor;
    while (**cursor >= '0' && **cursor <= '9')
        value = value * 10 + static_cast<std::uint64_t>(*(*cursor)++ - '0');
    return value;
}

// The value of "Key:" in a /proc key-value file; false when absent.
bool findField(const char* text, const char* key, std::uint64_t* value)
{
    const std::size_t keyLength = FLTStringLength(key);
    for (const char* line = text; line != nullptr && *line != '\0';) {
        // The key must start the line and be followed directly by a colon, so "Active" does not
        // match the "Active(anon):" line of /proc/meminfo.
        if (std::strncmp(line, key, keyLength) == 0 && line[keyLength] == ':') {
            const char* cursor = line + keyLength + 1;
            *value = parseUnsigned(&cursor);
            return true;
        }
        // Moves to the character after the next newline; when there is none, the loop ends.
        line = std::strchr(line, '\n');
        if (line != nullptr)
            ++line;
    }
    return false;
}

// Linear search over the slots FLTProcessInit filled; returns null for a thread not in the list or
// when context or state is missing.
FLTThreadSlot* slotForTid(int tid)
{
    FLTContext* context = FLTContextGet();
    FLTWritableState* state = FLTWritableStateGet();
    if (context == nullptr || state == nullptr)
        return nullptr;
    for (int index = 0; index < state->threadCount; ++index) {
        if (context->threadSlots[index].tid == tid)
            return &context->threadSlots[index];
    }
    return nullptr;
}

// Runs on each signalled thread. It saves its general registers into its slot, marks the slot 2,
// counts itself in stoppedArrivals and wakes the freezing thread, then sleeps until
// captureGeneration changes. errno is restored because the syscalls may change it.
void stopHandler(int, siginfo_t*, void* raw)
{
    const int saved = errno;
    FLTWritableState* state = FLTWritableStateGet();
    FLTThreadSlot* slot = slotForTid(FLTGetTid());
    // A stop that arrives after the capture ended (a thread that had the signal blocked)
    // finds no slot waiting for it and returns at once.
    if (state == nullptr || slot == nullptr || __atomic_load_n(&slot->state, __ATOMIC_ACQUIRE) != 1) {
        errno = saved;
        return;
    }
    // The generation is read before reporting. A thaw that lands between the report and the wait
    // then changes the value, so FUTEX_WAIT returns at once instead of sleeping for good.
    const int generation = __atomic_load_n(&state->captureGeneration, __ATOMIC_ACQUIRE);
    const auto* context = static_cast<const ucontext_t*>(raw);
    // Copies all 23 greg words as they are; FLTThreadRegistersFromGregs picks the named ones when
    // the record is written.
    for (int index = 0; index < 23; ++index)
        slot->registers[index] = static_cast<std::uint64_t>(context->uc_mcontext.gregs[index]);
    // Publishing state 2 with release order after the register stores means a reader that sees 2
    // with acquire also sees complete registers.
    __atomic_store_n(&slot->state, 2, __ATOMIC_RELEASE);
    __atomic_add_fetch(&state->stoppedArrivals, 1, __ATOMIC_ACQ_REL);
    futex(&state->stoppedArrivals, FUTEX_WAKE, INT32_MAX, nullptr);
    // The loop absorbs spurious wakeups; only a new generation ends it.
    while (__atomic_load_n(&state->captureGeneration, __ATOMIC_ACQUIRE) == generation)
        futex(&state->captureGeneration, FUTEX_WAIT, generation, nullptr);
    errno = saved;
}

// `own`: the recording thread's registers, taken by the caller in its own frame (which stays
// alive while the stacks are walked).
bool readThreadRegisters(FLTProcess* process, int tid, const FLTThreadRegisters& own, FLTThreadRegisters* registers)
{
    // Picks a source in this order: registers given for the crashed thread, the crashed thread's
    // signal context, the recording thread's own registers, then the stop handler's slot. A slot
    // not in state 2 means no answer, a blocked signal or a thread that is gone, and gives false.
    if (tid == process->crashedTid && process->crashedRegisters != nullptr) {
        *registers = *process->crashedRegisters;
        return true;
    }
    if (tid == process->crashedTid && process->userContext != nullptr) {
        std::uint64_t gregs[23];
        for (int index = 0; index < 23; ++index)
            gregs[index] = static_cast<std::uint64_t>(process->userContext->uc_mcontext.gregs[index]);
        FLTThreadRegistersFromGregs(gregs, registers);
        return true;
    }
    if (tid == process->ownTid) {
        *registers = own;
        return true;
    }
    FLTThreadSlot* slot = slotForTid(tid);
    if (slot == nullptr || __atomic_load_n(&slot->state, __ATOMIC_ACQUIRE) != 2)
        return false;
    FLTThreadRegistersFromGregs(slot->registers, registers);
    return true;
}

void writeRegisters(FLTFile* file, const FLTThreadRegisters& r)
{
    FLTFilePutKey(file, "registers");
    FLTFileBeginObject(file);
    const struct {
        const char* name;
        std::uint64_t value;
    } values[] = {{"rax", r.rax}, {"rbx", r.rbx}, {"rcx", r.rcx}, {"rdx", r.rdx}, {"rdi", r.rdi}, {"rsi", r.rsi},
        {"rbp", r.rbp}, {"rsp", r.rsp}, {"r8", r.r8}, {"r9", r.r9}, {"r10", r.r10}, {"r11", r.r11}, {"r12", r.r12},
        {"r13", r.r13}, {"r14", r.r14}, {"r15", r.r15}, {"rip", r.rip}, {"rflags", r.rflags}, {"cs", r.cs},
        {"fs", r.fs}, {"gs", r.gs}};
    for (const auto& value : values)
        FLTFilePutUInt(file, value.name, value.value);
    FLTFileEndObject(file);
}

// Whether the thread's recorded rip is a return address (a frame a thread took of itself or one
// unwound to) rather than the instruction a signal interrupted.
bool startsAtReturnAddress(const FLTProcess* process, int tid)
{
    // Follows readThreadRegisters' choice of source. Given registers and the recording thread's
    // own registers carry a return address in rip, while a signal context or a stopped thread's
    // slot holds the interrupted instruction.
    if (tid == process->crashedTid && process->crashedRegisters != nullptr)
        return true;
    if (tid == process->crashedTid && process->userContext != nullptr)
        return false;
    return tid == process->ownTid;
}

// Writes each unwound pc into the stacktrace array except one recursion. The first frame whose
// repeat count reaches kRepeatLimit is held as repeatedPC and not written, and its further copies
// only update the count. The first different pc is written again and restores logging. Only one
// recursion per stack is collapsed.
void writeStack(FLTFile* file, const FLTThreadRegisters& registers, const FLTReadableRange* stack, bool pcIsReturnAddress)
{
    FLTUnwindContext unwind;
    FLTUnwindContextInit(&unwind, registers, stack, pcIsReturnAddress);
    const int savedLevel = FLTSDKLogLevel();
    std::uint64_t repeatedPC = 0;
    std::uint32_t repeatCount = 0;
    FLTFilePutKey(file, "stacktrace");
    FLTFileBeginArray(file);
    while (FLTUnwindNextFrame(&unwind)) {
        const std::uint64_t pc = FLTUnwindGetPC(&unwind);
        const std::uint32_t repeats = FLTUnwindGetRepeatCount(&unwind);
        if (repeatedPC == 0) {
            if (repeats >= kRepeatLimit) {
                FLTLOG_WARN("Possible infinite recursion - suppressing logging\n");
                // Logging drops to warnings while the repeated frames pass, suppressing
                // lower-level messages during them.
                FLTSDKSetLogLevel(FLTLogWarn);
                repeatedPC = pc;
                repeatCount = repeats;
                continue;
            }
            FLTFileAppendUInt(file, pc);
            continue;
        }
        if (pc == repeatedPC) {
            repeatCount = repeats;
            continue;
        }
        FLTSDKSetLogLevel(savedLevel);
        FLTFileAppendUInt(file, pc);
    }
    FLTFileEndArray(file);
    // Also restores the level when the stack ends inside the recursion.
    FLTSDKSetLogLevel(savedLevel);
    if (repeatedPC != 0) {
        FLTFilePutUInt(file, "repeated_pc", repeatedPC);
        FLTFilePutUInt(file, "repeat_count", repeatCount);
    }
}

// Builds "/proc/self/task/<tid><leaf>", e.g. tid 1234 and "/comm" give
// "/proc/self/task/1234/comm"; a buffer that is too small truncates the path.
void threadPath(char* buffer, std::size_t size, int tid, const char* leaf)
{
    char* cursor = appendText(buffer, buffer + size, "/proc/self/task/");
    cursor = appendNumber(cursor, buffer + size, static_cast<std::uint64_t>(tid));
    appendText(cursor, buffer + size, leaf);
}

} // namespace

int FLTGetTid()
{
    return static_cast<int>(syscall(SYS_gettid));
}

FLTThreadRegisters FLTProcessCurrentRegisters()
{
    // The recording thread cannot stop itself: its registers are those of this call's caller,
    // taken from this frame (built with frame pointers).
    FLTThreadRegisters registers{};
    auto* frame = static_cast<std::uint64_t*>(__builtin_frame_address(0));
    // frame[0] holds the caller's saved rbp and frame[1] the return address, so the caller's rsp
    // after the return is this frame's address plus 16.
    registers.rip = reinterpret_cast<std::uint64_t>(__builtin_return_address(0));
    registers.rbp = frame[0];
    registers.rsp = reinterpret_cast<std::uint64_t>(frame) + 16;
    return registers;
}

// Indexes with the REG_* constants of <sys/ucontext.h>, because the gregs order differs from
// FLTThreadRegisters' field order.
void FLTThreadRegistersFromGregs(const std::uint64_t* g, FLTThreadRegisters* r)
{
    r->r8 = g[REG_R8];
    r->r9 = g[REG_R9];
    r->r10 = g[REG_R10];
    r->r11 = g[REG_R11];
    r->r12 = g[REG_R12];
    r->r13 = g[REG_R13];
    r->r14 = g[REG_R14];
    r->r15 = g[REG_R15];
    r->rdi = g[REG_RDI];
    r->rsi = g[REG_RSI];
    r->rbp = g[REG_RBP];
    r->rbx = g[REG_RBX];
    r->rdx = g[REG_RDX];
    r->rax = g[REG_RAX];
    r->rcx = g[REG_RCX];
    r->rsp = g[REG_RSP];
    r->rip = g[REG_RIP];
    r->rflags = g[REG_EFL];
    // cs, gs and fs share one word, 16 bits each.
    r->cs = g[REG_CSGSFS] & 0xffff;
    r->gs = (g[REG_CSGSFS] >> 16) & 0xffff;
    r->fs = (g[REG_CSGSFS] >> 32) & 0xffff;
}

// The full mask blocks other signals while stopHandler runs, and SA_ONSTACK uses a thread's
// alternate signal stack if it has one. SA_RESTART resumes interrupted system calls once the
// thread is released. Fails when no stop signal is configured.
bool FLTProcessInstallStopHandler()
{
    FLTContext* context = FLTContextGet();
    if (context == nullptr || context->stopSignal <= 0)
        return false;
    struct sigaction action {};
    action.sa_sigaction = stopHandler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigfillset(&action.sa_mask);
    return sigaction(context->stopSignal, &action, nullptr) == 0;
}

// The process fields are set before the context check. On any failure threadCount stays 0, so the
// later steps write empty sections.
bool FLTProcessInit(FLTProcess* process, int crashedTid, const ucontext_t* userContext, const FLTThreadRegisters* crashedRegisters)
{
    FLTContext* context = FLTContextGet();
    FLTWritableState* state = FLTWritableStateGet();
    *process = FLTProcess{};
    process->ownTid = FLTGetTid();
    process->crashedTid = crashedTid;
    // A user context pointer below FLTMinimumValidAddress is treated as absent, so the crashed
    // thread's registers come from another source.
    process->userContext = reinterpret_cast<std::uintptr_t>(userContext) < FLTMinimumValidAddress ? nullptr : userContext;
    process->crashedRegisters = crashedRegisters;
    if (context == nullptr || state == nullptr)
        return false;
    state->threadCount = 0;
    const int fd = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        FLTLOG_WARN("Error: unable to get task threads\n");
        return false;
    }
    for (;;) {
        // getdents64 fills the shared buffer with records of varying length, each d_reclen leading
        // to the next. A return of 0 (end) or less (error) ends the listing.
        const long got = syscall(SYS_getdents64, fd, state->directoryBuffer, sizeof state->directoryBuffer);
        if (got <= 0)
            break;
        for (long offset = 0; offset < got;) {
            auto* entry = reinterpret_cast<dirent64*>(state->directoryBuffer + offset);
            offset += entry->d_reclen;
            const char* name = entry->d_name;
            // Skips "." and ".." and other non-numeric names. Threads beyond FLTMaximumThreads are
            // left out, though the directory is still read to its end.
            if (name[0] < '0' || name[0] > '9' || state->threadCount >= FLTMaximumThreads)
                continue;
            const int tid = static_cast<int>(parseUnsigned(&name));
            // Each slot starts empty with its tid; threads[] and threadSlots[] share one index.
            context->threadSlots[state->threadCount] = FLTThreadSlot{tid, 0, {}};
            state->threads[state->threadCount++] = tid;
        }
    }
    close(fd);
    process->threadCount = state->threadCount;
    return true;
}

bool FLTProcessFreezeOthers(FLTProcess* process)
{
    FLTContext* context = FLTContextGet();
    FLTWritableState* state = FLTWritableStateGet();
    if (context == nullptr || state == nullptr || context->stopSignal <= 0)
        return false;
    const int pid = getpid();
    // expected counts only the threads the signal reached; the recording thread is never
    // signalled.
    int expected = 0;
    // The count is reset before any signal goes out, so every arrival counted belongs to this
    // capture.
    __atomic_store_n(&state->stoppedArrivals, 0, __ATOMIC_RELEASE);
    for (int index = 0; index < process->threadCount; ++index) {
        FLTThreadSlot& slot = context->threadSlots[index];
        if (slot.tid == process->ownTid)
            continue;
        // The slot is marked waiting before the signal is sent, because stopHandler returns at
        // once unless it finds state 1.
        __atomic_store_n(&slot.state, 1, __ATOMIC_RELEASE);
        // A thread that ended since the list was read is simply written without registers.
        if (syscall(SYS_tgkill, pid, slot.tid, context->stopSignal) == 0)
            ++expected;
        else
            __atomic_store_n(&slot.state, 0, __ATOMIC_RELEASE);
    }
    // frozen is set even when some threads fail to stop, so thawing still releases those that did.
    process->frozen = true;
    const std::uint64_t deadline = monotonicNanoseconds() + kStopDeadlineNanoseconds;
    for (;;) {
        const int arrived = __atomic_load_n(&state->stoppedArrivals, __ATOMIC_ACQUIRE);
        if (arrived >= expected)
            return true;
        const std::uint64_t now = monotonicNanoseconds();
        if (now >= deadline) {
            FLTLOG_WARN("Some threads did not stop in time (%d of %d)\n", arrived, expected);
            return false;
        }
        const std::uint64_t remaining = deadline - now;
        const timespec timeout{static_cast<time_t>(remaining / 1000000000ull), static_cast<long>(remaining % 1000000000ull)};
        // Sleeps only while the count still equals the value just read, so a later arrival ends
        // the wait, as does the timeout. E.g. 300 ms left gives {0, 300000000}.
        futex(&state->stoppedArrivals, FUTEX_WAIT, arrived, &timeout);
    }
}

bool FLTProcessThawOthers(FLTProcess* process)
{
    FLTContext* context = FLTContextGet();
    FLTWritableState* state = FLTWritableStateGet();
    if (context == nullptr || state == nullptr || !process->frozen)
        return false;
    // Slots go back to empty first, so a late stop signal finds nothing to wait for.
    for (int index = 0; index < process->threadCount; ++index)
        __atomic_store_n(&context->threadSlots[index].state, 0, __ATOMIC_RELEASE);
    // A new generation ends every stopHandler's wait loop, and the wake reaches all waiters at
    // once.
    __atomic_add_fetch(&state->captureGeneration, 1, __ATOMIC_ACQ_REL);
    futex(&state->captureGeneration, FUTEX_WAKE, INT32_MAX, nullptr);
    process->frozen = false;
    return true;
}

bool FLTProcessRecordAllThreads(FLTProcess* process, FLTFile* file)
{
    FLTWritableState* state = FLTWritableStateGet();
    // The memcpy below copies FLTThreadRegisters as 21 raw words into the state's per-thread
    // storage.
    static_assert(sizeof(FLTThreadRegisters) == sizeof(std::uint64_t) * 21, "registers are 21 words");
    // Registers first, then every stack mapping in one pass over /proc/self/maps.
    const FLTThreadRegisters own = FLTProcessCurrentRegisters();
    int withStacks = 0;
    for (int index = 0; state != nullptr && index < process->threadCount; ++index) {
        FLTThreadRegisters registers{};
        state->hasThreadRegisters[index] = readThreadRegisters(process, state->threads[index], own, &registers);
        std::memcpy(state->threadRegisters[index], &registers, sizeof registers);
        state->threadStackPointers[index] = state->hasThreadRegisters[index] ? registers.rsp : 0;
        withStacks += state->hasThreadRegisters[index] ? 1 : 0;
    }
    // The mappings are looked up only when at least one thread has a stack pointer.
    if (state != nullptr && withStacks > 0)
        FLTFindReadableMappings(state->threadStackPointers, process->threadCount, state->threadStacks);
    FLTFileBeginSection(file, "threads");
    FLTFileBeginArray(file);
    // Threads are written in /proc/self/task order. The queue label and thread name arrays use the
    // same index, so entries line up by position.
    for (int index = 0; state != nullptr && index < process->threadCount; ++index) {
        const int tid = state->threads[index];
        FLTLOG_INFO("recording thread %d data\n", index);
        FLTFileBeginObject(file);
        if (state->hasThreadRegisters[index]) {
            FLTThreadRegisters registers;
            std::memcpy(&registers, state->threadRegisters[index], sizeof registers);
            writeRegisters(file, registers);
            writeStack(file, registers, &state->threadStacks[index], startsAtReturnAddress(process, tid));
        } else {
            // Blocked the stop signal, ended meanwhile, or did not answer in time.
            FLTLOG_WARN("unable to get thread state for %d\n", tid);
        }
        // The crashed thread is marked even when its registers could not be read.
        if (tid == process->crashedTid)
            FLTFilePutBool(file, "crashed", true);
        FLTFileEndObject(file);
    }
    FLTFileEndArray(file);
    FLTFileEndSection(file);
    FLTLOG_INFO("completed recording all thread data\n");
    return true;
}

void FLTProcessRecordRuntimeInfo(FLTProcess*, FLTFile* file)
{
    // No message-send runtime and no crash-information sections here: both stay empty so every
    // record has the same sections.
    FLTFileBeginSection(file, "runtime");
    FLTFileBeginObject(file);
    FLTFilePutString(file, "objc_selector", "");
    FLTFilePutKey(file, "crash_info_entries");
    FLTFileBeginArray(file);
    FLTFileEndArray(file);
    FLTFileEndObject(file);
    FLTFileEndSection(file);
}

void FLTProcessWriteQueueLabels(FLTProcess* process, FLTFile* file)
{
    FLTWritableState* state = FLTWritableStateGet();
    FLTFileBeginSection(file, "dispatch_queue_names");
    FLTFileBeginArray(file);
    for (int index = 0; state != nullptr && index < process->threadCount; ++index) {
        // A thread without a queue label gets an empty string, keeping positions aligned with the
        // threads array.
        char label[128];
        if (!platform::queueLabelOfThread(state->threads[index], label, sizeof label))
            label[0] = '\0';
        FLTFileAppendString(file, label);
    }
    FLTFileEndArray(file);
    FLTFileEndSection(file);
}

void FLTProcessWriteThreadNames(FLTProcess* process, FLTFile* file)
{
    FLTWritableState* state = FLTWritableStateGet();
    FLTFileBeginSection(file, "thread_names");
    FLTFileBeginArray(file);
    for (int index = 0; state != nullptr && index < process->threadCount; ++index) {
        char path[64];
        char name[64];
        name[0] = '\0';
        threadPath(path, sizeof path, state->threads[index], "/comm");
        const long length = readSmallFile(path, name, sizeof name);
        // The comm file ends with a newline, which is dropped; an unreadable file gives an empty
        // name.
        if (length > 0 && name[length - 1] == '\n')
            name[length - 1] = '\0';
        if (length < 0)
            name[0] = '\0';
        FLTFileAppendString(file, name);
    }
    FLTFileEndArray(file);
    FLTFileEndSection(file);
}

void FLTProcessRecordStats(FLTProcess*, FLTFile* file)
{
    FLTContext* context = FLTContextGet();
    char text[4096];
    std::uint64_t active = 0, inactive = 0, wired = 0, freeMemory = 0;
    // /proc/meminfo gives kB, hence the * 1024 below, and Unevictable is written as wired. Any
    // missing field skips the whole section.
    if (readSmallFile("/proc/meminfo", text, sizeof text) <= 0 || !findField(text, "Active", &active)
        || !findField(text, "Inactive", &inactive) || !findField(text, "Unevictable", &wired)
        || !findField(text, "MemFree", &freeMemory)) {
        FLTLOG_WARN("Failed to get vm statistics\n");
        FLTLOG_WARN("Unable to get process memory usage\n");
        return;
    }
    // /proc/self/stat: fields after the command name (which may hold spaces and parentheses).
    if (readSmallFile("/proc/self/stat", text, sizeof text) <= 0) {
        FLTLOG_WARN("Failed to get task info\n");
        FLTLOG_WARN("Unable to get process stats\n");
        return;
    }
    // The last ')' ends the command name even when the name holds parentheses; two characters on
    // is the one-letter state field.
    const char* cursor = std::strrchr(text, ')');
    std::uint64_t fields[24] = {};
    if (cursor != nullptr) {
        cursor += 2; // ") "
        // Field 3 (state) is a letter; numbers start at field 4.
        while (*cursor != ' ' && *cursor != '\0')
            ++cursor;
        // fields[n - 1] holds /proc/self/stat field n: 14 utime and 15 stime in ticks, 23 vsize in
        // bytes, 24 rss in pages.
        for (int field = 4; field <= 24 && *cursor != '\0'; ++field) {
            const char* before = cursor;
            fields[field - 1] = parseUnsigned(&cursor);
            // parseUnsigned stops on '-' without moving, so a negative value stays 0 and its
            // digits are skipped here.
            if (*cursor == '-') // a negative field (priority, nice): skip it
                ++cursor, parseUnsigned(&cursor);
            // No progress means a field that cannot be parsed; stopping keeps the loop from
            // spinning on it.
            if (cursor == before)
                break;
        }
    }
    // Without a context, this falls back to 100 ticks per second and 4096-byte pages.
    const std::uint64_t ticks = context != nullptr && context->clockTicks > 0 ? static_cast<std::uint64_t>(context->clockTicks) : 100;
    const std::uint64_t page = context != nullptr ? context->pageSize : 4096;
    FLTFileBeginSection(file, "process_stats");
    FLTFileBeginObject(file);
    FLTFilePutUInt(file, "active", active * 1024);
    FLTFilePutUInt(file, "inactive", inactive * 1024);
    FLTFilePutUInt(file, "wired", wired * 1024);
    FLTFilePutUInt(file, "freeMem", freeMemory * 1024);
    FLTFilePutUInt(file, "free_mem", freeMemory * 1024);
    FLTFilePutUInt(file, "virtual", fields[22]);
    FLTFilePutUInt(file, "resident", fields[23] * page);
    // Converts ticks to microseconds, e.g. 250 ticks at 100 per second give 2500000.
    FLTFilePutUInt(file, "user_time", fields[13] * 1000000 / ticks);
    FLTFilePutUInt(file, "sys_time", fields[14] * 1000000 / ticks);
    FLTFileEndObject(file);
    FLTFileEndSection(file);
}

void FLTHostWriteStorage(FLTFile* file)
{
    FLTContext* context = FLTContextGet();
    FLTFileBeginSection(file, "storage");
    FLTFileBeginObject(file);
    struct statfs volume {};
    if (context != nullptr && context->documentsDirectory != nullptr && statfs(context->documentsDirectory, &volume) == 0) {
        // f_bavail counts blocks free to unprivileged users and f_blocks all blocks; each times
        // the block size gives bytes. The object stays empty without a documents directory or when
        // statfs fails.
        FLTFilePutUInt(file, "free", static_cast<std::uint64_t>(volume.f_bsize) * volume.f_bavail);
        FLTFilePutUInt(file, "total", static_cast<std::uint64_t>(volume.f_bsize) * volume.f_blocks);
    }
    FLTFileEndObject(file);
    FLTFileEndSection(file);
}

bool FLTProcessDebuggerAttached()
{
    char text[4096];
    std::uint64_t tracer = 0;
    if (readSmallFile("/proc/self/status", text, sizeof text) <= 0 || !findField(text, "TracerPid", &tracer)) {
        FLTLOG_WARN("unable to read the process status\n");
        return false;
    }
    // TracerPid is nonzero while any process traces this one; an unreadable status counts as no
    // tracer.
    return tracer != 0;
}

void FLTHandler(FLTFile* file, int crashedTid, const ucontext_t* userContext, const FLTThreadRegisters* crashedRegisters)
{
    // Step results are not checked, because each later step copes with a failed init or freeze.
    // Thawing runs before the crash callback, so stopped threads are already released when it runs
    // on the crashing thread.
    FLTProcess process;
    FLTProcessInit(&process, crashedTid, userContext, crashedRegisters);
    FLTProcessFreezeOthers(&process);
    FLTProcessRecordAllThreads(&process, file);
    FLTProcessRecordRuntimeInfo(&process, file);
    FLTProcessWriteQueueLabels(&process, file);
    FLTProcessWriteThreadNames(&process, file);
    FLTProcessRecordStats(&process, file);
    FLTHostWriteStorage(file);
    FLTProcessThawOthers(&process);
    FLTContext* context = FLTContextGet();
    if (context != nullptr && context->crashCallback != nullptr) {
        FLTLOG_WARN("Performing syncrhonous crash callback - hold onto your butts\n");
        context->crashCallback(context->crashCallbackData);
    }
}
