/*
 * Builds the crash kit's process-wide context once at start and hands it to the crash handlers
 * afterwards. FLTContextInitialize takes the read-only FLTContext and the writable
 * FLTWritableState from one allocator and fills paths and limits from the configuration. It
 * publishes both pointers with atomic stores and runs the logging, image, stop-handler and
 * signal/exception setup in order. It then writes the metadata record, sets the ready flag and
 * write-protects the allocator. Handlers read the pointers through acquire loads and coordinate
 * through the ready flag and the first-crash claim. The three serial dispatch queues are created
 * lazily under one mutex and shared by every caller.
 */
#include "Faultline/Capture/context.h"

#include "Faultline/Capture/allocator.h"
#include "Faultline/Capture/binary_images.h"
#include "Faultline/Capture/handlers.h"
#include "Faultline/Capture/host_facts.h"
#include "Trellis/TRLApplicationIdentity.h"
#include "Faultline/Capture/process.h"
#include "Faultline/Capture/safe_memory.h"
#include "Faultline/Capture/sdk_log.h"
#include "Faultline/Capture/user_logging.h"
#include "platform/system/new_thread_signal_stacks.h"

#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/clock.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <unistd.h>

const char* const FLTQueuePrefix = "com.tessarine.kit";

namespace {

// Published by FLTContextInitialize with a sequentially consistent store and read with acquire
// loads, so a reader that sees a non-null pointer also sees every field written before that store.
FLTContext* g_context = nullptr;
FLTWritableState* g_state = nullptr;
// Set once during initialization and read with a plain load; it owns the memory behind the
// context, the state, the signal stack, the thread slots and every copied string.
FLTAllocator* g_allocator = nullptr;

// Guards the lazy creation of the three queues below, so concurrent first calls still create each
// queue only once.
std::mutex g_queueMutex;
std::shared_ptr<platform::DispatchQueue> g_loggingQueue;
std::shared_ptr<platform::DispatchQueue> g_binaryImagesQueue;
std::shared_ptr<platform::DispatchQueue> g_exceptionQueue;

// Returns the queue held in the global slot `queue`, creating it on the first call as a serial
// queue named by the prefix followed by `ending`. Because the slot is the global itself, every
// later call returns the same shared queue.
std::shared_ptr<platform::DispatchQueue> queueNamed(std::shared_ptr<platform::DispatchQueue>& queue, const char* ending)
{
    std::lock_guard lock(g_queueMutex);
    if (!queue)
        queue = platform::DispatchQueue::createSerial(std::string(FLTQueuePrefix) + ending);
    return queue;
}

// The stop signal is a real-time signal nothing else in the process uses: glibc keeps the
// lowest ones for itself and SIGRTMIN already skips them.
int reservedStopSignal()
{
    return SIGRTMIN + 3;
}

} // namespace

// The state is published before the context during initialization. If initialization stops at an
// empty report directory, the state stays published while the context stays null.
FLTContext* FLTContextGet() { return __atomic_load_n(&g_context, __ATOMIC_ACQUIRE); }
FLTWritableState* FLTWritableStateGet() { return __atomic_load_n(&g_state, __ATOMIC_ACQUIRE); }
FLTAllocator* FLTAllocatorGet() { return g_allocator; }

std::shared_ptr<platform::DispatchQueue> FLTLoggingQueue() { return queueNamed(g_loggingQueue, ".logging"); }
std::shared_ptr<platform::DispatchQueue> FLTBinaryImagesQueue() { return queueNamed(g_binaryImagesQueue, ".binary-images"); }
std::shared_ptr<platform::DispatchQueue> FLTExceptionQueue() { return queueNamed(g_exceptionQueue, ".exception"); }

