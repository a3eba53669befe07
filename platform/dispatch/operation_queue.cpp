/*
 * Runs added operations on a pool of worker threads private to each queue, starting them in order
 * of addition as they become ready, and no more at once than the width allows. Core keeps every
 * unfinished operation in `entries`, the ones not yet handed out in `waiting`, and an index from
 * engine node to entry. dispatch() moves ready entries out of `waiting` under the queue mutex and
 * hands them to Workers::run after unlocking. The engine calls back through queueDispatch() and
 * queueOperationFinished(); a finish drops the entry, frees its slot, wakes anyone waiting for
 * emptiness and dispatches again. Workers are made on demand, shed surplus idle threads and are
 * stopped by the queue's destructor.
 */
#include "platform/dispatch/operation_queue.h"

#include "platform/dispatch/dispatch_queue.h"
#include "platform/dispatch/operation_engine.h"
#include "platform/dispatch/queue_thread_labels.h"
#include "platform/system/thread_signal_stack.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <thread>
#include <unordered_map>

namespace platform {

namespace {

// The queue's worker threads, made as jobs arrive and no worker is idle. A burst leaves at most
// `keepIdle` workers waiting afterwards; the rest end and are joined at the next spawn or stop.
// Each thread holds the pool, so one that the queue's destruction could not join (the queue went
// away inside one of its own bodies) still finds it whole when that body returns.
class Workers : public std::enable_shared_from_this<Workers> {
public:
    // An empty name falls back to a fixed default. keepIdle_ is the hardware thread count but
    // never below 2, which also covers hardware_concurrency() returning 0; on an 8-thread machine
    // up to 8 idle workers stay.
    explicit Workers(std::string name)
        : name_(name.empty() ? std::string("platform.opqueue") : std::move(name))
        , keepIdle_(std::max(2u, std::thread::hardware_concurrency()))
    {
    }

    // Queues the job and starts a thread only when queued jobs outnumber idle workers and the pool
    // is below `cap`, where 0 counts as 1. Example: 3 jobs queued, 1 idle, 2 threads and cap 4
    // gives a third thread; with 3 idle workers none is made. Threads that ended are taken out
    // under the lock and joined after it is released.
    void run(std::function<void()> job, std::size_t cap)
    {
        std::vector<std::thread> ended;
        {
            std::lock_guard lock(mutex_);
            // After stop() the job is dropped without running.
            if (stopping_)
                return;
            jobs_.push_back(std::move(job));
            reapLocked(ended);
            if (jobs_.size() > idle_ && threads_.size() < std::max<std::size_t>(cap, 1))
                threads_.emplace_back([self = shared_from_this()] {
                    ThreadSignalStack signalStack;
                    self->work();
                });
        }
        wake_.notify_one();
        for (auto& thread : ended)
            thread.join();
    }

    // Runs the jobs already handed over, then joins every worker.
    void stop()
    {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            // Workers that see stopping_ no longer trim themselves after a job and leave only once
            // jobs_ is empty, while run() refuses anything new.
            stopping_ = true;
            threads.swap(threads_);
        }
        wake_.notify_all();
        // Releases a retireIdle() blocked on another thread, whose predicate also accepts
        // stopping_.
        retired_.notify_all();
        for (auto& thread : threads) {
            // Joining the calling thread would throw std::system_error, so that one thread is
            // detached instead.
            if (thread.get_id() == std::this_thread::get_id())
                thread.detach(); // the queue's last owner let go inside one of its own bodies
            else
                thread.join();
        }
    }

    // Ends the workers that wait for work (busy ones go on); later jobs make new ones. Queues
    // that outlive the QCoreApplication (process-wide ones) thus keep no idle thread past it.
    void retireIdle()
    {
        std::vector<std::thread> ended;
        {
            std::unique_lock lock(mutex_);
            if (stopping_)
                return;
            // retiring_ makes the wait predicate in work() true for idle workers; finding no job,
            // each records itself in ended_ and returns. A worker that finishes a job meanwhile
            // comes back to the wait, sees retiring_ and ends as well.
            retiring_ = true;
            wake_.notify_all();
            // Blocks until no worker is idle or stop() has taken over; retiring_ is cleared before
            // later jobs can make workers wait again.
            retired_.wait(lock, [this] { return idle_ == 0 || stopping_; });
            retiring_ = false;
            reapLocked(ended);
        }
        for (auto& thread : ended)
            thread.join();
    }

