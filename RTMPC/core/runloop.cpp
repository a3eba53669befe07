/*
 * Runs one loop thread that walks a shared list of items on every pass. Each pass calls tick
 * callbacks, fires due timers, polls item sockets for up to 2 ms and dispatches read, write and
 * exception events, then frees items queued for removal and bumps a pass counter. Other threads
 * add items with runloop_item_register, which starts the loop on first use. They remove items by
 * queuing them into a second list and waiting on the pass condition until the loop has drained it.
 * Timers and invoked functions are ordinary items whose context holds a TimerRecord or
 * InvokeRecord that their callback unwraps.
 */
#include "RTMPC/core/runloop.h"

#include "RTMPC/core/deque.h"
#include "RTMPC/core/rtmpc.h"
#include "RTMPC/core/thread.h"
#include "RTMPC/core/util.h"

#include <poll.h>
#include <new>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace {

// Context of a timer item: the user callback and its context, the interval in milliseconds, and
// the util_time_ms value of the last firing. That value is set at creation, so the first firing
// comes one interval later.
struct TimerRecord {
    void (*callback)(RunLoopItem*, void*);
    uint64_t last;
    uint64_t interval;
    void* context;
};

// Context of an invoke item. With free_when_done at 1 the loop deletes the record after the call;
// otherwise the waiting caller deletes it after seeing done become 1. done is set under
// g_stateMutex, so the wait on g_passDone cannot miss it.
struct InvokeRecord {
    void (*function)(void*);
    void* argument;
    int free_when_done;
    std::atomic<int32_t> done;
};

// Changed under g_stateMutex by start and stop; the loop thread leaves its while loop once it
// reads false, and waiters give up.
std::atomic<bool> g_running{false};
RTMPCThread* g_thread = nullptr;
// The loop thread's id, readable from any thread without touching the thread record (which the
// stop frees).
pthread_t g_loopId;
std::atomic<bool> g_loopIdValid{false};

// Validity is checked first because g_loopId means nothing until the loop thread has stored it;
// the release store after that write pairs with this acquire load.
bool on_loop_thread()
{
    return g_loopIdValid.load(std::memory_order_acquire) && pthread_equal(g_loopId, pthread_self());
}
// Registered items in registration order, including items already queued for removal that the loop
// has not dropped yet; both lists are given item_free as their item_free hook.
Deque* g_items = nullptr;
Deque* g_removals = nullptr;
// Guards the read-and-clear of a caller's slot in runloop_item_cancel, so of two threads
// cancelling the same slot only one gets the item.
pthread_mutex_t g_cancelMutex;
// Serialises start and stop, and wakes threads waiting for a pass to finish (unregistration,
// waiting invokes): a condition variable in place of polling sleeps.
pthread_mutex_t g_stateMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_passDone = PTHREAD_COND_INITIALIZER;
// Counts finished loop passes, empty ones included; wait_for_pass compares it to tell that a pass
// has ended.
std::atomic<uint64_t> g_passes{0};

// Runs the item's own destructor (a timer frees its TimerRecord there) before freeing the memory,
// which came from calloc in runloop_item_new.
void item_free(void* p)
{
    RunLoopItem* item = static_cast<RunLoopItem*>(p);
    if (item->destructor)
        item->destructor(item);
    free(item);
}

// Called at the end of every pass, including passes that found no items, so waiters in
// runloop_item_unregister and runloop_invoke_real wake promptly.
void signal_pass()
{
    pthread_mutex_lock(&g_stateMutex);
    g_passes++;
    pthread_cond_broadcast(&g_passDone);
    pthread_mutex_unlock(&g_stateMutex);
}

