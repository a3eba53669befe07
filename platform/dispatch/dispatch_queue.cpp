#include "platform/dispatch/dispatch_queue.h"

#include "platform/dispatch/queue_thread_labels.h"
#include "platform/system/thread_signal_stack.h"
#include "platform/foundation/clock.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QObject>
#include <QSocketNotifier>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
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
    std::weak_ptr<DispatchQueue> queue;
};

// The queues whose blocks the calling thread is running, innermost last. A queue thread has its
// own queue at the bottom; synchronous hops that run inline push on top.
thread_local std::vector<Frame> t_frames;

// The blocks waiting for one Qt loop: a FIFO under a mutex, and an eventfd that a socket notifier
// on the loop's thread watches. Nothing crosses threads through Qt's own event posting, so every
// hand-over is visible to ThreadSanitizer, and the order is ours alone.
class Inbox {
public:
    Inbox()
        : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
    }
    ~Inbox()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Inbox(const Inbox&) = delete;
    Inbox& operator=(const Inbox&) = delete;

    // On the loop's thread, before or after blocks arrive: the notifier is level-triggered.
    void attach()
    {
        notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { drain(); });
    }
    // On the loop's thread.
    void detach() { notifier_.reset(); }

    // False once closed: the block is dropped.
    bool post(std::function<void()> block)
    {
        {
            std::lock_guard lock(mutex_);
            if (closed_)
                return false;
            blocks_.push_back(std::move(block));
        }
        wake();
        return true;
    }

    // Takes `last` as the final block and refuses every later one.
    void close(std::function<void()> last)
    {
        {
            std::lock_guard lock(mutex_);
            if (closed_)
                return;
            closed_ = true;
            blocks_.push_back(std::move(last));
        }
        wake();
    }

    // For a thread without a Qt loop: waits for blocks, then runs them.
    void waitAndDrain()
    {
        pollfd readable {fd_, POLLIN, 0};
        while (::poll(&readable, 1, -1) < 0 && errno == EINTR) {
        }
        drain();
    }

private:
    void wake()
    {
        const std::uint64_t one = 1;
        while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }

    // One block at a time, so a block that turns the loop itself (a nested wait) runs the next
    // ones in order from inside, and the outer drain carries on after them.
    void drain()
    {
        std::uint64_t count;
        while (::read(fd_, &count, sizeof count) < 0 && errno == EINTR) {
        }
        for (;;) {
            std::function<void()> block;
            {
                std::lock_guard lock(mutex_);
                if (blocks_.empty())
                    return;
                block = std::move(blocks_.front());
                blocks_.pop_front();
            }
            block();
        }
    }

    const int fd_;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::mutex mutex_;
    std::deque<std::function<void()>> blocks_;
    bool closed_ = false;
};

// The main queue's inbox, attached to the main loop as the QCoreApplication starts and detached
// as it goes away.
Inbox& mainInbox()
{
    static Inbox inbox;
    return inbox;
}

