#include "HVFramework/Ordano/ODOperationTask.h"

#include "HVFramework/HVFoundation/HVLogger.h"
#include "HVFramework/Lumeq/LQListenable.h"
#include "HVFramework/Ordano/ODURLHitTask.h"
#include "HVFramework/HVFoundation/Dispatcher.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/exception.h"
#include "platform/foundation/format.h"

#include <chrono>
#include <cmath>
#include <condition_variable>

using platform::DispatchQueue;
using platform::Value;

// The task's stand-in in the dispatch engine. It reports itself asynchronous whatever the task's
// kind, so the engine never ends it when start() returns: the slot is released by the task's own
// finish on the main queue, after isFinished has turned YES. A queue of width 1 thus starts its
// next task only once observers have seen the previous one finish.
class ODOperationTask::EngineOperation : public platform::Operation {
public:
    // However the operation ends (the task's finish, or a queue retiring it unstarted as the
    // queue goes away, with no main loop left to turn) it lets go of its task at once: the task
    // and its operation hold each other until then.
    EngineOperation()
    {
        platform::Operation::setCompletionBlock([this] { ended(); });
    }

    bool isAsynchronous() const override { return true; }

    void start() override
    {
        if (!markExecuting())
            return;
        auto task = task_.lock();
        if (!task) {
            finish();
            return;
        }
        // A synchronous task's work keeps its worker until it returns, even when the task was
        // cancelled (and so published finished) meanwhile: the slot is held for both.
        const bool synchronous = !task->isConcurrent();
        if (synchronous)
            ++holds_;
        try {
            task->start();
        } catch (const platform::Exception& exception) {
            // A worker thread has nobody to raise to: the run ends failed instead of ending the
            // process.
            task->log(platform::format("Task raised %@: %@", {Value(exception.name()), Value(exception.reason())}));
            task->setError(platform::Error::make("ODOperationTaskErrorDomain", -1, exception.reason()));
            task->fail();
            task->setFinished();
        }
        if (synchronous)
            release();
    }

    // Gives up one hold on the slot; the last one finishes the operation (exactly once) and lets
    // go of the task.
    // Callers hold the task, so the operation outlives the finish.
    void release()
    {
        if (--holds_ != 0)
            return;
        finish();
    }

    void retain(std::shared_ptr<ODOperationTask> task)
    {
        std::lock_guard lock(retainedMutex_);
        if (!isFinished()) // ended() has run or will run after this
            retained_ = std::move(task);
    }

    // The task's own completion block, run on the main thread once the operation has finished.
    void setUserCompletion(std::function<void()> block)
    {
        std::lock_guard lock(retainedMutex_);
        if (!isFinished())
            userCompletion_.swap(block);
    }

    void cancel() override
    {
        if (auto task = task_.lock())
            task->cancel();
        else
            Operation::cancel();
    }

    void cancelEngine() { Operation::cancel(); }

    std::weak_ptr<ODOperationTask> task_;

private:
    // The completion of the engine operation, on the thread that finished it, as the last thing.
    void ended()
    {
        std::function<void()> user;
        std::shared_ptr<ODOperationTask> retained;
        {
            std::lock_guard lock(retainedMutex_);
            user.swap(userCompletion_);
            retained.swap(retained_);
        }
        if (user)
            Dispatcher::create(DispatchQueue::main(), true)->setBlock(user);
        // `retained` may take the task, and this operation with it: nothing here is used after.
    }

    // One hold for the published finish, one more while a synchronous task's work runs.
    std::atomic<int> holds_{1};
    std::mutex retainedMutex_;
    // Set while an operation queue holds the operation, so the queue keeps its task alive.
    std::shared_ptr<ODOperationTask> retained_;
    std::function<void()> userCompletion_;
};

namespace {

std::mutex& decodersMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::map<std::string, ODOperationTask::Decoder>& decoders()
{
    static std::map<std::string, ODOperationTask::Decoder> table{
        {"ODOperationTask", [] { return ODOperationTask::taskWithIdentifier(Value(), Value()); }},
        {"ODURLHitTask", [] { return ODURLHitTask::taskWithIdentifier(Value(), Value(), std::string()); }},
    };
    return table;
}

} // namespace