// Waits for the next loop pass to finish (or up to 10 ms, whichever comes first).
void wait_for_pass()
{
    pthread_mutex_lock(&g_stateMutex);
    // The pass that ends next may have started before the caller queued its item, so callers
    // re-check their own condition after each wait.
    uint64_t seen = g_passes;
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    // Absolute deadline 10 ms ahead on CLOCK_REALTIME, the clock pthread_cond_timedwait uses by
    // default. The carry keeps tv_nsec below one second: 995,000,000 ns plus 10,000,000 becomes
    // 5,000,000 ns in the next second.
    deadline.tv_nsec += 10 * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec++;
        deadline.tv_nsec -= 1000000000L;
    }
    // Also stops once the loop is stopped, since no further pass will come; spurious wake-ups go
    // back to the count check.
    while (g_passes == seen && g_running) {
        if (pthread_cond_timedwait(&g_passDone, &g_stateMutex, &deadline) == ETIMEDOUT)
            break;
    }
    pthread_mutex_unlock(&g_stateMutex);
}

// Reusable buffers of the loop thread, all three sharing one capacity. items holds this pass's
// copy of the list, fds the pollfd entries built from it, and pollIndex maps each item slot to its
// fds entry, or to -1.
struct Snapshot {
    RunLoopItem** items = nullptr;
    int* pollIndex = nullptr;
    struct pollfd* fds = nullptr;
    size_t capacity = 0;
    size_t count = 0;

    // Grows to 64 times a power of two that holds n; for example n = 100 gives 128. Each array is
    // replaced only if its own realloc succeeded, so a failure leaves every pointer valid.
    // capacity rises only when all three grew, and false makes the loop skip the pass.
    bool reserve(size_t n)
    {
        if (n <= capacity)
            return true;
        size_t cap = capacity ? capacity : 64;
        while (cap < n)
            cap *= 2;
        auto* a = static_cast<RunLoopItem**>(realloc(items, cap * sizeof(*items)));
        if (a) items = a;
        auto* b = static_cast<int*>(realloc(pollIndex, cap * sizeof(*pollIndex)));
        if (b) pollIndex = b;
        auto* c = static_cast<struct pollfd*>(realloc(fds, cap * sizeof(*fds)));
        if (c) fds = c;
        if (!a || !b || !c)
            return false;
        capacity = cap;
        return true;
    }
    // Frees the buffers and resets to an empty snapshot, so a later reserve starts again from 64.
    void release()
    {
        free(items);
        free(pollIndex);
        free(fds);
        *this = Snapshot();
    }
};

// Runs on the loop thread after every callback of the pass, so no snapshot entry still in use
// points at a freed item. Each queued item leaves both lists before its single item_free.
void drain_removals()
{
    while (RunLoopItem* item = static_cast<RunLoopItem*>(deque_pop_front(g_removals))) {
        deque_remove(g_items, item);
        item_free(item);
    }
}

