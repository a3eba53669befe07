/*
 * Drives OperationQueue and the Operation types from the outside. It checks worker naming and
 * threading, change notices, readiness from dependencies and holds, width limits, final states,
 * cancellation, refusals, waiting, queue destruction and a multi-producer stress run. Helpers in
 * the anonymous namespace give a thread-safe log of what ran, a recorder of reported changes and a
 * lookup of live thread names. Bodies, observers and completion blocks run on queue workers while
 * assertions run on the test thread, so shared state lives in atomics, latches or mutex-guarded
 * containers. Most waits go through pumpUntil, and their results are asserted.
 */
#include "platform/dispatch/operation_queue.h"

#include "platform/dispatch/dispatch_queue.h"
#include "tests/support/pump.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <mutex>
#include <pthread.h>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using platform::AsyncBlockOperation;
using platform::BlockOperation;
using platform::Operation;
using platform::OperationQueue;
using testing_support::pumpUntil;

namespace {

using Change = Operation::Change;

std::string queueThreadName()
{
    // Linux thread names hold at most 15 characters plus the terminator, so a longer queue name
    // would come back cut short. The buffer is zeroed, so a failed call yields an empty string.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

bool hasQueueThreadNamed(const std::string& name)
{
    // Each entry under /proc/self/task is one live thread of this process, and its comm file holds
    // that thread's name.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string seen;
        // getline drops the newline that ends comm, so the comparison is against the bare name.
        std::getline(comm, seen);
        if (seen == name)
            return true;
    }
    return false;
}

// What ran, in order, from any thread.
class Log {
public:
    void add(std::string entry)
    {
        std::lock_guard lock(mutex_);
        entries_.push_back(std::move(entry));
    }
    // Returns a copy taken under the lock, so callers can compare it while workers may still be
    // appending.
    std::vector<std::string> entries() const
    {
        std::lock_guard lock(mutex_);
        return entries_;
    }

private:
    // Mutable so that the const entries() can lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
};

std::shared_ptr<BlockOperation> logging(Log& log, std::string name)
{
    // log is captured by reference, so the Log must outlive every run of the block; name is copied
    // into the closure.
    return BlockOperation::create([&log, name] { log.add(name); });
}

// Records the changes an operation reports.
std::shared_ptr<std::vector<Change>> observe(Operation& operation)
{
    // The vector and mutex are shared with the observer closure, so they stay alive for as long as
    // the operation keeps that observer, after this function has returned.
    auto changes = std::make_shared<std::vector<Change>>();
    auto mutex = std::make_shared<std::mutex>();
    operation.addObserver([changes, mutex](Operation&, Change change) {
        // Changes can be reported from different threads (a cancel from the test thread, a finish
        // from a worker), so each push is serialized.
        std::lock_guard lock(*mutex);
        changes->push_back(change);
    });
    return changes;
}

bool waitFinished(const std::shared_ptr<Operation>& operation)
{
    return pumpUntil([&] { return operation->isFinished(); });
}

} // namespace

