// The run loop thread, its items, timers and invokes, and the thread helpers.

#include "RTMPC/core/runloop.h"
#include "RTMPC/core/thread.h"
#include "RTMPC/core/util.h"
#include "tests/RTMPC/support/rtmpc_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using rtmpc_test::InstanceScope;
using rtmpc_test::LogCapture;

namespace {

// Returns once every item registered before the call has had a pass.
void barrier()
{
    // These are two waiting invokes in a row, each of which returns only after the loop thread has
    // run it.
    runloop_invoke(+[](void*) {}, nullptr, 1);
    runloop_invoke(+[](void*) {}, nullptr, 1);
}

// The loop thread writes these fields and the test thread reads them, hence the atomics.
// callsWhenDestroyed stays -1 until the destructor runs.
struct Probe {
    std::atomic<int> calls{0};
    std::atomic<int> destroyed{0};
    std::atomic<int> callsWhenDestroyed{-1};
    std::atomic<bool> onLoopThread{false};
};

// Records how many callbacks had run when the item was destroyed.
void probe_destructor(RunLoopItem* item)
{
    auto* p = static_cast<Probe*>(item->context);
    p->callsWhenDestroyed = p->calls.load();
    p->destroyed++;
}

// Builds an unregistered tick item whose context is the probe. The callback may be null for items
// that are never registered.
RunLoopItem* probe_item(Probe* p, void (*callback)(RunLoopItem*, uint32_t))
{
    RunLoopItem* item = runloop_item_new();
    item->flags = RUNLOOP_TICK;
    item->context = p;
    item->callback = callback;
    item->destructor = probe_destructor;
    return item;
}

} // namespace

TEST(RunLoop, ItemThatUnregistersItselfIsDroppedAtTheEndOfThatPass)
{
    InstanceScope instance;
    Probe p;
    RunLoopItem* item = probe_item(&p, [](RunLoopItem* self, uint32_t) {
        auto* probe = static_cast<Probe*>(self->context);
        probe->calls++;
        probe->onLoopThread = is_runloop_thread() != 0;
        runloop_item_unregister(self); // on the loop thread: only queued
    });
    runloop_item_register(item);
    // After the barrier the item has run once and has been destroyed by the loop thread, at the
    // end of the pass in which it unregistered itself.
    barrier();
    EXPECT_EQ(p.calls, 1);
    EXPECT_EQ(p.destroyed, 1);
    EXPECT_TRUE(p.onLoopThread);
    // The test body itself never runs on the loop thread.
    EXPECT_FALSE(is_runloop_thread());
}

TEST(RunLoop, UnregisterFromAnotherThreadReturnsAfterTheDestructor)
{
    InstanceScope instance;
    Probe p;
    RunLoopItem* item = probe_item(&p, [](RunLoopItem* self, uint32_t) { static_cast<Probe*>(self->context)->calls++; });
    runloop_item_register(item);
    barrier();
    EXPECT_GE(p.calls, 1);
    // Called from the test thread, unregister blocks until the destructor has run, so `destroyed`
    // is already 1 here. The unchanged call count after another barrier shows the item no longer
    // runs.
    runloop_item_unregister(item);
    EXPECT_EQ(p.destroyed, 1);
    int calls = p.calls;
    barrier();
    EXPECT_EQ(p.calls, calls);

    // Never registered: destroyed at once.
    Probe fresh;
    // An item that was never registered is destroyed at once, even with a null callback.
    runloop_item_unregister(probe_item(&fresh, nullptr));
    EXPECT_EQ(fresh.destroyed, 1);
    // Unregistering null is accepted and does nothing visible.
    runloop_item_unregister(nullptr);
}