// Copies `text` with its terminator into read-only allocator memory, so the handlers can still
// read it after the allocator is protected; "abc" takes 4 bytes. Returns null when the allocation
// fails.
const char* FLTAllocatorCopyString(const std::string& text)
{
    auto* copy = static_cast<char*>(FLTAllocatorSafeAllocate(g_allocator, text.size() + 1, FLTAllocationReadOnly));
    if (copy != nullptr)
        std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// A slash is added only when the directory is non-empty and lacks one: "/tmp/r" or "/tmp/r/" with
// "sdk.log" both give "/tmp/r/sdk.log", and an empty directory gives just "sdk.log".
const char* FLTContextJoinPath(const std::string& directory, const char* fileName)
{
    std::string path = directory;
    if (!path.empty() && path.back() != '/')
        path += '/';
    return FLTAllocatorCopyString(path + fileName);
}

// Ready needs a published context and the flag. The flag is set only at the very end of
// FLTContextInitialize and is cleared by FLTContextClearReady.
bool FLTContextIsReady()
{
    FLTWritableState* state = FLTWritableStateGet();
    return FLTContextGet() != nullptr && state != nullptr && __atomic_load_n(&state->ready, __ATOMIC_SEQ_CST) != 0;
}

// True once any thread has won FLTContextClaimCrash; recordingTid keeps that thread's id and
// nothing here resets it.
bool FLTContextCrashRecorded()
{
    FLTWritableState* state = FLTWritableStateGet();
    return state != nullptr && __atomic_load_n(&state->recordingTid, __ATOMIC_SEQ_CST) != 0;
}

void FLTContextClearReady()
{
    if (FLTWritableState* state = FLTWritableStateGet())
        __atomic_store_n(&state->ready, 0, __ATOMIC_SEQ_CST);
}

// The compare-exchange from 0 lets exactly one thread store its id, and that thread gets First. A
// failed exchange loads the stored id into `expected`, so the same thread calling again gets
// AlreadyMine and any other thread gets Other. Without a published state nothing can be claimed.
FLTClaim FLTContextClaimCrash()
{
    FLTWritableState* state = FLTWritableStateGet();
    if (state == nullptr)
        return FLTClaim::NotReady;
    const int self = FLTGetTid();
    int expected = 0;
    if (__atomic_compare_exchange_n(&state->recordingTid, &expected, self, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
        return FLTClaim::First;
    return expected == self ? FLTClaim::AlreadyMine : FLTClaim::Other;
}

// Writes the host section as one object of strings, taking each value from the identity and
// host-facts helpers at the time of the call.
void FLTHostWriteInfo(FLTFile* file)
{
    FLTFileBeginSection(file, "host");
    FLTFileBeginObject(file);
    FLTFilePutString(file, "model", TRLHardwareModel().c_str());
    FLTFilePutString(file, "machine", faultline::hostMachine().c_str());
    FLTFilePutString(file, "cpu", faultline::hostCPU().c_str());
    FLTFilePutString(file, "os_build_version", TRLOSBuildVersion().c_str());
    FLTFilePutString(file, "os_display_version", TRLOSDisplayVersion().c_str());
    FLTFilePutString(file, "platform", "mac");
    FLTFilePutString(file, "locale", faultline::localeIdentifier().c_str());
    FLTFileEndObject(file);
    FLTFileEndSection(file);
}

// Requires a published context, because it reads metadataPath through FLTContextGet directly. The
// old file is unlinked first because the file is then opened for appending, and a kept file would
// carry earlier sections. If the unlink fails, the open is still tried.
void FLTContextRecordMetadata(const FLTContextConfiguration& configuration)
{
    FLTContext* context = FLTContextGet();
    if (!FLTUnlinkIfExists(context->metadataPath))
        FLTLOG_WARN("Unable to unlink existing metadata file %s\n", context->metadataPath);
    FLTFile file;
    if (!FLTFileOpenAppending(&file, context->metadataPath, false)) {
        FLTLOG_WARN("Unable to open metadata file %s\n", context->metadataPath);
        FLTLOG_WARN("Unable to record context metadata\n");
        return;
    }
    FLTFileBeginSection(&file, "identity");
    FLTFileBeginObject(&file);
    FLTFilePutString(&file, "generator", "Faultline Mac SDK/3.8.5");
    FLTFilePutString(&file, "build_version", "123");
    FLTFilePutString(&file, "display_version", "3.8.5");
    FLTFilePutString(&file, "api_key", configuration.apiKey.c_str());
    // Whole seconds since the epoch from the platform clock.
    FLTFilePutUInt(&file, "started_at",
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(platform::clock().now().time_since_epoch()).count()));
    FLTFilePutString(&file, "session_id", configuration.reportIdentifier.c_str());
    FLTFilePutString(&file, "install_id", configuration.installIdentifier.c_str());
    // An empty beta token is passed as null, the same way the unset application fields below are.
    FLTFilePutString(&file, "beta_token", configuration.betaToken.empty() ? nullptr : configuration.betaToken.c_str());
    FLTFilePutBool(&file, "absolute_log_timestamps", true);
    FLTFileEndObject(&file);
    FLTFileEndSection(&file);

    FLTHostWriteInfo(&file);

    FLTFileBeginSection(&file, "application");
    FLTFileBeginObject(&file);
    FLTFilePutString(&file, "bundle_id", TRLSanitizedBundleIdentifier().c_str());
    FLTFilePutString(&file, "custom_bundle_id", nullptr);
    FLTFilePutString(&file, "build_version", TRLBundleVersion().c_str());
    FLTFilePutString(&file, "display_version", TRLBundleShortVersionString().c_str());
    FLTFilePutString(&file, "extension_id", nullptr);
    FLTFileEndObject(&file);
    FLTFileEndSection(&file);

    // The executable's image entry is the last section, written just before the file is closed.
    FLTBinaryImageWriteExecutable(&file);
    FLTFileClose(&file);
}

// Returns false when a context already exists, when the allocator cannot be created, or when the
// report directory is empty. In that last case the zeroed state is already published but the
// context is not, so FLTContextIsReady stays false.
bool FLTContextInitialize(const FLTContextConfiguration& configuration)
{
    if (FLTContextGet() != nullptr)
        return false;
    FLTSafeMemoryPrepare();
    // The queues are created here at start, so later lookups only find them; the returned pointers
    // are dropped because the globals keep them.
    FLTLoggingQueue();
    FLTBinaryImagesQueue();
    FLTExceptionQueue();
    // The first size matches the writable allocations below (state, signal stack, thread slots)
    // with 4096 bytes spare. The second matches the read-only context with 8192 bytes spare for
    // the copied path strings.
    g_allocator = FLTAllocatorCreate(sizeof(FLTWritableState) + FLTSignalStackSize + FLTThreadSlotAreaSize + 4096,
        sizeof(FLTContext) + 8192);
    if (g_allocator == nullptr)
        return false;
    auto* context = static_cast<FLTContext*>(FLTAllocatorSafeAllocate(g_allocator, sizeof(FLTContext), FLTAllocationReadOnly));
    auto* state = static_cast<FLTWritableState*>(FLTAllocatorSafeAllocate(g_allocator, sizeof(FLTWritableState), FLTAllocationWritable));
    // Both blocks start zeroed, so every field not set below (flags, counters, saved handler
    // state, recordingTid) reads as 0 or null.
    std::memset(static_cast<void*>(context), 0, sizeof *context);
    std::memset(static_cast<void*>(state), 0, sizeof *state);
    context->signalStack = static_cast<char*>(FLTAllocatorSafeAllocate(g_allocator, FLTSignalStackSize, FLTAllocationWritable));
    context->threadSlots = static_cast<FLTThreadSlot*>(FLTAllocatorSafeAllocate(g_allocator, FLTThreadSlotAreaSize, FLTAllocationWritable));
    // -1 marks a file that is not open yet, since 0 is a valid descriptor.
    state->logFd = -1;
    state->logLevel = FLTLogDebug;
    state->binaryImageFile.fd = -1;
    __atomic_store_n(&g_state, state, __ATOMIC_SEQ_CST);
    if (configuration.reportDirectory.empty())
        return false;

    context->reportDirectory = FLTAllocatorCopyString(configuration.reportDirectory);
    context->sdkLogPath = FLTContextJoinPath(configuration.reportDirectory, "sdk.log");
    // A leftover diagnostic log is removed. A failure is only reported on stderr, and
    // initialization goes on.
    if (!FLTUnlinkIfExists(context->sdkLogPath))
        std::fprintf(stderr, "[Faultline:Crash] Unable to write initialize SDK write paths %s\n", strerrordesc_np(errno));
    context->binaryImagesPath = FLTContextJoinPath(configuration.reportDirectory, "binary_images.fltrecord");
    context->metadataPath = FLTContextJoinPath(configuration.reportDirectory, "metadata.fltrecord");
    context->signalPath = FLTContextJoinPath(configuration.reportDirectory, "signal.fltrecord");
    context->exceptionPath = FLTContextJoinPath(configuration.reportDirectory, "exception.fltrecord");
    // The documents directory falls back in order: the configured one, then $HOME, then "/" when
    // HOME is unset.
    const char* home = std::getenv("HOME");
    context->documentsDirectory = FLTAllocatorCopyString(!configuration.documentsDirectory.empty() ? configuration.documentsDirectory
            : home != nullptr                                                                    ? std::string(home)
                                                                                                 : std::string("/"));
    // Page size and clock ticks are looked up now, so that nothing has to be queried when a crash
    // happens.
    context->pageSize = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    context->clockTicks = sysconf(_SC_CLK_TCK);
    context->stopSignal = reservedStopSignal();
    context->crashCallback = configuration.crashCallback;
    context->crashCallbackData = configuration.crashCallbackData;
    // Disabled custom exceptions are stored as a limit of 0; otherwise the configured maximum
    // applies, 16 by default.
    context->customExceptionLimit = configuration.customExceptionsEnabled ? configuration.maximumCustomExceptions : 0;
    // Published before the setup calls below because they reach the context through FLTContextGet.
    // Writes made after this store, such as debuggerAttached, still happen before the allocator is
    // protected.
    __atomic_store_n(&g_context, context, __ATOMIC_SEQ_CST);

    // Checked before any handler is installed: with a debugger attached, the signal and exception
    // handlers are left out.
    context->debuggerAttached = FLTProcessDebuggerAttached();
    // The jobs run in order on the starting thread: the signal path's alternate stack belongs to
    // the thread that installs it.
    FLTUserLoggingInit(configuration);
    FLTBinaryImageInit();
    FLTProcessInstallStopHandler();
    if (!configuration.installHandlers) {
        // Left out by the caller.
    } else if (context->debuggerAttached) {
        FLTLOG_WARN("Debugger present - not installing handlers\n");
    } else {
        FLTSignalInitialize();
        FLTExceptionInitialize();
        // This thread has the kit's own stack; every other thread gets one as it is created.
        if (!platform::newThreadsGetSignalStacks())
            FLTLOG_WARN("Threads are created without a signal stack: a stack overflow off the starting thread is not recorded\n");
    }
    // Metadata is written after every path and setup step it reads has been done.
    FLTContextRecordMetadata(configuration);

    // Ready is set before protection, so a failed protection only logs a warning and the kit still
    // counts as ready. After a successful protection, the context and its strings can no longer be
    // written.
    __atomic_store_n(&state->ready, 1, __ATOMIC_SEQ_CST);
    if (!FLTAllocatorProtect(g_allocator))
        FLTLOG_WARN("Error: Memory protection failed\n");
    return true;
}
