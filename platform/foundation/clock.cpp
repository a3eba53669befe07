#include "platform/foundation/clock.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <time.h>
#include <unordered_map>

namespace platform {

namespace {

// Timer ids come from one counter for every scheduler, so an id handed out by one (a manual clock
// of a test that has ended) never cancels another's timer by accident.
std::atomic<Scheduler::TimerId> g_nextTimerId {0};

Scheduler::TimerId nextTimerId()
{
    return g_nextTimerId.fetch_add(1) + 1;
}

class SystemClock final : public Clock {
public:
    std::int64_t hostTimeNanoseconds() const override
    {
        timespec ts {};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
    }
    std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
};

// Timers asked for on a thread that has no Qt event loop (a pool worker, a plain std::thread)
// would never fire there, so they fire on this one named thread instead: a plain thread waiting
// for the next deadline (no Qt loop, so nothing of it hides from ThreadSanitizer). It starts on
// first use and stops with the QCoreApplication (or at process exit), dropping what is still
// pending, so no thread outlives the application.
class TimerThread {
public:
    static TimerThread& instance()
    {
        static TimerThread timerThread;
        return timerThread;
    }

    void add(std::chrono::nanoseconds delay, std::function<void()> callback)
    {
        const auto due = std::chrono::steady_clock::now() + std::max(delay, std::chrono::nanoseconds(0));
        {
            std::lock_guard lock(mutex_);
            if (!thread_.joinable()) {
                stopping_ = false;
                thread_ = std::thread([this] { run(); });
                if (QCoreApplication::instance() && !postRoutineAdded_) {
                    postRoutineAdded_ = true;
                    qAddPostRoutine([] { TimerThread::instance().stop(); });
                }
            }
            pending_.emplace(std::make_pair(due, ++sequence_), std::move(callback));
        }
        wake_.notify_one();
    }

    void stop()
    {
        std::thread thread;
        std::map<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>, std::function<void()>> dropped;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            postRoutineAdded_ = false;
            thread.swap(thread_);
            dropped.swap(pending_);
        }
        wake_.notify_all();
        if (thread.joinable())
            thread.join();
    }

    ~TimerThread() { stop(); }

private:
    void run()
    {
        pthread_setname_np(pthread_self(), "platform.timers");
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            if (pending_.empty()) {
                wake_.wait(lock);
                continue;
            }
            auto first = pending_.begin();
            if (first->first.first > std::chrono::steady_clock::now()) {
                wake_.wait_until(lock, first->first.first);
                continue;
            }
            auto callback = std::move(first->second);
            pending_.erase(first);
            lock.unlock();
            callback();
            callback = nullptr;
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread thread_;
    bool stopping_ = false;
    bool postRoutineAdded_ = false;
    std::uint64_t sequence_ = 0; // ties fire in the order they were asked for
    std::map<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>, std::function<void()>> pending_;
};

// The parent of the scheduler's pending timers on one loop thread. A queue thread that ends with
// timers still waiting takes them with it (they would leak otherwise: a QTimer of a thread whose
// loop is gone never fires, so never deletes itself).
QObject* timerParentOfThisThread()
{
    thread_local std::unique_ptr<QObject> parent;
    if (!parent)
        parent = std::make_unique<QObject>();
    return parent.get();
}

// Each scheduled callback is a single-shot QTimer living in the scheduling thread (or a deadline
// on the timer thread when the scheduling thread runs no loop). Cancellation from another thread
// cannot stop the timer directly, so the timer's callback checks a shared flag.
class SystemScheduler final : public Scheduler {
public:
    TimerId schedule(std::chrono::nanoseconds delay, std::function<void()> callback) override
    {
        auto id = nextTimerId();
        auto cancelled = std::make_shared<std::atomic<bool>>(false);
        {
            std::lock_guard lock(mutex_);
            cancelled_[id] = cancelled;
        }
        if (!QAbstractEventDispatcher::instance(QThread::currentThread())) {
            TimerThread::instance().add(delay, [this, id, cancelled, cb = std::move(callback)] {
                {
                    std::lock_guard lock(mutex_);
                    cancelled_.erase(id);
                }
                if (!cancelled->load())
                    cb();
            });
            return id;
        }
        startTimer(id, delay, std::move(cancelled), std::move(callback));
        return id;
    }

