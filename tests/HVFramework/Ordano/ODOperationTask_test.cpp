// The synchronous task: retries, the order in which observers see its state change, cancellation,
// dependencies, identity, text and archiving.

#include "HVFramework/Ordano/ODKeyedArchive.h"
#include "HVFramework/Ordano/ODOperationTask.h"
#include "HVFramework/Ordano/ODOperationTaskQueue.h"
#include "HVFramework/Ordano/ODURLHitTask.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/exception.h"
#include "tests/HVFramework/Ordano/OrdanoTestSupport.h"
#include "tests/support/pump.h"

#include <gtest/gtest.h>

#include <thread>

using namespace ordano_test;
using platform::Value;
using testing_support::pumpEvents;
using testing_support::pumpUntil;

namespace {

// One row of the retry table: for a retryAttempts setting and a failure pattern, it gives the
// expected number of work runs, the failed-attempt count, the final failed flag and the number of
// retry log lines.
struct RetryCase {
    const char* name;
    std::uint64_t retryAttempts;
    std::vector<bool> failures; // per attempt; attempts past the end succeed
    int runs;
    std::uint64_t failedAttemptsCount;
    bool failed;
    std::size_t retryLines;
};

TEST(ODOperationTask, RetriesInPlaceByFailurePattern)
{
    // For example, "two retries, failing once" fails attempt 1 and succeeds on attempt 2, giving 2
    // runs, a count of 1, not failed, and one retry line. "Two retries, always failing" stops
    // after 3 runs with a count of 2, so the fourth entry is never used.
    const RetryCase cases[] = {
        {"no retries, one failure", 0, {true}, 1, 0, true, 0},
        {"two retries, always failing", 2, {true, true, true, true}, 3, 2, true, 2},
        {"two retries, failing once", 2, {true}, 2, 1, false, 1},
        {"three retries, failing twice", 3, {true, true}, 3, 2, false, 2},
        {"retries allowed, never failing", 1, {}, 1, 0, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case, so the log counts belong to this task alone.
        LogCapture log;
        auto task = ScriptedTask::make(Value(c.name), c.failures);
        task->setRetryAttempts(c.retryAttempts);
        task->start();
        ASSERT_TRUE(waitFinished(task));
        // The finish is published before its last state changes reach the main queue, so one more
        // pump comes before the flags are read.
        pumpEvents();
        EXPECT_EQ(task->runs.load(), c.runs);
        EXPECT_EQ(task->failedAttemptsCount(), c.failedAttemptsCount);
        EXPECT_EQ(task->isFailed(), c.failed);
        EXPECT_EQ(task->error() != nullptr, c.failed);
        EXPECT_FALSE(task->isExecuting());
        EXPECT_EQ(log.count("Retrying failed task with error: "), c.retryLines);
        EXPECT_EQ(log.count("Failed task: "), c.failed ? 1u : 0u);
        // Every case logs exactly one finish line, and a failure line only when the task ends
        // failed.
        EXPECT_EQ(log.count("Finished task: "), 1u);
    }
}

TEST(ODOperationTask, ObserversSeeStateChangesInOrderOnTheMainThread)
{
    struct Case {
        const char* name;
        std::vector<bool> failures;
        std::vector<std::string> changes;
    };
    const Case cases[] = {
        {"success", {}, {"isExecuting=1", "isExecuting=0", "isFinished=1"}},
        {"failure", {true}, {"isExecuting=1", "isFailed=1", "isExecuting=0", "isFinished=1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto task = ScriptedTask::make(Value(c.name), c.failures);
        ChangeRecorder recorder(*task, {"isExecuting", "isFinished", "isFailed", "isCancelled"});
        // Run on a worker, as a queue does: the flags still change on the main thread.
        std::thread worker([task] { task->start(); });
        worker.join();
        // The worker has returned, yet nothing is recorded, so the changes wait for the main
        // queue.
        EXPECT_TRUE(recorder.changes().empty()) << "flags changed before the main queue turned";
        ASSERT_TRUE(waitFinished(task));
        pumpEvents();
        EXPECT_EQ(recorder.changes(), c.changes);
        EXPECT_FALSE(recorder.sawChangeOffMainThread());
    }
}

TEST(ODOperationTask, AnErrorSetByTheWorkIsAnnouncedOnTheMainThread)
{
    // Error sources are watched by key: a failure set on a worker must still reach them, there.
    auto task = ScriptedTask::make(Value("failing"), {true, true});
    task->setRetryAttempts(1);
    ChangeRecorder recorder(*task, {"error"});
    std::thread worker([task] { task->start(); });
    worker.join();
    EXPECT_TRUE(recorder.changes().empty());
    ASSERT_TRUE(waitFinished(task));
    pumpEvents();
    // Set, cleared for the retry, set again.
    EXPECT_EQ(recorder.changes().size(), 3u);
    EXPECT_FALSE(recorder.sawChangeOffMainThread());
    EXPECT_EQ(task->error()->code(), 2);
}

TEST(ODOperationTask, CancelledWhileSleepingBeforeARetryEndsCancelledWithoutRunningAgain)
{
    // With a manual clock, the sleep before the retry ends only through clock.advance.
    platform::ManualClockScope clock;
    LogCapture log;
    auto task = ScriptedTask::make(Value("sleeper"), {true});
    task->setRetryAttempts(1);
    task->setRetryTimeInterval(5);
    std::atomic<bool> returned{false};
    std::thread worker([&] {
        task->start();
        returned = true;
    });
    // The retry line means the first attempt failed and the task is now sleeping out its 5-second
    // interval.
    ASSERT_TRUE(pumpUntil([&] { return log.count("Retrying failed task") == 1; }));
    task->setCancelled();
    ASSERT_TRUE(pumpUntil([&] { return task->isCancelled(); }));
    // The sleep ends only when the clock gets there.
    EXPECT_FALSE(returned.load());
    // Advances one second on each check, so start returns after about five checks, once the
    // interval has passed.
    ASSERT_TRUE(pumpUntil([&] {
        clock.advance(std::chrono::seconds(1));
        return returned.load();
    }));
    worker.join();
    ASSERT_TRUE(waitFinished(task));
    pumpEvents();
    // One run: the retry never ran after the cancel, and the end is cancelled rather than failed,
    // with no error left.
    EXPECT_EQ(task->runs.load(), 1);
    EXPECT_TRUE(task->isCancelled());
    EXPECT_FALSE(task->isFailed());
    EXPECT_EQ(task->error(), nullptr);
    EXPECT_EQ(log.count("Finished task: "), 1u);
}

TEST(ODOperationTask, AFailedOrCancelledDependencyCancelsTheDependentWithoutRunningIt)
{
    struct Case {
        const char* name;
        bool dependencyFails;
        bool dependencyCancelled;
        bool dependentRuns;
    };
    const Case cases[] = {
        {"dependency succeeds", false, false, true},
        {"dependency fails", true, false, false},
        {"dependency cancelled", false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        auto queue = ODOperationTaskQueue::queueWithIdentifier(Value("dependencies"));
        auto dependency = ScriptedTask::make(Value("dependency"), {c.dependencyFails});
        auto dependent = ScriptedTask::make(Value("dependent"));
        dependent->addDependency(dependency);
        ASSERT_TRUE(queue->addTask(dependent));
        // The cancelled case cancels the dependency before it is ever queued, and only the other
        // cases add it.
        if (c.dependencyCancelled)
            dependency->cancel();
        // Given after the dependent: it must still wait for it.
        ASSERT_TRUE(c.dependencyCancelled || queue->addTask(dependency));
        ASSERT_TRUE(waitFinished(dependent));
        pumpEvents();
        EXPECT_EQ(dependent->runs.load(), c.dependentRuns ? 1 : 0);
        EXPECT_EQ(dependent->isCancelled(), !c.dependentRuns);
        EXPECT_FALSE(dependent->isFailed());
        EXPECT_EQ(dependency->runs.load(), c.dependencyCancelled ? 0 : 1);
        bool dependentStarted = false;
        // Scans the log for a "Starting task: " line that names ID:dependent, to confirm the
        // dependent never even started when it should not run.
        for (const auto& line : log.lines())
            dependentStarted = dependentStarted || (line.rfind("Starting task: ", 0) == 0 && line.find("ID:dependent") != std::string::npos);
        EXPECT_EQ(dependentStarted, c.dependentRuns);
    }
}

// The dependency's cancel makes the dependent ready at once, while the main thread, which
// publishes isCancelled, is busy: the dependent must go by the dependency's own state.
TEST(ODOperationTask, ADependencyCancelledWhileTheMainThreadIsBusyStillStopsItsDependent)
{
    // Run once with a synchronous and once with an asynchronous dependency, since they end in
    // different ways.
    for (const bool asynchronous : {false, true}) {
        SCOPED_TRACE(asynchronous ? "asynchronous dependency" : "synchronous dependency");
        auto queue = ODOperationTaskQueue::queueWithIdentifier(Value("busy"));
        ODOperationTaskRef dependency = asynchronous ? ODOperationTaskRef(ScriptedAsyncTask::make(Value("dependency")))
                                                     : ODOperationTaskRef(ScriptedTask::make(Value("dependency")));
        auto dependent = ScriptedTask::make(Value("dependent"));
        dependent->addDependency(dependency);
        ASSERT_TRUE(queue->addTask(dependent));
        dependency->cancel();
        // Keeps the main thread busy until the dependent has run or reached a terminal state, so
        // the dependency's published isCancelled cannot help it decide.
        EXPECT_TRUE(holdMainThreadUntil([&] { return dependent->runs.load() > 0 || dependent->terminal(); }));
        ASSERT_TRUE(waitFinished(dependent));
        EXPECT_EQ(dependent->runs.load(), 0);
        EXPECT_TRUE(dependent->isCancelled());
    }
}

TEST(ODOperationTask, TerminalStatesAreFinal)
{
    LogCapture log;
    auto task = ScriptedTask::make(Value("done"));
    ChangeRecorder recorder(*task, {"isFinished", "isFailed", "isCancelled"});
    // After the finish, the later fail, setError, setCancelled and second setFinished change
    // nothing that is observed. The one "Ignored failure" log line is the only trace they leave.
    task->setFinished();
    ASSERT_TRUE(waitFinished(task));
    task->setError(attemptError(1));
    task->fail();
    task->setCancelled();
    task->setFinished();
    pumpEvents();
    EXPECT_EQ(recorder.changes(), (std::vector<std::string>{"isFinished=1"}));
    EXPECT_FALSE(task->isFailed());
    EXPECT_FALSE(task->isCancelled());
    EXPECT_EQ(log.count("Finished task: "), 1u);
    EXPECT_EQ(log.count("Ignored failure of ended task: "), 1u);
}

TEST(ODOperationTask, AbstractWorkRaisesAndAQueuedRunEndsFailed)
{
    auto task = ODOperationTask::taskWithIdentifier(Value("abstract"), Value());
    try {
        // Calling task() on the base class directly raises internalInconsistency with the message
        // about overriding.
        task->task();
        FAIL() << "no exception";
    } catch (const platform::Exception& exception) {
        EXPECT_EQ(exception.name(), platform::Exception::internalInconsistency);
        EXPECT_EQ(exception.reason(), "You must override task in a subclass of ODOperationTask");
    }
    auto queue = ODOperationTaskQueue::queueWithIdentifier(Value("abstract"));
    // Run by a queue, the same missing override leaves the task failed.
    ASSERT_TRUE(queue->addTask(task));
    ASSERT_TRUE(waitFinished(task));
    pumpEvents();
    EXPECT_TRUE(task->isFailed());
}

TEST(ODOperationTask, TheCompletionBlockRunsOnceOnTheMainThreadAfterTheFinish)
{
    struct Case {
        const char* name;
        bool cancelled;
    };
    for (const auto& c : {Case{"finished", false}, Case{"cancelled while queued", true}}) {
        SCOPED_TRACE(c.name);
        auto queue = ODOperationTaskQueue::queueWithIdentifier(Value("completion"));
        auto task = ScriptedTask::make(Value("complete"));
        int runs = 0;
        bool onMain = false;
        bool finishedFirst = false;
        // The block records how often it runs, whether it runs on the main thread, and whether
        // isFinished is already true when it is called.
        task->setCompletionBlock([&] {
            ++runs;
            onMain = platform::isMainThread();
            finishedFirst = task->isFinished();
        });
        // Paused so the cancel lands while the task is only queued, and its work must then never
        // run.
        if (c.cancelled)
            queue->pause();
        ASSERT_TRUE(queue->addTask(task));
        if (c.cancelled)
            task->cancel();
        ASSERT_TRUE(pumpUntil([&] { return runs > 0; }));
        // One more pump after the first call, so a second call would show up in the count.
        pumpEvents();
        EXPECT_EQ(runs, 1);
        EXPECT_TRUE(onMain);
        EXPECT_TRUE(finishedFirst);
        EXPECT_EQ(task->runs.load(), c.cancelled ? 0 : 1);
    }
}

TEST(ODOperationTask, ProgressTurnsDeterminateBeforeItsValueIsAnnounced)
{
    auto task = ScriptedTask::make(Value("progress"));
    EXPECT_TRUE(task->isIndeterminate());
    ChangeRecorder recorder(*task, {"isIndeterminate", "progress"});
    // Progress is set on a worker. Both announcements arrive on the main thread, with
    // isIndeterminate=0 before the new value.
    std::thread worker([task] { task->updateProgress(0.5); });
    ASSERT_TRUE(pumpUntil([&] { return recorder.changes().size() == 2; }));
    worker.join();
    EXPECT_EQ(recorder.changes(), (std::vector<std::string>{"isIndeterminate=0", "progress=0.5"}));
    EXPECT_FALSE(recorder.sawChangeOffMainThread());
}

TEST(ODOperationTask, EqualityGoesByIdentifierAcrossClasses)
{
    auto a = ScriptedTask::make(Value("same"));
    // A different class and title but the same identifier, and isEqual holds in both directions.
    auto b = ODURLHitTask::taskWithIdentifier(Value("same"), Value("other title"), "http://127.0.0.1/");
    auto c = ScriptedTask::make(Value("different"));
    EXPECT_TRUE(a->isEqual(*b));
    EXPECT_TRUE(b->isEqual(*a));
    EXPECT_FALSE(a->isEqual(*c));

    // Without an identifier a task is only itself: two unnamed tasks (two starts of a broadcast)
    // are told apart, so a signal carrying the second does not take it for the first.
    auto unnamed = ScriptedTask::make(Value());
    auto otherUnnamed = ScriptedTask::make(Value());
    EXPECT_TRUE(unnamed->isEqual(*unnamed));
    EXPECT_FALSE(unnamed->isEqual(*otherUnnamed));
    EXPECT_FALSE(unnamed->isEqual(*a));
    EXPECT_FALSE(a->isEqual(*unnamed));
    // Comparing the tasks wrapped in Value gives the same answer as isEqual.
    EXPECT_FALSE(Value(unnamed).isEqual(Value(otherUnnamed)));
}

TEST(ODOperationTask, DescriptionNamesIdentifierAndFlags)
{
    auto task = ScriptedTask::make(Value("upload"));
    // With no flags set, the description carries only the identifier.
    EXPECT_EQ(task->description(), task->plainDescription() + "[ID:upload]");
    task->pause();
    task->setFinished();
    ASSERT_TRUE(waitFinished(task));
    // Flags follow the identifier in the order paused, then finished.
    EXPECT_EQ(task->description(), task->plainDescription() + "[ID:upload, paused, finished]");
}

TEST(ODOperationTask, ArchiveRoundTripKeepsTheKeyedProperties)
{
    auto task = ODURLHitTask::taskWithIdentifier(Value("hit"), Value("Say hello"), "http://127.0.0.1:9/hello?x=1");
    task->setRetryAttempts(3);
    // Stored as 2 in the archive and restored as 2.0, so the fraction is dropped and 2.7 is not
    // rounded up to 3.
    task->setRetryTimeInterval(2.7);
    task->setFailedAttemptsCount(2);
    task->updateProgress(0.25);
    task->pause();

    ODCoder coder;
    task->encodeWithCoder(coder);
    auto decodedCoder = ODKeyedArchive::unarchive(ODKeyedArchive::archivedData(coder));
    ASSERT_TRUE(decodedCoder);
    EXPECT_EQ(decodedCoder->decodeObject("retryTimeInterval"), Value(2));
    auto restored = std::dynamic_pointer_cast<ODURLHitTask>(ODOperationTask::taskWithCoder(*decodedCoder));
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->identifier(), Value("hit"));
    EXPECT_EQ(restored->title(), Value("Say hello"));
    EXPECT_EQ(restored->url(), "http://127.0.0.1:9/hello?x=1");
    EXPECT_EQ(restored->retryAttempts(), 3u);
    EXPECT_EQ(restored->retryTimeInterval(), 2.0);
    EXPECT_EQ(restored->failedAttemptsCount(), 2u);
    EXPECT_EQ(restored->progress(), 0.25);
    EXPECT_FALSE(restored->isIndeterminate());
    EXPECT_TRUE(restored->paused());
    // Restored paused, so the task is not ready to run.
    EXPECT_FALSE(restored->isReady());
    // State is not archived.
    EXPECT_FALSE(restored->isFinished());
    EXPECT_FALSE(restored->isEnqueued());
    EXPECT_EQ(restored->result(), Value());
}

} // namespace
