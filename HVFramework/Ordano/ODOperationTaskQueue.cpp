/*
 * Runs tasks on a private engine operation queue and tracks them in a list. addTask() does its
 * bookkeeping on the main thread while the caller waits: it watches the task's isFinished, appends
 * the task, marks it enqueued, listens to it and notifies the queue's listeners. Only when every
 * listener has recorded the task is its operation handed to the engine. A finish watch,
 * removeTask() and cancelAllTasks() undo this bookkeeping and notify again. Pausing sets a flag,
 * pauses running tasks that can pause and suspends the engine queue. Archiving stores the
 * identifier, paused flag, width, persistable tasks and dependency identifiers, and restoring
 * re-adds the tasks through addTask().
 */
#include "HVFramework/Ordano/ODOperationTaskQueue.h"

#include "HVFramework/Lumeq/LQDeallocSignal.h"
#include "HVFramework/Lumeq/LQKeypathSignal.h"
#include "HVFramework/Lumeq/LQListenable.h"
#include "HVFramework/Lumeq/OnSignalHelper.h"
#include "HVFramework/HVFoundation/Dispatcher.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/format.h"

#include <QCoreApplication>

#include <chrono>
#include <thread>

using platform::DispatchQueue;
using platform::Value;

namespace {
constexpr const char* kIdentifierKey = "kODTaskQueueIdentifier";
constexpr const char* kPausedKey = "kODTaskQueuePaused";
constexpr const char* kWidthKey = "kODTaskQueueMaxConcurrentOperationCount";
constexpr const char* kTasksKey = "kODTaskQueueTasks";
constexpr const char* kDependenciesKey = "kODTaskQueueDependencies";
} // namespace

ODOperationTaskQueue::ODOperationTaskQueue() : queue_(std::make_unique<platform::OperationQueue>("ODOperationTaskQueue"))
{
    // Work reports to the main thread and waits for it (progress, change notices, pause), and
    // the queue is often let go there (a screen closing): its end must not wait for that work.
    queue_->setWaitsForRunningBodiesAtEnd(false);
}

ODOperationTaskQueue::~ODOperationTaskQueue()
{
    // What still waits or runs is cancelled; running work ends on its worker, which holds its
    // task, and finds the main thread free again.
    queue_->cancelAllOperations();
}

std::shared_ptr<ODOperationTaskQueue> ODOperationTaskQueue::queueWithIdentifier(Value identifier)
{
    // The identifier is stored directly: a queue that has just been made has no observers to
    // announce it to.
    auto queue = platform::makeObject<ODOperationTaskQueue>();
    queue->identifier_ = std::move(identifier);
    return queue;
}

void ODOperationTaskQueue::declareClass(platform::ClassDeclaration<ODOperationTaskQueue>& d)
{
    using Q = ODOperationTaskQueue;
    // isEmpty and isPaused can only be read; identifier can also be written, and it is written
    // through setIdentifier(), which announces the change.
    d.property("isEmpty", std::function<Value(const Q&)>([](const Q& q) { return Value(q.isEmpty()); }));
    d.property("isPaused", std::function<Value(const Q&)>([](const Q& q) { return Value(q.isPaused()); }));
    d.property(
        "identifier", [](const Q& q) { return q.identifier(); }, [](Q& q, const Value& v) { q.setIdentifier(v); });
}

