#pragma once
// ODOperationTask: the unit of work of the task library, run by a task queue on an operation
// queue of the dispatch engine. It carries an observable state (executing, finished, cancelled,
// failed, paused, progress), an error and a result, tells its listeners (ITaskListener) when it
// changes, and can be archived.
//
// This class is the synchronous kind: start() runs the work (task()) on the calling thread, a
// worker of the operation queue, and retries it in place after a failure. Every change of a state
// flag that observers can see is made on the main queue: executing, finished, cancelled and failed
// by asynchronous submission (they lag behind the worker), paused, progress and indeterminate by
// a synchronous hop (inline on the main thread).
//
// Terminal states are final: once a task has been finished (or cancelled), a later finish, cancel
// or failure report is logged and ignored, and its engine slot is released exactly once. Cancelling
// a synchronous task marks it cancelled and finished; a cancelled task never runs its work.
//
// Observable keys: "isExecuting", "isFinished", "isCancelled", "isFailed", "isIndeterminate",
// "progress", "paused", "isEnqueued", "identifier", "title", and "error" and "result" (set by the
// work on its own thread, announced on the main thread).
//
// Ownership: the task owns its engine operation; while the operation waits or runs in an
// operation queue it keeps the task alive (released when the operation finishes).

#include "HVFramework/Ordano/ITask.h"
#include "HVFramework/Ordano/ODKeyedArchive.h"
#include "platform/dispatch/operation.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class ODOperationTask;
using ODOperationTaskRef = std::shared_ptr<ODOperationTask>;

class ODOperationTask : public ITask {
    PLATFORM_OBJECT(ODOperationTask, ITask)
public:
    static constexpr const char* kLogModule = "HVFramework/Ordano";
    static constexpr std::int64_t kLogLevel = 5;

    // A plain synchronous task; its work is abstract, so running it raises. Subclasses have their
    // own factories that call initWithIdentifier().
    static ODOperationTaskRef taskWithIdentifier(platform::Value identifier, platform::Value title);
    static void declareClass(platform::ClassDeclaration<ODOperationTask>& d);

    // ---- ITask ----
    void start() override;
    // Synchronous: cancels the engine operation (a queued task will not run its work) and marks
    // the task cancelled and finished.
    void cancel() override;
    void pause() override;
    void resume() override;
    bool isEnqueued() const override { return enqueued_.load(); }
    bool isCancelled() const override { return cancelled_.load(); }
    bool isExecuting() const override { return executing_.load(); }
    bool isFinished() const override { return finished_.load(); }
    bool isFailed() const override { return failed_.load(); }
    bool isPausable() const override { return false; }
    platform::Value title() const override;
    platform::Value identifier() const override;
    double progress() const override { return progress_.load(); }
    bool isIndeterminate() const override { return indeterminate_.load(); }
    bool paused() const override { return paused_.load(); }
    platform::Value result() const override;
    platform::ErrorRef error() const override;
    void setError(platform::ErrorRef error) override;

    // Whether a task queue writes the task into its archive.
    virtual bool isPersistable() const { return false; }
    // Whether the work outlives start() (asynchronous tasks hold their queue slot until they end).
    virtual bool isConcurrent() const { return false; }
    // Not paused, and every dependency finished.
    bool isReady() const;

    // ---- Work and outcome (any thread) ----
    // The work. Abstract here: raises "You must override task in a subclass of <class>".
    virtual void task();
    // Records the error; the synchronous run retries or fails on it.
    virtual void setFailedWithError(platform::ErrorRef error);
    // Marks the task failed (main queue, asynchronous).
    void fail();
    // Marks the task finished: isExecuting NO, then isFinished YES (main queue, asynchronous), then
    // releases its engine slot. Subclasses that override it call the base.
    virtual void setFinished();
    // Marks the task cancelled, then finished (through the virtual setFinished()).
    virtual void setCancelled();
    void setResult(platform::Value result);

    // Both on the main thread, the caller waiting.
    void updateProgress(double progress);
    void updateIndeterminate(bool indeterminate);
    // Sends taskDidChange: to every listener, on the main thread, the caller waiting.
    void setChanged();
    // Runs the block on the main thread once the task's operation has completed (nil removes it).
    void setCompletionBlock(std::function<void()> block);

    // ---- Dependencies ----
    void addDependency(const ODOperationTaskRef& dependency);
    void removeDependency(const ODOperationTaskRef& dependency);
    std::vector<ODOperationTaskRef> dependencies() const;