// Each pass copies the list under its mutex, then calls ticks and due timers while building the
// poll set in one walk. It polls, dispatches socket events, drops removed items and signals the
// pass. Every callback is guarded by state == 1, so an item unregistered earlier in the same pass
// gets no further calls while it is still in the snapshot.
void* runloop_thread_main(void*)
{
    g_loopId = pthread_self();
    g_loopIdValid.store(true, std::memory_order_release);
    Snapshot snap;
    while (g_running.load(std::memory_order_acquire)) {
        // The walk runs over a copy of the list: other threads append while callbacks run, and
        // items are only freed by this thread at the end of the pass.
        pthread_mutex_lock(&g_items->mutex);
        size_t n = size_t(g_items->length);
        // An empty list or failed growth still counts as a pass, so waiters make progress; the 10
        // ms sleep keeps the idle loop from spinning.
        if (n == 0 || !snap.reserve(n)) {
            pthread_mutex_unlock(&g_items->mutex);
            signal_pass();
            util_sleep_ms(10);
            continue;
        }
        snap.count = 0;
        for (DequeItem* node = g_items->head; node; node = node->next)
            snap.items[snap.count++] = static_cast<RunLoopItem*>(node->value);
        pthread_mutex_unlock(&g_items->mutex);

        nfds_t nfds = 0;
        for (size_t i = 0; i < snap.count; ++i) {
            RunLoopItem* item = snap.items[i];
            // Every slot is reset, because the entry from the previous pass would point at a stale
            // fds position.
            snap.pollIndex[i] = -1;
            if ((item->flags & RUNLOOP_TICK) && item->state == 1)
                item->callback(item, RUNLOOP_TICK);
            if (item->flags & RUNLOOP_TIMER) {
                TimerRecord* t = static_cast<TimerRecord*>(item->context);
                uint64_t now = util_time_ms();
                // Due once interval ms have passed since the last firing: with last 1000, interval
                // 500 and now 1500 it fires. now < last, a clock set back by
                // util_time_offset_reset, also counts as due and resets last. last moves on even
                // when the item is no longer registered.
                if (now - t->last >= t->interval || now < t->last) {
                    if (item->state == 1 && (item->flags & RUNLOOP_TIMER))
                        item->callback(item, RUNLOOP_TIMER);
                    t->last = now;
                }
            }
            // Only registered items with an open descriptor and at least one socket flag join the
            // poll set.
            if (item->state == 1 && (item->flags & (RUNLOOP_READ | RUNLOOP_WRITE | RUNLOOP_EXCEPT)) &&
                item->fd >= 0) {
                short events = 0;
                if (item->flags & RUNLOOP_READ) events |= POLLIN;
                if (item->flags & RUNLOOP_WRITE) events |= POLLOUT;
                if (item->flags & RUNLOOP_EXCEPT) events |= POLLPRI;
                snap.fds[nfds].fd = item->fd;
                snap.fds[nfds].events = events;
                snap.fds[nfds].revents = 0;
                snap.pollIndex[i] = int(nfds);
                ++nfds;
            }
        }

        if (nfds == 0) {
            util_sleep_ms(10);
        } else {
            // Waits at most 2 ms; after no events or an error the loop also sleeps 10 ms, which
            // bounds the pass rate while sockets are idle.
            int rc = poll(snap.fds, nfds, 2);
            if (rc == 0) {
                util_sleep_ms(10);
            } else if (rc < 0) {
                rtmpc_log("[E] select returned %d", rc);
                util_sleep_ms(10);
            } else {
                for (size_t i = 0; i < snap.count; ++i) {
                    RunLoopItem* item = snap.items[i];
                    int pi = snap.pollIndex[i];
                    // Skips items outside the poll set, items unregistered by an earlier callback
                    // of this pass, and items whose fd changed since the poll, whose revents
                    // belong to another descriptor.
                    if (pi < 0 || item->state != 1 || item->fd != snap.fds[pi].fd)
                        continue;
                    short re = snap.fds[pi].revents;
                    // A failed or hung-up socket reads as readable (and writable), as it would
                    // with select(): the receive then reports the failure.
                    if ((re & (POLLIN | POLLHUP | POLLERR)) && (item->flags & RUNLOOP_READ) && item->state == 1)
                        item->callback(item, RUNLOOP_READ);
                    if ((re & (POLLOUT | POLLHUP | POLLERR)) && (item->flags & RUNLOOP_WRITE) && item->state == 1)
                        item->callback(item, RUNLOOP_WRITE);
                    if ((re & POLLPRI) && (item->flags & RUNLOOP_EXCEPT) && item->state == 1)
                        item->callback(item, RUNLOOP_EXCEPT);
                }
            }
        }
        // Removals are applied only after all callbacks, so an item unregistered from inside a
        // callback stays valid until the walk over the snapshot ends.
        drain_removals();
        signal_pass();
    }
    snap.release();
    return nullptr;
}

} // namespace

