/*
 * Runs a handler on a thread of its own that polls two descriptors: a tick counter, either a
 * CLOCK_MONOTONIC timerfd or an eventfd fed by the manual scheduler through ManualTicks, and a
 * stop eventfd. start() builds a Thread holding both, starts the loop, arms manual ticks and
 * records it in thread_ under mutex_; stop() takes it out, halts manual ticks, signals stopFd and
 * joins. Each read of the tick counter returns and resets the periods accumulated since the
 * previous read, and that count is the handler's argument.
 */
#include "platform/dispatch/periodic_timer.h"

#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/clock.h"
#include "platform/system/thread_signal_stack.h"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <thread>
#include <unistd.h>

namespace platform {

namespace {

// Reads the 8-byte counter, which the kernel resets on read; EINTR retries, and any other failure
// or short read returns false.
bool readCounter(int fd, std::uint64_t& value)
{
    for (;;) {
        auto got = ::read(fd, &value, sizeof value);
        if (got == sizeof value)
            return true;
        if (got < 0 && errno == EINTR)
            continue;
        return false; // EAGAIN: nothing yet
    }
}

// Adds to an eventfd counter, retrying only on EINTR.
void addToCounter(int fd, std::uint64_t value)
{
    while (::write(fd, &value, sizeof value) < 0 && errno == EINTR) {
    }
}

} // namespace

struct PeriodicTimer::Thread {
    int tickFd = -1; // timerfd, or an eventfd fed by the manual scheduler
    int stopFd = -1;
    std::thread thread;

    // Manual-clock ticks: the scheduler callback re-arms itself while the timer runs.
    struct ManualTicks : std::enable_shared_from_this<ManualTicks> {
        std::mutex mutex;
        bool running = true;
        int fd = -1;
        std::int64_t interval = 0;
        Scheduler::TimerId id = 0;

        // Caller holds `mutex`. The callback captures a weak pointer, so the scheduler never keeps
        // a halted ManualTicks alive, and each tick schedules the next.
        void arm()
        {
            std::weak_ptr<ManualTicks> weak = weak_from_this();
            id = scheduler().schedule(std::chrono::nanoseconds(interval), [weak] {
                if (auto ticks = weak.lock())
                    ticks->tick();
            });
        }
        // Checking `running` under the mutex keeps a callback racing halt() from adding a tick or
        // re-arming afterwards.
        void tick()
        {
            std::lock_guard lock(mutex);
            if (!running)
                return;
            addToCounter(fd, 1);
            arm();
        }
        void halt()
        {
            std::lock_guard lock(mutex);
            running = false;
            scheduler().cancel(id);
        }
    };
    std::shared_ptr<ManualTicks> manual;

    // Runs once both the timer and the thread's lambda have let go, so the descriptors stay open
    // until the loop has ended.
    ~Thread()
    {
        if (tickFd >= 0)
            ::close(tickFd);
        if (stopFd >= 0)
            ::close(stopFd);
    }
};

// A zero or negative interval becomes 1 ns; a zero it_value would leave the timerfd disarmed.
PeriodicTimer::PeriodicTimer(std::string label, std::chrono::nanoseconds interval, Handler handler)
    : label_(std::move(label))
    , interval_(std::max(interval, std::chrono::nanoseconds(1)))
    , handler_(std::move(handler))
{
}

PeriodicTimer::~PeriodicTimer()
{
    stop();
}

bool PeriodicTimer::isRunning() const
{
    std::lock_guard lock(mutex_);
    return thread_ != nullptr;
}

bool PeriodicTimer::start()
{
    // Held until the thread is recorded: a handler that stops the timer at its first tick waits
    // for that.
    std::lock_guard lock(mutex_);
    if (thread_)
        return false;
    // Any early return below drops `made`, whose destructor closes the descriptors already opened.
    auto made = std::make_shared<Thread>();
    made->stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (made->stopFd < 0)
        return false;

    const bool manualTime = &scheduler() != systemScheduler().get();
    if (manualTime) {
        made->tickFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (made->tickFd < 0)
            return false;
        made->manual = std::make_shared<Thread::ManualTicks>();
        made->manual->fd = made->tickFd;
        made->manual->interval = interval_.count();
    } else {
        made->tickFd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
        if (made->tickFd < 0)
            return false;
        // Absolute times keep the cadence exact: period k fires at start + k * interval.
        timespec now {};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        // Nanoseconds of the first tick: now 5.900000000 s with a 200 ms interval gives 6.1 s,
        // split into tv_sec 6 and tv_nsec 100000000; the period splits into 0 s and 200000000 ns.
        const std::int64_t first = std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec + interval_.count();
        itimerspec timing {};
        timing.it_value.tv_sec = first / 1'000'000'000;
        timing.it_value.tv_nsec = first % 1'000'000'000;
        timing.it_interval.tv_sec = interval_.count() / 1'000'000'000;
        timing.it_interval.tv_nsec = interval_.count() % 1'000'000'000;
        if (::timerfd_settime(made->tickFd, TFD_TIMER_ABSTIME, &timing, nullptr) < 0)
            return false;
    }

    const int tickFd = made->tickFd;
    const int stopFd = made->stopFd;
    try {
        // The thread holds its descriptors (through `owner`) and its own copy of the handler, so
        // a stop() from inside the handler leaves it whole until the loop ends.
        made->thread = std::thread([owner = made, handler = handler_, label = label_, tickFd, stopFd] {
            ThreadSignalStack signalStack;
            setCurrentThreadName(label);
            pollfd fds[2] = {{tickFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
            for (;;) {
                if (::poll(fds, 2, -1) < 0) {
                    if (errno == EINTR)
                        continue;
                    return;
                }
                // The stop descriptor is checked first, so ticks pending at stop are not
                // delivered.
                if (fds[1].revents)
                    return;
                std::uint64_t periods = 0;
                // No handler call when the read finds nothing or a zero count.
                if (readCounter(tickFd, periods) && periods > 0)
                    handler(periods);
            }
        });
    } catch (const std::system_error&) {
        return false;
    }
    // Manual ticks are armed only after the thread exists, so a failed thread start leaves nothing
    // scheduled.
    if (made->manual) {
        std::lock_guard ticksLock(made->manual->mutex);
        made->manual->arm();
    }
    thread_ = std::move(made);
    return true;
}

void PeriodicTimer::stop()
{
    std::shared_ptr<Thread> running;
    {
        std::lock_guard lock(mutex_);
        running = std::move(thread_);
    }
    if (!running)
        return;
    // Halting before signalling keeps new manual ticks from being counted for a loop that is
    // ending.
    if (running->manual)
        running->manual->halt();
    addToCounter(running->stopFd, 1);
    if (running->thread.get_id() == std::this_thread::get_id()) {
        // Called from the handler: the loop ends after it returns; the thread cannot join itself.
        running->thread.detach();
        return;
    }
    running->thread.join();
}

} // namespace platform
