#include "platform/dispatch/dispatch_queue.h"

#include "platform/foundation/clock.h"

#include <QCoreApplication>
#include <QObject>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <pthread.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

std::atomic<std::uint64_t> g_nextQueueId {1};

struct Frame {
    std::uint64_t id;
    std::shared_ptr<const std::string> label;
};

// The queues whose blocks the calling thread is running, innermost last. A queue thread has its
// own queue at the bottom; synchronous hops that run inline push on top.
thread_local std::vector<Frame> t_frames;

} // namespace

// Marks the calling thread as running a block of the queue for the lifetime of the frame.
struct QueueFrame {
    explicit QueueFrame(std::uint64_t id, std::shared_ptr<const std::string> label)
    {
        t_frames.push_back(Frame {id, std::move(label)});
    }
    explicit QueueFrame(const DispatchQueue& queue)
        : QueueFrame(queue.id_, queue.label_)
    {
    }
    ~QueueFrame() { t_frames.pop_back(); }
    QueueFrame(const QueueFrame&) = delete;
    QueueFrame& operator=(const QueueFrame&) = delete;
};

bool isMainThread()
{
    if (auto* app = QCoreApplication::instance())
        return QThread::currentThread() == app->thread();
    return ::syscall(SYS_gettid) == ::getpid();
}

void setCurrentThreadName(const std::string& name)
{
    // The kernel keeps 15 bytes and a terminator; a cut through a UTF-8 sequence would leave an
    // invalid name in ps and gdb, so back up to the start of the sequence.
    std::size_t length = std::min<std::size_t>(name.size(), 15);
    if (length < name.size()) {
        while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80)
            --length;
    }
    pthread_setname_np(pthread_self(), name.substr(0, length).c_str());
}

namespace {

// The global concurrent queue's workers. Started on first use, stopped (after running what was
// submitted) with the QCoreApplication or at process exit; a later submission starts them again.
class ConcurrentPool {
public:
    static ConcurrentPool& instance()
    {
        static ConcurrentPool pool;
        return pool;
    }

    void configure(std::uint64_t id, std::shared_ptr<const std::string> label)
    {
        std::lock_guard lock(mutex_);
        id_ = id;
        label_ = std::move(label);
    }

    void post(std::function<void()> block)
    {
        std::unique_lock lock(mutex_);
        if (workers_.empty()) {
            const unsigned width = std::max(2u, std::thread::hardware_concurrency());
            for (unsigned i = 0; i < width; ++i)
                workers_.emplace_back([this] { work(); });
            if (QCoreApplication::instance() && !postRoutineAdded_) {
                postRoutineAdded_ = true;
                qAddPostRoutine([] { ConcurrentPool::instance().stop(); });
            }
        }
        blocks_.push_back(std::move(block));
        lock.unlock();
        wake_.notify_one();
    }

    void stop()
    {
        std::vector<std::thread> workers;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            workers.swap(workers_);
        }
        wake_.notify_all();
        for (auto& worker : workers) {
            if (worker.get_id() == std::this_thread::get_id())
                worker.detach(); // the last block of the pool let the process go: cannot join self
            else
                worker.join();
        }
        std::lock_guard lock(mutex_);
        stopping_ = false;
        postRoutineAdded_ = false;
    }

    ~ConcurrentPool() { stop(); }

private:
    void work()
    {
        std::uint64_t id;
        std::shared_ptr<const std::string> label;
        {
            std::lock_guard lock(mutex_);
            id = id_;
            label = label_;
        }
        setCurrentThreadName(*label);
        QueueFrame frame(id, label);
        for (;;) {
            std::function<void()> block;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return stopping_ || !blocks_.empty(); });
                if (blocks_.empty())
                    return; // stopping, and everything submitted has run
                block = std::move(blocks_.front());
                blocks_.pop_front();
            }
            block();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> blocks_;
    std::vector<std::thread> workers_;
    bool stopping_ = false;
    bool postRoutineAdded_ = false;
    std::uint64_t id_ = 0;
    std::shared_ptr<const std::string> label_ = std::make_shared<const std::string>("platform.global");
};

} // namespace

// The thread and event loop of one serial queue.
class SerialLoop : public std::enable_shared_from_this<SerialLoop> {
public:
    SerialLoop(std::uint64_t id, std::shared_ptr<const std::string> label)
        : id_(id)
        , label_(std::move(label))
    {
    }

    void start()
    {
        thread_ = new LoopThread(id_, label_);
        thread_->setObjectName(QString::fromStdString(*label_));
        context_ = new QObject;
        context_->moveToThread(thread_);
        thread_->start();
        registerForShutdown(shared_from_this());
    }

    bool post(std::function<void()> block)
    {
        std::lock_guard lock(mutex_);
        if (stopped_)
            return false;
        QMetaObject::invokeMethod(context_, std::move(block), Qt::QueuedConnection);
        return true;
    }