TEST(RunLoop, DoubleUnregisterAndCancelAreRefusedWithTheirLines)
{
    InstanceScope instance;
    LogCapture log;
    // Holds the probe plus two slots for cancel: `slot` points at the item, `emptySlot` stays
    // null. The results start at -1 so that a callback that never ran shows up in the checks.
    struct Context {
        Probe probe;
        RunLoopItem* slot = nullptr;
        RunLoopItem* emptySlot = nullptr;
        std::atomic<int> cancelEmpty{-1}, cancelAfterUnregister{-1};
    } c;
    RunLoopItem* item = runloop_item_new();
    item->flags = RUNLOOP_TICK;
    item->context = &c;
    item->destructor = [](RunLoopItem* self) { static_cast<Context*>(self->context)->probe.destroyed++; };
    item->callback = [](RunLoopItem* self, uint32_t) {
        auto* ctx = static_cast<Context*>(self->context);
        // Only the first call runs the checks, so the refused attempts are made exactly once.
        if (ctx->probe.calls++ > 0)
            return;
        // Cancelling a slot that holds null returns 0.
        ctx->cancelEmpty = runloop_item_cancel(&ctx->emptySlot);
        runloop_item_unregister(self);
        // The second unregister of the same item is refused and logs the "more than once" line.
        runloop_item_unregister(self);
        ctx->cancelAfterUnregister = runloop_item_cancel(&ctx->slot);
    };
    c.slot = item;
    runloop_item_register(item);
    barrier();
    EXPECT_EQ(c.cancelEmpty, 0);
    EXPECT_EQ(c.cancelAfterUnregister, 0);
    EXPECT_EQ(c.slot, nullptr);
    EXPECT_EQ(c.probe.destroyed, 1);
    EXPECT_EQ(log.count("was unregistered more than once"), 1);
    EXPECT_EQ(log.count("runloop_item_cancel() was used in combination of runloop_item_unregister()"), 1);
}

TEST(RunLoop, CancelFromTwoThreadsUnregistersOnce)
{
    InstanceScope instance;
    Probe p;
    RunLoopItem* slot = probe_item(&p, [](RunLoopItem*, uint32_t) {});
    runloop_item_register(slot);
    std::atomic<int> wins{0};
    // Both threads cancel the same slot. Only one receives 1, so `wins` sums to 1 and the
    // destructor runs once.
    std::thread a([&] { wins += runloop_item_cancel(&slot); });
    std::thread b([&] { wins += runloop_item_cancel(&slot); });
    a.join();
    b.join();
    EXPECT_EQ(wins, 1);
    EXPECT_EQ(p.destroyed, 1);
}

TEST(RunLoop, TimersFireByTheLibraryClock)
{
    InstanceScope instance;
    std::atomic<int> everyPass{0}, slow{0};
    // With interval 0 the counter moves every pass; the 1000 ms timer must not fire during the two
    // barriers.
    RunLoopItem* fast = runloop_timer_new(+[](RunLoopItem*, void* c) { (*static_cast<std::atomic<int>*>(c))++; }, &everyPass, 0);
    RunLoopItem* second = runloop_timer_new(+[](RunLoopItem*, void* c) { (*static_cast<std::atomic<int>*>(c))++; }, &slow, 1000);
    barrier();
    barrier();
    EXPECT_GE(everyPass, 2);
    EXPECT_EQ(slow, 0);
    util_time_offset_add(1000); // the interval has passed without waiting for it
    barrier();
    EXPECT_GE(slow, 1);
    // Restores the library clock for later tests. Timers are then removed with the same unregister
    // as items.
    util_time_offset_reset();
    runloop_item_unregister(fast);
    runloop_item_unregister(second);
}

TEST(RunLoop, InvokeRunsOnTheLoopThreadWaitingOrNot)
{
    InstanceScope instance;
    std::atomic<bool> ranOnLoop{false};
    // A waiting invoke has finished by the time it returns, so the flag can be read without a
    // barrier.
    runloop_invoke(+[](std::atomic<bool>* flag) { *flag = is_runloop_thread() != 0; }, &ranOnLoop, 1);
    EXPECT_TRUE(ranOnLoop);

    std::atomic<int> ran{0};
    // A non-waiting invoke returns at once, so the barrier is needed before `ran` is checked.
    runloop_invoke(+[](std::atomic<int>* n) { (*n)++; }, &ran, 0);
    barrier();
    EXPECT_EQ(ran, 1);
}