TEST(OperationQueue, SynchronousBodyRunsOnAWorkerNamedAfterTheQueueAndReportsItsChanges)
{
    // The queue's name is expected to become the name of the worker thread that runs the body.
    OperationQueue queue("task queue");
    std::string threadName;
    bool onMainThread = true;
    auto operation = BlockOperation::create([&] {
        threadName = queueThreadName();
        onMainThread = platform::isMainThread();
    });
    auto changes = observe(*operation);
    std::atomic<int> completions = 0;
    std::atomic<bool> finishedBeforeCompletion = false;
    // The completion block records whether the operation already counts as finished when it runs,
    // and counts its calls so that a second call would show.
    operation->setCompletionBlock([&] {
        finishedBeforeCompletion = operation->isFinished();
        ++completions;
    });
    // Observers run outside the engine's locks: one that calls back in, and adds more work to
    // the same queue from the finish notice, must not deadlock.
    std::mutex followUpMutex;
    // Written by the observer on a worker and read by the test thread, hence followUpMutex.
    std::shared_ptr<Operation> followUp;
    operation->addObserver([&](Operation& self, Change change) {
        // Acts only on a Finished notice that the operation itself confirms, and adds new work to
        // the same queue from inside the notice.
        if (change == Change::Finished && self.isFinished()) {
            auto added = queue.addOperation([] {});
            std::lock_guard lock(followUpMutex);
            followUp = added;
        }
    });
    std::atomic<int> emptied = 0;
    // Counts how often the queue reports itself empty; exactly one report is expected even though
    // a follow-up is added during the finish.
    queue.addEmptyObserver([&] { ++emptied; });

    ASSERT_TRUE(queue.addOperation(operation));
    ASSERT_TRUE(waitFinished(operation));
    // Waits until the follow-up exists, has finished and the queue holds nothing.
    ASSERT_TRUE(pumpUntil([&] {
        std::lock_guard lock(followUpMutex);
        return followUp && followUp->isFinished() && queue.isEmpty();
    }));
    ASSERT_TRUE(pumpUntil([&] { return completions.load() == 1; }));
    // Told after the queue let go of its last operation, on the thread that finished it.
    ASSERT_TRUE(pumpUntil([&] { return emptied.load() == 1; }));

    EXPECT_EQ(threadName, "task queue");
    EXPECT_FALSE(onMainThread);
    // Exactly two notices reach this observer, in this order; no other change is reported for an
    // uncancelled run.
    EXPECT_EQ(*changes, (std::vector<Change> {Change::Executing, Change::Finished}));
    EXPECT_TRUE(finishedBeforeCompletion.load());
    EXPECT_EQ(queue.operationCount(), 0u);
}

