#pragma once
// An operation: one unit of work that an OperationQueue starts once it is ready.
//
// States: pending (waiting on dependencies, or on hold) -> ready -> executing -> finished, and a
// cancelled flag beside them. Finished is terminal, and so is the cancelled flag: nothing returns
// an operation to an earlier state, and a finished operation can no longer be cancelled.
//
// Readiness: an operation is ready when it is not on hold and each of its dependencies has
// finished, or was cancelled before it started (such a dependency will never run its body, so
// waiting for it would gain nothing). A cancelled operation is ready whatever its dependencies, so
// its queue can retire it at once. Readiness is re-evaluated when a dependency finishes or is
// cancelled, when a dependency is added or removed, and when the hold is set or lifted.
//
// Two kinds:
// - synchronous (the default): start() runs main() on the calling thread (a worker of the queue)
//   and the operation is finished when main() returns;
// - asynchronous (isAsynchronous() true): main() only begins the work; the operation stays
//   executing, holding its queue slot, until something calls finish() (any thread, any time).
//
// Threads: every member may be called from any thread. Observers and the completion block run on
// the thread that made the change (the thread that cancelled, finished, or lifted the last
// dependency), after the change, outside every lock of the engine: they may call back in.
//
// Ownership: held by std::shared_ptr. An operation holds its dependencies strongly and its
// dependents weakly; its queue holds it until it finishes. The engine keeps no reference to
// `this` beyond that, so an operation may also be a member of a larger object hierarchy.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

class Operation {
public:
    enum class State { Pending, Ready, Executing, Finished };
    // What an observer is told about. ReadinessChanged comes both ways (a dependency added to a
    // ready operation makes it pending again); the others come once at most.
    enum class Change { ReadinessChanged, Executing, Finished, Cancelled };
    using Observer = std::function<void(Operation&, Change)>;
    using ObserverId = std::uint64_t;

    Operation();
    virtual ~Operation();
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

    // Begins the operation. Its queue calls it on a worker thread once the operation is ready and
    // a slot is free; without a queue, the owner may call it directly (then it runs on the
    // calling thread). Starting twice does nothing. The default marks the operation executing,
    // finishes it at once when it is cancelled, runs main() otherwise and, for a synchronous
    // operation, finishes it. An override that manages the work itself calls markExecuting()
    // and finish(). Starting by hand does not wait for readiness: the owner decides.
    virtual void start();
    // Asks the operation to stop. Sets the cancelled flag (once) and tells observers; an
    // operation not yet started will not run main(); a running body learns of it through
    // isCancelled(). An asynchronous operation decides itself when it is finished.
    virtual void cancel();
    virtual bool isAsynchronous() const { return false; }

    // Ends the operation and releases its queue slot, exactly once: later calls do nothing.
    // Allowed in any state (an operation finished before it started never runs main()).
    void finish();
    // A callable that finishes this operation, usable after the operation object is gone (it
    // then does nothing). For callbacks of asynchronous work.
    std::function<void()> finisher() const;

    State state() const;
    bool isReady() const;
    bool isExecuting() const;
    bool isFinished() const;
    bool isCancelled() const;

    // Adding an operation as its own dependency, or a dependency that is already there, does
    // nothing. Dependencies matter until the operation starts.
    void addDependency(std::shared_ptr<Operation> dependency);
    void removeDependency(const std::shared_ptr<Operation>& dependency);
    std::vector<std::shared_ptr<Operation>> dependencies() const;

    // An operation on hold is not ready (a paused task); lifting the hold re-evaluates readiness.
    void setOnHold(bool onHold);
    bool isOnHold() const;

    ObserverId addObserver(Observer observer);
    void removeObserver(ObserverId id);

    // Runs once, after the operation has finished, on the thread that finished it.
    void setCompletionBlock(std::function<void()> block);

    void setName(std::string name);
    std::string name() const;

    struct Node;

protected:
    // The body. Synchronous: the work itself. Asynchronous: begins the work.
    virtual void main() {}
    // Moves a pending or ready operation to executing; false when it already started or finished.
    bool markExecuting();

private:
    std::shared_ptr<Node> node_;
    friend struct OperationEngine;
};

// A synchronous operation around a block.
class BlockOperation : public Operation {
public:
    explicit BlockOperation(std::function<void()> block);
    static std::shared_ptr<BlockOperation> create(std::function<void()> block);

protected:
    void main() override;

private:
    std::function<void()> block_;
};

// An asynchronous operation around a block that begins the work: the block receives a finisher
// to call, from any thread, when the work is over. Until then the operation holds its slot.
class AsyncBlockOperation : public Operation {
public:
    using Block = std::function<void(std::function<void()> finish)>;
    explicit AsyncBlockOperation(Block block);
    static std::shared_ptr<AsyncBlockOperation> create(Block block);
    bool isAsynchronous() const override { return true; }

protected:
    void main() override;

private:
    Block block_;
};

} // namespace platform