TEST(RunLoop, WaitingInvokeOnTheLoopThreadIsAContractViolation)
{
    // The "threadsafe" death-test style re-executes the test binary for the child process, which
    // matters because a run-loop thread exists.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A waiting invoke made from inside a callback already on the loop thread aborts on the
    // assertion text matched below.
    EXPECT_DEATH(
        {
            InstanceScope instance;
            runloop_invoke(+[](void*) { runloop_invoke(+[](void*) {}, nullptr, 1); }, nullptr, 1);
        },
        "core/runloop.*waitUntilDone && is_runloop_thread");
}

TEST(RunLoop, StopsWithItemsLeftAndStartsAgain)
{
    InstanceScope instance;
    LogCapture log;
    Probe p;
    runloop_item_register(probe_item(&p, [](RunLoopItem*, uint32_t) {}));
    barrier();
    // Stopping from the test thread destroys items that are still registered.
    runloop_stop();
    EXPECT_FALSE(runloop_is_running());
    EXPECT_EQ(p.destroyed, 1); // destroyed with the stopped loop's lists

    std::atomic<bool> ran{false};
    // A waiting invoke on a stopped loop starts it again and runs.
    runloop_invoke(+[](std::atomic<bool>* flag) { *flag = true; }, &ran, 1);
    EXPECT_TRUE(ran);
    EXPECT_TRUE(runloop_is_running());

    // runloop_stop called on the loop thread is refused with a log line, and the loop keeps
    // running.
    runloop_invoke(+[](void*) { runloop_stop(); }, nullptr, 1);
    EXPECT_TRUE(log.contains("[E] calling runloop_stop() from runlop thread!"));
    EXPECT_TRUE(runloop_is_running());
}

TEST(Threads, JoinGivesTheResultAndRefusesWhatCannotBeJoined)
{
    LogCapture log;
    RTMPCThread* joinable = nullptr;
    // The last argument 1 makes the thread joinable, and start returns 1 on success. Join hands
    // back the thread's result (42) and clears the handle, so a second join gets -1 and logs the
    // invalid-thread line.
    ASSERT_EQ(rtmpc_thread_start(&joinable, "worker", +[](void*) -> void* { return reinterpret_cast<void*>(42); }, nullptr, 1), 1);
    EXPECT_NE(strstr(joinable->name, "/worker"), nullptr);
    EXPECT_EQ(rtmpc_thread_join(&joinable), 42);
    EXPECT_EQ(joinable, nullptr);
    EXPECT_EQ(rtmpc_thread_join(&joinable), -1);
    EXPECT_TRUE(log.contains("[e] joining an invalid thread."));

    // A detached thread is joined while it is known to be alive (it frees itself when done).
    std::atomic<bool> release{false};
    RTMPCThread* detached = nullptr;
    // The thread spins until `release` is set, so its handle is still valid when the join of a
    // detached thread is refused with -1.
    ASSERT_EQ(rtmpc_thread_start(&detached, +[](void* r) -> void* {
        while (!static_cast<std::atomic<bool>*>(r)->load())
            std::this_thread::yield();
        return nullptr;
    }, &release, 0), 1);
    EXPECT_NE(strstr(detached->name, "/RTMP_C"), nullptr);
    EXPECT_EQ(rtmpc_thread_join(&detached), -1);
    EXPECT_TRUE(log.contains("[e] joining a detached thread:"));
    release = true;

    struct Self {
        RTMPCThread* handle = nullptr;
        std::atomic<bool> started{false};
        std::atomic<intptr_t> result{0};
    } self;
    ASSERT_EQ(rtmpc_thread_start(&self.handle, "self", +[](void* s) -> void* {
        auto* me = static_cast<Self*>(s);
        // Waits until the test has seen start return, so `me->handle` already holds the handle.
        while (!me->started)
            std::this_thread::yield();
        // A thread joining itself gets -1 and the "waiting for self" line.
        me->result = rtmpc_thread_join(&me->handle);
        return nullptr;
    }, &self, 1), 1);
    self.started = true;
    RTMPCThread* handle = self.handle;
    // The join goes through a copy, so clearing the handle never writes `self.handle`, which the
    // thread reads.
    rtmpc_thread_join(&handle);
    EXPECT_EQ(self.result, -1);
    EXPECT_TRUE(log.contains("[e] waiting for self in:"));
}
