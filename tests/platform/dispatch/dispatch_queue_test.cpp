/*
 * Tests of DispatchQueue: submission order, sync onto the caller's own queue, exceptions carried
 * back through sync, current-queue and label queries, thread names, delayed blocks, shutdown of
 * serial queues, once, and timers made on a serial queue. kLoopQueues runs the same checks on the
 * main queue and on a fresh serial queue. Blocks given to the main queue run only while the test
 * thread pumps events, so the tests wait with pumpUntil. Thread names are read back through
 * pthread and through /proc/self/task, and delays use ManualClockScope so that time moves only
 * when the test advances it.
 */
#include "platform/dispatch/dispatch_queue.h"

#include "platform/foundation/clock.h"
#include "tests/support/pump.h"

#include <gtest/gtest.h>

#include <QTimer>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using platform::DispatchQueue;
using testing_support::pumpUntil;

namespace {

std::string currentThreadName()
{
    // Linux thread names are at most 15 bytes plus the terminator, so 16 bytes hold any name.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// Names of the process's live threads, as the kernel reports them.
std::vector<std::string> threadNames()
{
    std::vector<std::string> names;
    // Each thread of the process has a directory here with its name in the comm file, and a thread
    // is listed until it exits.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    return names;
}

// Used to tell whether a serial queue's thread still exists after the queue is released.
bool hasThreadNamed(const std::string& name)
{
    auto names = threadNames();
    return std::find(names.begin(), names.end(), name) != names.end();
}

struct QueueCase {
    const char* name;
    // A factory instead of a queue, so each case builds a fresh serial queue and takes the main
    // queue when it runs.
    std::shared_ptr<DispatchQueue> (*make)();
};

// Captureless lambdas convert to the function-pointer type of make.
const QueueCase kLoopQueues[] = {
    {"main", [] { return DispatchQueue::main(); }},
    {"serial", [] { return DispatchQueue::createSerial("test.fifo"); }},
};

} // namespace

// Blocks from several producers keep each producer's order, and run one at a time on the queue's
// own thread.
TEST(DispatchQueue, MainAndSerialQueuesRunBlocksInSubmissionOrderOneAtATime)
{
    for (const auto& c : kLoopQueues) {
        SCOPED_TRACE(c.name);
        auto queue = c.make();
        // Three producers of 200 blocks each make 600 blocks in all.
        constexpr int kProducers = 3, kBlocks = 200;
        std::mutex mutex;
        std::vector<std::pair<int, int>> ran;
        std::atomic<int> inside = 0, overlap = 0;
        std::atomic<int> wrongThread = 0;
        std::vector<std::thread> producers;
        for (int p = 0; p < kProducers; ++p) {
            producers.emplace_back([&, p] {
                for (int i = 0; i < kBlocks; ++i) {
                    queue->async([&, p, i] {
                        // fetch_add returns the count before the increment, so a non-zero value
                        // means another block was running at the same moment.
                        if (inside.fetch_add(1) != 0)
                            ++overlap;
                        if (!queue->isCurrent())
                            ++wrongThread;
                        {
                            std::lock_guard lock(mutex);
                            ran.emplace_back(p, i);
                        }
                        inside.fetch_sub(1);
                    });
                }
            });
        }
        for (auto& producer : producers)
            producer.join();
        ASSERT_TRUE(pumpUntil([&] {
            std::lock_guard lock(mutex);
            return ran.size() == std::size_t(kProducers * kBlocks);
        }));
        // next[p] is the index expected next from producer p. Producers may interleave, so
        // (1,0),(0,0),(1,1) passes; only each producer's own order is checked.
        std::vector<int> next(kProducers, 0);
        for (auto [p, i] : ran)
            EXPECT_EQ(i, next[p]++) << "producer " << p;
        EXPECT_EQ(overlap.load(), 0);
        EXPECT_EQ(wrongThread.load(), 0);
    }
}

TEST(DispatchQueue, AsyncOntoTheCallersOwnQueueRunsLaterNotInline)
{
    for (const auto& c : kLoopQueues) {
        SCOPED_TRACE(c.name);
        auto queue = c.make();
        std::vector<std::string> order;
        std::atomic<bool> done = false;
        auto outer = [&] {
            queue->async([&] {
                order.push_back("inner");
                done = true;
            });
            // Pushed after the inner async returns; the expected order shows the inner block was
            // queued behind the outer one, not run inside it.
            order.push_back("outer");
        };
        queue->async(outer);
        ASSERT_TRUE(pumpUntil([&] { return done.load(); }));
        EXPECT_EQ(order, (std::vector<std::string> {"outer", "inner"}));
    }
}

// A synchronous hop onto the queue the caller already runs on must run inline: queueing it would
// wait on itself for ever.
TEST(DispatchQueue, SyncOntoTheCallersOwnQueueRunsInlineWithoutDeadlock)
{
    auto serial = DispatchQueue::createSerial("test.sync.self");
    auto global = DispatchQueue::global();

    struct Case {
        const char* name;
        std::shared_ptr<DispatchQueue> outer;
        // "serial through global back onto serial": the sync onto global runs on the serial
        // thread, and the sync back onto serial must then run inline too.
        std::vector<std::shared_ptr<DispatchQueue>> hops; // nested sync hops, innermost last
    };
    const Case cases[] = {
        {"main onto main", DispatchQueue::main(), {DispatchQueue::main()}},
        {"serial onto serial", serial, {serial}},
        {"serial onto serial twice", serial, {serial, serial}},
        {"serial through global back onto serial", serial, {global, serial}},
        {"global onto global", global, {global}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> done = false;
        std::vector<std::string> order;
        std::thread::id outerThread, innerThread;
        std::vector<std::string> labels;
        c.outer->async([&] {
            outerThread = std::this_thread::get_id();
            // Each level syncs onto the next hop and records the label seen inside it; the
            // innermost level records the thread it runs on.
            std::function<void(std::size_t)> hop = [&](std::size_t level) {
                if (level == c.hops.size()) {
                    innerThread = std::this_thread::get_id();
                    order.push_back("inner");
                    return;
                }
                EXPECT_TRUE(c.hops[level]->sync([&] {
                    labels.push_back(DispatchQueue::currentLabel());
                    hop(level + 1);
                }));
            };
            hop(0);
            order.push_back("after sync");
            done = true;
        });
        ASSERT_TRUE(pumpUntil([&] { return done.load(); }));
        EXPECT_EQ(order, (std::vector<std::string> {"inner", "after sync"}));
        // Every hop is expected to run inline on the thread of the outer block, while currentLabel
        // still reports each hop's own queue.
        EXPECT_EQ(innerThread, outerThread);
        ASSERT_EQ(labels.size(), c.hops.size());
        for (std::size_t i = 0; i < labels.size(); ++i)
            EXPECT_EQ(labels[i], c.hops[i]->label());
    }
}

TEST(DispatchQueue, SyncFromAnotherThreadWaitsForTheQueueAndCarriesExceptionsBack)
{
    for (const auto& c : kLoopQueues) {
        SCOPED_TRACE(c.name);
        auto queue = c.make();
        std::atomic<bool> finished = false;
        bool ranOnQueue = false;
        std::string caught;
        // A separate thread, so each sync has to wait for the queue, including the main queue,
        // which only this thread's pump can serve.
        std::thread caller([&] {
            EXPECT_TRUE(queue->sync([&] { ranOnQueue = queue->isCurrent(); }));
            try {
                // The exception thrown inside the block on the queue is expected to be rethrown
                // here, in the caller.
                queue->sync([] { throw std::runtime_error("refused"); });
            } catch (const std::runtime_error& error) {
                caught = error.what();
            }
            finished = true;
        });
        ASSERT_TRUE(pumpUntil([&] { return finished.load(); })); // the main queue needs the pump
        caller.join();
        EXPECT_TRUE(ranOnQueue);
        EXPECT_EQ(caught, "refused");
    }
}

TEST(DispatchQueue, CurrentQueueAndLabelOnEachKindOfThread)
{
    auto serial = DispatchQueue::createSerial("test.where");
    auto main = DispatchQueue::main();
    auto global = DispatchQueue::global();

    struct Seen {
        std::string label;
        bool onMain, onSerial, onGlobal, isMainThread;
        std::string threadName;
        std::shared_ptr<DispatchQueue> current;
    };
    // Takes a snapshot of what the running thread reports about queues, so the same checks can be
    // made from each kind of thread.
    auto look = [&] {
        return Seen {DispatchQueue::currentLabel(), main->isCurrent(), serial->isCurrent(), global->isCurrent(),
                     platform::isMainThread(), currentThreadName(), DispatchQueue::current()};
    };

    Seen fromMain = look();
    Seen fromSerial, fromGlobal, fromPlain;
    serial->sync([&] { fromSerial = look(); });
    std::atomic<bool> globalDone = false;
    global->async([&] {
        fromGlobal = look();
        globalDone = true;
    });
    // A thread that serves no queue: current() is null and its label is empty.
    std::thread([&] { fromPlain = look(); }).join();
    ASSERT_TRUE(pumpUntil([&] { return globalDone.load(); }));

    EXPECT_EQ(fromMain.label, "main");
    EXPECT_TRUE(fromMain.onMain && fromMain.isMainThread);
    EXPECT_FALSE(fromMain.onSerial || fromMain.onGlobal);

    EXPECT_EQ(fromSerial.label, "test.where");
    EXPECT_EQ(fromSerial.threadName, "test.where");
    EXPECT_TRUE(fromSerial.onSerial);
    EXPECT_FALSE(fromSerial.onMain || fromSerial.onGlobal || fromSerial.isMainThread);

    EXPECT_EQ(fromGlobal.label, "platform.global");
    EXPECT_EQ(fromGlobal.threadName, "platform.global");
    EXPECT_TRUE(fromGlobal.onGlobal);
    EXPECT_FALSE(fromGlobal.onMain || fromGlobal.onSerial || fromGlobal.isMainThread);

    EXPECT_EQ(fromMain.current, main);
    EXPECT_EQ(fromSerial.current, serial);
    EXPECT_EQ(fromGlobal.current, global);
    EXPECT_EQ(fromPlain.current, nullptr);

    EXPECT_EQ(fromPlain.label, "");
    EXPECT_FALSE(fromPlain.onMain || fromPlain.onSerial || fromPlain.onGlobal || fromPlain.isMainThread);
}

TEST(DispatchQueue, ThreadNamesAreCutToFifteenBytesOnACharacterBoundary)
{
    struct Case {
        std::string name, expected;
    };
    // The limit is 15 bytes: "central logger queue" keeps its first 15 bytes, "central logger ",
    // with the trailing space.
    const Case cases[] = {
        {"central logger queue", "central logger "},
        {"short", "short"},
        {"exactly15bytes.", "exactly15bytes."},
        // "é" is two bytes at offsets 14 and 15: cutting at 15 would split it.
        {"abcdefghijklmn\xC3\xA9xyz", "abcdefghijklmn"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string seen;
        std::thread([&] {
            platform::setCurrentThreadName(c.name);
            seen = currentThreadName();
        }).join();
        EXPECT_EQ(seen, c.expected);
    }
    // A queue's thread gets the cut name, while label() keeps the full one.
    auto queue = DispatchQueue::createSerial("central logger queue");
    std::string seen;
    queue->sync([&] { seen = currentThreadName(); });
    EXPECT_EQ(seen, "central logger ");
    EXPECT_EQ(queue->label(), "central logger queue");
}

// The global queue must run blocks side by side: two blocks that each wait for the other finish
// only when at least two workers take them.
TEST(DispatchQueue, GlobalQueueRunsBlocksInParallel)
{
    // With a single worker the first block would wait at the latch for ever, and pumpUntil would
    // report failure.
    std::latch bothStarted(2);
    std::atomic<int> done = 0;
    for (int i = 0; i < 2; ++i) {
        DispatchQueue::global()->async([&] {
            bothStarted.arrive_and_wait();
            ++done;
        });
    }
    ASSERT_TRUE(pumpUntil([&] { return done.load() == 2; }));
}

TEST(DispatchQueue, AfterRunsOnTheTargetQueueWhenTheManualClockReachesTheDelay)
{
    // Delays become due only when the test calls advance, not as real time passes.
    platform::ManualClockScope time;
    for (const auto& c : kLoopQueues) {
        SCOPED_TRACE(c.name);
        auto queue = c.make();
        std::mutex mutex;
        std::vector<std::string> ran;
        std::atomic<int> offQueue = 0;
        // Builds a block that records its tag and counts any run off the target queue.
        auto record = [&](std::string what) {
            return [&, what] {
                if (!queue->isCurrent())
                    ++offQueue;
                std::lock_guard lock(mutex);
                ran.push_back(what);
            };
        };
        auto count = [&] {
            std::lock_guard lock(mutex);
            return ran.size();
        };
        queue->after(5s, record("5s"));
        queue->after(2s, record("2s"));
        // Asked for from a thread with no event loop: the manual scheduler takes it all the same.
        std::thread([&] { queue->after(3s, record("3s")); }).join();

        // At 1999ms none of the 2s, 3s or 5s delays is due yet.
        time.advance(1999ms);
        queue->sync([] {}); // nothing due has been posted ahead of this barrier
        testing_support::pumpEvents();
        EXPECT_EQ(count(), 0u);

        // At 2000ms only the 2s block is due; at 5000ms both the 3s and 5s blocks are, and they
        // run in the order of their delays.
        time.advance(1ms);
        ASSERT_TRUE(pumpUntil([&] { return count() == 1; }));
        time.advance(3s);
        ASSERT_TRUE(pumpUntil([&] { return count() == 3; }));
        EXPECT_EQ(ran, (std::vector<std::string> {"2s", "3s", "5s"}));
        EXPECT_EQ(offQueue.load(), 0);
    }
}

TEST(DispatchQueue, AfterOnASerialQueueThatWentAwayIsDropped)
{
    platform::ManualClockScope time;
    std::atomic<bool> ran = false;
    {
        auto queue = DispatchQueue::createSerial("test.gone");
        // The queue is released at the end of this scope, with the delayed block still waiting.
        queue->after(1s, [&] { ran = true; });
    }
    time.advance(2s);
    testing_support::pumpEvents();
    EXPECT_FALSE(ran.load());
}

TEST(DispatchQueue, AfterUsesTheSystemSchedulerFromAWorkerThread)
{
    auto queue = DispatchQueue::createSerial("test.after.real");
    std::atomic<bool> ranOnQueue = false;
    // Asked for from a global worker with no manual clock in scope, so the 1ms delay passes in
    // real time.
    DispatchQueue::global()->async([&] { queue->after(1ms, [&] { ranOnQueue = queue->isCurrent(); }); });
    EXPECT_TRUE(pumpUntil([&] { return ranOnQueue.load(); }));
}

// The last owner going away runs what was submitted, then joins the thread: nothing is lost and
// no thread is left behind.
TEST(DispatchQueue, SerialQueueDrainsAndJoinsWhenItsLastOwnerLetsGo)
{
    std::atomic<int> ran = 0;
    auto queue = DispatchQueue::createSerial("test.drain");
    std::latch release(1);
    std::atomic<bool> started = false;
    // Holds the queue's thread so the next 100 blocks pile up behind this one.
    queue->async([&] {
        started = true;
        release.wait();
    });
    for (int i = 0; i < 100; ++i)
        queue->async([&] { ++ran; });
    EXPECT_TRUE(pumpUntil([&] { return started.load(); }));
    EXPECT_TRUE(hasThreadNamed("test.drain"));
    // The release comes from another thread because reset blocks this thread until the queue has
    // drained and its thread has been joined; without it, reset would never return.
    std::thread opener([&] { release.count_down(); });
    queue.reset();
    opener.join();
    // All 100 blocks have run by the time reset returns.
    EXPECT_EQ(ran.load(), 100);
    EXPECT_FALSE(hasThreadNamed("test.drain"));
}

TEST(DispatchQueue, SerialQueueReleasedInsideItsOwnBlockEndsWithoutDeadlock)
{
    auto queue = DispatchQueue::createSerial("test.selfdrop");
    std::atomic<bool> released = false;
    // The block releases queue itself, so the call goes through a raw pointer taken first.
    auto* raw = queue.get();
    raw->async([&queue, &released] {
        queue.reset(); // the last owner, from the queue's own thread
        released = true;
    });
    ASSERT_TRUE(pumpUntil([&] { return released.load(); }));
    // The queue cannot join its own thread from inside its block; the thread is only expected to
    // end at some point afterwards.
    EXPECT_TRUE(pumpUntil([] { return !hasThreadNamed("test.selfdrop"); }));
}

TEST(DispatchQueue, OnceRunsTheBlockOnceWhenThreadsRace)
{
    platform::OnceToken token;
    std::atomic<int> runs = 0;
    std::atomic<int> sawDone = 0;
    std::atomic<bool> done = false;
    std::latch start(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            // The latch lets all eight threads reach once at nearly the same moment.
            start.arrive_and_wait();
            platform::once(token, [&] {
                ++runs;
                done = true;
            });
            if (done) // every caller returns only after the one run has ended
                ++sawDone;
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(sawDone.load(), 8);
}

// A serial queue's thread runs a Qt loop: timers made there, by Qt or by the scheduler, fire
// there.
TEST(DispatchQueue, TimersMadeOnASerialQueueFireOnItsThread)
{
    auto queue = DispatchQueue::createSerial("test.loop.timers");
    std::atomic<int> onQueue = 0, elsewhere = 0;
    // Each firing is counted as on the queue or elsewhere, so the test can tell the two timers
    // apart from a missing firing.
    auto check = [&] { ++(queue->isCurrent() ? onQueue : elsewhere); };
    queue->async([&] {
        // One timer comes straight from Qt and one from the scheduler, both made on the queue's
        // thread.
        QTimer::singleShot(1, check);
        platform::scheduler().schedule(1ms, check);
    });
    ASSERT_TRUE(pumpUntil([&] { return onQueue.load() + elsewhere.load() == 2; }));
    EXPECT_EQ(onQueue.load(), 2);
}

// A serial queue that goes away with a timer still waiting on its loop takes the timer with it:
// the callback (and what it holds) is released, not leaked with a timer that can never fire.
TEST(DispatchQueue, TimersStillWaitingOnASerialQueueGoWithIt)
{
    auto queue = DispatchQueue::createSerial("test.pending.timer");
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    std::atomic<bool> fired = false;
    // The token is moved into this block and copied into the scheduled callback, so once sync
    // returns only the callback still holds it.
    queue->sync([&, held = std::move(token)]() mutable {
        platform::scheduler().schedule(1h, [&fired, held] { fired = true; });
    });
    // Still alive here, so the waiting timer holds its callback.
    EXPECT_FALSE(watch.expired());
    queue.reset();
    // Releasing the queue destroyed the waiting callback and with it the last holder of the token;
    // the one-hour timer never fired.
    EXPECT_TRUE(watch.expired());
    EXPECT_FALSE(fired.load());
}
