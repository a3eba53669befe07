#pragma once
// The crash kit's context: everything the crash handlers need, prepared once at kit start so
// that nothing is allocated, looked up or opened by name when a crash happens. The read-only
// context (paths, limits, saved handler state) is write-protected once preparation ends; the
// writable state (diagnostic log, first-crash claim, image table, user-logging counters, scratch
// for the thread capture) stays writable.
//
// Threads: FLTContextInitialize runs once, on the thread that starts the kit (that thread gets
// the kit's alternate signal stack). Everything else may be called from any thread.

#include "Faultline/Capture/record_file.h"
#include "Faultline/Capture/safe_memory.h"

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

namespace platform {
class DispatchQueue;
}

constexpr int FLTSignalCount = 7;
constexpr int FLTImageSlotCount = 512;
constexpr int FLTMaximumThreads = 512;
constexpr std::size_t FLTBuildIdHexCapacity = 72;
constexpr std::size_t FLTSignalStackSize = 256 * 1024;
constexpr std::size_t FLTThreadSlotAreaSize = 256 * 1024;

// One loaded image as the unwinder needs it. `base` is published last (and cleared first) so a
// reader that sees it sees the rest.
struct FLTBinaryImageSlot {
    std::uintptr_t base;        // ELF header: the lowest PT_LOAD
    std::uintptr_t size;        // header to the end of the last executable segment
    std::uintptr_t ehFrameHdr;  // PT_GNU_EH_FRAME in memory, 0 when none
    std::uintptr_t ehFrameHdrSize;
    std::uintptr_t bias;        // load bias (dlpi_addr)
    std::uintptr_t loadedEnd;   // end of the highest segment: the tables lie below it
    char buildId[FLTBuildIdHexCapacity];
};

// A thread stopped for the capture saves its interrupted registers here and parks.
struct FLTThreadSlot {
    std::int32_t tid;
    std::int32_t state; // 0 empty, 1 signalled, 2 saved
    std::uint64_t registers[23];
};
static_assert(sizeof(FLTThreadSlot) * FLTMaximumThreads <= FLTThreadSlotAreaSize, "stop slots fit their area");

struct FLTUserLoggingKVStorage {
    const char* incrementalPath;
    const char* compactedPath;
    std::uint32_t compactionThreshold;
    std::uint32_t maximumEntries;
};

struct FLTUserLoggingABStorage {
    const char* pathA;
    const char* pathB;
    std::uint32_t maximumSize;
    std::uint32_t maximumEntries;
    bool restrictedBySize;
    std::uint32_t* entryCounter;
};

struct FLTWritableState {
    int logFd;
    int logLevel;
    int ready;
    int recordingTid; // the thread that claimed the crash; 0 before any crash
    int crashOccurred;

    FLTFile binaryImageFile;
    FLTBinaryImageSlot images[FLTImageSlotCount];
    unsigned long long loaderAdds;
    unsigned long long loaderSubs;

    // User logging: the current file of each rotating store and the counters.
    const char* logCurrent;
    const char* errorsCurrent;
    const char* customExceptionsCurrent;
    std::uint32_t userKVWrites;
    std::uint32_t internalKVWrites;
    std::uint32_t errorsEntries;
    std::uint32_t customExceptionsEntries;
    std::uint32_t exceptionCount;

    // Thread capture scratch: ids, registers of each listed thread (0: none), stack mappings.
    std::int32_t threads[FLTMaximumThreads];
    std::uint64_t threadRegisters[FLTMaximumThreads][21];
    bool hasThreadRegisters[FLTMaximumThreads];
    std::uintptr_t threadStackPointers[FLTMaximumThreads];
    FLTReadableRange threadStacks[FLTMaximumThreads];
    int threadCount;
    int captureGeneration; // futex word the stopped threads wait on
    int stoppedArrivals;   // futex word the recorder waits on
    char directoryBuffer[4096];
};

using FLTCrashCallback = void (*)(void* data);

struct FLTContextConfiguration {
    std::string apiKey;
    std::string reportDirectory;
    std::string reportIdentifier;
    std::string installIdentifier;
    std::string betaToken; // empty: none
    std::string documentsDirectory; // empty: the user's home
    bool firstInstall = false;
    bool errorsEnabled = true;
    bool customExceptionsEnabled = true;
    std::uint32_t maximumCustomExceptions = 16;
    std::uint32_t logBufferSize = 65536;
    std::uint32_t maximumCustomKeys = 16;
    FLTCrashCallback crashCallback = nullptr;
    void* crashCallbackData = nullptr;
    // Tests and tools may leave the handlers out (the kit still prepares everything else).
    bool installHandlers = true;
};

struct FLTContext {
    bool debuggerAttached;
    std::size_t pageSize;
    long clockTicks;
    const char* reportDirectory;
    const char* sdkLogPath;
    const char* binaryImagesPath;
    const char* metadataPath;
    const char* signalPath;
    const char* exceptionPath;
    const char* documentsDirectory;

    char* signalStack;
    FLTThreadSlot* threadSlots;

    // Signal capture: previous actions of the seven signals, previous alternate stack.
    struct sigaction previousActions[FLTSignalCount];
    bool hasPreviousAction[FLTSignalCount];
    stack_t previousStack;
    bool hasPreviousStack;
    int stopSignal;
    bool signalsInstalled;

    // Exception capture.
    std::terminate_handler previousTerminate;
    // Base addresses of the C++ runtime's images (libstdc++, the unwinder), whose frames lie
    // between the code that threw and the terminate handler; 0 where the runtime is linked into
    // the kit's own image and cannot be told apart.
    std::uintptr_t runtimeImageBases[2];
    std::uint32_t customExceptionLimit;

    FLTCrashCallback crashCallback;
    void* crashCallbackData;

    FLTUserLoggingKVStorage userKV;
    FLTUserLoggingKVStorage internalKV;
    FLTUserLoggingABStorage logStore;
    FLTUserLoggingABStorage errorsStore;
    FLTUserLoggingABStorage customExceptionsStore;
};

FLTContext* FLTContextGet();
FLTWritableState* FLTWritableStateGet();
struct FLTAllocator;
FLTAllocator* FLTAllocatorGet();

std::shared_ptr<platform::DispatchQueue> FLTLoggingQueue();
std::shared_ptr<platform::DispatchQueue> FLTBinaryImagesQueue();
std::shared_ptr<platform::DispatchQueue> FLTExceptionQueue();

bool FLTContextInitialize(const FLTContextConfiguration& configuration);
bool FLTContextIsReady();
bool FLTContextCrashRecorded();
void FLTContextClearReady();
// The crash claim: true for the one thread that may record; see FLTContextClaimResult.
enum class FLTClaim { First, AlreadyMine, Other, NotReady };
FLTClaim FLTContextClaimCrash();
const char* FLTContextJoinPath(const std::string& directory, const char* fileName);
const char* FLTAllocatorCopyString(const std::string& text);
void FLTContextRecordMetadata(const FLTContextConfiguration& configuration);

extern const char* const FLTQueuePrefix;
