/*
 * Builds asynchronous operations on the platform operation type, keeping their executing and
 * finished flags under lock_ and reporting each flag change to registered observers. A subclass's
 * main() starts the work and ends it with finishWithError. That runs the async completion and then
 * markDone, which sets the flags at most once and calls the engine's finish. TRLCompoundOperation
 * runs a list of such operations on its own queue and wraps each one's async and operation
 * completion blocks. Through these wrappers it counts successes and errors under countingQueue_
 * and finishes itself once every sub-operation has reported or it is cancelled.
 */
#include "Trellis/TRLAsyncOperation.h"

#include "platform/foundation/format.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

TRLAsyncOperation::TRLAsyncOperation() = default;

std::string TRLAsyncOperation::lockName() const
{
    // The derived class is only known once construction is over, so the name is made on demand.
    int status = 0;
    // typeid on *this gives the dynamic, derived type. If demangling fails, the mangled name is
    // used, and free accepts the null that failure returns.
    const char* mangled = typeid(*this).name();
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string className = status == 0 && demangled ? demangled : mangled;
    std::free(demangled);
    return std::string(TRLReverseDNSPrefix) + "." + className + "-lock";
}

TRLAsyncOperation::~TRLAsyncOperation() = default;

void TRLAsyncOperation::start()
{
    // A cancelled operation never runs main(). markDone still finishes it, so its queue sees it
    // end.
    if (checkForCancellation())
        return;
    markStarted();
    main();
}

bool TRLAsyncOperation::isExecutingFlag() const
{
    std::lock_guard guard(lock_);
    return internalExecuting_;
}

bool TRLAsyncOperation::isFinishedFlag() const
{
    std::lock_guard guard(lock_);
    return internalFinished_;
}

bool TRLAsyncOperation::checkForCancellation()
{
    if (!isCancelled())
        return false;
    markDone();
    return true;
}

void TRLAsyncOperation::markStarted()
{
    std::lock_guard guard(lock_);
    unlockedMarkStarted();
}

void TRLAsyncOperation::markDone()
{
    {
        std::lock_guard guard(lock_);
        // A second call, such as a cancellation racing a finishWithError, returns here, so
        // finish() and the observers run only once.
        if (internalFinished_)
            return;
        // isExecuting is cleared before isFinished is set, so observers see the two changes in
        // that order.
        unlockedMarkComplete();
        unlockedMarkFinished();
    }
    // The engine's own finish runs the operation completion block; it must not run under our lock,
    // since that block may take another operation's lock.
    finish();
}

void TRLAsyncOperation::unlockedMarkStarted()
{
    markExecuting();
    changeValueForKey("isExecuting", [&] { internalExecuting_ = true; });
}

void TRLAsyncOperation::unlockedMarkComplete()
{
    changeValueForKey("isExecuting", [&] { internalExecuting_ = false; });
}

void TRLAsyncOperation::unlockedMarkFinished()
{
    changeValueForKey("isFinished", [&] { internalFinished_ = true; });
}

void TRLAsyncOperation::finishWithError(const platform::ErrorRef& error)
{
    // The completion is copied under the lock but called outside it. It runs before markDone, so
    // it always precedes the finished flag and the operation completion block.
    AsyncCompletion completion = asyncCompletion();
    if (completion)
        completion(error);
    markDone();
}

void TRLAsyncOperation::setAsyncCompletion(AsyncCompletion completion)
{
    std::lock_guard guard(lock_);
    asyncCompletion_ = std::move(completion);
}

TRLAsyncOperation::AsyncCompletion TRLAsyncOperation::asyncCompletion() const
{
    std::lock_guard guard(lock_);
    return asyncCompletion_;
}

void TRLAsyncOperation::setOperationCompletionBlock(std::function<void()> block)
{
    {
        std::lock_guard guard(lock_);
        // A copy is kept so that operationCompletionBlock can return it for wrapping. The engine's
        // own completion block is set separately on the next line.
        operationCompletion_ = block;
    }
    setCompletionBlock(std::move(block));
}

std::function<void()> TRLAsyncOperation::operationCompletionBlock() const
{
    std::lock_guard guard(lock_);
    return operationCompletion_;
}

void TRLAsyncOperation::addStateObserver(StateObserver observer)
{
    std::lock_guard guard(lock_);
    observers_.push_back(std::move(observer));
}

void TRLAsyncOperation::changeValueForKey(const std::string& key, const std::function<void()>& block)
{
    std::lock_guard guard(lock_);
    block();
    // Observers are called with the key name, after the flag has changed and while lock_ is still
    // held.
    for (const auto& observer : observers_)
        observer(key);
}

void TRLAsyncOperation::lock(const std::function<void()>& block)
{
    std::lock_guard guard(lock_);
    block();
}

std::string TRLCompoundOperationErrorDomain() { return std::string(TRLReverseDNSPrefix) + ".TRLCompoundOperation.error"; }

std::string TRLCompoundOperationUnderlyingErrorsKey()
{
    return std::string(TRLReverseDNSPrefix) + ".TRLCompoundOperation.error.user-info-key.underlying-errors";
}

std::shared_ptr<TRLCompoundOperation> TRLCompoundOperation::create() { return std::make_shared<TRLCompoundOperation>(); }

TRLCompoundOperation::TRLCompoundOperation() : compoundQueue_(std::make_unique<platform::OperationQueue>()) {}

std::shared_ptr<TRLCompoundOperation> TRLCompoundOperation::self()
{
    // The compound must be owned by a shared_ptr, as create() arranges. Otherwise shared_from_this
    // throws bad_weak_ptr.
    return std::static_pointer_cast<TRLCompoundOperation>(shared_from_this());
}