// Does nothing if already running, and is serialised by g_stateMutex. It aborts without a library
// instance, then builds fresh lists and a joinable loop thread so runloop_stop can join it. If the
// thread cannot be created, g_running goes back to false.
void runloop_start()
{
    pthread_mutex_lock(&g_stateMutex);
    if (g_running) {
        pthread_mutex_unlock(&g_stateMutex);
        return;
    }
    if (!rtmpc_instance_get())
        abort();
    g_items = deque_new();
    g_items->item_free = item_free;
    g_removals = deque_new();
    g_removals->item_free = item_free;
    rtmpc_mutex_init(&g_cancelMutex);
    g_running = true;
    if (!rtmpc_thread_start(&g_thread, "HVRunLoop", runloop_thread_main, nullptr, 1))
        g_running = false;
    pthread_mutex_unlock(&g_stateMutex);
}

int runloop_is_running() { return g_running ? 1 : 0; }

int is_runloop_thread()
{
    return g_running && on_loop_thread() ? 1 : 0;
}

// Refused on the loop thread, which would otherwise wait for itself in rtmpc_thread_join.
// g_running is cleared and waiters are woken under g_stateMutex. The join happens outside that
// mutex, because signal_pass needs it to finish the last pass.
void runloop_stop()
{
    if (!g_running)
        return;
    if (is_runloop_thread()) {
        rtmpc_log("[E] calling runloop_stop() from runlop thread!");
        return;
    }
    pthread_mutex_lock(&g_stateMutex);
    if (!g_running) {
        pthread_mutex_unlock(&g_stateMutex);
        return;
    }
    g_running = false;
    pthread_cond_broadcast(&g_passDone);
    pthread_mutex_unlock(&g_stateMutex);
    rtmpc_thread_join(&g_thread);
    // Cleared only after the join, so items the loop unregisters during its final pass still take
    // the queued path instead of being freed at once.
    g_loopIdValid.store(false, std::memory_order_release);
    // Items queued for removal are still in the item list: drop them from it first so each is
    // destroyed exactly once.
    while (void* item = deque_pop_front(g_removals))
        deque_remove(g_items, item), item_free(item);
    deque_free(g_removals);
    deque_free(g_items);
    g_removals = g_items = nullptr;
    rtmpc_mutex_destroy(&g_cancelMutex);
}

// Zeroed memory gives state 0, no flags, callback or destructor. fd starts at -1, so the item
// stays out of the poll set until its owner sets a descriptor.
RunLoopItem* runloop_item_new()
{
    void* memory = calloc(1, sizeof(RunLoopItem));
    if (!memory)
        return nullptr;
    RunLoopItem* item = new (memory) RunLoopItem();
    item->fd = -1;
    return item;
}

// Starts the loop if needed, then marks the item registered before appending it, so the first pass
// that copies it also calls it. The caller sets flags and callback beforehand.
void runloop_item_register(RunLoopItem* item)
{
    runloop_start();
    item->state = 1;
    deque_push_back(g_items, item);
}

// An item that was never registered, or one unregistered off the loop thread after the loop
// stopped, is freed at once; otherwise it is marked 2 and queued. The loop thread returns at once
// because it drains at the end of its pass. Other threads block until the removal queue is empty
// or the loop stops.
void runloop_item_unregister(RunLoopItem* item)
{
    if (!item)
        return;
    if (item->state == 2) {
        rtmpc_log("[E] RunLoopItem %p was unregistered more than once", static_cast<void*>(item));
        return;
    }
    // The loop thread itself queues even while a stop is under way: the stop drops its lists after
    // the thread has finished.
    bool onLoop = on_loop_thread();
    if (item->state == 0 || (!g_running && !onLoop)) {
        // Never registered, or the loop is gone and can no longer drop it: destroy it here.
        item_free(item);
        return;
    }
    item->state = 2;
    deque_push_back(g_removals, item);
    if (onLoop)
        return;
    // Waits for the whole queue to empty, which may include other threads' removals; the 10 ms
    // bound in wait_for_pass repeats the check even if a signal is missed.
    while (g_running && deque_length(g_removals) > 0)
        wait_for_pass();
}

