/*
 * Starts named pthreads around a heap record holding the function, its result, and a running flag
 * guarded by the record's recursive mutex. Every thread is created detached. A non-joinable thread
 * frees its own record when its function returns. For a joinable one the trampoline clears running
 * and broadcasts the condition, and rtmpc_thread_join waits on it, takes the result and frees the
 * record.
 */
#include "RTMPC/core/thread.h"

#include "RTMPC/core/rtmpc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {
pthread_mutexattr_t g_attr;
bool g_attr_made = false;

void thread_record_free(RTMPCThread* t)
{
    pthread_cond_destroy(&t->done);
    rtmpc_mutex_destroy(&t->mutex);
    free(t);
}

// Takes the record's mutex after the function returns, which also waits until rtmpc_thread_start
// has released it. The non-joinable branch frees the record, so nothing may touch it afterwards.
void* thread_trampoline(void* arg)
{
    RTMPCThread* t = static_cast<RTMPCThread*>(arg);
    void* result = t->function(t->argument);
    pthread_mutex_lock(&t->mutex);
    t->result = reinterpret_cast<intptr_t>(result);
    if (!t->joinable) {
        pthread_mutex_unlock(&t->mutex);
        thread_record_free(t);
        return nullptr;
    }
    t->running = 0;
    // Joiners wait on the condition instead of polling; the observable behaviour is the same.
    pthread_cond_broadcast(&t->done);
    pthread_mutex_unlock(&t->mutex);
    return nullptr;
}
} // namespace

// Prepares a shared recursive attribute once. rtmpc_mutex_init does not use it; it builds and
// destroys its own attribute for each mutex.
void rtmpc_mutexattr_init()
{
    if (g_attr_made)
        return;
    pthread_mutexattr_init(&g_attr);
    pthread_mutexattr_settype(&g_attr, PTHREAD_MUTEX_RECURSIVE);
    g_attr_made = true;
}

void rtmpc_mutexattr_destroy()
{
    // Mutexes made later (buffers outlive an instance in tests) still need the attribute, so the
    // attribute itself stays valid; only its bookkeeping is dropped.
}

// Recursive, so a thread already holding the mutex may lock it again without blocking, and must
// unlock it as many times.
void rtmpc_mutex_init(pthread_mutex_t* mutex)
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

void rtmpc_mutex_destroy(pthread_mutex_t* mutex)
{
    pthread_mutex_destroy(mutex);
}

int rtmpc_thread_start(RTMPCThread** handle, const char* name, void* (*function)(void*),
                       void* argument, int joinable)
{
    RTMPCThread* t = static_cast<RTMPCThread*>(calloc(1, sizeof(RTMPCThread)));
    if (!t) {
        rtmpc_log("[e] thread creation failed.");
        return 0;
    }
    rtmpc_mutex_init(&t->mutex);
    pthread_cond_init(&t->done, nullptr);
    t->function = function;
    t->argument = argument;
    t->running = 1;
    t->joinable = joinable ? 1 : 0;
    // The name begins with the record's address, so threads started with the same name stay
    // distinct in log lines; snprintf cuts it to 63 characters.
    snprintf(t->name, sizeof(t->name), "%p/%s", static_cast<void*>(t), name ? name : "RTMP_C");
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // Hold the record's mutex across creation so a non-joinable thread cannot free the record
    // before its id is stored.
    pthread_mutex_lock(&t->mutex);
    int rc = pthread_create(&t->id, &attr, thread_trampoline, t);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        pthread_mutex_unlock(&t->mutex);
        rtmpc_log("[e] thread creation failed.");
        thread_record_free(t);
        return 0;
    }
    if (handle)
        *handle = t;
    pthread_mutex_unlock(&t->mutex);
    return 1;
}

int rtmpc_thread_start(RTMPCThread** handle, void* (*function)(void*), void* argument, int joinable)
{
    return rtmpc_thread_start(handle, nullptr, function, argument, joinable);
}

int rtmpc_thread_is_self(const RTMPCThread* thread)
{
    return thread && pthread_equal(thread->id, pthread_self());
}

// Returns -1 for a null handle, for the calling thread itself and for a non-joinable thread.
// Otherwise it waits for running to clear, frees the record, nulls the handle and returns the
// function's result as intptr_t.
intptr_t rtmpc_thread_join(RTMPCThread** handle)
{
    if (!handle || !*handle) {
        rtmpc_log("[e] joining an invalid thread.");
        return -1;
    }
    RTMPCThread* t = *handle;
    if (pthread_equal(t->id, pthread_self())) {
        rtmpc_log("[e] waiting for self in: 0x%lx/%s", static_cast<unsigned long>(t->id), t->name);
        return -1;
    }
    if (!t->joinable) {
        rtmpc_log("[e] joining a detached thread: 0x%lx/%s", static_cast<unsigned long>(t->id),
                  t->name);
        return -1;
    }
    pthread_mutex_lock(&t->mutex);
    while (t->running)
        pthread_cond_wait(&t->done, &t->mutex);
    intptr_t result = t->result;
    pthread_mutex_unlock(&t->mutex);
    thread_record_free(t);
    *handle = nullptr;
    return result;
}