    // Records the pool as a weak pointer in a process-wide list, pruning expired ones, so
    // registering never keeps a pool alive. One post routine is installed per QCoreApplication;
    // the routine clears postRoutineAdded so a later application gets its own. With no application
    // at registration, no routine is installed until a later call finds one.
    static void retireIdleAtApplicationEnd(const std::shared_ptr<Workers>& workers)
    {
        static std::mutex mutex;
        static std::vector<std::weak_ptr<Workers>> pools;
        static bool postRoutineAdded = false;
        std::lock_guard lock(mutex);
        std::erase_if(pools, [](const auto& weak) { return weak.expired(); });
        pools.push_back(workers);
        if (!postRoutineAdded && QCoreApplication::instance()) {
            postRoutineAdded = true;
            qAddPostRoutine([] {
                // The list is copied under the lock and retireIdle(), which blocks until idle
                // workers leave, runs after releasing it; lock() keeps each pool alive during its
                // call.
                std::vector<std::weak_ptr<Workers>> pending;
                {
                    std::lock_guard lock(mutex);
                    pending = pools;
                    postRoutineAdded = false;
                }
                for (auto& weak : pending) {
                    if (auto alive = weak.lock())
                        alive->retireIdle();
                }
            });
        }
    }

private:
    // A worker counts itself in idle_ only while it waits, and holds the pool mutex except while a
    // job runs.
    void work()
    {
        setCurrentThreadName(name_);
        QueueThreadLabel reported(name_);
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            wake_.wait(lock, [this] { return stopping_ || retiring_ || !jobs_.empty(); });
            --idle_;
            // Woken with no job means stopping_ or retiring_ was set.
            if (jobs_.empty()) {
                if (!stopping_) { // retiring: stop() no longer joins this one, reapLocked() does
                    ended_.push_back(std::this_thread::get_id());
                    retired_.notify_all();
                }
                return;
            }
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            // Destroys what the job captured, such as the operation reference, before the mutex is
            // taken again.
            job = nullptr;
            lock.lock();
            // Trims the pool after a burst: with keepIdle_ 8 and 8 workers already waiting, a
            // ninth that finds no queued job ends itself and is joined at the next run(),
            // retireIdle() or stop().
            if (!stopping_ && jobs_.empty() && idle_ >= keepIdle_) {
                ended_.push_back(std::this_thread::get_id());
                return;
            }
        }
    }

    // Caller holds the mutex. Moves the threads that have ended out for joining.
    void reapLocked(std::vector<std::thread>& ended)
    {
        if (ended_.empty())
            return;
        for (auto it = threads_.begin(); it != threads_.end();) {
            if (std::find(ended_.begin(), ended_.end(), it->get_id()) != ended_.end()) {
                ended.push_back(std::move(*it));
                it = threads_.erase(it);
            } else {
                ++it;
            }
        }
        ended_.clear();
    }

    const std::string name_;
    const std::size_t keepIdle_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable retired_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    // Ids of workers that returned from work() and whose std::thread has not been joined yet.
    std::vector<std::thread::id> ended_;
    // Workers currently blocked in wake_.wait; run() compares it with the job count to decide
    // whether to spawn.
    std::size_t idle_ = 0;
    bool stopping_ = false;
    bool retiring_ = false;
};

} // namespace

struct OperationQueue::Core : std::enable_shared_from_this<OperationQueue::Core> {
    explicit Core(std::string queueName)
        : name(std::move(queueName))
        , workers(std::make_shared<Workers>(name))
    {
        // Registers the pool so its idle workers end when the QCoreApplication goes away.
        Workers::retireIdleAtApplicationEnd(workers);
    }

    // `waiting` points at the entry's place in Core::waiting and is meaningful only while
    // `dispatched` is false.
    struct Entry {
        std::shared_ptr<Operation> operation;
        bool dispatched = false;
        std::list<Entry*>::iterator waiting;
    };

    const std::string name;
    mutable std::mutex mutex;
    std::condition_variable emptied;
    std::int64_t width = kOpenWidth;
    bool suspended = false;
    bool stopping = false;
    std::list<Entry> entries; // in order of addition
    std::list<Entry*> waiting; // entries not yet handed to a worker, in order
    // Keyed by the engine node, so a finish, which reports only its node, finds the entry
    // directly.
    std::unordered_map<const Operation::Node*, std::list<Entry>::iterator> index;
    std::size_t running = 0; // slots held: handed to a worker and not finished
    // Main-thread callers inside waitUntilAllOperationsAreFinished(); while nonzero, emptying the
    // queue posts a block to the main queue.
    std::size_t mainThreadWaiters = 0;
    EmptyObserverId nextEmptyObserverId = 0;
    // Held through shared pointers so a finish can copy them under the mutex and call them after
    // unlocking.
    std::map<EmptyObserverId, std::shared_ptr<std::function<void()>>> emptyObservers;
    std::shared_ptr<Workers> workers;