ODOperationTask::ODOperationTask()
{
    auto operation = std::make_shared<EngineOperation>();
    operation_ = operation;
}

ODOperationTaskRef ODOperationTask::taskWithIdentifier(Value identifier, Value title)
{
    auto task = platform::makeObject<ODOperationTask>();
    task->initWithIdentifier(std::move(identifier), std::move(title));
    return task;
}

void ODOperationTask::initWithIdentifier(Value identifier, Value title)
{
    static_cast<EngineOperation&>(*operation_).task_ = sharedFromThis<ODOperationTask>();
    {
        std::lock_guard lock(mutex_);
        identifier_ = std::move(identifier);
        title_ = std::move(title);
    }
    setIndeterminate(true);
}

void ODOperationTask::declareClass(platform::ClassDeclaration<ODOperationTask>& d)
{
    using T = ODOperationTask;
    d.property("isExecuting", std::function<Value(const T&)>([](const T& t) { return Value(t.isExecuting()); }));
    d.property("isFinished", std::function<Value(const T&)>([](const T& t) { return Value(t.isFinished()); }));
    d.property("isCancelled", std::function<Value(const T&)>([](const T& t) { return Value(t.isCancelled()); }));
    d.property("isFailed", std::function<Value(const T&)>([](const T& t) { return Value(t.isFailed()); }));
    d.property("isEnqueued", std::function<Value(const T&)>([](const T& t) { return Value(t.isEnqueued()); }));
    d.property("isIndeterminate", std::function<Value(const T&)>([](const T& t) { return Value(t.isIndeterminate()); }));
    d.property("progress", std::function<Value(const T&)>([](const T& t) { return Value(t.progress()); }));
    d.property("paused", std::function<Value(const T&)>([](const T& t) { return Value(t.paused()); }));
    d.property("failedAttemptsCount",
               std::function<Value(const T&)>([](const T& t) { return Value(t.failedAttemptsCount()); }));
    d.property(
        "identifier", [](const T& t) { return t.identifier(); }, [](T& t, const Value& v) { t.setIdentifier(v); });
    d.property(
        "title", [](const T& t) { return t.title(); }, [](T& t, const Value& v) { t.setTitle(v); });
    d.property(
        "result", [](const T& t) { return t.result(); }, [](T& t, const Value& v) { t.setResult(v); });
    d.property(
        "error", [](const T& t) { return Value(t.error()); }, [](T& t, const Value& v) { t.setError(v.error()); });
}

// ---- Properties ----

Value ODOperationTask::title() const
{
    std::lock_guard lock(mutex_);
    return title_;
}

Value ODOperationTask::identifier() const
{
    std::lock_guard lock(mutex_);
    return identifier_;
}

Value ODOperationTask::result() const
{
    std::lock_guard lock(mutex_);
    return result_;
}

platform::ErrorRef ODOperationTask::error() const
{
    std::lock_guard lock(mutex_);
    return error_;
}

// Error and result are set by the work on whatever thread it runs. Observers hear of them on the
// main thread only: a change made elsewhere is stored at once and announced there afterwards.
void ODOperationTask::storeAnnounced(std::string_view key, const std::function<void()>& store)
{
    auto locked = [&] {
        std::lock_guard lock(mutex_);
        store();
    };
    if (platform::isMainThread()) {
        changeValueForKey(key, locked);
        return;
    }
    locked();
    auto self = sharedFromThis<ODOperationTask>();
    Dispatcher::create(DispatchQueue::main(), false)->setBlock([self, key = std::string(key)] { self->changeValueForKey(key, [] {}); });
}

void ODOperationTask::setError(platform::ErrorRef error)
{
    storeAnnounced("error", [&] { error_ = std::move(error); });
}

