// The task queue: its list and announcements, width, pause and resume, cancelling, and its archive.

#include "HVFramework/Lumeq/LQListenable.h"
#include "HVFramework/Ordano/ODBlockTask.h"
#include "HVFramework/Ordano/ODOperationTaskQueue.h"
#include "tests/HVFramework/Ordano/OrdanoTestSupport.h"
#include "tests/support/pump.h"

#include <gtest/gtest.h>

#include <thread>

using namespace ordano_test;
using platform::Value;
using testing_support::pumpEvents;
using testing_support::pumpUntil;

namespace {

// Counts every taskQueueDidChange call and samples the queue's task count at each one, so a test
// can compare the whole sequence of list sizes, for example {1, 0} for one add followed by one
// drop. Each call returns true.
class QueueListener : public platform::Object, public ITaskQueueListener {
    PLATFORM_OBJECT(QueueListener, platform::Object)
public:
    static std::shared_ptr<QueueListener> make() { return platform::makeObject<QueueListener>(); }
    // Reads queue.tasks().size() during the announcement itself, so counts shows the list as each
    // change saw it, not as it ends up after the pump.
    bool taskQueueDidChange(ODOperationTaskQueue& queue) override
    {
        ++changes;
        counts.push_back(queue.tasks().size());
        return true;
    }
    int changes = 0;
    std::vector<std::size_t> counts;

private:
    // Private so instances come only from make(), which builds them through platform::makeObject.
    QueueListener() = default;
};

// A synchronous task that keeps its worker until released.
struct Gate {
    // The mutex guards open, and waiters on condition check open under it.
    std::mutex mutex;
    std::condition_variable condition;
    bool open = false;
    // Sets open under the lock before notify_all, so a worker that is about to wait cannot miss
    // the wake-up. Nothing resets open, so any later waiter passes at once.
    void release()
    {
        std::lock_guard lock(mutex);
        open = true;
        condition.notify_all();
    }
};

// The block increments runs and then blocks its worker until the gate is released. The gate is
// shared, so it lives as long as the block. runs is captured by reference, so the caller's counter
// must outlive the task's work.
ODOperationTaskRef gatedTask(const char* identifier, std::shared_ptr<Gate> gate, std::atomic<int>& runs)
{
    return ODBlockTask::taskWithIdentifier(Value(identifier), Value(), [gate, &runs](ODBlockTask&) {
        ++runs;
        std::unique_lock lock(gate->mutex);
        gate->condition.wait(lock, [&] { return gate->open; });
    });
}

// A synchronous task that a queue writes into its archive.
class PersistableTask : public ODOperationTask {
    PLATFORM_OBJECT(PersistableTask, ODOperationTask)
public:
    static std::shared_ptr<PersistableTask> make(const char* identifier)
    {
        auto task = platform::makeObject<PersistableTask>();
        task->initWithIdentifier(Value(identifier), Value("persistable"));
        return task;
    }
    static void registerClass()
    {
        ODOperationTask::registerArchivedClass("PersistableTask", [] { return platform::makeObject<PersistableTask>(); });
    }
    bool isPersistable() const override { return true; }
    void task() override { ranAt = ++clock; }
    int ranAt = 0;
    static inline std::atomic<int> clock{0};

private:
    PersistableTask() = default;
};

// A new queue reports a width of -1, and its description is its plain description followed by
// "[running] " and the description of an empty array.
TEST(ODOperationTaskQueue, ANewQueueIsEmptyAndRunning)
{
    auto queue = ODOperationTaskQueue::queueWithIdentifier(Value("fresh"));
    EXPECT_TRUE(queue->isEmpty());
    EXPECT_FALSE(queue->isPaused());
    EXPECT_TRUE(queue->tasks().empty());
    EXPECT_EQ(queue->maxConcurrentOperationCount(), -1);
    EXPECT_EQ(queue->description(), queue->plainDescription() + "[running] " + Value(platform::Array::make()).description());
}

TEST(ODOperationTaskQueue, AFinishedTaskLeavesTheListAndEachChangeIsAnnounced)
{
    auto queue = ODOperationTaskQueue::queueWithIdentifier(Value("list"));
    auto listener = QueueListener::make();
    // The listener should see two announcements: one when the add makes the list hold 1 task, and
    // one when the drop leaves 0.
    LQ::addListener(*queue, listener);
    ChangeRecorder emptiness(*queue, {"isEmpty"});
    // Held open, the task stays executing until the test calls setFinished, so the test chooses
    // the moment of the drop.
    auto task = ScriptedAsyncTask::make(Value("one"), {}, /*holdOpen*/ true);
    ASSERT_TRUE(queue->addTask(task));
    EXPECT_TRUE(task->isEnqueued());
    EXPECT_FALSE(queue->isEmpty());
    EXPECT_EQ(queue->tasks(), std::vector<ODOperationTaskRef>{task});
    // Waiting for isExecuting first means setFinished ends a task that is really running, not one
    // that is still only listed.
    ASSERT_TRUE(pumpUntil([&] { return task->isExecuting(); }));
    task->setFinished();
    ASSERT_TRUE(pumpUntil([&] { return queue->isEmpty(); }));
    EXPECT_FALSE(task->isEnqueued());
    EXPECT_TRUE(queue->tasks().empty());
    EXPECT_EQ(listener->counts, (std::vector<std::size_t>{1, 0}));
    EXPECT_EQ(emptiness.changes(), (std::vector<std::string>{"isEmpty=0", "isEmpty=1"}));
    // A finished task is refused: its drop would run before it is listed.
    EXPECT_FALSE(queue->addTask(task));
    EXPECT_TRUE(queue->isEmpty());
}

// Records the identifier of each changed task. offMain latches true if any call arrives off the
// main thread and never goes back to false.
class TaskListener : public platform::Object, public ITaskListener {
    PLATFORM_OBJECT(TaskListener, platform::Object)
public:
    static std::shared_ptr<TaskListener> make() { return platform::makeObject<TaskListener>(); }
    void taskDidChange(ITask& task) override
    {
        offMain = offMain || !platform::isMainThread();
        seen.push_back(task.identifier());
    }
    std::vector<Value> seen;
    bool offMain = false;

private:
    TaskListener() = default;
};

TEST(ODOperationTaskQueue, ATaskChangeReachesTheTasksListenersAndTheQueuesOnTheMainThread)
{
    auto queue = ODOperationTaskQueue::queueWithIdentifier(Value("changes"));
    auto queueListener = QueueListener::make();
    queue->addListener(queueListener);
    auto taskListener = TaskListener::make();
    auto task = ScriptedAsyncTask::make(Value("changing"), {}, true);
    task->addListener(taskListener);
    ASSERT_TRUE(queue->addTask(task));
    EXPECT_EQ(queueListener->changes, 1);
    // The change is raised on another thread, but both listeners are expected to be called on the
    // main thread, which is why the test pumps rather than checking at once.
    std::thread worker([task] { task->setChanged(); });
    // 2 is the announcement from the add, already checked as 1, plus the one for this change.
    ASSERT_TRUE(pumpUntil([&] { return queueListener->changes == 2; }));
    worker.join();
    EXPECT_EQ(taskListener->seen, std::vector<Value>{Value("changing")});
    EXPECT_FALSE(taskListener->offMain);
    task->setFinished();
    ASSERT_TRUE(pumpUntil([&] { return queue->isEmpty(); }));
    // Dropped: the queue no longer listens to the task.
    task->setChanged();
    // 3 means add, change and drop. The change after the drop adds nothing for the queue, while
    // the task's own listener still sees it.
    EXPECT_EQ(queueListener->changes, 3);
    EXPECT_EQ(taskListener->seen.size(), 2u);
}

TEST(ODOperationTaskQueue, TasksLeaveTheListByIdentityNotByEqualIdentifiers)
{
    auto queue = ODOperationTaskQueue::queueWithIdentifier(Value("identity"));
    // Two tasks with one identifier compare equal; finishing one leaves the other in the list.
    auto first = ScriptedAsyncTask::make(Value("same"), {}, true);
    auto second = ScriptedAsyncTask::make(Value("same"), {}, true);
    // Equal by identifier, so removing a finished task from the list has to compare objects, not
    // use isEqual.
    ASSERT_TRUE(first->isEqual(*second));
    ASSERT_TRUE(queue->addTask(first));
    ASSERT_TRUE(queue->addTask(second));
    ASSERT_TRUE(pumpUntil([&] { return first->isExecuting() && second->isExecuting(); }));
    first->setFinished();
    ASSERT_TRUE(waitFinished(first));
    // The drop happens after the finish is published, so the pump lets it go through before the
    // list is read.
    pumpEvents();
    EXPECT_EQ(queue->tasks(), std::vector<ODOperationTaskRef>{second});
    EXPECT_FALSE(queue->isEmpty());
    EXPECT_TRUE(second->isEnqueued());
    second->setFinished();
    ASSERT_TRUE(pumpUntil([&] { return queue->isEmpty(); }));
}

// Runs the same scenario twice at width 1. The first task is a synchronous gated block in one pass
// and an asynchronous held-open task in the other, so both kinds of finish must free the single
// slot.
TEST(ODOperationTaskQueue, WidthOneStartsTheNextTaskOnlyAfterThePreviousFinished)
{
    enum class Kind { Synchronous, Asynchronous };
    for (Kind kind : {Kind::Synchronous, Kind::Asynchronous}) {
        SCOPED_TRACE(kind == Kind::Synchronous ? "synchronous" : "asynchronous");
        auto queue = ODOperationTaskQueue::queueWithIdentifier(Value("serial"));
        queue->setMaxConcurrentOperationCount(1);
        auto gate = std::make_shared<Gate>();
        std::atomic<int> firstRuns{0};
        ODOperationTaskRef first;
        std::shared_ptr<ScriptedAsyncTask> asyncFirst;
        if (kind == Kind::Synchronous) {
            first = gatedTask("first", gate, firstRuns);
        } else {
            asyncFirst = ScriptedAsyncTask::make(Value("first"), {}, true);
            first = asyncFirst;
        }
        auto second = ScriptedAsyncTask::make(Value("second"), {}, true);
        std::vector<std::string> order;
        // Each observer appends to order. The test needs "first finished" to come strictly before
        // "second executing".
        auto firstFinished = first->addObserver("isFinished", platform::KeyValueObservingOptions::New,
                                                [&](const std::string&, platform::Object&, const platform::KeyValueChange&) { order.push_back("first finished"); });
        auto secondExecuting = second->addObserver("isExecuting", platform::KeyValueObservingOptions::New,
                                                   [&](const std::string&, platform::Object& o, const platform::KeyValueChange&) {
                                                       // isExecuting also changes back to false later, so
                                                       // only the change to true is recorded.
                                                       if (o.valueForKey("isExecuting").boolValue())
                                                           order.push_back("second executing");
                                                   });
        ASSERT_TRUE(queue->addTask(first));
        ASSERT_TRUE(queue->addTask(second));
        ASSERT_TRUE(pumpUntil([&] { return first->isExecuting(); }));
        // Give the engine every chance to start the second one too early.
        for (int i = 0; i < 20; ++i)
            pumpEvents();
        // The second task has not run even after many turns, so the single slot is still held by
        // the first.
        EXPECT_EQ(second->runs.load(), 0);
        EXPECT_FALSE(second->isExecuting());
        // Each kind is ended in its own way: the synchronous block returns once its gate opens,
        // and the asynchronous task ends through setFinished.
        if (kind == Kind::Synchronous)
            gate->release();
        else
            first->setFinished();
        ASSERT_TRUE(pumpUntil([&] { return second->isExecuting(); }));
        EXPECT_EQ(order, (std::vector<std::string>{"first finished", "second executing"}));
        second->setFinished();
        ASSERT_TRUE(pumpUntil([&] { return queue->isEmpty(); }));
    }
}

TEST(ODOperationTaskQueue, ACancelledSynchronousTaskKeepsItsSlotUntilItsWorkReturns)
{
    auto queue = ODOperationTaskQueue::queueWithIdentifier(Value("serial"));
    queue->setMaxConcurrentOperationCount(1);
    auto gate = std::make_shared<Gate>();
    std::atomic<int> runs{0};
    auto blocking = gatedTask("blocking", gate, runs);
    auto next = ScriptedTask::make(Value("next"));
    ASSERT_TRUE(queue->addTask(blocking));
    ASSERT_TRUE(queue->addTask(next));
    ASSERT_TRUE(pumpUntil([&] { return runs.load() == 1; }));
    // The cancel lands while the block is parked on the gate, so its work is still running on the
    // queue's only worker.
    blocking->cancel();
    ASSERT_TRUE(waitFinished(blocking));
    EXPECT_TRUE(blocking->isCancelled());
    // Published finished, but its work still holds the only worker the queue may use.
    for (int i = 0; i < 20; ++i)
        pumpEvents();
    // The cancelled task already reads finished, yet next has not run, so the slot is counted by
    // the work, not by the published flag.
    EXPECT_EQ(next->runs.load(), 0);
    gate->release();
    // Only after the gate lets the block return does next get the worker and run once.
    ASSERT_TRUE(waitFinished(next));
    EXPECT_EQ(next->runs.load(), 1);
}

TEST(ODOperationTaskQueue, PauseHoldsQueuedTasksAndResumeStartsThem)
{
    auto queue = ODOperationTaskQueue::queueWithIdentifier(Value("pausing"));
    auto running = ScriptedAsyncTask::make(Value("running"), {}, true);
    ASSERT_TRUE(queue->addTask(running));
    ASSERT_TRUE(pumpUntil([&] { return running->isExecuting(); }));
    // Pausing is repeated on purpose: a second pause is accepted, and the non-pausable running
    // task stays unpaused both times.
    queue->pause();
    EXPECT_TRUE(queue->isPaused());
    // Not pausable (the default): left alone.
    EXPECT_FALSE(running->paused());
    queue->pause();
    EXPECT_FALSE(running->paused());

    // Made without holding open, so it finishes by itself once it runs, as the test's later
    // waitFinished without any setFinished relies on.
    auto waiting = ScriptedAsyncTask::make(Value("waiting"), {});
    ASSERT_TRUE(queue->addTask(waiting));
    for (int i = 0; i < 20; ++i)
        pumpEvents();
    EXPECT_EQ(waiting->runs.load(), 0);
    // The description shows "[paused]" where a running queue shows "[running]".
    EXPECT_TRUE(queue->description().find("[paused]") != std::string::npos);

    queue->resume();
    EXPECT_FALSE(queue->isPaused());
    ASSERT_TRUE(waitFinished(waiting));
    running->setFinished();
    ASSERT_TRUE(pumpUntil([&] { return queue->isEmpty(); }));
}

TEST(ODOperationTaskQueue, CancelAllTasksEmptiesTheListAndQueuedTasksNeverRun)
{
    auto queue = ODOperationTaskQueue::queueWithIdentifier(Value("cancelling"));
    // Paused first, so neither task can start before cancelAllTasks.
    queue->pause();
    auto synchronous = ScriptedTask::make(Value("sync"));
    auto asynchronous = ScriptedAsyncTask::make(Value("async"));
    ASSERT_TRUE(queue->addTask(synchronous));
    ASSERT_TRUE(queue->addTask(asynchronous));
    // Made after the adds, so it sees only what the cancel does: exactly one change, to isEmpty=1.
    ChangeRecorder emptiness(*queue, {"isEmpty"});
    queue->cancelAllTasks();
    EXPECT_TRUE(queue->isEmpty());
    EXPECT_TRUE(queue->tasks().empty());
    EXPECT_EQ(emptiness.changes(), (std::vector<std::string>{"isEmpty=1"}));
    ASSERT_TRUE(waitFinished(synchronous));
    ASSERT_TRUE(waitFinished(asynchronous));
    // Resuming after the cancel and pumping shows that the cancelled tasks were not left waiting
    // to run.
    queue->resume();
    for (int i = 0; i < 20; ++i)
        pumpEvents();
    EXPECT_EQ(synchronous->runs.load(), 0);
    EXPECT_EQ(asynchronous->runs.load(), 0);
    EXPECT_TRUE(synchronous->isCancelled());
    EXPECT_TRUE(asynchronous->isCancelled());
}

// Cancelled on a worker's side of things while the main thread is busy, so isCancelled and
// isFinished are not published yet: the task's own claim keeps its work from running.
TEST(ODOperationTaskQueue, ATaskCancelledBeforeItRunsNeverRunsItsWork)
{
    auto queue = ODOperationTaskQueue::queueWithIdentifier(Value("cancelled early"));
    auto refused = ScriptedTask::make(Value("refused"));
    // Cancelled before it is offered, so addTask must refuse it.
    refused->setCancelled();
    EXPECT_FALSE(queue->addTask(refused)) << "a task whose end is claimed is not taken";

    // Paused so the task is listed but not started when it is cancelled. The resume then hands it
    // to a worker with the cancel still unpublished.
    queue->pause();
    auto queued = ScriptedTask::make(Value("queued"));
    ASSERT_TRUE(queue->addTask(queued));
    queued->setCancelled();
    queue->resume();
    // Long enough for a worker to take the task and run its work, were it going to.
    holdMainThreadUntil([&] { return queued->runs.load() > 0; }, std::chrono::milliseconds(300));
    ASSERT_TRUE(waitFinished(queued));
    ASSERT_TRUE(waitFinished(refused));
    EXPECT_EQ(queued->runs.load(), 0);
    EXPECT_EQ(refused->runs.load(), 0);
    EXPECT_TRUE(queued->isCancelled());
    ASSERT_TRUE(pumpUntil([&] { return queue->isEmpty(); }));
}

// Work that reports progress waits for the main thread; letting the queue go there must not wait
// for that work in turn.
TEST(ODOperationTaskQueue, LettingAQueueGoOnTheMainThreadDoesNotWaitForItsWork)
{
    std::atomic<bool> started{false}, reported{false};
    auto go = std::make_shared<Gate>();
    // The block marks started, waits on the gate, then reports progress, which per the test's note
    // waits for the main thread.
    auto task = ODBlockTask::taskWithIdentifier(Value("reporting"), Value(), [&, go](ODBlockTask& self) {
        started = true;
        {
            std::unique_lock lock(go->mutex);
            go->condition.wait(lock, [&] { return go->open; });
        }
        self.updateProgress(0.5);
        reported = true;
    });
    auto queue = ODOperationTaskQueue::queueWithIdentifier(Value("short-lived"));
    ASSERT_TRUE(queue->addTask(task));
    ASSERT_TRUE(pumpUntil([&] { return started.load(); }));
    // A watchdog: a hang here is the fault itself, and must end the run with a reason.
    std::atomic<bool> done{false};
    // Polls done every 10 ms, up to 3000 times (about 30 seconds), and aborts the process with a
    // message if the main thread has not come back.
    std::thread watchdog([&] {
        for (int i = 0; i < 3000 && !done; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!done) {
            std::fprintf(stderr, "the main thread waited for work that waits for it\n");
            std::abort();
        }
    });
    // Opening the gate and then releasing the queue at once puts the work's progress report, which
    // needs the main thread, in flight while the main thread is tearing down the queue.
    go->release();
    queue.reset();
    // Set only after reset has returned, so the watchdog fires only if that reset blocks.
    done = true;
    watchdog.join();
    // Pumping now lets the pending progress report reach the task.
    ASSERT_TRUE(pumpUntil([&] { return reported.load(); }));
    ASSERT_TRUE(waitFinished(task));
    EXPECT_EQ(task->progress(), 0.5);
    EXPECT_TRUE(task->isCancelled()) << "the queue's end cancels what it leaves behind";
}

TEST(ODOperationTaskQueue, ArchiveOfTasksThatAreNotPersistable)
{
    // A paused queue of width 1 with a non-persistable task keeps its identifier, paused flag and
    // width in the archive, while its task array and dependency dictionary come out empty.
    auto queue = ODOperationTaskQueue::queueWithIdentifier(Value("archived"));
    queue->setMaxConcurrentOperationCount(1);
    queue->pause();
    ASSERT_TRUE(queue->addTask(ScriptedTask::make(Value("transient"))));
    ODCoder coder;
    queue->encodeWithCoder(coder);
    EXPECT_EQ(coder.className(), "ODOperationTaskQueue");
    EXPECT_EQ(coder.decodeObject("kODTaskQueueIdentifier"), Value("archived"));
    EXPECT_EQ(coder.decodeObject("kODTaskQueuePaused"), Value(true));
    EXPECT_EQ(coder.decodeObject("kODTaskQueueMaxConcurrentOperationCount"), Value(1));
    EXPECT_EQ(coder.decodeObject("kODTaskQueueTasks"), Value(platform::Array::make()));
    EXPECT_EQ(coder.decodeObject("kODTaskQueueDependencies"), Value(platform::Dictionary::make()));
}

TEST(ODOperationTaskQueue, RestoredTasksKeepTheirDependenciesWithinTheArchive)
{
    PersistableTask::registerClass();
    auto queue = ODOperationTaskQueue::queueWithIdentifier(Value("restore"));
    queue->pause();
    auto a = PersistableTask::make("A");
    auto b = PersistableTask::make("B");
    auto elsewhere = ScriptedTask::make(Value("elsewhere"));
    // B depends on A, which is archived, and on elsewhere, which is neither persistable nor
    // queued.
    b->addDependency(a);
    b->addDependency(elsewhere);
    // B first, so only the restored dependency can make A run before it.
    ASSERT_TRUE(queue->addTask(b));
    ASSERT_TRUE(queue->addTask(a));
    ASSERT_TRUE(queue->addTask(ScriptedTask::make(Value("not archived"))));

    ODCoder coder;
    queue->encodeWithCoder(coder);
    auto dependencies = coder.decodeObject("kODTaskQueueDependencies");
    // The dependency dictionary is keyed by identifier and lists both of B's dependencies,
    // elsewhere included. After restoring, only A can be found, so B keeps just A.
    EXPECT_EQ(platform::valueForKey(dependencies, "B"), Value::makeArray({Value("A"), Value("elsewhere")}));
    // Ends the originals so that only the restored copies run.
    queue->cancelAllTasks();

    // A full round trip through bytes, so the restore reads what unarchive produces and not the
    // coder just written.
    auto bytes = ODKeyedArchive::archivedData(coder);
    auto decoded = ODKeyedArchive::unarchive(bytes);
    ASSERT_TRUE(decoded);
    // The queue was archived paused: unpause the archive to watch the tasks run.
    decoded->encodeBool(false, "kODTaskQueuePaused");
    auto restored = ODOperationTaskQueue::queueWithCoder(*decoded);
    auto tasks = restored->tasks();
    // Two tasks: B and A in the order they were added. The non-persistable task is not restored.
    ASSERT_EQ(tasks.size(), 2u);
    auto restoredB = std::dynamic_pointer_cast<PersistableTask>(tasks[0]);
    auto restoredA = std::dynamic_pointer_cast<PersistableTask>(tasks[1]);
    ASSERT_TRUE(restoredA && restoredB);
    EXPECT_EQ(restoredB->identifier(), Value("B"));
    EXPECT_EQ(restoredB->dependencies(), std::vector<ODOperationTaskRef>{restoredA});
    EXPECT_TRUE(restoredA->dependencies().empty());
    ASSERT_TRUE(waitFinished(restoredB));
    // Both stamps come from one shared static counter, so A's smaller value shows that it ran
    // before B.
    EXPECT_LT(restoredA->ranAt, restoredB->ranAt);
    EXPECT_FALSE(restoredB->isCancelled());
}

TEST(ODOperationTaskQueue, AQueueArchivedPausedStaysSuspendedUntilResumed)
{
    // Registered here too, so this test does not depend on another one having run first.
    PersistableTask::registerClass();
    ODCoder coder;
    {
        auto queue = ODOperationTaskQueue::queueWithIdentifier(Value("sleepy"));
        queue->pause();
        ASSERT_TRUE(queue->addTask(PersistableTask::make("later")));
        queue->encodeWithCoder(coder);
        queue->cancelAllTasks();
    }
    auto restored = ODOperationTaskQueue::queueWithCoder(coder);
    EXPECT_TRUE(restored->isPaused());
    ASSERT_EQ(restored->tasks().size(), 1u);
    auto task = std::dynamic_pointer_cast<PersistableTask>(restored->tasks()[0]);
    for (int i = 0; i < 20; ++i)
        pumpEvents();
    EXPECT_EQ(task->ranAt, 0);
    // start() is what lets the restored paused queue run its task in this test.
    restored->start();
    ASSERT_TRUE(waitFinished(task));
    EXPECT_GT(task->ranAt, 0);
}

TEST(ODOperationTaskQueue, WaitUntilAllTasksAreFinishedKeepsTheMainQueueTurning)
{
    // Called on the main thread, so it must keep the main queue turning while it waits. Both the
    // synchronous and the asynchronous task must be finished when it returns.
    auto queue = ODOperationTaskQueue::queueWithIdentifier(Value("waiting"));
    auto a = ScriptedTask::make(Value("a"));
    auto b = ScriptedAsyncTask::make(Value("b"));
    ASSERT_TRUE(queue->addTask(a));
    ASSERT_TRUE(queue->addTask(b));
    queue->waitUntilAllTasksAreFinished();
    EXPECT_TRUE(a->isFinished());
    EXPECT_TRUE(b->isFinished());
}

} // namespace
