#pragma once
// The kits' base for work that is started like an operation but ends later, from a callback: its
// own executing and finished flags under a recursive lock, change notices for "isExecuting" and
// "isFinished", and finishWithError(), which hands the error to the optional completion first.
//
// TRLCompoundOperation runs a list of such operations on a queue of its own and finishes exactly
// once when all of them have, with the errors they reported; an empty list finishes at once
// without error.
//
// Threads: any thread. Flag changes and their notices happen under the operation's lock; the
// compound operation's counters are touched only under its counting lock.

#include "platform/dispatch/operation.h"
#include "platform/dispatch/operation_queue.h"
#include "platform/foundation/error.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

inline constexpr std::string_view TRLReverseDNSPrefix = "com.tessarine.kit";

class TRLAsyncOperation : public platform::Operation, public std::enable_shared_from_this<TRLAsyncOperation> {
public:
    using AsyncCompletion = std::function<void(const platform::ErrorRef&)>;
    // Told after a flag changed: "isExecuting" or "isFinished".
    using StateObserver = std::function<void(const std::string& key)>;

    TRLAsyncOperation();
    ~TRLAsyncOperation() override;

    void start() override;
    bool isAsynchronous() const override { return true; }
    bool isConcurrent() const { return true; }

    bool isExecutingFlag() const;
    bool isFinishedFlag() const;

    bool checkForCancellation();
    void markStarted();
    void markDone();
    void finishWithError(const platform::ErrorRef& error);

    void setAsyncCompletion(AsyncCompletion completion);
    AsyncCompletion asyncCompletion() const;
    // The block the operation machinery runs after the operation has finished.
    void setOperationCompletionBlock(std::function<void()> block);
    std::function<void()> operationCompletionBlock() const;

    void addStateObserver(StateObserver observer);
    void changeValueForKey(const std::string& key, const std::function<void()>& block);
    void lock(const std::function<void()>& block);
    // The kit's prefix, the operation's class name and "-lock".
    std::string lockName() const;

protected:
    // The work; it must end with finishWithError().
    void main() override {}

private:
    void unlockedMarkStarted();
    void unlockedMarkComplete();
    void unlockedMarkFinished();

    mutable std::recursive_mutex lock_;
    bool internalExecuting_ = false;
    bool internalFinished_ = false;
    AsyncCompletion asyncCompletion_;
    std::function<void()> operationCompletion_;
    std::vector<StateObserver> observers_;
};

// The error domain of compound operations and its codes (the unsigned 32-bit patterns of -2, -3).
std::string TRLCompoundOperationErrorDomain();
std::string TRLCompoundOperationUnderlyingErrorsKey();
inline constexpr std::int64_t TRLCompoundOperationErrorCodeCancelled = 4294967294;
inline constexpr std::int64_t TRLCompoundOperationErrorCodeSubOperationFailed = 4294967293;

class TRLCompoundOperation : public TRLAsyncOperation {
public:
    static std::shared_ptr<TRLCompoundOperation> create();
    TRLCompoundOperation();

    void setOperations(std::vector<std::shared_ptr<TRLAsyncOperation>> operations);
    const std::vector<std::shared_ptr<TRLAsyncOperation>>& operations() const { return operations_; }
    platform::OperationQueue& compoundQueue() { return *compoundQueue_; }
    std::uint64_t completedOperations() const;
    std::vector<platform::ErrorRef> errors() const;

    void cancel() override;

    void injectCompoundAsyncCompletionInOperation(const std::shared_ptr<TRLAsyncOperation>& operation);
    void injectCompoundSyncCompletionInOperation(const std::shared_ptr<TRLAsyncOperation>& operation);
    void updateCompletionCountsWithError(const platform::ErrorRef& error);
    void attemptCompoundCompletion();

protected:
    void main() override;

private:
    std::shared_ptr<TRLCompoundOperation> self();

    std::vector<std::shared_ptr<TRLAsyncOperation>> operations_;
    std::unique_ptr<platform::OperationQueue> compoundQueue_;
    // Stands for the serial counting queue: every count update and completion test runs under it.
    mutable std::recursive_mutex countingQueue_;
    std::uint64_t completedOperations_ = 0;
    std::vector<platform::ErrorRef> errors_;
    bool started_ = false;
    bool compoundFinished_ = false;
};
