#pragma once
// A named queue that starts operations when they are ready, up to a width of operations at once,
// on worker threads of its own (it never needs the main thread).
//
// Width: -1 (the default) leaves the width open: every ready operation starts. Asynchronous
// operations need that: work that parks several tasks waiting on each other would deadlock under
// a width bounded by the number of cores. A slot is held from the start of an operation until it
// finishes; for an asynchronous operation that is until its finish(), not the end of main().
// Workers are made as needed, at most kMaxWorkers at once for an open width (a bounded queue never
// has more workers than its width); an asynchronous operation gives its worker back as soon as
// main() returns.
//
// Order: ready operations start in the order they were added. The queue forgets an operation as
// soon as it finishes.
//
// Threads: every member may be called from any thread. Empty observers run on the thread that
// finished the last operation.
//
// Ownership: the queue holds its operations until they finish. Destroying the queue stops it:
// operations that have not started are cancelled and finished without running their bodies,
// running bodies are waited for (their threads joined) unless setWaitsForRunningBodiesAtEnd(false)
// says otherwise, and asynchronous operations still executing finish later without the queue.

#include "platform/dispatch/operation.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

class OperationQueue {
public:
    static constexpr std::int64_t kOpenWidth = -1;
    static constexpr std::size_t kMaxWorkers = 64;

    explicit OperationQueue(std::string name = {});
    ~OperationQueue();
    OperationQueue(const OperationQueue&) = delete;
    OperationQueue& operator=(const OperationQueue&) = delete;

    const std::string& name() const;

    // Takes an operation that is in no queue and has not started or finished; returns false and
    // leaves the operation alone otherwise.
    bool addOperation(std::shared_ptr<Operation> operation);
    // Adds a BlockOperation around the block.
    std::shared_ptr<Operation> addOperation(std::function<void()> block);

    // Cancels every operation the queue holds (cancel(), so asynchronous operations decide
    // themselves when they are finished).
    void cancelAllOperations();

    // Width: kOpenWidth or any value below 1 opens it. Widening starts what now fits.
    void setMaxConcurrentOperationCount(std::int64_t width);
    std::int64_t maxConcurrentOperationCount() const;

    // A suspended queue starts nothing; what runs goes on. Resuming starts what is ready.
    void setSuspended(bool suspended);
    bool isSuspended() const;

    // Operations added and not yet finished, in order of addition.
    std::vector<std::shared_ptr<Operation>> operations() const;
    std::size_t operationCount() const;
    bool isEmpty() const;

    using EmptyObserverId = std::uint64_t;
    // Called each time the last operation the queue holds finishes.
    EmptyObserverId addEmptyObserver(std::function<void()> observer);
    void removeEmptyObserver(EmptyObserverId id);

    // Whether destroying the queue waits for the bodies still running (the default). An owner
    // that may let the queue go on a thread those bodies wait for (the main thread, which work
    // reports to synchronously) says no: the bodies then end on their own threads, which keep
    // what they use alive.
    void setWaitsForRunningBodiesAtEnd(bool waits);

    // Blocks until the queue holds no operation. On the main thread the main loop keeps turning
    // meanwhile, so operations that hop to the main queue can finish.
    void waitUntilAllOperationsAreFinished();

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

} // namespace platform