// Clears the caller's slot and unregisters what it held; returns 1 only when there was an item to
// cancel. The slot is swapped under g_cancelMutex only while the loop runs.
int runloop_item_cancel(RunLoopItem** slot)
{
    if (!slot)
        return 0;
    bool running = g_running;
    if (running)
        pthread_mutex_lock(&g_cancelMutex);
    RunLoopItem* item = *slot;
    *slot = nullptr;
    if (running)
        pthread_mutex_unlock(&g_cancelMutex);
    if (!item)
        return 0;
    if (item->state == 2) {
        rtmpc_log("[E] runloop_item_cancel() was used in combination of runloop_item_unregister()");
        return 0;
    }
    runloop_item_unregister(item);
    return 1;
}

namespace {
// Called from item_free: frees the TimerRecord the item owns; the user context is left to its
// owner.
void timer_destructor(RunLoopItem* item)
{
    free(item->context);
    item->context = nullptr;
}

void timer_callback(RunLoopItem* item, uint32_t)
{
    TimerRecord* t = static_cast<TimerRecord*>(item->context);
    t->callback(item, t->context);
}

// Runs once, on the loop thread, from the item's tick. free_when_done is read before the call
// because a waiting caller deletes the record as soon as done is set. The item then unregisters
// itself, which on the loop thread only queues it, so it is freed at the end of this pass.
void invoke_callback(RunLoopItem* item, uint32_t)
{
    InvokeRecord* r = static_cast<InvokeRecord*>(item->context);
    item->context = nullptr;
    int freeIt = r->free_when_done;
    r->function(r->argument);
    if (freeIt) {
        delete r;
    } else {
        pthread_mutex_lock(&g_stateMutex);
        r->done = 1;
        pthread_cond_broadcast(&g_passDone);
        pthread_mutex_unlock(&g_stateMutex);
    }
    runloop_item_unregister(item);
}
} // namespace

// Builds and registers a repeating timer that first fires interval_ms from now; an interval of 0
// fires on every pass. Returns null if either allocation fails. Unregistering or cancelling the
// item frees the record through timer_destructor.
RunLoopItem* runloop_timer_new(void (*callback)(RunLoopItem*, void*), void* context, uint64_t interval_ms)
{
    TimerRecord* t = static_cast<TimerRecord*>(calloc(1, sizeof(TimerRecord)));
    RunLoopItem* item = runloop_item_new();
    if (!t || !item) {
        free(t);
        free(item);
        return nullptr;
    }
    t->callback = callback;
    t->context = context;
    t->interval = interval_ms;
    t->last = util_time_ms();
    item->flags = RUNLOOP_TIMER;
    item->context = t;
    item->callback = timer_callback;
    item->destructor = timer_destructor;
    runloop_item_register(item);
    return item;
}

// Schedules function(argument) to run once on the loop thread as a tick item. With waitUntilDone
// the caller blocks, re-checking every 20 ms, until done is set or the loop stops, then deletes
// the record. Waiting from the loop thread is a contract violation, since the loop could not run
// the call while its own thread waits.
void runloop_invoke_real(void (*function)(void*), void* argument, int waitUntilDone)
{
    RTMPC_ASSERT(!(waitUntilDone && is_runloop_thread()), "core/runloop");
    InvokeRecord* r = new InvokeRecord;
    r->function = function;
    r->argument = argument;
    r->free_when_done = waitUntilDone ? 0 : 1;
    r->done = 0;
    RunLoopItem* item = runloop_item_new();
    item->flags = RUNLOOP_TICK;
    item->context = r;
    item->callback = invoke_callback;
    runloop_item_register(item);
    if (!waitUntilDone)
        return;
    pthread_mutex_lock(&g_stateMutex);
    while (!r->done && g_running) {
        struct timespec deadline;
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_nsec += 20 * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec++;
            deadline.tv_nsec -= 1000000000L;
        }
        pthread_cond_timedwait(&g_passDone, &g_stateMutex, &deadline);
    }
    pthread_mutex_unlock(&g_stateMutex);
    delete r;
}
