/*
 * Implements the operation state machine over one engine mutex shared by every operation. Each
 * change is made to the node under that mutex, and the callbacks' needs (observers, owner pointer,
 * queue, live dependents, completion) are copied out. The lock is then released before observers
 * run, the queue is called or dependents re-evaluated, so callbacks may re-enter. Finishing flows
 * outward: the node turns finished, the queue frees its slot, each live dependent recomputes
 * readiness and may be dispatched, then the completion block runs. State lives in a shared Node,
 * so finisher() and dependents can still reach it after the Operation object is gone.
 */
#include "platform/dispatch/operation.h"

#include "platform/dispatch/operation_engine.h"

#include <algorithm>

namespace platform {

std::mutex& operationEngineMutex()
{
    // A function-local static, initialised once in a thread-safe way by the language on first use,
    // so any thread may take it at any time.
    static std::mutex mutex;
    return mutex;
}

namespace {

using Node = Operation::Node;
using ObserverList = std::vector<std::shared_ptr<Operation::Observer>>;

// Caller holds the engine mutex.
ObserverList copyObservers(const Node& node)
{
    // Observers are copied as shared_ptrs, so each one stays alive while it runs outside the lock,
    // even if removeObserver or the destructor drops it meanwhile.
    ObserverList list;
    list.reserve(node.observers.size());
    for (const auto& entry : node.observers)
        list.push_back(entry.second);
    return list;
}

void notify(Operation* owner, const ObserverList& observers, Operation::Change change)
{
    // The owner is null once the Operation destructor has run; observers take an Operation&, so
    // nobody can be told then.
    if (!owner)
        return;
    for (const auto& observer : observers)
        (*observer)(*owner, change);
}

// Caller holds the engine mutex.
bool computeReady(const Node& node)
{
    // A cancelled operation is ready whatever its hold or dependencies, so its queue starts it and
    // start() finishes it without running main().
    if (node.cancelled)
        return true;
    if (node.onHold)
        return false;
    for (const auto& dependency : node.dependencies) {
        const Node& other = *OperationEngine::node(*dependency);
        // A dependency counts once it has finished, or once it is cancelled while not executing: a
        // cancelled dependency whose body is running is still waited on until it finishes.
        const bool satisfied = other.state == Operation::State::Finished
            || (other.cancelled && other.state != Operation::State::Executing);
        if (!satisfied)
            return false;
    }
    return true;
}

// Caller holds the engine mutex.
std::vector<std::shared_ptr<Node>> liveDependents(Node& node)
{
    std::vector<std::shared_ptr<Node>> alive;
    // Prunes expired links in place while collecting strong references; those keep each dependent
    // alive for the refresh that follows outside the lock.
    std::erase_if(node.dependents, [&alive](const std::weak_ptr<Node>& weak) {
        auto dependent = weak.lock();
        if (!dependent)
            return true;
        alive.push_back(std::move(dependent));
        return false;
    });
    return alive;
}

} // namespace

void OperationEngine::refreshReadiness(const std::shared_ptr<Node>& node)
{
    ObserverList observers;
    Operation* owner = nullptr;
    std::shared_ptr<OperationQueue::Core> queue;
    bool becameReady = false;
    {
        std::lock_guard lock(operationEngineMutex());
        // Only pending and ready operations are re-evaluated, so dependencies and hold stop
        // mattering once an operation executes.
        if (node->state != Operation::State::Pending && node->state != Operation::State::Ready)
            return;
        const bool ready = computeReady(*node);
        // No change, no notification: a ready operation given an already finished dependency stays
        // ready and observers hear nothing.
        if (ready == (node->state == Operation::State::Ready))
            return;
        node->state = ready ? Operation::State::Ready : Operation::State::Pending;
        becameReady = ready;
        observers = copyObservers(*node);
        owner = node->owner;
        queue = node->queue.lock();
    }
    notify(owner, observers, Operation::Change::ReadinessChanged);
    // Only a move to ready wakes the queue; a move back to pending only tells observers.
    if (becameReady && queue)
        queueDispatch(queue);
}

void OperationEngine::finish(const std::shared_ptr<Node>& node)
{
    ObserverList observers;
    Operation* owner = nullptr;
    std::shared_ptr<OperationQueue::Core> queue;
    std::vector<std::shared_ptr<Node>> dependents;
    std::function<void()> completion;
    {
        std::lock_guard lock(operationEngineMutex());
        // Makes finishing happen once: finish() and finisher() may both be called, or one of them
        // twice, and only the first call acts.
        if (node->state == Operation::State::Finished)
            return;
        node->state = Operation::State::Finished;
        observers = copyObservers(*node);
        owner = node->owner;
        queue = node->queue.lock();
        dependents = liveDependents(*node);
        // The completion is moved out so it runs once, outside the lock; the reset leaves the
        // node's member empty, since a moved-from std::function has no guaranteed state.
        completion = std::move(node->completion);
        node->completion = nullptr;
    }
    // The queue still holds the operation here, so observers see it whole; releasing the slot
    // may drop the last reference, after which only the locals above are used.
    notify(owner, observers, Operation::Change::Finished);
    if (queue)
        queueOperationFinished(queue, node.get());
    // Dependents are refreshed after the queue has freed the slot, so one that becomes ready can
    // be dispatched into it.
    for (const auto& dependent : dependents)
        refreshReadiness(dependent);
    if (completion)
        completion();
}

Operation::Operation()
    : node_(std::make_shared<Node>())
{
    node_->owner = this;
}

// Whatever an edit drops under the engine mutex is destroyed after it is released: an observer or
// a dependency may hold the last reference to an operation, whose destructor takes the mutex.

Operation::~Operation()
{
    // These locals are declared before the lock_guard, so reverse destruction order destroys them
    // after the mutex is unlocked.
    decltype(node_->observers) observers;
    std::function<void()> completion;
    std::lock_guard lock(operationEngineMutex());
    // With the owner cleared, later notifications are skipped and a surviving finisher finishes
    // the node without touching this object.
    node_->owner = nullptr;
    observers.swap(node_->observers);
    completion.swap(node_->completion);
}

void Operation::start()
{
    // markExecuting refuses an operation that is executing or finished, which makes a second start
    // do nothing.
    if (!markExecuting())
        return;
    // Cancelled before it started: observers see Executing then Finished, and main() never runs.
    if (isCancelled()) {
        finish();
        return;
    }
    main();
    // An asynchronous operation stays executing, holding its slot, until its own finish call.
    if (!isAsynchronous())
        finish();
}

bool Operation::markExecuting()
{
    ObserverList observers;
    {
        std::lock_guard lock(operationEngineMutex());
        // Pending is accepted as well as ready, which is how a start by hand ignores readiness.
        if (node_->state == State::Executing || node_->state == State::Finished)
            return false;
        node_->state = State::Executing;
        observers = copyObservers(*node_);
    }
    notify(this, observers, Change::Executing);
    return true;
}

void Operation::cancel()
{
    ObserverList observers;
    std::vector<std::shared_ptr<Node>> dependents;
    {
        std::lock_guard lock(operationEngineMutex());
        // A second cancel, or a cancel after finishing, is ignored, so Cancelled is reported at
        // most once.
        if (node_->cancelled || node_->state == State::Finished)
            return;
        node_->cancelled = true;
        observers = copyObservers(*node_);
        dependents = liveDependents(*node_);
    }
    notify(this, observers, Change::Cancelled);
    // Cancelled and not started: ready at once (its queue retires it), and no longer worth
    // waiting for.
    OperationEngine::refreshReadiness(node_);
    // Each dependent may now be satisfied, unless this operation is executing, which computeReady
    // still waits for.
    for (const auto& dependent : dependents)
        OperationEngine::refreshReadiness(dependent);
}

void Operation::finish()
{
    OperationEngine::finish(node_);
}

std::function<void()> Operation::finisher() const
{
    return [node = node_] { OperationEngine::finish(node); };
}

Operation::State Operation::state() const
{
    std::lock_guard lock(operationEngineMutex());
    return node_->state;
}

bool Operation::isReady() const
{
    return state() == State::Ready;
}

bool Operation::isExecuting() const
{
    return state() == State::Executing;
}

bool Operation::isFinished() const
{
    return state() == State::Finished;
}

bool Operation::isCancelled() const
{
    std::lock_guard lock(operationEngineMutex());
    return node_->cancelled;
}

void Operation::addDependency(std::shared_ptr<Operation> dependency)
{
    if (!dependency || dependency.get() == this)
        return;
    {
        std::lock_guard lock(operationEngineMutex());
        auto& list = node_->dependencies;
        // Duplicates are found by pointer identity, so the same operation cannot be linked twice.
        if (std::find(list.begin(), list.end(), dependency) != list.end())
            return;
        // Both directions are linked under one lock: the dependent is held weakly by the
        // dependency, the dependency strongly here.
        dependency->node_->dependents.push_back(node_);
        list.push_back(std::move(dependency));
    }
    // An unfinished dependency added to a ready operation turns it pending again.
    OperationEngine::refreshReadiness(node_);
}

void Operation::removeDependency(const std::shared_ptr<Operation>& dependency)
{
    if (!dependency)
        return;
    std::shared_ptr<Operation> dropped;
    {
        std::lock_guard lock(operationEngineMutex());
        auto& list = node_->dependencies;
        auto it = std::find(list.begin(), list.end(), dependency);
        if (it == list.end())
            return;
        // Moved into a local declared before the lock, so a last reference to the dependency is
        // released only after unlocking.
        dropped = std::move(*it);
        list.erase(it);
        // Compared by owner, not through lock(): a temporary strong reference dropped here could
        // be the last one, and a node's end may end operations, which take the engine mutex.
        std::erase_if(dependency->node_->dependents, [this](const std::weak_ptr<Node>& weak) {
            // Two pointers of which neither is owner_before the other share one control block, so
            // this matches this node's own link; expired links go too.
            return weak.expired() || (!weak.owner_before(node_) && !node_.owner_before(weak));
        });
    }
    OperationEngine::refreshReadiness(node_);
}

std::vector<std::shared_ptr<Operation>> Operation::dependencies() const
{
    std::lock_guard lock(operationEngineMutex());
    return node_->dependencies;
}

void Operation::setOnHold(bool onHold)
{
    {
        std::lock_guard lock(operationEngineMutex());
        // Setting the same value returns early, without a readiness refresh.
        if (node_->onHold == onHold)
            return;
        node_->onHold = onHold;
    }
    OperationEngine::refreshReadiness(node_);
}

bool Operation::isOnHold() const
{
    std::lock_guard lock(operationEngineMutex());
    return node_->onHold;
}

Operation::ObserverId Operation::addObserver(Observer observer)
{
    std::lock_guard lock(operationEngineMutex());
    // Ids start at 1 and only grow within one operation, so a removed id is never handed out
    // again.
    auto id = ++node_->nextObserverId;
    node_->observers.emplace_back(id, std::make_shared<Observer>(std::move(observer)));
    return id;
}

void Operation::removeObserver(ObserverId id)
{
    std::shared_ptr<Observer> dropped;
    std::lock_guard lock(operationEngineMutex());
    auto& list = node_->observers;
    auto it = std::find_if(list.begin(), list.end(), [id](const auto& entry) { return entry.first == id; });
    if (it == list.end())
        return;
    dropped = std::move(it->second);
    list.erase(it);
}

void Operation::setCompletionBlock(std::function<void()> block)
{
    std::lock_guard lock(operationEngineMutex());
    // Once finished, the completion will not run again, so the new block is simply dropped along
    // with `block`.
    if (node_->state != State::Finished)
        node_->completion.swap(block); // the old block goes with `block`, after the unlock
}

void Operation::setName(std::string name)
{
    std::lock_guard lock(operationEngineMutex());
    node_->name = std::move(name);
}

std::string Operation::name() const
{
    std::lock_guard lock(operationEngineMutex());
    return node_->name;
}

BlockOperation::BlockOperation(std::function<void()> block)
    : block_(std::move(block))
{
}

std::shared_ptr<BlockOperation> BlockOperation::create(std::function<void()> block)
{
    return std::make_shared<BlockOperation>(std::move(block));
}

void BlockOperation::main()
{
    // An empty block makes main() do nothing; the operation still finishes through start().
    if (block_)
        block_();
}

AsyncBlockOperation::AsyncBlockOperation(Block block)
    : block_(std::move(block))
{
}

std::shared_ptr<AsyncBlockOperation> AsyncBlockOperation::create(Block block)
{
    return std::make_shared<AsyncBlockOperation>(std::move(block));
}

void AsyncBlockOperation::main()
{
    // The block gets a finisher rather than this, so it may finish after the object is gone; with
    // no block the operation finishes at once instead of holding its slot.
    if (block_)
        block_(finisher());
    else
        finish();
}

} // namespace platform
