#include "platform/system/new_thread_signal_stacks.h"

#include "platform/system/thread_signal_stack.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <dlfcn.h>
#include <pthread.h>

#if defined(TESSARINE_SANITIZER_RUNTIME)
// Set by the build for sanitizer and fuzz trees.
#elif defined(__SANITIZE_ADDRESS__)
#define TESSARINE_SANITIZER_RUNTIME 1
#define TESSARINE_SANITIZER_SIGNAL_STACKS 1
#elif defined(__SANITIZE_THREAD__)
#define TESSARINE_SANITIZER_RUNTIME 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESSARINE_SANITIZER_RUNTIME 1
#define TESSARINE_SANITIZER_SIGNAL_STACKS 1
#elif __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define TESSARINE_SANITIZER_RUNTIME 1
#endif
#endif

#ifndef TESSARINE_SANITIZER_RUNTIME

namespace {

using CreateFunction = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

std::atomic<CreateFunction> g_next{nullptr};

CreateFunction nextCreate()
{
    CreateFunction next = g_next.load(std::memory_order_acquire);
    if (next == nullptr) {
        // Two first calls at once both look it up; they find the same function.
        next = reinterpret_cast<CreateFunction>(dlsym(RTLD_NEXT, "pthread_create"));
        g_next.store(next, std::memory_order_release);
    }
    return next;
}

struct Start {
    void* (*routine)(void*);
    void* argument;
};

void* runWithSignalStack(void* raw)
{
    const Start start = *static_cast<Start*>(raw);
    std::free(raw);
    // Destroyed when the routine returns, and by the unwinding of pthread_exit or cancellation.
    platform::ThreadSignalStack stack;
    return start.routine(start.argument);
}

} // namespace

extern "C" __attribute__((visibility("default"))) int pthread_create(
    pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*), void* argument) noexcept
{
    const CreateFunction next = nextCreate();
    if (next == nullptr)
        return EAGAIN;
    // Plain malloc: the thread may outlive anything else of its creator.
    auto* start = static_cast<Start*>(std::malloc(sizeof(Start)));
    if (start == nullptr)
        return next(thread, attributes, routine, argument);
    *start = Start{routine, argument};
    const int result = next(thread, attributes, runWithSignalStack, start);
    if (result != 0)
        std::free(start);
    return result;
}

namespace platform {

bool newThreadsGetSignalStacks()
{
    return dlsym(RTLD_DEFAULT, "pthread_create") == reinterpret_cast<void*>(&::pthread_create);
}

} // namespace platform

#else

namespace platform {

bool newThreadsGetSignalStacks()
{
    // AddressSanitizer's runtime maps one for each thread it starts (its use_sigaltstack flag).
#ifdef TESSARINE_SANITIZER_SIGNAL_STACKS
    return true;
#else
    return false;
#endif
}

} // namespace platform

#endif
