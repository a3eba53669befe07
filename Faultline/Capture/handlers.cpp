#include "Faultline/Capture/handlers.h"

#include "Faultline/Capture/binary_images.h"
#include "Faultline/Capture/context.h"
#include "Faultline/Capture/kit_helpers.h"
#include "Faultline/Capture/process.h"
#include "Faultline/Capture/safe_memory.h"
#include "Faultline/Capture/sdk_log.h"
#include "Faultline/Capture/user_logging.h"

#include "platform/dispatch/dispatch_queue.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <cxxabi.h>
#include <dlfcn.h>
#include <exception>
#include <linux/futex.h>
#include <string>
#include <sys/syscall.h>
#include <typeinfo>
#include <unistd.h>
#include <unwind.h>

const FLTSignalDescription FLTHandledSignals[7] = {
    {"SIGABRT", SIGABRT}, {"SIGBUS", SIGBUS}, {"SIGFPE", SIGFPE}, {"SIGILL", SIGILL},
    {"SIGSEGV", SIGSEGV}, {"SIGSYS", SIGSYS}, {"SIGTRAP", SIGTRAP},
};

namespace {

void parkForever()
{
    // Another thread is writing the record; this one waits for the process to end with it.
    int word = 0;
    for (;;)
        syscall(SYS_futex, &word, FUTEX_WAIT, 0, nullptr, nullptr, 0);
}

// Claims the crash for the calling thread. Returns only to the thread that may record.
bool claimOrWait()
{
    switch (FLTContextClaimCrash()) {
    case FLTClaim::First:
        return true;
    case FLTClaim::AlreadyMine:
        FLTLOG_WARN("Error: aborting signal handler because crash has already occurred");
        _exit(1);
    case FLTClaim::Other:
        parkForever();
        return false;
    case FLTClaim::NotReady:
        return false;
    }
    return false;
}

std::uint64_t secondsNow()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::uint64_t>(now.tv_sec);
}

// A fault that the CPU raises again when the handler returns (the instruction re-executes); the
// other signals (kill, raise, abort, int3, a seccomp trap) are raised again explicitly.
bool refiresOnReturn(int signal, const siginfo_t* info)
{
    if (info == nullptr || info->si_code <= 0 || info->si_code == SI_KERNEL)
        return false;
    return signal == SIGSEGV || signal == SIGBUS || signal == SIGILL || signal == SIGFPE;
}

void restoreTerminate()
{
    FLTContext* context = FLTContextGet();
    if (context != nullptr && context->previousTerminate != nullptr && context->previousTerminate != FLTTerminateHandler)
        std::set_terminate(context->previousTerminate);
}

} // namespace

const char* FLTSignalNameForNumber(int number)
{
    for (const FLTSignalDescription& signal : FLTHandledSignals) {
        if (signal.number == number)
            return signal.name;
    }
    return "UNKNOWN";
}

const char* FLTSignalCodeName(int number, int)
{
    return number == SIGABRT ? "ABORT" : nullptr;
}

void FLTSignalInitialize()
{
    FLTContext* context = FLTContextGet();
    if (context == nullptr)
        return;
    if (!FLTUnlinkIfExists(context->signalPath))
        FLTLOG_WARN("Unable to reset the signal log file %s\n", context->signalPath);
    stack_t stack{};
    stack.ss_sp = context->signalStack;
    stack.ss_size = FLTSignalStackSize;
    context->hasPreviousStack = sigaltstack(&stack, &context->previousStack) == 0;
    if (!context->hasPreviousStack)
        FLTLOG_WARN("Unable to setup stack %s\n", strerrordesc_np(errno));
    for (int index = 0; index < FLTSignalCount; ++index) {
        struct sigaction action {};
        action.sa_sigaction = FLTSignalHandler;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        struct sigaction previous {};
        if (sigaction(FLTHandledSignals[index].number, &action, &previous) != 0) {
            FLTLOG_WARN("Unable to install handler for %d (%s)\n", FLTHandledSignals[index].number, strerrordesc_np(errno));
            continue;
        }
        context->previousActions[index] = previous;
        context->hasPreviousAction[index] = true;
    }
    context->signalsInstalled = true;
}