void ODOperationTask::setResult(Value result)
{
    storeAnnounced("result", [&] { result_ = std::move(result); });
}

void ODOperationTask::setIdentifier(Value identifier)
{
    changeValueForKey("identifier", [&] {
        std::lock_guard lock(mutex_);
        identifier_ = std::move(identifier);
    });
}

void ODOperationTask::setTitle(Value title)
{
    changeValueForKey("title", [&] {
        std::lock_guard lock(mutex_);
        title_ = std::move(title);
    });
}

namespace {
// Flags announce only real changes: observers count transitions, not writes.
template <class T, class U>
void storeAndNotify(platform::Object& object, std::atomic<T>& field, U value, std::string_view key)
{
    if (field.load() == static_cast<T>(value))
        return;
    object.changeValueForKey(key, [&] { field.store(static_cast<T>(value)); });
}
} // namespace

void ODOperationTask::setIndeterminate(bool indeterminate) { storeAndNotify(*this, indeterminate_, indeterminate, "isIndeterminate"); }
void ODOperationTask::setProgressValue(double progress) { storeAndNotify(*this, progress_, progress, "progress"); }
void ODOperationTask::setIsEnqueued(bool enqueued) { storeAndNotify(*this, enqueued_, enqueued, "isEnqueued"); }
void ODOperationTask::setIsExecuting(bool executing) { storeAndNotify(*this, executing_, executing, "isExecuting"); }
void ODOperationTask::setIsFinished(bool finished) { storeAndNotify(*this, finished_, finished, "isFinished"); }
void ODOperationTask::setIsCancelled(bool cancelled) { storeAndNotify(*this, cancelled_, cancelled, "isCancelled"); }
void ODOperationTask::setIsFailed(bool failed) { storeAndNotify(*this, failed_, failed, "isFailed"); }

void ODOperationTask::setPaused(bool paused)
{
    storeAndNotify(*this, paused_, paused, "paused");
    // A paused task is not ready: its queue does not start it until it is resumed.
    operation_->setOnHold(paused);
}

bool ODOperationTask::isReady() const { return operation_->isReady() && !paused(); }

// ---- Running ----

void ODOperationTask::start()
{
    // Ended before it started (cancelled or finished by hand): its work never runs.
    if (terminal()) {
        setFinished();
        return;
    }
    auto self = sharedFromThis<ODOperationTask>();
    // Blocks of one task run in submission order: a finish submitted before this one (a task
    // cancelled before it started) has already run, one submitted after it runs later. So the
    // published flag, not the terminal claim, tells whether the task may still show as executing.
    Dispatcher::create(DispatchQueue::main(), false)->setBlock([self] {
        if (!self->isFinished())
            self->setIsExecuting(true);
    });
    main();
    if (error())
        fail();
    setFinished();
}

void ODOperationTask::main()
{
    if (terminal() || cancelRequested())
        return;
    if (dependencyFailed()) {
        cancel();
        return;
    }
    log(platform::format("Starting task: %@", {Value(description())}));
    task();
    while (error()) {
        if (failedAttemptsCount() >= retryAttempts())
            break;
        log(platform::format("Retrying failed task with error: %@", {Value(error())}));
        sleepFor(retryTimeInterval());
        setError(nullptr);
        if (cancelRequested())
            break;
        task();
        ++failedAttemptsCount_;
    }
}

void ODOperationTask::task() { throw platform::Exception::mustOverride("task", className()); }

bool ODOperationTask::dependencyFailed() const
{
    // The dependency's own state: its published flags reach the main thread later, and the
    // engine may start this task before then.
    for (const auto& dependency : dependencies()) {
        if (dependency->endedCancelled() || dependency->error())
            return true;
    }
    return false;
}

bool ODOperationTask::endedCancelled() const
{
    const End end = end_.load();
    if (end == End::Cancelled || isCancelled())
        return true;
    return end == End::None && operation_->isCancelled();
}

bool ODOperationTask::cancelRequested() const
{
    return end_.load() == End::Cancelled || isCancelled() || operation_->isCancelled();
}