void attachMainInbox()
{
    mainInbox().attach();
    qAddPostRoutine([] { mainInbox().detach(); });
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(attachMainInbox)

// Marks the calling thread as running a block of the queue for the lifetime of the frame.
struct QueueFrame {
    QueueFrame(std::uint64_t id, std::shared_ptr<const std::string> label, std::weak_ptr<DispatchQueue> queue)
    {
        t_frames.push_back(Frame {id, std::move(label), std::move(queue)});
    }
    explicit QueueFrame(DispatchQueue& queue)
        : QueueFrame(queue.id_, queue.label_, queue.weak_from_this())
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

    void configure(const std::shared_ptr<DispatchQueue>& queue, std::uint64_t id, std::shared_ptr<const std::string> label)
    {
        std::lock_guard lock(mutex_);
        queue_ = queue;
        id_ = id;
        label_ = std::move(label);
    }

    void post(std::function<void()> block)
    {
        std::unique_lock lock(mutex_);
        if (workers_.empty()) {
            const unsigned width = std::max(2u, std::thread::hardware_concurrency());
            for (unsigned i = 0; i < width; ++i)
                workers_.emplace_back([this] {
                    ThreadSignalStack signalStack;
                    work();
                });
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
        std::weak_ptr<DispatchQueue> queue;
        {
            std::lock_guard lock(mutex_);
            id = id_;
            label = label_;
            queue = queue_;
        }
        setCurrentThreadName(*label);
        QueueThreadLabel reported(*label);
        QueueFrame frame(id, label, queue);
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
    std::weak_ptr<DispatchQueue> queue_;
};

} // namespace

// The thread and event loop of one serial queue: a std::thread running a QEventLoop (Qt adopts
// the thread and gives it an event dispatcher, so timers made there fire there). Plain threads
// rather than QThread, whose start and end hand over under locks ThreadSanitizer cannot see.
class SerialLoop : public std::enable_shared_from_this<SerialLoop> {
public:
    SerialLoop(std::uint64_t id, std::shared_ptr<const std::string> label, std::weak_ptr<DispatchQueue> queue)
        : id_(id)
        , label_(std::move(label))
        , queue_(std::move(queue))
    {
    }

    void start()
    {
        thread_ = std::thread([this] {
            ThreadSignalStack signalStack;
            run();
        });
        registerForShutdown(shared_from_this());
    }

    bool post(std::function<void()> block) { return inbox_.post(std::move(block)); }

    // Runs what was submitted before, then ends the loop and joins the thread. Idempotent.
    void stop()
    {
        {
            std::lock_guard lock(mutex_);
            if (stopped_)
                return;
            stopped_ = true;
        }
        inbox_.close([this] {
            quitRequested_ = true;
            if (loop_)
                loop_->quit();
        });
        if (thread_.get_id() != std::this_thread::get_id()) {
            thread_.join();
            return;
        }
        // The last owner let go inside one of the queue's own blocks: the thread cannot join
        // itself. It ends once that block returns and keeps this loop state alive until then.
        thread_.detach();
        selfOwned_ = shared_from_this();
    }

private:
    void run()
    {
        setCurrentThreadName(*label_);
        {
            QueueThreadLabel reported(*label_);
            QueueFrame frame(id_, label_, queue_);
            if (QCoreApplication::instance()) {
                QEventLoop loop;
                loop_ = &loop;
                inbox_.attach();
                if (!quitRequested_)
                    loop.exec();
                inbox_.detach();
                loop_ = nullptr;
            } else {
                // No application yet (a queue made during static set-up): blocks still run,
                // without a Qt loop for timers.
                while (!quitRequested_)
                    inbox_.waitAndDrain();
            }
        }
        // Dropped on this thread after everything else of it, when stop() could not join.
        auto self = std::move(selfOwned_);
    }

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

    const std::uint64_t id_;
    const std::shared_ptr<const std::string> label_;
    const std::weak_ptr<DispatchQueue> queue_;
    Inbox inbox_;
    std::mutex mutex_;
    bool stopped_ = false;
    std::thread thread_;
    // Touched only on the loop's thread (the quit block runs there).
    QEventLoop* loop_ = nullptr;
    bool quitRequested_ = false;
    std::shared_ptr<SerialLoop> selfOwned_;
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
        made->isGlobal_ = true;
        ConcurrentPool::instance().configure(made, made->id_, made->label_);
        return made;
    }();
    return queue;
}

std::shared_ptr<DispatchQueue> DispatchQueue::createConcurrent(std::string label)
{
    global(); // the workers take the global queue's identity when they start: it must exist first
    return std::shared_ptr<DispatchQueue>(new DispatchQueue(Kind::Concurrent, std::move(label)));
}

std::shared_ptr<DispatchQueue> DispatchQueue::createSerial(std::string label)
{
    std::shared_ptr<DispatchQueue> queue(new DispatchQueue(Kind::Serial, std::move(label)));
    queue->loop_ = std::make_shared<SerialLoop>(queue->id_, queue->label_, queue);
    queue->loop_->start();
    return queue;
}

std::shared_ptr<DispatchQueue> DispatchQueue::current()
{
    if (!t_frames.empty())
        return t_frames.back().queue.lock();
    if (isMainThread())
        return main();
    return nullptr;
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
        mainInbox().post(std::move(block));
        return;
    case Kind::Serial:
        loop_->post(std::move(block));
        return;
    case Kind::Concurrent:
        if (isGlobal_) {
            ConcurrentPool::instance().post(std::move(block));
            return;
        }
        // A queue of its own over the global workers: its label is the current one while its
        // blocks run.
        ConcurrentPool::instance().post([id = id_, label = label_, queue = weak_from_this(), block = std::move(block)] {
            QueueFrame frame(id, label, queue);
            block();
        });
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
    // The block's thread hands everything back under this mutex, holding nothing of it after: an
    // exception object's reference count is then only ever touched by one thread at a time.
    std::mutex mutex;
    std::condition_variable ran;
    bool finished = false;
    std::exception_ptr failure;
    auto hop = [&] {
        std::exception_ptr caught;
        try {
            block();
        } catch (...) {
            caught = std::current_exception();
        }
        std::lock_guard lock(mutex);
        failure = std::move(caught);
        finished = true;
        ran.notify_one(); // under the lock: the caller cannot return and end `ran` before this
    };
    const bool accepted = kind_ == Kind::Main ? mainInbox().post(hop) : loop_->post(hop);
    if (!accepted)
        return false;
    std::unique_lock lock(mutex);
    ran.wait(lock, [&] { return finished; });
    if (failure)
        std::rethrow_exception(std::move(failure));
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
