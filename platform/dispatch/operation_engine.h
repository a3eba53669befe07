#pragma once
// Internal to platform_dispatch: the shared state of operations and queues.
//
// Locks: one engine mutex guards the state of every operation (states, flags, dependency links,
// observers); each queue has its own mutex for its bookkeeping. A queue may take the engine mutex
// while holding its own, never the other way round. Callbacks (observers, completion blocks,
// empty observers) run with no lock held.

#include "platform/dispatch/operation.h"
#include "platform/dispatch/operation_queue.h"

#include <mutex>
#include <utility>

namespace platform {

std::mutex& operationEngineMutex();

struct Operation::Node {
    Operation* owner = nullptr; // null once the operation is destroyed
    State state = State::Ready;
    bool cancelled = false;
    bool onHold = false;
    bool enqueued = false; // an operation joins one queue in its life
    std::vector<std::shared_ptr<Operation>> dependencies;
    std::vector<std::weak_ptr<Node>> dependents;
    std::weak_ptr<OperationQueue::Core> queue;
    ObserverId nextObserverId = 0;
    std::vector<std::pair<ObserverId, std::shared_ptr<Observer>>> observers;
    std::function<void()> completion;
    std::string name;
};

struct OperationEngine {
    static const std::shared_ptr<Operation::Node>& node(const Operation& operation) { return operation.node_; }

    // Re-evaluates readiness after a change the node's operation depends on; starts what became
    // ready on the node's queue. No lock held by the caller.
    static void refreshReadiness(const std::shared_ptr<Operation::Node>& node);
    // Finishes the node's operation (once). No lock held by the caller.
    static void finish(const std::shared_ptr<Operation::Node>& node);

    // Implemented by the queue; called with no lock held.
    static void queueDispatch(const std::shared_ptr<OperationQueue::Core>& core);
    static void queueOperationFinished(const std::shared_ptr<OperationQueue::Core>& core, Operation::Node* node);
};

} // namespace platform