bool ODOperationTask::claimEnd(End end)
{
    End none = End::None;
    return end_.compare_exchange_strong(none, end);
}

void ODOperationTask::cancel()
{
    // The claim comes before the engine's cancel: that cancel can make dependents ready at once,
    // and they must find this task cancelled.
    setCancelled();
    static_cast<EngineOperation&>(*operation_).cancelEngine();
}

void ODOperationTask::pause()
{
    Dispatcher::create(DispatchQueue::main(), true)->setBlock([this] { setPaused(true); });
}

void ODOperationTask::resume()
{
    Dispatcher::create(DispatchQueue::main(), true)->setBlock([this] { setPaused(false); });
}

// ---- Outcome ----

void ODOperationTask::setFailedWithError(platform::ErrorRef error) { setError(std::move(error)); }

void ODOperationTask::fail()
{
    if (terminal()) {
        log(platform::format("Ignored failure of ended task: %@ with error:%@", {Value(description()), Value(error())}));
        return;
    }
    auto self = sharedFromThis<ODOperationTask>();
    Dispatcher::create(DispatchQueue::main(), false)->setBlock([self] {
        self->log(platform::format("Failed task: %@ with error:%@", {Value(self->description()), Value(self->error())}));
        self->setIsFailed(true);
    });
}

void ODOperationTask::setFinished()
{
    claimEnd(End::Finished); // nothing when a cancel claimed the end first
    if (finishSubmitted_.exchange(true))
        return;
    auto self = sharedFromThis<ODOperationTask>();
    Dispatcher::create(DispatchQueue::main(), false)->setBlock([self] {
        self->log(platform::format("Finished task: %@", {Value(self->description())}));
        self->setIsExecuting(false);
        self->setIsFinished(true);
        static_cast<EngineOperation&>(*self->operation_).release();
    });
}

void ODOperationTask::setCancelled()
{
    if (!claimEnd(End::Cancelled))
        return;
    auto self = sharedFromThis<ODOperationTask>();
    Dispatcher::create(DispatchQueue::main(), false)->setBlock([self] {
        self->log(platform::format("Cancelled task: %@", {Value(self->description())}));
        self->setIsCancelled(true);
    });
    setFinished();
}

void ODOperationTask::updateProgress(double progress)
{
    Dispatcher::create(DispatchQueue::main(), true)->setBlock([this, progress] {
        setIndeterminate(false);
        setProgressValue(progress);
    });
}

void ODOperationTask::updateIndeterminate(bool indeterminate)
{
    Dispatcher::create(DispatchQueue::main(), true)->setBlock([this, indeterminate] { setIndeterminate(indeterminate); });
}

void ODOperationTask::setChanged()
{
    Dispatcher::create(DispatchQueue::main(), true)->setBlock([this] {
        notifyListeners<ITaskListener>([this](ITaskListener& listener) { listener.taskDidChange(*this); });
    });
}

void ODOperationTask::setCompletionBlock(std::function<void()> block)
{
    static_cast<EngineOperation&>(*operation_).setUserCompletion(std::move(block));
}

std::shared_ptr<platform::Operation> ODOperationTask::enqueuedOperation()
{
    if (!terminal())
        static_cast<EngineOperation&>(*operation_).retain(sharedFromThis<ODOperationTask>());
    return operation_;
}

// ---- Dependencies ----

void ODOperationTask::addDependency(const ODOperationTaskRef& dependency)
{
    if (!dependency || dependency.get() == this)
        return;
    {
        std::lock_guard lock(mutex_);
        for (const auto& existing : dependencies_) {
            if (existing == dependency)
                return;
        }
        dependencies_.push_back(dependency);
    }
    operation_->addDependency(dependency->operation_);
}

void ODOperationTask::removeDependency(const ODOperationTaskRef& dependency)
{
    if (!dependency)
        return;
    {
        std::lock_guard lock(mutex_);
        std::erase(dependencies_, dependency);
    }
    operation_->removeDependency(dependency->operation_);
}