bool FLTSignalSafeInstallPreexistingHandlers()
{
    FLTContext* context = FLTContextGet();
    if (context == nullptr || !context->signalsInstalled)
        return false;
    bool ok = true;
    for (int index = 0; index < FLTSignalCount; ++index) {
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        const struct sigaction* action = context->hasPreviousAction[index] ? &context->previousActions[index] : &fallback;
        if (sigaction(FLTHandledSignals[index].number, action, nullptr) != 0) {
            FLTLOG_WARN("Unable to set default handler for %d (%s)\n", FLTHandledSignals[index].number, strerrordesc_np(errno));
            ok = false;
        }
    }
    return ok;
}

void FLTSignalHandler(int signal, siginfo_t* info, void* userContext)
{
    const int savedErrno = errno;
    errno = 0;
    FLTLOG_WARN("Signal: %d\n", signal);
    // Only unblock: the kit's handlers stay in place while the record is written, so a second
    // thread that faults meanwhile is caught (and parks) instead of killing the process with the
    // record half written.
    sigset_t all;
    sigfillset(&all);
    if (sigprocmask(SIG_UNBLOCK, &all, nullptr) != 0)
        FLTLOG_WARN("Unable to unmask signals - we risk infinite recursion here\n");
    FLTContext* context = FLTContextGet();
    if (context != nullptr && claimOrWait()) {
        FLTFile file;
        if (FLTFileOpenAppending(&file, context->signalPath, false)) {
            FLTFileBeginSection(&file, "signal");
            FLTFileBeginObject(&file);
            if (info != nullptr) {
                FLTFilePutUInt(&file, "number", static_cast<std::uint64_t>(signal));
                FLTFilePutUInt(&file, "code", static_cast<std::uint64_t>(static_cast<std::int64_t>(info->si_code)));
                FLTFilePutUInt(&file, "address", reinterpret_cast<std::uint64_t>(info->si_addr));
                FLTFilePutString(&file, "name", FLTSignalNameForNumber(signal));
                FLTFilePutString(&file, "code_name", FLTSignalCodeName(signal, info->si_code));
            }
            FLTFilePutInt(&file, "errno", savedErrno);
            FLTFilePutUInt(&file, "time", secondsNow());
            FLTFileEndObject(&file);
            FLTFileEndSection(&file);
            FLTHandler(&file, FLTGetTid(), static_cast<const ucontext_t*>(userContext));
            FLTFileClose(&file);
        } else {
            FLTLOG_WARN("Unable to open signal file\n");
        }
    }
    FLTSignalSafeInstallPreexistingHandlers();
    if (context != nullptr && context->hasPreviousStack && !(context->previousStack.ss_flags & SS_DISABLE))
        sigaltstack(&context->previousStack, nullptr);
    errno = savedErrno;
    if (!refiresOnReturn(signal, info))
        syscall(SYS_tgkill, getpid(), FLTGetTid(), signal);
}

void FLTSignalWarnForeignHandlers()
{
    FLTContext* context = FLTContextGet();
    if (context == nullptr || context->debuggerAttached)
        return;
    for (const FLTSignalDescription& signal : FLTHandledSignals) {
        struct sigaction current {};
        if (sigaction(signal.number, nullptr, &current) != 0) {
            std::fprintf(stderr, "Unable to read signal handler\n");
            continue;
        }
        const void* handler = (current.sa_flags & SA_SIGINFO) ? reinterpret_cast<const void*>(current.sa_sigaction)
                                                              : reinterpret_cast<const void*>(current.sa_handler);
        if (handler == reinterpret_cast<const void*>(FLTSignalHandler) || current.sa_handler == SIG_DFL)
            continue;
        FLTDladdrSymbolAndImage(handler, [&signal](const char* symbol, const char*) {
            std::fprintf(stderr, "[Faultline] The signal %s has a non-Faultline handler (%s).  This will interfere with reporting.\n",
                signal.name, symbol != nullptr ? symbol : "unknown");
        });
    }
}