// Readiness: each case builds a small graph, checks what may not run yet, then lets it go and
// compares what ran, in order.
TEST(OperationQueue, DependenciesDecideWhenAnOperationIsReady)
{
    // Each case builds its graph through run; expected is the log the case must leave.
    struct Case {
        const char* name;
        std::function<void(Log&, OperationQueue&)> run;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"dependency finishes first, whatever the order of addition",
         [](Log& log, OperationQueue& queue) {
             auto a = logging(log, "A"), b = logging(log, "B");
             b->addDependency(a);
             // Suspending first means nothing starts before the readiness checks below.
             queue.setSuspended(true);
             queue.addOperation(b);
             // The dependency is added after its dependent, so the order of addition does not
             // decide the order of running.
             queue.addOperation(a);
             EXPECT_FALSE(b->isReady());
             EXPECT_TRUE(a->isReady());
             queue.setSuspended(false);
             ASSERT_TRUE(waitFinished(b));
         },
         {"A", "B"}},
        {"dependency cancelled in the queue before it started: it never runs, the dependent does",
         [](Log& log, OperationQueue& queue) {
             auto a = logging(log, "A"), b = logging(log, "B");
             b->addDependency(a);
             queue.setSuspended(true);
             queue.addOperation(a);
             queue.addOperation(b);
             // Cancelling a queued dependency counts as satisfying it, so b becomes ready at once.
             a->cancel();
             EXPECT_TRUE(b->isReady());
             queue.setSuspended(false);
             ASSERT_TRUE(waitFinished(b));
             // a is still retired as finished by the queue, but its body never logs.
             ASSERT_TRUE(waitFinished(a));
             EXPECT_TRUE(a->isCancelled());
         },
         {"B"}},
        {"dependency cancelled outside any queue",
         [](Log& log, OperationQueue& queue) {
             auto a = logging(log, "A"), b = logging(log, "B");
             b->addDependency(a);
             // a is never put on any queue, so b stays Pending until something changes a.
             queue.addOperation(b);
             EXPECT_EQ(b->state(), Operation::State::Pending);
             a->cancel();
             ASSERT_TRUE(waitFinished(b));
             // Cancel alone does not finish an operation that no queue or caller starts.
             EXPECT_FALSE(a->isFinished()); // nothing started it
         },
         {"B"}},
        {"dependency that is still running when cancelled is waited for",
         [](Log& log, OperationQueue& queue) {
             std::latch release(1);
             std::atomic<bool> started = false;
             auto a = BlockOperation::create([&] {
                 started = true;
                 // The body blocks here after marking that it started, so the test can cancel it
                 // mid-run.
                 release.wait();
                 log.add("A");
             });
             auto b = logging(log, "B");
             b->addDependency(a);
             queue.addOperation(a);
             queue.addOperation(b);
             ASSERT_TRUE(pumpUntil([&] { return started.load(); }));
             a->cancel();
             // A cancel does not release dependents of a running operation; b waits for a's body
             // to return.
             EXPECT_FALSE(b->isReady());
             release.count_down();
             ASSERT_TRUE(waitFinished(b));
         },
         {"A", "B"}},
        {"dependency added while the dependent waits in a suspended queue",
         [](Log& log, OperationQueue& queue) {
             auto a = logging(log, "A"), b = logging(log, "B");
             queue.setSuspended(true);
             queue.addOperation(b);
             EXPECT_TRUE(b->isReady());
             // A dependency added after b was queued takes back its readiness.
             b->addDependency(a);
             EXPECT_FALSE(b->isReady());
             queue.addOperation(a);
             queue.setSuspended(false);
             ASSERT_TRUE(waitFinished(b));
         },
         {"A", "B"}},
        {"dependency on another, suspended queue",
         [](Log& log, OperationQueue& queue) {
             // The other queue is local to this case and is destroyed when the lambda returns,
             // after b has finished.
             OperationQueue other("other queue");
             other.setSuspended(true);
             auto a = logging(log, "A"), b = logging(log, "B");
             b->addDependency(a);
             other.addOperation(a);
             queue.addOperation(b);
             // a sits unfinished on a suspended queue, so b cannot leave Pending.
             EXPECT_EQ(b->state(), Operation::State::Pending);
             other.setSuspended(false);
             ASSERT_TRUE(waitFinished(b));
         },
         {"A", "B"}},
        {"dependency removed",
         [](Log& log, OperationQueue& queue) {
             auto a = logging(log, "A"), b = logging(log, "B");
             b->addDependency(a);
             queue.addOperation(b);
             EXPECT_FALSE(b->isReady());
             // Removing the only dependency frees b without a ever running, so only B is logged.
             b->removeDependency(a);
             ASSERT_TRUE(waitFinished(b));
         },
         {"B"}},
        {"operation on hold waits for the hold to lift, even in a running queue",
         [](Log& log, OperationQueue& queue) {
             auto a = logging(log, "A"), b = logging(log, "B");
             b->setOnHold(true);
             queue.addOperation(b);
             queue.addOperation(a);
             ASSERT_TRUE(waitFinished(a));
             // The hold keeps b Pending even after a has finished in a running queue.
             EXPECT_EQ(b->state(), Operation::State::Pending);
             b->setOnHold(false);
             ASSERT_TRUE(waitFinished(b));
         },
         {"A", "B"}},
        {"suspended queue starts nothing until resumed, then starts in order of addition",
         [](Log& log, OperationQueue& queue) {
             // Width 1 serializes the bodies, so the log shows the order in which they were
             // started.
             queue.setMaxConcurrentOperationCount(1);
             queue.setSuspended(true);
             auto a = logging(log, "A"), b = logging(log, "B"), c = logging(log, "C");
             queue.addOperation(a);
             queue.addOperation(b);
             queue.addOperation(c);
             EXPECT_EQ(queue.operationCount(), 3u);
             EXPECT_TRUE(a->isReady() && b->isReady() && c->isReady());
             queue.setSuspended(false);
             ASSERT_TRUE(waitFinished(c));
         },
         {"A", "B", "C"}},
    };
    // Each case gets a fresh log and queue. The queue is declared after the log, so it is
    // destroyed first, while bodies that write to the log can still reach it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Log log;
        OperationQueue queue("readiness");
        c.run(log, queue);
        EXPECT_EQ(log.entries(), c.expected);
    }
}