void TRLCompoundOperation::setOperations(std::vector<std::shared_ptr<TRLAsyncOperation>> operations)
{
    // Must be called before start or cancel, because both read operations_ without a lock.
    operations_ = std::move(operations);
}

std::uint64_t TRLCompoundOperation::completedOperations() const
{
    std::lock_guard guard(countingQueue_);
    return completedOperations_;
}

std::vector<platform::ErrorRef> TRLCompoundOperation::errors() const
{
    std::lock_guard guard(countingQueue_);
    return errors_;
}

void TRLCompoundOperation::main()
{
    {
        std::lock_guard guard(countingQueue_);
        // cancel reads this flag to tell whether the sub-operations are already wrapped and
        // queued.
        started_ = true;
    }
    // With no operations, the compound finishes at once with no error.
    if (operations_.empty()) {
        // Nothing would ever run the completion test.
        attemptCompoundCompletion();
        return;
    }
    // Every operation is wrapped before any is queued, so none can finish before its wrappers are
    // in place.
    for (const auto& operation : operations_) {
        injectCompoundAsyncCompletionInOperation(operation);
        injectCompoundSyncCompletionInOperation(operation);
    }
    for (const auto& operation : operations_)
        compoundQueue_->addOperation(operation);
}

void TRLCompoundOperation::injectCompoundAsyncCompletionInOperation(const std::shared_ptr<TRLAsyncOperation>& operation)
{
    // The weak pointer avoids an ownership cycle, because the compound owns the operations and
    // they own these closures. If the compound is gone, only the previous completion runs. The
    // previous completion runs under countingQueue_, and the count is updated after that lock is
    // released.
    std::weak_ptr<TRLCompoundOperation> weak = self();
    AsyncCompletion previous = operation->asyncCompletion();
    operation->setAsyncCompletion([weak, previous](const platform::ErrorRef& error) {
        auto compound = weak.lock();
        if (!compound) {
            if (previous)
                previous(error);
            return;
        }
        {
            std::lock_guard guard(compound->countingQueue_);
            if (previous)
                previous(error);
        }
        compound->updateCompletionCountsWithError(error);
    });
}

void TRLCompoundOperation::injectCompoundSyncCompletionInOperation(const std::shared_ptr<TRLAsyncOperation>& operation)
{
    std::weak_ptr<TRLCompoundOperation> weak = self();
    std::function<void()> previous = operation->operationCompletionBlock();
    // Completion is tested from the operation completion block. This block runs after
    // finishWithError's async completion has already updated the counts.
    operation->setOperationCompletionBlock([weak, previous] {
        auto compound = weak.lock();
        if (!compound) {
            if (previous)
                previous();
            return;
        }
        {
            std::lock_guard guard(compound->countingQueue_);
            if (previous)
                previous();
        }
        compound->attemptCompoundCompletion();
    });
}

void TRLCompoundOperation::updateCompletionCountsWithError(const platform::ErrorRef& error)
{
    std::lock_guard guard(countingQueue_);
    // Each sub-operation is counted once. For example, with 3 operations where 2 succeed and 1
    // fails, 2 + 1 == 3, so the compound fails with a list holding one error.
    if (error)
        errors_.push_back(error);
    else
        ++completedOperations_;
}

void TRLCompoundOperation::attemptCompoundCompletion()
{
    platform::ErrorRef result;
    {
        std::lock_guard guard(countingQueue_);
        // Two sub-operations whose tests both run after the last count update both see the totals
        // reached: only the first finishes the compound.
        if (compoundFinished_)
            return;
        // Cancellation takes precedence over the counts.
        if (isCancelled()) {
            result = platform::Error::make(TRLCompoundOperationErrorDomain(), TRLCompoundOperationErrorCodeCancelled,
                                           platform::format("%@ cancelled", {platform::Value(name())}));
        } else if (completedOperations_ + errors_.size() == operations_.size()) {
            if (!errors_.empty()) {
                std::vector<platform::Value> list;
                for (const auto& error : errors_)
                    list.emplace_back(error);
                auto info = platform::Dictionary::make();
                info->set(platform::Value(TRLCompoundOperationUnderlyingErrorsKey()), platform::Value::makeArray(list));
                result = platform::Error::make(TRLCompoundOperationErrorDomain(),
                                               TRLCompoundOperationErrorCodeSubOperationFailed, info);
            }
        } else {
            // Not every sub-operation has reported yet. compoundFinished_ stays false, so a later
            // call can finish the compound.
            return;
        }
        compoundFinished_ = true;
    }
    // Read before finishing. After a cancelled finish, the async completion is cleared, which
    // drops everything its closure captured.
    bool cancelled = isCancelled();
    finishWithError(result);
    if (cancelled)
        setAsyncCompletion(nullptr);
}

void TRLCompoundOperation::cancel()
{
    bool started;
    {
        std::lock_guard guard(countingQueue_);
        started = started_;
    }
    // The sub-operations are not wrapped yet. They are cancelled and still queued, so each one
    // starts, sees the cancellation and marks itself done. The compound's own start does the same.
    if (!started) {
        for (const auto& operation : operations_)
            operation->cancel();
        for (const auto& operation : operations_)
            compoundQueue_->addOperation(operation);
        TRLAsyncOperation::cancel();
        return;
    }
    // Once started, the sub-operations sit in compoundQueue_, so cancelling that queue reaches
    // them.
    compoundQueue_->cancelAllOperations();
    attemptCompoundCompletion();
    TRLAsyncOperation::cancel();
}
