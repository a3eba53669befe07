/*
 * Builds the chain and compound tasks on key-path signals: a child's isFinished, isFailed and
 * isCancelled are combined into YES-only signals whose subscriptions end with the watching task. A
 * chain advances from its outcome callbacks, calling each producer once in order; a compound task
 * counts finished subtasks and ends itself when the last one finishes.
 */
#include "HVFramework/Ordano/ODChainTask.h"

#include "HVFramework/Lumeq/LQDeallocSignal.h"
#include "HVFramework/Lumeq/LQKeypathSignal.h"
#include "HVFramework/Lumeq/OnSignalHelper.h"
#include "platform/foundation/format.h"
#include "platform/foundation/weak_callback.h"

using platform::Value;

namespace {

bool isYes(const Value& value) { return value.boolValue(); }

// Runs the block each time the signal turns YES, while the owner lives.
AutoDisposableRef whenYes(platform::Object& owner, const LQSignalRef& signal, std::function<void()> block)
{
    // Only true values pass; the owner's dealloc signal ends the subscription.
    auto helper = OnSignalHelper::on(signal->toBool()->filter(isYes), LQ::deallocSignal(owner),
                                     [block = std::move(block)](const Value&) { block(); });
    return AutoDisposable::disposableWithDisposable(helper);
}

} // namespace

// ---- Chain ----

std::shared_ptr<ODChainTask> ODChainTask::taskWithIdentifier(Value identifier, Value title, std::vector<Producer> producers)
{
    auto task = platform::makeObject<ODChainTask>();
    task->initWithIdentifier(std::move(identifier), std::move(title));
    task->taskProducers_ = std::move(producers);
    return task;
}

void ODChainTask::startOperation()
{
    ODAsyncOperationTask::startOperation();
    // Only a start with no current step takes the first step; starting again while a step is
    // current calls no producer.
    if (!currentTask_)
        nextTask();
}

void ODChainTask::nextTask()
{
    if (!taskProducers_.empty()) {
        // The producer is removed before it runs, so each is called at most once. Example:
        // producers [a, b]: a(null) gives A; A succeeds, b(A) gives B; B succeeds, the list is
        // empty and the chain finishes with B's result.
        Producer producer = taskProducers_.front();
        taskProducers_.erase(taskProducers_.begin());
        if (producer) {
            if (auto next = producer(currentTask_)) {
                setCurrentTask(std::move(next));
                return;
            }
        }
    }
    // A null producer or null task also ends here, with the previous step's result, or an empty
    // value when there was none.
    setResult(currentTask_ ? currentTask_->result() : Value());
    currentTask_ = nullptr;
    setFinished();
}

void ODChainTask::setCurrentTask(ITaskRef task)
{
    currentTask_ = task;
    if (!task)
        return;
    auto finished = LQ::signalForKeypath(*task, "isFinished");
    auto failed = LQ::signalForKeypath(*task, "isFailed");
    auto cancelled = LQ::signalForKeypath(*task, "isCancelled");
    // The outcome watches are made before any of them can fire, so a step that is already over
    // moves the chain on exactly once.
    auto success = finished->and_(failed->not_())->and_(cancelled->not_());
    auto failure = finished->and_(failed);
    auto cancellation = finished->and_(cancelled);
    const auto weakSelf = weakFromThis<ODChainTask>();
    // The callbacks run only while the chain is alive; each step adds three watches to watches_.
    watches_.push_back(whenYes(*this, success, platform::whileAlive(weakSelf, &ODChainTask::onSuccess)));
    watches_.push_back(whenYes(*this, failure, platform::whileAlive(weakSelf, &ODChainTask::onFail)));
    watches_.push_back(whenYes(*this, cancellation, platform::whileAlive(weakSelf, &ODChainTask::onCancel)));
}

// Routed through setFailedWithError, so retry counting applies; the error is null when no step is
// current.
void ODChainTask::onFail() { setFailedWithError(currentTask_ ? currentTask_->error() : nullptr); }

void ODChainTask::onCancel()
{
    currentTask_ = nullptr;
    setCancelled();
}

void ODChainTask::cancel()
{
    if (currentTask_)
        currentTask_->cancel();
}

void ODChainTask::pause()
{
    if (currentTask_)
        currentTask_->pause();
}

void ODChainTask::resume()
{
    if (currentTask_)
        currentTask_->resume();
}

bool ODChainTask::isPausable() const { return currentTask_ && currentTask_->isPausable(); }

bool ODChainTask::isPaused() const { return currentTask_ && currentTask_->paused(); }

// ---- Compound ----

std::shared_ptr<ODCompoundTask> ODCompoundTask::taskWithIdentifier(Value identifier, Value title, std::vector<ITaskRef> subtasks)
{
    auto task = platform::makeObject<ODCompoundTask>();
    task->initWithIdentifier(std::move(identifier), std::move(title));
    task->subtasks_ = std::move(subtasks);
    std::weak_ptr<ODCompoundTask> weakTask = task;
    for (const auto& subtask : task->subtasks_) {
        std::weak_ptr<ITask> weakSubtask = subtask;
        // Weak references keep the watch from owning either task; the callback does nothing once
        // one of them is gone.
        task->watches_.push_back(whenYes(*task, LQ::signalForKeypath(*subtask, "isFinished"), [weakTask, weakSubtask] {
            auto self = weakTask.lock();
            auto finished = weakSubtask.lock();
            if (self && finished)
                self->subtaskFinished(finished);
        }));
    }
    return task;
}

void ODCompoundTask::cancel()
{
    cancelAllRunningSubtasks();
    setCancelled();
}

void ODCompoundTask::cancelAllRunningSubtasks()
{
    for (const auto& subtask : subtasks_) {
        // Subtasks not yet executing are left alone.
        if (subtask->isExecuting())
            subtask->cancel();
    }
}

void ODCompoundTask::pause()
{
    for (const auto& subtask : subtasks_) {
        if (subtask->isExecuting() && subtask->isPausable())
            subtask->pause();
    }
}

void ODCompoundTask::resume()
{
    for (const auto& subtask : subtasks_) {
        if (subtask->paused())
            subtask->resume();
    }
}

// The argument is unused: each finished subtask triggers a full scan. Example: with three
// subtasks, the first two finishes return at the unfinished one and the third reaches allFinished.
// With no subtasks no watch exists, so nothing calls this.
void ODCompoundTask::subtaskFinished(const ITaskRef&)
{
    for (const auto& subtask : subtasks_) {
        if (!subtask->isFinished())
            return;
    }
    allFinished();
}

void ODCompoundTask::allFinished()
{
    for (const auto& subtask : subtasks_) {
        // The first failed subtask in array order gives the error, even when later ones failed
        // too.
        if (subtask->isFailed()) {
            setFailedWithError(subtask->error());
            return;
        }
    }
    setFinished();
}

std::string ODCompoundTask::description() const
{
    auto list = platform::Array::make();
    for (const auto& subtask : subtasks_)
        list->add(Value(subtask));
    return ODAsyncOperationTask::description() + platform::format(" subtasks:%@", {Value(list)});
}