    // ---- Properties ----
    void setIdentifier(platform::Value identifier);
    void setTitle(platform::Value title);
    void setIndeterminate(bool indeterminate);
    void setProgressValue(double progress); // the property setter, on the calling thread
    void setPaused(bool paused);
    void setIsEnqueued(bool enqueued);
    void setIsExecuting(bool executing);
    void setIsFinished(bool finished);
    void setIsCancelled(bool cancelled);
    void setIsFailed(bool failed);
    std::uint64_t failedAttemptsCount() const { return failedAttemptsCount_.load(); }
    void setFailedAttemptsCount(std::uint64_t count) { failedAttemptsCount_.store(count); }
    std::uint64_t retryAttempts() const { return retryAttempts_.load(); }
    void setRetryAttempts(std::uint64_t attempts) { retryAttempts_.store(attempts); }
    double retryTimeInterval() const { return retryTimeInterval_.load(); }
    void setRetryTimeInterval(double seconds) { retryTimeInterval_.store(seconds); }

    // Equal when the other object is a task with an equal identifier; a task without one is
    // equal only to itself.
    bool isEqual(const platform::Object& other) const override;
    // The plain description followed by "[ID:<identifier>, paused, finished, cancelled]" (each
    // flag only when set).
    std::string description() const override;

    // ---- Archiving ----
    virtual void encodeWithCoder(ODCoder& coder) const;
    virtual void initWithCoder(const ODCoder& coder);
    // Decodes a task of the class its coder names (classes registered below, and this class);
    // null for an unknown class.
    static ODOperationTaskRef taskWithCoder(const ODCoder& coder);
    using Decoder = std::function<ODOperationTaskRef()>;
    // Makes a task class known to taskWithCoder(): the factory makes an empty task that
    // initWithCoder() then fills.
    static void registerArchivedClass(const std::string& className, Decoder makeEmpty);

    // True once the task's end has been claimed (finished or cancelled, on any thread): the
    // published isFinished follows on the main queue. Later outcomes are ignored, and work that
    // has not started never starts.
    bool terminal() const { return end_.load() != End::None; }

    // The engine operation that stands for the task in an operation queue.
    const std::shared_ptr<platform::Operation>& operation() const { return operation_; }
    // The same operation, now keeping the task alive until the task has finished: what a queue
    // hands to its operation queue.
    std::shared_ptr<platform::Operation> enqueuedOperation();

protected:
    ODOperationTask();
    // The designated initializer: identifier, title, then indeterminate YES.
    void initWithIdentifier(platform::Value identifier, platform::Value title);

    // The body of a synchronous run: checks, work, retries.
    virtual void main();
    // YES when a dependency task was cancelled or failed (its error is set).
    bool dependencyFailed() const;
    // True once cancel() reached the engine operation or the task was marked cancelled (its own
    // claim, not only the flag published on the main queue).
    bool cancelRequested() const;
    // Logs one line of the library for this task.
    void log(const std::string& message) const;
    // Stores under the lock; announces the key on the main thread (inline there, later elsewhere).
    void storeAnnounced(std::string_view key, const std::function<void()>& store);
    // Sleeps on the process scheduler (so tests move time).
    static void sleepFor(double seconds);

private:
    class EngineOperation;
    friend class EngineOperation;

    std::shared_ptr<platform::Operation> operation_;

    mutable std::mutex mutex_;
    platform::Value identifier_;
    platform::Value title_;
    platform::Value result_;
    platform::ErrorRef error_;
    std::vector<ODOperationTaskRef> dependencies_;

    std::atomic<bool> enqueued_{false};
    std::atomic<bool> executing_{false};
    std::atomic<bool> finished_{false};
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> failed_{false};
    std::atomic<bool> paused_{false};
    std::atomic<bool> indeterminate_{false};
    std::atomic<double> progress_{0};
    std::atomic<std::uint64_t> failedAttemptsCount_{0};
    std::atomic<std::uint64_t> retryAttempts_{0};
    std::atomic<double> retryTimeInterval_{0};
    // How the task ended, claimed once by whoever ended it first; read by dependents and queues
    // before the main queue has published it.
    enum class End { None, Finished, Cancelled };
    std::atomic<End> end_{End::None};
    std::atomic<bool> finishSubmitted_{false};
    bool claimEnd(End end);
    // Cancelled as far as a dependent is concerned: claimed cancelled, published cancelled, or
    // cancelled in the engine before anything ended it (so its work will not run).
    bool endedCancelled() const;
};