void FLTExceptionWarnForeignHandlers()
{
    FLTContext* context = FLTContextGet();
    if (context == nullptr || context->debuggerAttached)
        return;
    const std::terminate_handler current = std::get_terminate();
    if (current == FLTTerminateHandler)
        return;
    FLTDladdrSymbolAndImage(reinterpret_cast<const void*>(current), [](const char* symbol, const char* image) {
        std::fprintf(stderr, "[Faultline:Crash] Warning: std::get_terminate is '%s' in '%s'\n", symbol != nullptr ? symbol : "(null)",
            image != nullptr ? image : "(null)");
    });
}

namespace {

std::uintptr_t imageBaseOf(const void* address)
{
    Dl_info info{};
    return address != nullptr && dladdr(address, &info) != 0 ? reinterpret_cast<std::uintptr_t>(info.dli_fbase) : 0;
}

// The images of the C++ runtime (the throw and terminate machinery, the unwinder). Where they are
// the kit's own image (a statically linked runtime) they cannot be told from the application's
// code, and nothing is skipped by image.
void findRuntimeImages(FLTContext* context)
{
    const std::uintptr_t own = imageBaseOf(reinterpret_cast<const void*>(&FLTTerminateHandler));
    const void* runtime[] = {reinterpret_cast<const void*>(&__cxxabiv1::__cxa_throw), reinterpret_cast<const void*>(&_Unwind_RaiseException)};
    for (int index = 0; index < 2; ++index) {
        const std::uintptr_t base = imageBaseOf(runtime[index]);
        context->runtimeImageBases[index] = base != own ? base : 0;
    }
}

bool inRuntimeImage(const FLTContext* context, std::uint64_t pc)
{
    FLTBinaryImageSlot slot;
    if (!FLTBinaryImageSafeFindImageForAddress(pc, &slot))
        return false;
    for (const std::uintptr_t base : context->runtimeImageBases) {
        if (base != 0 && slot.base == base)
            return true;
    }
    return false;
}

// The crashed thread's registers for an exception record, from `start` (registers the recording
// kit function took of itself): the first frame above that function that lies outside the C++
// runtime. For the terminate handler that is the code that threw: the runtime calls it from the
// search phase, before anything is unwound, both when no handler exists and when a noexcept
// function stops the exception. False when the walk ends first.
bool throwSiteRegisters(const FLTThreadRegisters& start, FLTThreadRegisters* registers)
{
    const FLTContext* context = FLTContextGet();
    FLTUnwindContext unwind;
    if (context == nullptr || !FLTUnwindContextInit(&unwind, start, nullptr, true))
        return false;
    // The first frame is the kit function itself.
    if (!FLTUnwindNextFrame(&unwind))
        return false;
    while (FLTUnwindNextFrame(&unwind)) {
        // Return addresses: the call's own byte decides the image.
        if (inRuntimeImage(context, FLTUnwindGetPC(&unwind) - 1))
            continue;
        *registers = FLTUnwindGetRegisters(&unwind);
        return true;
    }
    return false;
}

} // namespace

void FLTExceptionInitialize()
{
    FLTContext* context = FLTContextGet();
    FLTWritableState* state = FLTWritableStateGet();
    if (context == nullptr || state == nullptr)
        return;
    if (!FLTUnlinkIfExists(context->exceptionPath))
        FLTLOG_WARN("Unable to reset the exception file %s\n", context->exceptionPath);
    findRuntimeImages(context);
    context->previousTerminate = std::set_terminate(FLTTerminateHandler);
    state->exceptionCount = 0;
}

const char* FLTExceptionTypeName(int kind)
{
    switch (kind) {
    case FLTExceptionObjectiveC: return "objective-c";
    case FLTExceptionCPlusPlus: return "c++";
    case FLTExceptionScript: return "javascript";
    case FLTExceptionCustom: return "custom";
    default: return "unknown";
    }
}

