#pragma once
// ODOperationTaskQueue: a named queue of tasks. It owns an operation queue of the dispatch engine
// that runs the tasks, keeps its own ordered list of the tasks that wait or run, drops each task
// when it finishes, can be paused and resumed as a whole, tells its listeners
// (ITaskQueueListener) after every change of that list, and can be archived with its persistable
// tasks and their dependencies.
//
// Width: the engine's default is open (-1), which asynchronous tasks need: work that parks
// several tasks waiting on each other deadlocks under a width bounded by the number of cores.
//
// Tasks are removed by identity: tasks without identifiers compare equal, and removal by equality
// would drop unrelated tasks with the one that finished.
//
// Threads: addTask() and removeTask() from any thread (the list bookkeeping and the change notice
// run on the main thread, the caller waiting); pause(), resume() and cancelAllTasks() are meant
// for the main thread. Listeners run on the main thread.

#include "HVFramework/HVFoundation/IListenable.h"
#include "HVFramework/Lumeq/AutoDisposable.h"
#include "HVFramework/Ordano/ODKeyedArchive.h"
#include "HVFramework/Ordano/ODOperationTask.h"
#include "platform/dispatch/operation_queue.h"

#include <map>
#include <memory>
#include <mutex>
#include <vector>

class ODOperationTaskQueue;

class ITaskQueueListener {
public:
    virtual ~ITaskQueueListener() = default;
    // False when the listener could not record the change (the manager could not save it).
    virtual bool taskQueueDidChange(ODOperationTaskQueue& queue)
    {
        (void)queue;
        return true;
    }
};

class ODOperationTaskQueue : public IListenable, public ITaskListener {
    PLATFORM_OBJECT(ODOperationTaskQueue, IListenable)
public:
    static std::shared_ptr<ODOperationTaskQueue> queueWithIdentifier(platform::Value identifier);
    // Restores a queue from its archived keys; its operation queue starts nothing before the main
    // queue has turned (and nothing at all when it was archived paused).
    static std::shared_ptr<ODOperationTaskQueue> queueWithCoder(const ODCoder& coder);
    static void declareClass(platform::ClassDeclaration<ODOperationTaskQueue>& d);
    ~ODOperationTaskQueue() override;

    // Adds a task that has not ended; answers false (and leaves the task alone) otherwise, and
    // when a listener could not record the addition (the manager's file could not be written):
    // the task is then taken out again before it could start.
    bool addTask(const ODOperationTaskRef& task);
    void removeTask(const ODOperationTaskRef& task);
    // Empties the list (announcing it) and cancels every operation.
    void cancelAllTasks();
    void start();
    void pause();
    void resume();
    std::int64_t maxConcurrentOperationCount() const;
    void setMaxConcurrentOperationCount(std::int64_t width);
    // Returns once every listed task has finished or the list is empty; the calling thread's loop
    // keeps turning meanwhile.
    void waitUntilAllTasksAreFinished();

    std::vector<ODOperationTaskRef> tasks() const;
    bool isEmpty() const;
    bool isPaused() const;
    platform::Value identifier() const;
    void setIdentifier(platform::Value identifier);
    platform::OperationQueue& queue() { return *queue_; }

    void taskDidChange(ITask& task) override;
    // Sends taskQueueDidChange: to every listener on the main thread, the caller waiting; false
    // when one of them could not record the change.
    bool setChanged();

    // "<ODOperationTaskQueue: 0x...>[running] (tasks)"
    std::string description() const override;

    void encodeWithCoder(ODCoder& coder) const;

private:
    ODOperationTaskQueue();
    void setEmpty(bool empty);
    // The list bookkeeping of removeTask() (main thread).
    void dropFromList(const ODOperationTaskRef& task);
    void setPausedFlag(bool paused);

    mutable std::mutex mutex_;
    platform::Value identifier_;
    std::vector<ODOperationTaskRef> privateTasks_;
    bool isEmpty_ = true;
    bool isPaused_ = false;
    std::unique_ptr<platform::OperationQueue> queue_;
    // The finish watch of each listed task (main thread only).
    std::map<const ODOperationTask*, AutoDisposableRef> finishWatches_;
};

using ODOperationTaskQueueRef = std::shared_ptr<ODOperationTaskQueue>;
