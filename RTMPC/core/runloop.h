#pragma once
// The library's one network thread, "HVRunLoop": every socket, timer and invoked function of the
// library is a run-loop item called on that thread, one at a time, in registration order.
// Registration, unregistration and invoking may be called from any thread.

#include <atomic>
#include <cstdint>

enum {
    RUNLOOP_TICK = 1,
    RUNLOOP_READ = 2,
    RUNLOOP_WRITE = 4,
    RUNLOOP_EXCEPT = 8,
    RUNLOOP_TIMER = 16,
};

// flags and state are read by the loop while other threads change them (an owner closing its
// socket, an unregistration), hence atomic.
struct _RunLoopItem {
    std::atomic<uint32_t> flags;
    int32_t fd;
    void* context;
    void (*callback)(_RunLoopItem* item, uint32_t event);
    void (*destructor)(_RunLoopItem* item);
    std::atomic<int32_t> state; // 0 created, 1 registered, 2 unregistered (waiting for the loop to drop it)
};
typedef _RunLoopItem RunLoopItem;

void runloop_start();
void runloop_stop();
int runloop_is_running();
int is_runloop_thread();

RunLoopItem* runloop_item_new();
void runloop_item_register(RunLoopItem* item);
void runloop_item_unregister(RunLoopItem* item);
int runloop_item_cancel(RunLoopItem** slot);

RunLoopItem* runloop_timer_new(void (*callback)(RunLoopItem* item, void* context), void* context,
                               uint64_t interval_ms);
void runloop_invoke_real(void (*function)(void*), void* argument, int waitUntilDone);
#define runloop_invoke(function, argument, wait) \
    runloop_invoke_real(reinterpret_cast<void (*)(void*)>(function), (argument), (wait))