std::vector<ODOperationTaskRef> ODOperationTask::dependencies() const
{
    std::lock_guard lock(mutex_);
    return dependencies_;
}

// ---- Identity and text ----

bool ODOperationTask::isEqual(const platform::Object& other) const
{
    auto* task = dynamic_cast<const ODOperationTask*>(&other);
    if (!task)
        return false;
    if (task == this)
        return true;
    // A task without an identifier is only itself: two unnamed tasks are not one task (a signal
    // would take the second start of a broadcast for the first and never pass it on).
    const platform::Value mine = identifier();
    return !mine.isNil() && mine.isEqual(task->identifier());
}

std::string ODOperationTask::description() const
{
    return plainDescription() + platform::format("[ID:%@%@%@%@]",
                                                 {identifier(), Value(paused() ? ", paused" : ""),
                                                  Value(isFinished() ? ", finished" : ""),
                                                  Value(isCancelled() ? ", cancelled" : "")});
}

void ODOperationTask::log(const std::string& message) const { HVLog(kLogModule, HVLogSource(classInfo()), kLogLevel, message); }

void ODOperationTask::sleepFor(double seconds)
{
    if (!(seconds > 0))
        return;
    struct Wake {
        std::mutex mutex;
        std::condition_variable condition;
        bool due = false;
    };
    auto wake = std::make_shared<Wake>();
    platform::scheduler().schedule(std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9)), [wake] {
        std::lock_guard lock(wake->mutex);
        wake->due = true;
        wake->condition.notify_all();
    });
    std::unique_lock lock(wake->mutex);
    wake->condition.wait(lock, [&] { return wake->due; });
}

// ---- Archiving ----

void ODOperationTask::encodeWithCoder(ODCoder& coder) const
{
    coder.setClassName(className());
    coder.encodeObject(identifier(), "identifier");
    coder.encodeObject(title(), "title");
    coder.encodeDouble(progress(), "progress");
    coder.encodeBool(isIndeterminate(), "isIndeterminate");
    coder.encodeBool(paused(), "isPaused");
    coder.encodeInteger(static_cast<std::int64_t>(failedAttemptsCount()), "failedAttemptsCount");
    coder.encodeInteger(static_cast<std::int64_t>(retryAttempts()), "retryAttempts");
    // Whole seconds, truncated toward zero: the format has always stored an integer here.
    coder.encodeInteger(static_cast<std::int64_t>(std::trunc(retryTimeInterval())), "retryTimeInterval");
}

void ODOperationTask::initWithCoder(const ODCoder& coder)
{
    static_cast<EngineOperation&>(*operation_).task_ = sharedFromThis<ODOperationTask>();
    {
        std::lock_guard lock(mutex_);
        identifier_ = coder.decodeObject("identifier");
        title_ = coder.decodeObject("title");
    }
    progress_.store(coder.decodeDouble("progress"));
    indeterminate_.store(coder.decodeBool("isIndeterminate"));
    paused_.store(coder.decodeBool("isPaused"));
    operation_->setOnHold(paused_.load());
    failedAttemptsCount_.store(static_cast<std::uint64_t>(coder.decodeInteger("failedAttemptsCount")));
    retryAttempts_.store(static_cast<std::uint64_t>(coder.decodeInteger("retryAttempts")));
    retryTimeInterval_.store(static_cast<double>(coder.decodeInteger("retryTimeInterval")));
}

void ODOperationTask::registerArchivedClass(const std::string& className, Decoder makeEmpty)
{
    std::lock_guard lock(decodersMutex());
    decoders()[className] = std::move(makeEmpty);
}

ODOperationTaskRef ODOperationTask::taskWithCoder(const ODCoder& coder)
{
    Decoder make;
    {
        std::lock_guard lock(decodersMutex());
        auto found = decoders().find(coder.className());
        if (found == decoders().end())
            return nullptr;
        make = found->second;
    }
    auto task = make();
    if (task)
        task->initWithCoder(coder);
    return task;
}