    // Starts ready operations in addition order while slots remain. Entries not yet Ready are
    // skipped but keep their place, so a later ready one may start first. Example: width 2,
    // running 1, waiting [A pending, B ready, C ready] starts B, then stops before C since running
    // reaches 2. Readiness is read under the engine mutex, nested inside the queue mutex.
    void dispatch()
    {
        std::vector<std::shared_ptr<Operation>> toStart;
        std::size_t cap;
        {
            std::lock_guard lock(mutex);
            if (suspended || stopping)
                return;
            for (auto it = waiting.begin(); it != waiting.end();) {
                if (width > 0 && running >= std::size_t(width))
                    break;
                Entry& entry = **it;
                bool ready;
                {
                    std::lock_guard engine(operationEngineMutex());
                    ready = OperationEngine::node(*entry.operation)->state == Operation::State::Ready;
                }
                if (!ready) {
                    ++it;
                    continue;
                }
                entry.dispatched = true;
                ++running;
                toStart.push_back(entry.operation);
                it = waiting.erase(it);
            }
            // The workers' thread cap is the width, or kMaxWorkers for an open width.
            cap = width > 0 ? std::size_t(width) : kMaxWorkers;
        }
        for (auto& operation : toStart) {
            workers->run(
                [operation] {
                    operation->start();
                    // A synchronous operation is over when start() returns, whatever an override
                    // of start() did about it; finishing twice does nothing.
                    if (!operation->isAsynchronous())
                        operation->finish();
                },
                cap);
        }
    }

    // An unknown node returns early, so a second finish, or one for an entry already dropped,
    // changes nothing. A dispatched entry frees its slot; an undispatched one, cancelled and
    // finished before starting, is removed from `waiting` through its stored iterator. Observers,
    // the main-thread wake and the follow-up dispatch() run after unlocking.
    void operationFinished(const Operation::Node* node)
    {
        std::shared_ptr<Operation> released; // dropped after the unlock: it may be the last owner
        std::vector<std::shared_ptr<std::function<void()>>> observers;
        bool wakeMainThread = false;
        {
            std::lock_guard lock(mutex);
            auto found = index.find(node);
            if (found == index.end())
                return;
            Entry& entry = *found->second;
            if (entry.dispatched)
                --running;
            else
                waiting.erase(entry.waiting);
            released = std::move(entry.operation);
            entries.erase(found->second);
            index.erase(found);
            if (entries.empty()) {
                // Wakes callers blocked in waitUntilAllOperationsAreFinished() off the main
                // thread.
                emptied.notify_all();
                for (const auto& [id, observer] : emptyObservers)
                    observers.push_back(observer);
                wakeMainThread = mainThreadWaiters > 0;
            }
        }
        released.reset();
        for (const auto& observer : observers)
            (*observer)();
        if (wakeMainThread)
            DispatchQueue::main()->async([] {});
        dispatch();
    }
};

void OperationEngine::queueDispatch(const std::shared_ptr<OperationQueue::Core>& core)
{
    core->dispatch();
}

void OperationEngine::queueOperationFinished(const std::shared_ptr<OperationQueue::Core>& core,
                                             Operation::Node* node)
{
    core->operationFinished(node);
}

OperationQueue::OperationQueue(std::string name)
    : core_(std::make_shared<Core>(std::move(name)))
{
}

OperationQueue::~OperationQueue()
{
    std::vector<std::shared_ptr<Operation>> held;
    {
        std::lock_guard lock(core_->mutex);
        // Keeps dispatch() from starting anything more. The operations are copied under the lock
        // and ended outside it, since finish() reaches operationFinished(), which takes the same
        // mutex; only Pending and Ready ones are cancelled and finished.
        core_->stopping = true;
        for (const auto& entry : core_->entries)
            held.push_back(entry.operation);
    }
    // Nothing more will start them: end what has not started, so that nobody waits on it.
    for (const auto& operation : held) {
        auto state = operation->state();
        if (state == Operation::State::Pending || state == Operation::State::Ready) {
            operation->cancel();
            operation->finish();
        }
    }
    held.clear();
    // Returns once each worker has run its queued jobs and ended, unless called on a worker
    // thread.
    core_->workers->stop();
}

const std::string& OperationQueue::name() const
{
    return core_->name;
}