bool ODOperationTaskQueue::addTask(const ODOperationTaskRef& task)
{
    // A finished task would be dropped by its finish watch before it is listed, and stay listed
    // for ever; one whose end is claimed (cancelled, say) but not yet published must not run; a
    // task already in a queue belongs to that queue.
    if (!task || task->isFinished() || task->terminal() || task->isEnqueued())
        return false;
    auto self = sharedFromThis<ODOperationTaskQueue>();
    bool recorded = true;
    // The block runs synchronously on the main queue, so it may capture task, self and recorded by
    // reference, and recorded is already final when it is read after the call.
    Dispatcher::create(DispatchQueue::main(), true)->setBlock([&] {
        // Weak references keep the watch from holding on to the queue or the task, and the watch
        // also ends when the queue is deallocated.
        std::weak_ptr<ODOperationTaskQueue> weakSelf = self;
        std::weak_ptr<ODOperationTask> weakTask = task;
        auto watch = OnSignalHelper::on(LQ::signalForKeypath(*task, "isFinished"), LQ::deallocSignal(*self),
                                        [weakSelf, weakTask](const Value& finished) {
                                            // The keypath signal can also deliver false, and only
                                            // a true value removes the task.
                                            if (!finished.boolValue())
                                                return;
                                            auto queue = weakSelf.lock();
                                            auto finishedTask = weakTask.lock();
                                            if (queue && finishedTask)
                                                queue->removeTask(finishedTask);
                                        });
        // Watches are keyed by the task's address (identity, not isEqual). Erasing an entry
        // disposes its watch.
        finishWatches_[task.get()] = AutoDisposable::disposableWithDisposable(watch);
        std::size_t count = 0;
        {
            std::lock_guard lock(mutex_);
            privateTasks_.push_back(task);
            count = privateTasks_.size();
        }
        task->setIsEnqueued(true);
        task->addListener(self);
        // At this point count is at least 1, so isEmpty can only become false, and it is announced
        // only when it actually changes.
        setEmpty(count == 0);
        // Listeners (the manager, which saves) learn of the task before it can start. One that
        // could not record it (a full disk) has the task refused rather than run unrecorded.
        recorded = setChanged();
        // Removing the task undoes its watch, its listener, its list entry and its enqueued flag,
        // and announces the removal.
        if (!recorded)
            dropFromList(task);
    });
    if (!recorded)
        return false;
    // The operation reaches the engine only after the task has been recorded; enqueuedOperation()
    // keeps the task alive while the operation waits or runs.
    queue_->addOperation(task->enqueuedOperation());
    return true;
}

void ODOperationTaskQueue::removeTask(const ODOperationTaskRef& task)
{
    if (!task)
        return;
    // This is the same synchronous main-queue hop as in addTask(), so capturing task by reference
    // is sound.
    Dispatcher::create(DispatchQueue::main(), true)->setBlock([&] { dropFromList(task); });
}

void ODOperationTaskQueue::dropFromList(const ODOperationTaskRef& task)
{
    // Detaching the listener and the watch first stops the task's later changes from reaching this
    // queue.
    task->removeListener(*this);
    finishWatches_.erase(task.get());
    bool empty = false;
    {
        std::lock_guard lock(mutex_);
        // std::erase compares shared pointers, so only this exact task is removed, never another
        // task with an equal identifier.
        std::erase(privateTasks_, task);
        empty = privateTasks_.empty();
    }
    // Clearing isEnqueued lets the task be added again, because addTask() refuses tasks that are
    // enqueued.
    task->setIsEnqueued(false);
    setEmpty(empty);
    setChanged();
}

void ODOperationTaskQueue::cancelAllTasks()
{
    std::vector<ODOperationTaskRef> dropped;
    {
        std::lock_guard lock(mutex_);
        // Swapping under the lock empties the list at once, so any thread calling tasks() now sees
        // no tasks.
        dropped.swap(privateTasks_);
    }
    auto self = sharedFromThis<ODOperationTaskQueue>();
    Dispatcher::create(DispatchQueue::main(), true)->setBlock([&] {
        for (const auto& task : dropped) {
            task->removeListener(*self);
            finishWatches_.erase(task.get());
            task->setIsEnqueued(false);
        }
        setEmpty(true);
        setChanged();
    });
    // Cancelling comes after the bookkeeping, so tasks that finish because of the cancel find no
    // watch and no listener left in this queue.
    queue_->cancelAllOperations();
}

void ODOperationTaskQueue::start()
{
    // start() covers both cases: a paused queue is resumed together with its tasks, and a queue
    // that is suspended but not paused (one just restored, say) is simply let go.
    if (isPaused())
        resume();
    else
        queue_->setSuspended(false);
}