// Width 1: the second operation starts only once the first has finished; for an asynchronous
// operation that is its finish(), well after its main() returned.
TEST(OperationQueue, WidthOneStartsTheNextOnlyAfterTheSlotHolderFinishes)
{
    struct Case {
        const char* name;
        bool asynchronous;
    };
    for (const Case& c : {Case {"synchronous", false}, Case {"asynchronous", true}}) {
        SCOPED_TRACE(c.name);
        OperationQueue queue("width one");
        queue.setMaxConcurrentOperationCount(1);
        std::latch release(1);
        std::atomic<bool> firstBegun = false;
        // For the asynchronous case this is the finish callback passed to the body; for the
        // synchronous case it releases the latch the body blocks on.
        std::function<void()> finishFirst;
        std::shared_ptr<Operation> first;
        if (c.asynchronous) {
            first = AsyncBlockOperation::create([&](std::function<void()> finish) {
                finishFirst = std::move(finish);
                firstBegun = true; // main() returns here; the slot stays taken
            });
        } else {
            first = BlockOperation::create([&] {
                firstBegun = true;
                release.wait();
            });
            finishFirst = [&] { release.count_down(); };
        }
        std::atomic<bool> secondSawFirstFinished = false;
        // Records whether first had finished at the moment second ran.
        auto second = BlockOperation::create([&] { secondSawFirstFinished = first->isFinished(); });
        queue.addOperation(first);
        queue.addOperation(second);
        ASSERT_TRUE(pumpUntil([&] { return firstBegun.load(); }));
        if (c.asynchronous) {
            // The flag is set inside the body, so the test also waits for the operation itself to
            // report executing before checking the slot.
            ASSERT_TRUE(pumpUntil([&] { return first->isExecuting(); }));
        }
        // second is ready but not started, which shows the single slot is still taken.
        EXPECT_EQ(second->state(), Operation::State::Ready);
        finishFirst();
        ASSERT_TRUE(waitFinished(second));
        EXPECT_TRUE(secondSawFirstFinished.load());
    }
}

// With the default, open width, operations that wait on each other all get going; a width
// bounded by the cores would leave some parked for ever on a small machine.
TEST(OperationQueue, OpenWidthLetsOperationsThatWaitOnEachOtherAllRun)
{
    constexpr int kParked = 6;
    struct Case {
        const char* name;
        bool asynchronous;
    };
    for (const Case& c : {Case {"synchronous", false}, Case {"asynchronous", true}}) {
        SCOPED_TRACE(c.name);
        OperationQueue queue("sign-in");
        EXPECT_EQ(queue.maxConcurrentOperationCount(), OperationQueue::kOpenWidth);
        // Every body blocks until all kParked operations have arrived, so all of them must be
        // running at the same time for any of them to return.
        std::latch allStarted(kParked);
        std::vector<std::shared_ptr<Operation>> operations;
        for (int i = 0; i < kParked; ++i) {
            if (c.asynchronous) {
                // The work ends on another thread once every sibling has begun.
                operations.push_back(AsyncBlockOperation::create([&](std::function<void()> finish) {
                    // finish is copied into the detached thread. The thread uses the latch only
                    // before it calls finish, and the wait below cannot return until every finish
                    // has run.
                    std::thread([&allStarted, finish] {
                        allStarted.arrive_and_wait();
                        finish();
                    }).detach();
                }));
            } else {
                operations.push_back(BlockOperation::create([&] { allStarted.arrive_and_wait(); }));
            }
            queue.addOperation(operations.back());
        }
        // Returns once every operation has finished, which here requires all six to have been
        // started together.
        queue.waitUntilAllOperationsAreFinished();
        for (const auto& operation : operations)
            EXPECT_TRUE(operation->isFinished());
    }
}