namespace {

void writeExceptionLine(FLTFile* file, int kind, const char* name, const char* reason)
{
    FLTFileBeginSection(file, "exception");
    FLTFileBeginObject(file);
    FLTFilePutString(file, "type", FLTExceptionTypeName(kind));
    FLTFilePutHexString(file, "name", name);
    FLTFilePutHexString(file, "reason", reason);
    FLTFilePutUInt(file, "time", secondsNow());
    FLTFileEndObject(file);
    FLTFileEndSection(file);
}

std::string demangled(const char* mangled)
{
    int status = 0;
    char* text = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string result = status == 0 && text != nullptr ? text : mangled;
    std::free(text);
    return result;
}

} // namespace

void FLTExceptionRecord(int kind, const char* name, const char* reason, bool attemptDelivery)
{
    // A crash recorded without the thrower's registers starts at this function's caller.
    const FLTThreadRegisters here = FLTProcessCurrentRegisters();
    FLTThreadRegisters caller{};
    const bool isCrash = kind == FLTExceptionObjectiveC || kind == FLTExceptionCPlusPlus;
    const bool known = isCrash && throwSiteRegisters(here, &caller);
    FLTExceptionRecordAt(kind, name, reason, attemptDelivery, known ? &caller : nullptr);
}

void FLTExceptionRecordAt(int kind, const char* name, const char* reason, bool, const FLTThreadRegisters* crashedRegisters)
{
    FLTContext* context = FLTContextGet();
    if (context == nullptr)
        return;
    const bool isCrash = kind == FLTExceptionObjectiveC || kind == FLTExceptionCPlusPlus;
    FLTLOG_WARN("Recording an exception structure (%d, %d)\n", 1, isCrash ? 1 : 0);
    if (isCrash) {
        // On the crashing thread itself: its stack is the one that matters, and a hop to a queue
        // could wait on a lock that thread holds.
        FLTFile file;
        if (!FLTFileOpenAppending(&file, context->exceptionPath, false)) {
            FLTLOG_WARN("Unable to open exception file\n");
            return;
        }
        writeExceptionLine(&file, kind, name, reason);
        FLTHandler(&file, FLTGetTid(), nullptr, crashedRegisters);
        FLTFileClose(&file);
    } else {
        if (!FLTContextIsReady())
            return;
        const std::string nameCopy = name != nullptr ? name : "";
        const std::string reasonCopy = reason != nullptr ? reason : "";
        FLTUserLoggingWriteAndCheckABFiles(&context->customExceptionsStore, &FLTWritableStateGet()->customExceptionsCurrent,
            [&](FLTFile* file) { writeExceptionLine(file, kind, nameCopy.c_str(), reasonCopy.c_str()); });
    }
    FLTLOG_WARN("Finished recording an exception structure\n");
}

void FLTTerminateHandler()
{
    // Taken first, in this frame: the stack above it still holds the runtime's frames and, above
    // them, the code that threw (nothing was unwound before the runtime called this handler).
    const FLTThreadRegisters here = FLTProcessCurrentRegisters();
    FLTLOG_WARN("C++ terminate handler invoked\n");
    if (claimOrWait()) {
        std::type_info* type = abi::__cxa_current_exception_type();
        if (type == nullptr) {
            FLTLOG_WARN("no active exception\n");
        } else {
            FLTLOG_WARN("Recording exception of type '%s'\n", type->name());
            std::string name = demangled(type->name());
            std::string reason;
            try {
                throw;
            } catch (const char* text) {
                name = "const char *";
                reason = text != nullptr ? text : "";
            } catch (const std::string& text) {
                name = "std::string";
                reason = text;
            } catch (const std::exception& exception) {
                reason = exception.what();
            } catch (const std::exception* exception) {
                reason = exception != nullptr ? exception->what() : "";
            } catch (...) {
            }
            FLTThreadRegisters thrower{};
            const bool known = throwSiteRegisters(here, &thrower);
            if (!known)
                FLTLOG_WARN("Unable to find the frame that threw\n");
            FLTExceptionRecordAt(FLTExceptionCPlusPlus, name.c_str(), reason.c_str(), true, known ? &thrower : nullptr);
        }
    }
    // Once the record is closed the process dies of SIGABRT with the handlers it had before the
    // kit, and no second record is written.
    FLTSignalSafeInstallPreexistingHandlers();
    restoreTerminate();
    FLTLOG_WARN("aborting\n");
    std::abort();
}