void ODOperationTaskQueue::pause()
{
    if (isPaused())
        return;
    setPausedFlag(true);
    // tasks() returns a copy, so each task is paused without holding the queue's lock.
    for (const auto& task : tasks()) {
        // Tasks that are waiting are held back by the suspension below; only running tasks that
        // can pause are asked to pause, and the base task class answers false to isPausable.
        if (task->isExecuting() && task->isPausable())
            task->pause();
    }
    queue_->setSuspended(true);
}

void ODOperationTaskQueue::resume()
{
    if (!isPaused())
        return;
    setPausedFlag(false);
    // Only tasks that report paused are resumed.
    for (const auto& task : tasks()) {
        if (task->paused())
            task->resume();
    }
    queue_->setSuspended(false);
}

std::int64_t ODOperationTaskQueue::maxConcurrentOperationCount() const { return queue_->maxConcurrentOperationCount(); }

void ODOperationTaskQueue::setMaxConcurrentOperationCount(std::int64_t width) { queue_->setMaxConcurrentOperationCount(width); }

void ODOperationTaskQueue::waitUntilAllTasksAreFinished()
{
    auto allFinished = [this] {
        for (const auto& task : tasks()) {
            if (!task->isFinished())
                return false;
        }
        return true;
    };
    if (allFinished())
        return;
    for (;;) {
        // The finish watch drops finished tasks from the list, so the wait usually ends here
        // because the list is empty.
        if (tasks().empty())
            return;
        // Task state changes arrive through the main queue: on the main thread it must keep turning.
        if (platform::isMainThread())
            QCoreApplication::processEvents(QEventLoop::AllEvents);
        // The loop polls every millisecond, checking the list again after each sleep.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (allFinished())
            return;
    }
}

std::vector<ODOperationTaskRef> ODOperationTaskQueue::tasks() const
{
    std::lock_guard lock(mutex_);
    return privateTasks_;
}

bool ODOperationTaskQueue::isEmpty() const
{
    std::lock_guard lock(mutex_);
    return isEmpty_;
}

bool ODOperationTaskQueue::isPaused() const
{
    std::lock_guard lock(mutex_);
    return isPaused_;
}

Value ODOperationTaskQueue::identifier() const
{
    std::lock_guard lock(mutex_);
    return identifier_;
}

void ODOperationTaskQueue::setIdentifier(Value identifier)
{
    changeValueForKey("identifier", [&] {
        std::lock_guard lock(mutex_);
        identifier_ = std::move(identifier);
    });
}

void ODOperationTaskQueue::setEmpty(bool empty)
{
    // The key is announced only when the value actually changes.
    if (isEmpty() == empty)
        return;
    changeValueForKey("isEmpty", [&] {
        std::lock_guard lock(mutex_);
        isEmpty_ = empty;
    });
}

void ODOperationTaskQueue::setPausedFlag(bool paused)
{
    changeValueForKey("isPaused", [&] {
        std::lock_guard lock(mutex_);
        isPaused_ = paused;
    });
}

void ODOperationTaskQueue::taskDidChange(ITask&) { setChanged(); }

bool ODOperationTaskQueue::setChanged()
{
    bool recorded = true;
    // The hop is synchronous, so recorded can be captured by reference and returned once the block
    // has run.
    Dispatcher::create(DispatchQueue::main(), true)->setBlock([this, &recorded] {
        notifyListeners<ITaskQueueListener>([this, &recorded](ITaskQueueListener& listener) {
            // The listener is called before the && test, so every listener is asked even after one
            // has failed. For example, answers true, false, true leave recorded false.
            recorded = listener.taskQueueDidChange(*this) && recorded;
        });
    });
    return recorded;
}

std::string ODOperationTaskQueue::description() const
{
    auto list = platform::Array::make();
    for (const auto& task : tasks())
        list->add(Value(task));
    return plainDescription() + platform::format("[%@] %@", {Value(isPaused() ? "paused" : "running"), Value(list)});
}