    // Runs what was submitted before, then ends the loop and joins the thread. Idempotent.
    void stop()
    {
        QThread* thread = nullptr;
        {
            std::lock_guard lock(mutex_);
            if (stopped_)
                return;
            stopped_ = true;
            thread = thread_;
            // Posted under the lock that admits blocks, so it is the last event of the loop.
            QMetaObject::invokeMethod(
                context_,
                [context = context_] {
                    context->deleteLater(); // the thread's end runs deferred deletions
                    QThread::currentThread()->quit();
                },
                Qt::QueuedConnection);
            context_ = nullptr;
        }
        if (QThread::currentThread() != thread) {
            thread->wait();
            delete thread;
            return;
        }
        // The last owner let go inside one of the queue's own blocks: the thread cannot join
        // itself, so the main loop reaps it once it has run out.
        if (QCoreApplication::instance()) {
            DispatchQueue::main()->async([thread] {
                thread->wait();
                delete thread;
            });
        }
    }

private:
    class LoopThread final : public QThread {
    public:
        LoopThread(std::uint64_t id, std::shared_ptr<const std::string> label)
            : id_(id)
            , label_(std::move(label))
        {
        }

    protected:
        void run() override
        {
            setCurrentThreadName(*label_);
            QueueFrame frame(id_, label_);
            exec();
        }

    private:
        std::uint64_t id_;
        std::shared_ptr<const std::string> label_;
    };

    // Serial queues still owned when the QCoreApplication goes away are stopped then.
    static void registerForShutdown(const std::shared_ptr<SerialLoop>& loop)
    {
        static std::mutex mutex;
        static std::vector<std::weak_ptr<SerialLoop>> loops;
        static bool postRoutineAdded = false;
        std::lock_guard lock(mutex);
        std::erase_if(loops, [](const auto& weak) { return weak.expired(); });
        loops.push_back(loop);
        if (!postRoutineAdded && QCoreApplication::instance()) {
            postRoutineAdded = true;
            qAddPostRoutine([] {
                std::vector<std::weak_ptr<SerialLoop>> pending;
                {
                    std::lock_guard lock(mutex);
                    pending.swap(loops);
                    postRoutineAdded = false;
                }
                for (auto& weak : pending) {
                    if (auto alive = weak.lock())
                        alive->stop();
                }
            });
        }
    }

    std::uint64_t id_;
    std::shared_ptr<const std::string> label_;
    std::mutex mutex_;
    bool stopped_ = false;
    QThread* thread_ = nullptr;
    QObject* context_ = nullptr;
};

DispatchQueue::DispatchQueue(Kind kind, std::string label)
    : kind_(kind)
    , id_(g_nextQueueId.fetch_add(1))
    , label_(std::make_shared<const std::string>(std::move(label)))
{
}

DispatchQueue::~DispatchQueue()
{
    if (loop_)
        loop_->stop();
}

std::shared_ptr<DispatchQueue> DispatchQueue::main()
{
    static const std::shared_ptr<DispatchQueue> queue(new DispatchQueue(Kind::Main, "main"));
    return queue;
}

std::shared_ptr<DispatchQueue> DispatchQueue::global()
{
    static const std::shared_ptr<DispatchQueue> queue = [] {
        std::shared_ptr<DispatchQueue> made(new DispatchQueue(Kind::Concurrent, "platform.global"));
        ConcurrentPool::instance().configure(made->id_, made->label_);
        return made;
    }();
    return queue;
}

std::shared_ptr<DispatchQueue> DispatchQueue::createSerial(std::string label)
{
    std::shared_ptr<DispatchQueue> queue(new DispatchQueue(Kind::Serial, std::move(label)));
    queue->loop_ = std::make_shared<SerialLoop>(queue->id_, queue->label_);
    queue->loop_->start();
    return queue;
}

std::string DispatchQueue::currentLabel()
{
    if (!t_frames.empty())
        return *t_frames.back().label;
    if (isMainThread())
        return "main";
    return {};
}

bool DispatchQueue::isCurrent() const
{
    if (kind_ == Kind::Main)
        return isMainThread();
    return std::any_of(t_frames.begin(), t_frames.end(), [this](const Frame& frame) { return frame.id == id_; });
}

void DispatchQueue::async(std::function<void()> block)
{
    switch (kind_) {
    case Kind::Main:
        if (auto* app = QCoreApplication::instance())
            QMetaObject::invokeMethod(app, std::move(block), Qt::QueuedConnection);
        return;
    case Kind::Serial:
        loop_->post(std::move(block));
        return;
    case Kind::Concurrent:
        ConcurrentPool::instance().post(std::move(block));
        return;
    }
}

bool DispatchQueue::sync(const std::function<void()>& block)
{
    if (isCurrent() || kind_ == Kind::Concurrent) {
        QueueFrame frame(*this);
        block();
        return true;
    }
    std::promise<void> done;
    auto ran = done.get_future();
    auto hop = [&block, &done] {
        try {
            block();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    };
    bool accepted = true;
    if (kind_ == Kind::Main) {
        auto* app = QCoreApplication::instance();
        accepted = app != nullptr;
        if (accepted)
            QMetaObject::invokeMethod(app, std::function<void()>(hop), Qt::QueuedConnection);
    } else {
        accepted = loop_->post(hop);
    }
    if (!accepted)
        return false;
    ran.get();
    return true;
}

void DispatchQueue::after(std::chrono::nanoseconds delay, std::function<void()> block)
{
    std::weak_ptr<DispatchQueue> weak = weak_from_this();
    scheduler().schedule(delay, [weak, block = std::move(block)]() mutable {
        if (auto queue = weak.lock())
            queue->async(std::move(block));
    });
}

} // namespace platform
