/*
 * Moves each step of the task's life onto the main queue. start() and cancel() queue their work
 * there without waiting, startOperation() and cancelOperation() run there, and pause() and
 * resume() wait until it has run them. A reported failure either arms a retry timer that later
 * clears the error and restarts the operation, or fails and finishes the task.
 */
#include "HVFramework/Ordano/ODAsyncOperationTask.h"

#include "HVFramework/HVFoundation/Dispatcher.h"
#include "HVFramework/Lumeq/LQDeallocSignal.h"
#include "HVFramework/Lumeq/LQTimerSignal.h"
#include "HVFramework/Lumeq/OnSignalHelper.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/format.h"
#include "platform/foundation/weak_callback.h"

using platform::DispatchQueue;
using platform::Value;

std::shared_ptr<ODAsyncOperationTask> ODAsyncOperationTask::taskWithIdentifier(Value identifier, Value title)
{
    auto task = platform::makeObject<ODAsyncOperationTask>();
    task->initWithIdentifier(std::move(identifier), std::move(title));
    return task;
}

void ODAsyncOperationTask::declareClass(platform::ClassDeclaration<ODAsyncOperationTask>& d)
{
    d.property("isPaused",
               std::function<Value(const ODAsyncOperationTask&)>([](const ODAsyncOperationTask& t) { return Value(t.isPaused()); }));
}

void ODAsyncOperationTask::setIsPaused(bool paused)
{
    // Equal values return early, so observers hear of a change only when the flag actually flips.
    if (isPaused_.load() == paused)
        return;
    changeValueForKey("isPaused", [&] { isPaused_.store(paused); });
}

void ODAsyncOperationTask::start()
{
    // Ended before it started (its own claim, whatever the main queue has published yet).
    if (terminal() || isCancelled()) {
        setFinished();
        return;
    }
    // Cancelled through the engine: cancelOperation() is already on its way to the main queue and
    // decides when the task ends.
    if (operation()->isCancelled())
        return;
    // A failed dependency turns this start into a cancel, so the task never reaches its operation.
    if (dependencyFailed()) {
        cancel();
        return;
    }
    // One start only: a second call, before or after the main queue ran the first, does nothing.
    if (isExecuting() || startSubmitted_.exchange(true))
        return;
    auto self = sharedFromThis<ODAsyncOperationTask>();
    Dispatcher::create(DispatchQueue::main(), false)->setBlock([self] {
        // Rechecked on the main queue: a cancel or outcome arriving between submission and this
        // block leaves the task ended, and it must not start then.
        if (self->terminal())
            return;
        self->setIsExecuting(true);
        self->startOperation();
    });
}

void ODAsyncOperationTask::cancel()
{
    platform::Operation& engine = *operation();
    // Only a live engine is cancelled; the qualified call reaches platform::Operation's own cancel
    // rather than this class's override.
    if (!engine.isCancelled() && !engine.isFinished())
        engine.platform::Operation::cancel();
    auto self = sharedFromThis<ODAsyncOperationTask>();
    // cancelOperation() runs on the main queue and is skipped when the task has already ended
    // there, so a task that finished or failed is not marked cancelled afterwards.
    Dispatcher::create(DispatchQueue::main(), false)->setBlock([self] {
        if (!self->terminal())
            self->cancelOperation();
    });
}

void ODAsyncOperationTask::pause()
{
    Dispatcher::create(DispatchQueue::main(), true)->setBlock([this] {
        ODOperationTask::pause();
        pauseOperation();
    });
}

void ODAsyncOperationTask::resume()
{
    Dispatcher::create(DispatchQueue::main(), true)->setBlock([this] {
        ODOperationTask::resume();
        resumeOperation();
    });
}

void ODAsyncOperationTask::setFailedWithError(platform::ErrorRef error)
{
    // Outcomes after the end are logged and dropped, and the failure count stays unchanged.
    if (terminal()) {
        log(platform::format("Ignored failure of ended task: %@ with error:%@", {Value(description()), Value(error)}));
        return;
    }
    // The count rises before the check: with retryAttempts 2, failures one and two retry (1 <= 2,
    // 2 <= 2), and the third (3 > 2) ends the task failed.
    setFailedAttemptsCount(failedAttemptsCount() + 1);
    ODOperationTask::setFailedWithError(std::move(error));
    if (failedAttemptsCount() <= retryAttempts()) {
        scheduleRetry();
        return;
    }
    fail();
    setFinished();
}

void ODAsyncOperationTask::scheduleRetry()
{
    // The retry timer belongs to the main thread's loop whatever thread reported the failure: a
    // worker thread has no loop to fire it.
    const auto weakSelf = weakFromThis<ODAsyncOperationTask>();
    const double interval = retryTimeInterval();
    // Runs only while the task is alive; the weak reference keeps the pending block from holding
    // it.
    Dispatcher::create(DispatchQueue::main(), false)
        ->setBlock(platform::whileAlive(weakSelf, [weakSelf, interval](ODAsyncOperationTask& self) {
            if (self.terminal())
                return;
            auto trigger = LQTimerSignal::triggerWithTimeInterval(interval);
            // The timer's fire is taken until the task is deallocated; the restart again checks
            // that the task lives and has not ended, on the main queue.
            auto helper = OnSignalHelper::on(trigger, LQ::deallocSignal(self), [weakSelf](const Value&) {
                Dispatcher::create(DispatchQueue::main(), false)
                    ->setBlock(platform::whileAlive(weakSelf, [](ODAsyncOperationTask& task) {
                        if (task.terminal())
                            return;
                        // The previous attempt's error is cleared before the operation runs again.
                        task.setError(nullptr);
                        task.startOperation();
                    }));
            });
            self.retryHandler_ = AutoDisposable::disposableWithDisposable(helper);
        }));
}

// ---- Facade ----

std::shared_ptr<ODFacadeTask> ODFacadeTask::taskWithIdentifier(Value identifier, Value title)
{
    auto task = platform::makeObject<ODFacadeTask>();
    task->initWithIdentifier(std::move(identifier), std::move(title));
    return task;
}

void ODFacadeTask::setProgress(double progress)
{
    auto self = sharedFromThis<ODFacadeTask>();
    // Captures a strong reference, so the value is stored even when the caller drops the task
    // first.
    Dispatcher::create(DispatchQueue::main(), false)->setBlock([self, progress] { self->setProgressValue(progress); });
}

// ---- UI task ----

std::shared_ptr<ODUITask> ODUITask::taskWithIdentifier(Value identifier, Value title, Block block)
{
    auto task = platform::makeObject<ODUITask>();
    task->initWithIdentifier(std::move(identifier), std::move(title));
    task->block_ = std::move(block);
    return task;
}

void ODUITask::startOperation()
{
    ODAsyncOperationTask::startOperation();
    if (block_)
        block_(*this);
    if (isExecuting())
        setFinished();
}
