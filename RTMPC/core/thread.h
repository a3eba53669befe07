#pragma once
// Thread and mutex services of the library: every mutex is recursive; joinable threads run
// detached and are joined by waiting on their running flag.

#include <pthread.h>
#include <cstdint>

struct RTMPCThread {
    pthread_t id;
    pthread_mutex_t mutex;
    intptr_t result;
    void* (*function)(void*);
    void* argument;
    char name[64];
    int32_t running;
    int32_t joinable;
    pthread_cond_t done;
};

int rtmpc_thread_start(RTMPCThread** handle, const char* name, void* (*function)(void*),
                       void* argument, int joinable);
int rtmpc_thread_start(RTMPCThread** handle, void* (*function)(void*), void* argument, int joinable);
intptr_t rtmpc_thread_join(RTMPCThread** handle);
int rtmpc_thread_is_self(const RTMPCThread* thread);

void rtmpc_mutexattr_init();
void rtmpc_mutexattr_destroy();
void rtmpc_mutex_init(pthread_mutex_t* mutex);
void rtmpc_mutex_destroy(pthread_mutex_t* mutex);