    void cancel(TimerId id) override
    {
        std::lock_guard lock(mutex_);
        auto it = cancelled_.find(id);
        if (it == cancelled_.end())
            return;
        it->second->store(true);
        cancelled_.erase(it);
    }

private:
    void startTimer(TimerId id, std::chrono::nanoseconds delay, std::shared_ptr<std::atomic<bool>> cancelled,
                    std::function<void()> callback)
    {
        auto* timer = new QTimer(timerParentOfThisThread());
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(delay + std::chrono::microseconds(999));
        QObject::connect(timer, &QTimer::timeout, timer, [this, id, cancelled, timer, cb = std::move(callback)]() {
            timer->deleteLater();
            {
                std::lock_guard lock(mutex_);
                cancelled_.erase(id);
            }
            if (!cancelled->load())
                cb();
        });
        timer->start(int(std::max<std::int64_t>(0, ms.count())));
    }

    std::mutex mutex_;
    std::unordered_map<TimerId, std::shared_ptr<std::atomic<bool>>> cancelled_;
};

std::mutex g_mutex;
std::shared_ptr<Clock> g_clock;
std::shared_ptr<Scheduler> g_scheduler;

} // namespace

// Never destroyed: threads that outlive main (queues still working while the process exits) may
// still ask for the time.
std::shared_ptr<Clock> systemClock()
{
    static auto* instance = new std::shared_ptr<Clock>(std::make_shared<SystemClock>());
    return *instance;
}

std::shared_ptr<Scheduler> systemScheduler()
{
    static auto* instance = new std::shared_ptr<Scheduler>(std::make_shared<SystemScheduler>());
    return *instance;
}

Clock& clock()
{
    std::lock_guard lock(g_mutex);
    return g_clock ? *g_clock : *systemClock();
}

Scheduler& scheduler()
{
    std::lock_guard lock(g_mutex);
    return g_scheduler ? *g_scheduler : *systemScheduler();
}

void setClock(std::shared_ptr<Clock> clock)
{
    std::lock_guard lock(g_mutex);
    g_clock = std::move(clock);
}

void setScheduler(std::shared_ptr<Scheduler> scheduler)
{
    std::lock_guard lock(g_mutex);
    g_scheduler = std::move(scheduler);
}

struct ManualClock::State {
    mutable std::recursive_mutex mutex;
    std::int64_t host = 0;
    std::chrono::system_clock::time_point wallStart;
    std::int64_t hostStart = 0;
    // Keyed by (due time, id): ties fire in scheduling order.
    std::map<std::pair<std::int64_t, TimerId>, std::function<void()>> pending;
};

ManualClock::ManualClock(std::int64_t startHost, std::chrono::system_clock::time_point startWall)
    : state_(std::make_unique<State>())
{
    state_->host = startHost;
    state_->hostStart = startHost;
    state_->wallStart = startWall;
}

ManualClock::~ManualClock() = default;

std::int64_t ManualClock::hostTimeNanoseconds() const
{
    std::lock_guard lock(state_->mutex);
    return state_->host;
}

std::chrono::system_clock::time_point ManualClock::now() const
{
    std::lock_guard lock(state_->mutex);
    return state_->wallStart + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                   std::chrono::nanoseconds(state_->host - state_->hostStart));
}

Scheduler::TimerId ManualClock::schedule(std::chrono::nanoseconds delay, std::function<void()> callback)
{
    std::lock_guard lock(state_->mutex);
    auto id = nextTimerId();
    auto due = state_->host + std::max<std::int64_t>(0, delay.count());
    state_->pending.emplace(std::make_pair(due, id), std::move(callback));
    return id;
}

void ManualClock::cancel(TimerId id)
{
    std::lock_guard lock(state_->mutex);
    for (auto it = state_->pending.begin(); it != state_->pending.end(); ++it) {
        if (it->first.second == id) {
            state_->pending.erase(it);
            return;
        }
    }
}

void ManualClock::advance(std::chrono::nanoseconds by)
{
    std::int64_t target;
    {
        std::lock_guard lock(state_->mutex);
        target = state_->host + std::max<std::int64_t>(0, by.count());
    }
    for (;;) {
        std::function<void()> callback;
        {
            std::lock_guard lock(state_->mutex);
            auto it = state_->pending.begin();
            if (it == state_->pending.end() || it->first.first > target)
                break;
            state_->host = std::max(state_->host, it->first.first);
            callback = std::move(it->second);
            state_->pending.erase(it);
        }
        callback();
    }
    std::lock_guard lock(state_->mutex);
    state_->host = std::max(state_->host, target);
}

void ManualClock::runDue()
{
    advance(std::chrono::nanoseconds(0));
}

std::size_t ManualClock::pendingCount() const
{
    std::lock_guard lock(state_->mutex);
    return state_->pending.size();
}

ManualClockScope::ManualClockScope()
    : clock_(std::make_shared<ManualClock>())
{
    setClock(clock_);
    setScheduler(clock_);
}

ManualClockScope::~ManualClockScope()
{
    setClock(nullptr);
    setScheduler(nullptr);
}

} // namespace platform
