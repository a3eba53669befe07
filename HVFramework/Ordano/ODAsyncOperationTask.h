#pragma once
// ODAsyncOperationTask: a task whose work begins on the main thread and ends later, when the work
// itself reports success (setFinished), failure (setFailedWithError) or cancellation
// (setCancelled). It holds its queue slot until then. A failure is retried after
// retryTimeInterval seconds on a timer of the main thread's loop, up to retryAttempts times; every
// failure counts, the last one included.
//
// ODFacadeTask makes the outcome operations public for the application's tasks; ODUITask runs one
// block on the main thread as a task.
//
// Threads: start() and cancel() from any thread, returning at once; startOperation(),
// cancelOperation(), the retry restart and the UI block run on the main thread; pause() and
// resume() wait for the main thread.

#include "HVFramework/Lumeq/AutoDisposable.h"
#include "HVFramework/Ordano/ODOperationTask.h"

class ODAsyncOperationTask : public ODOperationTask {
    PLATFORM_OBJECT(ODAsyncOperationTask, ODOperationTask)
public:
    static std::shared_ptr<ODAsyncOperationTask> taskWithIdentifier(platform::Value identifier, platform::Value title);
    static void declareClass(platform::ClassDeclaration<ODAsyncOperationTask>& d);

    void start() override;
    // The engine's cancel, then cancelOperation() on the main queue.
    void cancel() override;
    void pause() override;
    void resume() override;
    bool isConcurrent() const override { return true; }
    // Counts the failure, records the error, and retries or ends the task failed.
    void setFailedWithError(platform::ErrorRef error) override;

    bool isPaused() const { return isPaused_.load(); }
    void setIsPaused(bool paused);

    // Hooks, on the main thread.
    virtual void startOperation() {}
    virtual void cancelOperation() { setCancelled(); }
    virtual void pauseOperation() { setIsPaused(true); }
    virtual void resumeOperation() { setIsPaused(false); }

protected:
    ODAsyncOperationTask() = default;

private:
    void scheduleRetry();

    std::atomic<bool> isPaused_{false};
    std::atomic<bool> startSubmitted_{false};
    AutoDisposableRef retryHandler_; // main thread only
};

class ODFacadeTask : public ODAsyncOperationTask {
    PLATFORM_OBJECT(ODFacadeTask, ODAsyncOperationTask)
public:
    static std::shared_ptr<ODFacadeTask> taskWithIdentifier(platform::Value identifier, platform::Value title);
    // Stores the progress on the main queue (asynchronously); any thread.
    void setProgress(double progress);

protected:
    ODFacadeTask() = default;
};

class ODUITask : public ODAsyncOperationTask {
    PLATFORM_OBJECT(ODUITask, ODAsyncOperationTask)
public:
    using Block = std::function<void(ODUITask& task)>;
    static std::shared_ptr<ODUITask> taskWithIdentifier(platform::Value identifier, platform::Value title, Block block);

    // Calls the block, then finishes the task unless the block already ended it.
    void startOperation() override;
    const Block& block() const { return block_; }
    void setBlock(Block block) { block_ = std::move(block); }

protected:
    ODUITask() = default;

private:
    Block block_;
};
