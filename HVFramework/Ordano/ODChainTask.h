#pragma once
// ODChainTask runs steps one after the other: each producer makes the next task (already started
// or enqueued by the producer) from the previous one. The chain finishes with the last step's
// result, or fails or is cancelled with the first step that fails or is cancelled; later producers
// are then never called.
//
// ODCompoundTask watches tasks that run side by side and finishes when all of them have finished,
// failing with the error of the first failed one in array order. It never executes: it only ends.
//
// Neither runs its children. Threads: the main thread (children change their flags there).

#include "HVFramework/Lumeq/AutoDisposable.h"
#include "HVFramework/Ordano/ODAsyncOperationTask.h"

#include <vector>

class ODChainTask : public ODAsyncOperationTask {
    PLATFORM_OBJECT(ODChainTask, ODAsyncOperationTask)
public:
    using Producer = std::function<ITaskRef(const ITaskRef& previous)>;
    static std::shared_ptr<ODChainTask> taskWithIdentifier(platform::Value identifier, platform::Value title,
                                                           std::vector<Producer> producers);

    void startOperation() override;
    // Takes the next step, or finishes the chain when none is left (or a producer gives nothing).
    void nextTask();
    // Stores the step and watches its outcome.
    void setCurrentTask(ITaskRef task);
    const ITaskRef& currentTask() const { return currentTask_; }
    const std::vector<Producer>& taskProducers() const { return taskProducers_; }
    void setTaskProducers(std::vector<Producer> producers) { taskProducers_ = std::move(producers); }

    void onSuccess() { nextTask(); }
    void onFail();
    void onCancel();

    // Cancels the current step only; the chain ends cancelled when the step reports it.
    void cancel() override;
    void pause() override;
    void resume() override;
    bool isPausable() const override;
    bool isPaused() const;

protected:
    ODChainTask() = default;

private:
    std::vector<Producer> taskProducers_;
    ITaskRef currentTask_;
    std::vector<AutoDisposableRef> watches_;
};

class ODCompoundTask : public ODAsyncOperationTask {
    PLATFORM_OBJECT(ODCompoundTask, ODAsyncOperationTask)
public:
    static std::shared_ptr<ODCompoundTask> taskWithIdentifier(platform::Value identifier, platform::Value title,
                                                              std::vector<ITaskRef> subtasks);

    // Does nothing: a compound task is never executing, it only finishes.
    void start() override {}
    // Cancels the running subtasks, then marks itself cancelled.
    void cancel() override;
    void cancelAllRunningSubtasks();
    void pause() override;
    void resume() override;
    void subtaskFinished(const ITaskRef& subtask);
    void allFinished();
    const std::vector<ITaskRef>& subtasks() const { return subtasks_; }
    void setSubtasks(std::vector<ITaskRef> subtasks) { subtasks_ = std::move(subtasks); }
    std::string description() const override;

protected:
    ODCompoundTask() = default;

private:
    std::vector<ITaskRef> subtasks_;
    std::vector<AutoDisposableRef> watches_;
};