// Finished and cancelled are final, and a slot goes back exactly once.
TEST(OperationQueue, TerminalStatesAreFinalAndTheSlotIsReleasedOnce)
{
    struct Case {
        const char* name;
        std::function<void(Operation&)> after; // done to an operation that already finished
        std::vector<Change> expected;
        // All cases expect false: nothing done after a finish marks the operation cancelled.
        bool cancelled;
    };
    const Case cases[] = {
        {"finish again", [](Operation& op) { op.finish(); }, {Change::Executing, Change::Finished}, false},
        {"finisher again",
         [](Operation& op) {
             // finisher() hands out a callable that finishes the operation; calling it twice must
             // count once.
             auto finish = op.finisher();
             finish();
             finish();
         },
         {Change::Executing, Change::Finished}, false},
        {"cancel after finish", [](Operation& op) { op.cancel(); }, {Change::Executing, Change::Finished}, false},
        {"start after finish", [](Operation& op) { op.start(); }, {Change::Executing, Change::Finished}, false},
        {"hold and dependency after finish",
         [](Operation& op) {
             op.setOnHold(true);
             op.addDependency(BlockOperation::create([] {}));
         },
         {Change::Executing, Change::Finished}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OperationQueue queue("terminal");
        queue.setMaxConcurrentOperationCount(1);
        std::atomic<int> bodies = 0;
        // The asynchronous body reports its end before returning, so the operation finishes during
        // its own main.
        auto first = AsyncBlockOperation::create([&](std::function<void()> finish) {
            ++bodies;
            finish();
        });
        auto changes = observe(*first);
        queue.addOperation(first);
        // The queue lets go of an operation after its observers have heard of the finish.
        ASSERT_TRUE(pumpUntil([&] { return queue.isEmpty(); }));
        c.after(*first);
        EXPECT_TRUE(first->isFinished());
        EXPECT_EQ(first->isCancelled(), c.cancelled);
        // No extra change is reported for anything done after the finish.
        EXPECT_EQ(*changes, c.expected);
        // A start after finish must not run the body a second time.
        EXPECT_EQ(bodies.load(), 1);

        // Had the slot gone back twice, two of these would run side by side (or, with the count
        // run below zero, none would start).
        std::latch release(1);
        // inside counts bodies running now; most keeps the largest value inside ever reached.
        std::atomic<int> inside = 0, most = 0;
        auto hold = [&] {
            int now = ++inside;
            int seen = most.load();
            // Raises most to now only if now is larger. On failure compare_exchange_weak reloads
            // seen, so with most at 0 and now at 1 the loop stores 1 and stops.
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            --inside;
        };
        auto second = BlockOperation::create([&] {
            hold();
            release.wait();
        });
        auto third = BlockOperation::create(hold);
        queue.addOperation(second);
        queue.addOperation(third);
        // While second holds the only slot, third must wait as Ready.
        ASSERT_TRUE(pumpUntil([&] { return second->isExecuting(); }));
        EXPECT_EQ(third->state(), Operation::State::Ready);
        release.count_down();
        ASSERT_TRUE(waitFinished(third));
        // A maximum of 1 means the two bodies never overlapped.
        EXPECT_EQ(most.load(), 1);
    }
}

TEST(OperationQueue, CancelAllRetiresWaitingOperationsWithoutRunningThem)
{
    OperationQueue queue("cancel all");
    std::atomic<int> emptied = 0;
    queue.addEmptyObserver([&] { ++emptied; });
    // Suspended, so none of the three bodies can start before the cancel.
    queue.setSuspended(true);
    std::atomic<int> bodies = 0;
    std::vector<std::shared_ptr<Operation>> waiting;
    std::vector<std::shared_ptr<std::vector<Change>>> changes;
    for (int i = 0; i < 3; ++i) {
        waiting.push_back(BlockOperation::create([&] { ++bodies; }));
        changes.push_back(observe(*waiting.back()));
        queue.addOperation(waiting.back());
    }
    // An asynchronous operation that is executing keeps its slot after a cancel until its work
    // reports the end.
    std::function<void()> finishRunning;
    auto running = AsyncBlockOperation::create([&](std::function<void()> finish) { finishRunning = finish; });
    // Started directly, not through the queue, so cancelAllOperations does not reach it and it is
    // cancelled separately.
    running->start();
    ASSERT_TRUE(running->isExecuting());

    queue.cancelAllOperations();
    running->cancel();
    queue.setSuspended(false);
    // Returns once the queue has retired all three cancelled operations.
    queue.waitUntilAllOperationsAreFinished();
    EXPECT_EQ(bodies.load(), 0);
    for (std::size_t i = 0; i < waiting.size(); ++i) {
        EXPECT_TRUE(waiting[i]->isCancelled() && waiting[i]->isFinished());
        // A cancelled operation still reports Executing and Finished when retired, even though its
        // body is skipped.
        EXPECT_EQ(*changes[i], (std::vector<Change> {Change::Cancelled, Change::Executing, Change::Finished}));
    }
    EXPECT_EQ(emptied.load(), 1);
    EXPECT_TRUE(running->isCancelled());
    // A cancel does not end an executing asynchronous operation; it stays executing until its work
    // calls finish.
    EXPECT_TRUE(running->isExecuting());
    finishRunning();
    EXPECT_TRUE(running->isFinished());
}

TEST(OperationQueue, AddOperationRefusesWhatAQueueCannotTake)
{
    OperationQueue queue("refusals"), other("other");
    // Both queues are suspended, so queued stays in queue and nothing changes state during the
    // checks.
    queue.setSuspended(true);
    other.setSuspended(true);
    auto queued = BlockOperation::create([] {});
    ASSERT_TRUE(queue.addOperation(queued));
    auto finished = BlockOperation::create([] {});
    // A synchronous body started directly runs to completion, so this operation is finished.
    finished->start();
    // The body never calls finish, so the operation stays executing until the test finishes it.
    auto executing = AsyncBlockOperation::create([](std::function<void()>) {});
    executing->start();

    struct Case {
        const char* name;
        OperationQueue& target;
        std::shared_ptr<Operation> operation;
    };
    const Case cases[] = {
        {"null", queue, nullptr},
        {"already in this queue", queue, queued},
        {"already in another queue", other, queued},
        {"finished", queue, finished},
        {"executing", queue, executing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(c.target.addOperation(c.operation));
    }
    // Every refusal left the counts unchanged.
    EXPECT_EQ(queue.operationCount(), 1u);
    EXPECT_EQ(other.operationCount(), 0u);
    // Ends the executing operation so it does not outlive the test unfinished.
    executing->finish();
}

// Waiting on the main thread keeps the main loop turning: operations that hop to the main queue
// synchronously can finish.
TEST(OperationQueue, WaitOnTheMainThreadLetsOperationsHopToTheMainQueue)
{
    OperationQueue queue("hops to main");
    std::atomic<int> ranOnMain = 0;
    for (int i = 0; i < 4; ++i) {
        queue.addOperation([&] {
            // sync blocks the worker until the main queue has run the block. If waiting on this
            // thread kept the main queue from running, none of the four operations could finish.
            platform::DispatchQueue::main()->sync([&] {
                if (platform::isMainThread())
                    ++ranOnMain;
            });
        });
    }
    queue.waitUntilAllOperationsAreFinished();
    // All four blocks ran, and each of them ran on the main thread.
    EXPECT_EQ(ranOnMain.load(), 4);

    // From a worker thread the wait blocks on the queue alone.
    std::atomic<bool> waited = false;
    std::latch release(1);
    queue.addOperation([&] { release.wait(); });
    // The waiter may begin waiting before or after the release; either way it returns once the
    // queue is empty.
    std::thread waiter([&] {
        queue.waitUntilAllOperationsAreFinished();
        waited = true;
    });
    release.count_down();
    waiter.join();
    EXPECT_TRUE(waited.load());
    EXPECT_TRUE(queue.isEmpty());
}

TEST(OperationQueue, DestroyingTheQueueWaitsForRunningBodiesAndRetiresTheRest)
{
    std::latch release(1);
    std::atomic<bool> started = false, runningDone = false, pendingRan = false;
    // Declared outside the queue's scope so it can be inspected after the queue is gone.
    std::shared_ptr<Operation> pending;
    {
        OperationQueue queue("short-lived");
        // Width 1 keeps pending waiting behind the running body.
        queue.setMaxConcurrentOperationCount(1);
        queue.addOperation([&] {
            started = true;
            release.wait();
            runningDone = true;
        });
        pending = queue.addOperation([&] { pendingRan = true; });
        // The running body may end only once the queue is going away: when it retires the
        // waiting operation.
        pending->addObserver([&](Operation&, Change change) {
            if (change == Change::Cancelled)
                release.count_down();
        });
        ASSERT_TRUE(pumpUntil([&] { return started.load(); }));
        // While the queue exists, a worker carries its name.
        EXPECT_TRUE(hasQueueThreadNamed("short-lived"));
    }
    // Leaving the scope destroyed the queue, which cancelled pending; that released the body, and
    // destruction returned only after the body had ended.
    EXPECT_TRUE(runningDone.load());
    EXPECT_FALSE(pendingRan.load());
    EXPECT_TRUE(pending->isCancelled() && pending->isFinished());
    // The queue's worker thread is gone once the destructor has returned.
    EXPECT_FALSE(hasQueueThreadNamed("short-lived"));
}

TEST(OperationQueue, QueueReleasedInsideOneOfItsOwnBodiesEndsCleanly)
{
    // Held through a shared_ptr so that the last reference can be dropped from inside a body.
    auto queue = std::make_shared<OperationQueue>("self-release");
    std::atomic<bool> released = false;
    std::latch added(1); // the queue is not going away under addOperation() itself
    auto operation = queue->addOperation([&queue, &released, &added] {
        added.wait();
        queue.reset(); // the last owner, from the queue's own worker
        released = true;
    });
    // Released only after addOperation has returned, so the reset cannot happen while the queue is
    // still taking the operation.
    added.count_down();
    ASSERT_TRUE(pumpUntil([&] { return released.load(); }));
    // The operation still reaches Finished although its queue was destroyed from its own body; the
    // test's reference keeps the operation alive.
    EXPECT_TRUE(waitFinished(operation));
    // The worker is expected to exit after a while rather than at once, hence the wait.
    EXPECT_TRUE(pumpUntil([] { return !hasQueueThreadNamed("self-release"); }));
}

// Many producers, random dependencies, cancels from the side and a bounded width: every body
// that ran started after each dependency whose body ran had ended, and the width held. Built to
// be run under ThreadSanitizer as well.
TEST(OperationQueue, ManyOperationsFromManyThreadsKeepOrderAndWidth)
{
    // 4 producers of 300 give 1200 operations, run at most 3 at a time.
    constexpr int kProducers = 4, kPerProducer = 300, kWidth = 3;
    OperationQueue queue("stress");
    queue.setMaxConcurrentOperationCount(kWidth);

    struct Record {
        // A begin or end of -1 means the body never ran.
        std::atomic<int> begin {-1}, end {-1};
        std::vector<int> dependencies;
        std::shared_ptr<Operation> operation;
    };
    // Sized once and never resized, so the references that producers and bodies hold to records
    // stay valid.
    std::vector<Record> records(kProducers * kPerProducer);
    // sequence gives each begin and end a global stamp, so order can be compared across threads
    // afterwards.
    std::atomic<int> sequence = 0, inside = 0, most = 0;
    std::mutex createdMutex;
    std::vector<int> created; // indexes whose operation exists, for picking dependencies

    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            // Each producer has a fixed seed, so its choices repeat between runs; the interleaving
            // between threads still varies.
            std::mt19937 random(1234 + p);
            for (int i = 0; i < kPerProducer; ++i) {
                const int index = p * kPerProducer + i;
                Record& record = records[index];
                record.operation = BlockOperation::create([&record, &sequence, &inside, &most] {
                    record.begin = sequence++;
                    int now = ++inside;
                    int seen = most.load();
                    while (now > seen && !most.compare_exchange_weak(seen, now)) {
                    }
                    --inside;
                    record.end = sequence++;
                });
                {
                    std::lock_guard lock(createdMutex);
                    // Up to two dependencies, both on operations already created, so the graph has
                    // no cycles. The same dependency may be picked twice, and it may already be
                    // finished or cancelled.
                    for (int d = 0; d < 2 && !created.empty(); ++d) {
                        // Taken under createdMutex, so the chosen record's operation is fully
                        // built before it is used.
                        int dependency = created[random() % created.size()];
                        record.dependencies.push_back(dependency);
                        record.operation->addDependency(records[dependency].operation);
                    }
                    created.push_back(index);
                }
                queue.addOperation(record.operation);
                // About one addition in ten cancels a random created operation, which may be
                // queued, running, finished or the one just added.
                if (random() % 10 == 0) {
                    std::shared_ptr<Operation> victim;
                    {
                        std::lock_guard lock(createdMutex);
                        victim = records[created[random() % created.size()]].operation;
                    }
                    // The cancel happens outside the lock, so cancellation work does not run while
                    // createdMutex is held.
                    victim->cancel();
                }
            }
        });
    }
    for (auto& producer : producers)
        producer.join();
    // Producers are joined first, so no addition can arrive after the wait has begun.
    queue.waitUntilAllOperationsAreFinished();

    EXPECT_LE(most.load(), kWidth);
    int ran = 0;
    for (const auto& record : records) {
        EXPECT_TRUE(record.operation->isFinished());
        // Operations cancelled before they started never ran a body and have nothing to check.
        if (record.begin < 0)
            continue;
        ++ran;
        for (int dependency : record.dependencies) {
            const auto& other = records[dependency];
            // Only dependencies whose body ran are compared; a cancelled dependency releases its
            // dependents without running.
            if (other.begin >= 0) {
                // Strictly earlier, for example end 41 against begin 57: the dependency's body had
                // ended before the dependent's began.
                EXPECT_LT(other.end.load(), record.begin.load());
            }
        }
    }
    // Guards against a run where cancels or bugs stopped every body, which would make the order
    // checks pass emptily.
    EXPECT_GT(ran, 0);
}
