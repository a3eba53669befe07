// Asynchronous, facade and UI tasks: timer-driven retries, single start, cancellation, outcome
// reports from other threads.

#include "HVFramework/Ordano/ODAsyncOperationTask.h"
#include "platform/foundation/clock.h"
#include "tests/HVFramework/Ordano/OrdanoTestSupport.h"
#include "tests/support/pump.h"

#include <gtest/gtest.h>

#include <thread>

using namespace ordano_test;
using platform::Value;
using testing_support::pumpEvents;
using testing_support::pumpUntil;

namespace {

TEST(ODAsyncOperationTask, RetriesOnTheMainLoopTimerByFailurePattern)
{
    // Each case scripts one task's failures and gives the totals expected once the task has
    // finished.
    struct Case {
        const char* name;
        std::uint64_t retryAttempts;
        // One entry per attempt; attempts beyond the list succeed. So {true} with two retries
        // fails once, then succeeds on the second run.
        std::vector<bool> failures;
        // Expected attempts in total. "Two retries, always failing" scripts four failures but
        // expects 3 runs: 1 + retryAttempts caps it.
        int runs;
        std::uint64_t failedAttemptsCount;
        bool failed;
    };
    const Case cases[] = {
        {"no retries, one failure", 0, {true}, 1, 1, true},
        {"one retry, two failures", 1, {true, true}, 2, 2, true},
        {"two retries, always failing", 2, {true, true, true, true}, 3, 3, true},
        {"two retries, failing once", 2, {true}, 2, 1, false},
        {"no failure", 2, {}, 1, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Time moves only through `advance`, so the retry delay is checked exactly, without real
        // waiting.
        platform::ManualClockScope clock;
        auto task = ScriptedAsyncTask::make(Value(c.name), c.failures);
        task->setRetryAttempts(c.retryAttempts);
        // A 2-second interval: the loop below advances 1999 ms and expects no new run, then 1 ms
        // more and expects the next attempt.
        task->setRetryTimeInterval(2);
        task->start();
        // The first attempt runs from the event loop after start, not inside start itself.
        ASSERT_TRUE(pumpUntil([&] { return task->runs.load() == 1; }));
        // One pass per retry: `attempt` is the number of runs so far.
        for (int attempt = 1; attempt < c.runs; ++attempt) {
            pumpEvents();
            // Waiting for the retry: still executing, the error kept, no new attempt before time.
            EXPECT_TRUE(task->isExecuting());
            EXPECT_FALSE(task->isFinished());
            EXPECT_NE(task->error(), nullptr);
            clock.advance(std::chrono::milliseconds(1999));
            pumpEvents();
            EXPECT_EQ(task->runs.load(), attempt);
            clock.advance(std::chrono::milliseconds(1));
            ASSERT_TRUE(pumpUntil([&] { return task->runs.load() == attempt + 1; }));
        }
        ASSERT_TRUE(waitFinished(task));
        pumpEvents();
        // Ten more seconds after finishing must bring no further attempt, so no retry is left
        // scheduled.
        clock.advance(std::chrono::seconds(10));
        pumpEvents();
        EXPECT_EQ(task->runs.load(), c.runs);
        EXPECT_EQ(task->failedAttemptsCount(), c.failedAttemptsCount);
        EXPECT_EQ(task->isFailed(), c.failed);
        EXPECT_FALSE(task->isExecuting());
    }
}

TEST(ODAsyncOperationTask, FailureReportedFromAWorkerRetriesOnTheMainThread)
{
    platform::ManualClockScope clock;
    auto task = ScriptedAsyncTask::make(Value("worker failure"), {}, /*holdOpen*/ true);
    task->setRetryAttempts(1);
    task->setRetryTimeInterval(1);
    task->start();
    ASSERT_TRUE(pumpUntil([&] { return task->runs.load() == 1; }));
    // The failure is reported from another thread. The retry still comes from the main loop once
    // the clock reaches the 1-second interval.
    std::thread worker([task] { task->setFailedWithError(attemptError(1)); });
    worker.join();
    pumpEvents();
    clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(pumpUntil([&] { return task->runs.load() == 2; }));
    // The new attempt starts with the earlier error cleared.
    EXPECT_EQ(task->error(), nullptr);
    task->setFinished();
    ASSERT_TRUE(waitFinished(task));
    EXPECT_FALSE(task->isFailed());
}

TEST(ODAsyncOperationTask, StartsItsWorkOnce)
{
    auto task = ScriptedAsyncTask::make(Value("once"), {}, /*holdOpen*/ true);
    task->start();
    task->start(); // before the main queue ran the first
    ASSERT_TRUE(pumpUntil([&] { return task->isExecuting(); }));
    task->start(); // after
    pumpEvents();
    // Three calls to start, whether before or after the first run began, lead to a single run.
    EXPECT_EQ(task->runs.load(), 1);
    task->setFinished();
    ASSERT_TRUE(waitFinished(task));
}

TEST(ODAsyncOperationTask, CancelEndsTheTaskCancelledAndFinished)
{
    LogCapture log;
    auto task = ScriptedAsyncTask::make(Value("cancel me"), {}, /*holdOpen*/ true);
    // Records changes of these three properties in the order they happen.
    ChangeRecorder recorder(*task, {"isExecuting", "isCancelled", "isFinished"});
    task->start();
    ASSERT_TRUE(pumpUntil([&] { return task->isExecuting(); }));
    // Cancelling from another thread must still move the task through its states in order.
    std::thread worker([task] { task->cancel(); });
    worker.join();
    ASSERT_TRUE(waitFinished(task));
    pumpEvents();
    // Cancelled is set while the task is still executing. Executing is cleared before finished is
    // set.
    EXPECT_EQ(recorder.changes(), (std::vector<std::string>{"isExecuting=1", "isCancelled=1", "isExecuting=0", "isFinished=1"}));
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    // rfind at position 0 equal to 0 checks that the line starts with the prefix.
    EXPECT_EQ(lines[0].rfind("Cancelled task: ", 0), 0u);
    EXPECT_EQ(lines[1].rfind("Finished task: ", 0), 0u);
    // A late failure report of the work does not turn a cancelled task into a failed one.
    task->setFailedWithError(attemptError(1));
    pumpEvents();
    EXPECT_FALSE(task->isFailed());
    EXPECT_EQ(task->failedAttemptsCount(), 0u);
}

TEST(ODAsyncOperationTask, CancelledBeforeStartNeverStartsItsWork)
{
    auto task = ScriptedAsyncTask::make(Value("early"), {}, true);
    task->cancel();
    ASSERT_TRUE(waitFinished(task));
    // A task cancelled before starting stays unrun when start is called later.
    task->start();
    pumpEvents();
    EXPECT_EQ(task->runs.load(), 0);
    EXPECT_TRUE(task->isCancelled());
}

TEST(ODAsyncOperationTask, PauseAndResumeSetBothFlags)
{
    auto task = ScriptedAsyncTask::make(Value("pausable"), {}, true);
    // Pausing sets both the paused() and isPaused() flags and makes the task not ready; resume
    // reverses all three.
    task->pause();
    EXPECT_TRUE(task->paused());
    EXPECT_TRUE(task->isPaused());
    EXPECT_FALSE(task->isReady());
    task->resume();
    EXPECT_FALSE(task->paused());
    EXPECT_FALSE(task->isPaused());
    EXPECT_TRUE(task->isReady());
}

TEST(ODUITask, RunsItsBlockOnTheMainThreadAndFinishes)
{
    std::atomic<bool> ranOnMain{false};
    // The block records whether it ran on the main thread. The loop below starts every task from a
    // worker thread.
    auto withBlock = ODUITask::taskWithIdentifier(Value("ui"), Value(), [&](ODUITask&) { ranOnMain = platform::isMainThread(); });
    // A task with no block still finishes, and does not fail.
    auto withoutBlock = ODUITask::taskWithIdentifier(Value("empty"), Value(), nullptr);
    auto failing = ODUITask::taskWithIdentifier(Value("failing"), Value(), [](ODUITask& task) { task.setFailedWithError(attemptError(1)); });
    for (const auto& task : {std::static_pointer_cast<ODOperationTask>(withBlock), std::static_pointer_cast<ODOperationTask>(withoutBlock),
                             std::static_pointer_cast<ODOperationTask>(failing)}) {
        // Start is called off the main thread for each task.
        std::thread worker([task] { task->start(); });
        worker.join();
        ASSERT_TRUE(waitFinished(task));
    }
    pumpEvents();
    EXPECT_TRUE(ranOnMain.load());
    EXPECT_FALSE(withBlock->isFailed());
    EXPECT_FALSE(withoutBlock->isFailed());
    EXPECT_TRUE(failing->isFailed());
}

TEST(ODFacadeTask, OutcomeOperationsWorkFromAnyThread)
{
    auto task = ODFacadeTask::taskWithIdentifier(Value("facade"), Value());
    task->start();
    ASSERT_TRUE(pumpUntil([&] { return task->isExecuting(); }));
    // Progress, result and finish are all reported from a worker thread, and each must be visible
    // on the main thread afterwards.
    std::thread worker([task] {
        task->setProgress(0.25);
        task->setResult(Value("done"));
        task->setFinished();
    });
    worker.join();
    ASSERT_TRUE(waitFinished(task));
    EXPECT_EQ(task->progress(), 0.25);
    EXPECT_EQ(task->result(), Value("done"));
}

} // namespace