// ---- Archiving ----

void ODOperationTaskQueue::encodeWithCoder(ODCoder& coder) const
{
    coder.setClassName(className());
    coder.encodeObject(identifier(), kIdentifierKey);
    coder.encodeBool(isPaused(), kPausedKey);
    coder.encodeInteger(maxConcurrentOperationCount(), kWidthKey);
    auto archivedTasks = platform::Array::make();
    auto dependencies = platform::Dictionary::make();
    for (const auto& task : tasks()) {
        // Only tasks that declare themselves persistable are written, and the base task class
        // answers false.
        if (!task->isPersistable())
            continue;
        ODCoder taskCoder;
        task->encodeWithCoder(taskCoder);
        archivedTasks->add(taskCoder.value());
        auto identifiers = platform::Array::make();
        for (const auto& dependency : task->dependencies()) {
            // A dependency without an identifier cannot be linked again on restore, so it is not
            // recorded.
            if (!dependency->identifier().isNil())
                identifiers->add(dependency->identifier());
        }
        // The dependency lists are keyed by the task's identifier, so a task without one keeps no
        // dependencies in the archive.
        if (!task->identifier().isNil())
            dependencies->set(task->identifier(), Value(identifiers));
    }
    coder.encodeObject(Value(archivedTasks), kTasksKey);
    coder.encodeObject(Value(dependencies), kDependenciesKey);
}

std::shared_ptr<ODOperationTaskQueue> ODOperationTaskQueue::queueWithCoder(const ODCoder& coder)
{
    auto queue = platform::makeObject<ODOperationTaskQueue>();
    queue->identifier_ = coder.decodeObject(kIdentifierKey);
    // The paused flag is restored without an announcement; the engine queue is suspended below
    // whatever this flag says.
    queue->isPaused_ = coder.decodeBool(kPausedKey);
    // When no width was archived, the engine's default width stays.
    if (coder.containsValueForKey(kWidthKey))
        queue->queue_->setMaxConcurrentOperationCount(coder.decodeInteger(kWidthKey));
    // Nothing starts before the whole archive has been read and the main queue has turned.
    queue->queue_->setSuspended(true);
    std::weak_ptr<ODOperationTaskQueue> weakQueue = queue;
    // This block is submitted asynchronously, so it runs only after the current main-queue work,
    // and therefore after this restore has returned. It holds the queue weakly, so a queue that is
    // let go before then is not kept alive.
    Dispatcher::create(DispatchQueue::main(), false)->setBlock([weakQueue] {
        auto restored = weakQueue.lock();
        // A queue archived as paused stays suspended until start() or resume() is called.
        if (restored && !restored->isPaused())
            restored->queue_->setSuspended(false);
    });

    std::vector<ODOperationTaskRef> restoredTasks;
    if (auto archived = coder.decodeObject(kTasksKey).array()) {
        for (const auto& item : *archived) {
            if (!item.isDictionary())
                continue;
            // An unknown task class decodes to null and is skipped.
            if (auto task = ODOperationTask::taskWithCoder(ODCoder(item.dictionary())))
                restoredTasks.push_back(std::move(task));
        }
    }
    auto dependencies = coder.decodeObject(kDependenciesKey).dictionary();
    for (const auto& task : restoredTasks) {
        if (dependencies) {
            if (auto identifiers = dependencies->get(task->identifier()).array()) {
                for (const auto& dependencyIdentifier : *identifiers) {
                    // Identifiers that name no task of this archive are skipped.
                    for (const auto& candidate : restoredTasks) {
                        // The first task with an equal identifier is used, so duplicate
                        // identifiers all link to the earliest of those tasks.
                        if (candidate->identifier().isEqual(dependencyIdentifier)) {
                            task->addDependency(candidate);
                            break;
                        }
                    }
                }
            }
        }
        // Dependencies are linked before the task is added. The queue has no listeners yet, so no
        // save takes place and no task is refused for that reason.
        queue->addTask(task);
    }
    return queue;
}