// Rejects null and, under the engine mutex, any operation already enqueued, executing or finished,
// then marks it enqueued and binds it to this core. The entry goes at the end of `entries` and
// `waiting`, and the final dispatch() may start it at once.
bool OperationQueue::addOperation(std::shared_ptr<Operation> operation)
{
    if (!operation)
        return false;
    const auto& node = OperationEngine::node(*operation);
    {
        std::lock_guard engine(operationEngineMutex());
        if (node->enqueued || node->state == Operation::State::Executing
            || node->state == Operation::State::Finished)
            return false;
        node->enqueued = true;
        node->queue = core_;
    }
    {
        std::lock_guard lock(core_->mutex);
        auto it = core_->entries.insert(core_->entries.end(), Core::Entry {operation, false, {}});
        // std::list keeps both the entry pointer and its stored iterator valid across other
        // insertions and erasures.
        it->waiting = core_->waiting.insert(core_->waiting.end(), &*it);
        core_->index.emplace(node.get(), it);
    }
    // Finished by another thread between the checks above: its finish found no entry to drop.
    if (operation->isFinished())
        core_->operationFinished(node.get());
    core_->dispatch();
    return true;
}

// The operation is returned whether or not the add succeeded.
std::shared_ptr<Operation> OperationQueue::addOperation(std::function<void()> block)
{
    auto operation = BlockOperation::create(std::move(block));
    addOperation(operation);
    return operation;
}

void OperationQueue::cancelAllOperations()
{
    // Cancels a snapshot taken under the lock; cancel() runs outside it, and operations added
    // afterwards are untouched.
    for (const auto& operation : operations())
        operation->cancel();
}

void OperationQueue::setMaxConcurrentOperationCount(std::int64_t width)
{
    {
        std::lock_guard lock(core_->mutex);
        // Values below 1 open the width: 0 and -5 both store -1. Narrowing stops nothing already
        // running; dispatch() only starts fewer.
        core_->width = width < 1 ? kOpenWidth : width;
    }
    core_->dispatch();
}

std::int64_t OperationQueue::maxConcurrentOperationCount() const
{
    std::lock_guard lock(core_->mutex);
    return core_->width;
}

void OperationQueue::setSuspended(bool suspended)
{
    {
        std::lock_guard lock(core_->mutex);
        core_->suspended = suspended;
    }
    // Suspending needs no dispatch; resuming starts what became ready meanwhile.
    if (!suspended)
        core_->dispatch();
}

bool OperationQueue::isSuspended() const
{
    std::lock_guard lock(core_->mutex);
    return core_->suspended;
}

std::vector<std::shared_ptr<Operation>> OperationQueue::operations() const
{
    std::lock_guard lock(core_->mutex);
    std::vector<std::shared_ptr<Operation>> list;
    list.reserve(core_->entries.size());
    for (const auto& entry : core_->entries)
        list.push_back(entry.operation);
    return list;
}

std::size_t OperationQueue::operationCount() const
{
    std::lock_guard lock(core_->mutex);
    return core_->entries.size();
}

bool OperationQueue::isEmpty() const
{
    return operationCount() == 0;
}

OperationQueue::EmptyObserverId OperationQueue::addEmptyObserver(std::function<void()> observer)
{
    std::lock_guard lock(core_->mutex);
    // Ids start at 1 and are never reused within a queue.
    auto id = ++core_->nextEmptyObserverId;
    core_->emptyObservers.emplace(id, std::make_shared<std::function<void()>>(std::move(observer)));
    return id;
}

void OperationQueue::removeEmptyObserver(EmptyObserverId id)
{
    // Declared before the guard, so the removed observer is destroyed after the mutex is released.
    // An observer already copied by a concurrent finish may still run once.
    std::shared_ptr<std::function<void()>> dropped;
    std::lock_guard lock(core_->mutex);
    auto it = core_->emptyObservers.find(id);
    if (it == core_->emptyObservers.end())
        return;
    dropped = std::move(it->second);
    core_->emptyObservers.erase(it);
}

void OperationQueue::waitUntilAllOperationsAreFinished()
{
    // On the main thread with an application, the event loop turns between checks and the counter
    // tells operationFinished() to post a wake-up block when the queue empties; elsewhere, or with
    // no application, the condition variable is used.
    if (isMainThread() && QCoreApplication::instance()) {
        {
            std::lock_guard lock(core_->mutex);
            ++core_->mainThreadWaiters;
        }
        for (;;) {
            {
                std::lock_guard lock(core_->mutex);
                if (core_->entries.empty()) {
                    --core_->mainThreadWaiters;
                    return;
                }
            }
            // The last finish posts an empty block to the main queue, which ends this wait.
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        }
    }
    std::unique_lock lock(core_->mutex);
    core_->emptied.wait(lock, [this] { return core_->entries.empty(); });
}

} // namespace platform
