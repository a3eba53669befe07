/*
 * Runs one background thread that polls the termination-signal fd and a private wake pipe, hands a
 * first signal to the firstSignal callback, and ends the process itself on a further signal or
 * once the termination deadline comes within kLastShare. Other threads pass it state under mutex_
 * (what is under way, what the ending waits for, the records store, the exit handler), and
 * deadlineSet sets armed_ and writes to the wake pipe so that poll recomputes its timeout.
 * endFromHere does its work at most once: a warning, a bounded store, the terminate notification,
 * a flush and the exit. start must come first; stop joins the thread and resets the state so that
 * tests can start it again.
 */
#include "app/model/EndingWatchdog.h"

#include "app/model/AppLog.h"

#include "platform/appkit/application_lifecycle.h"
#include "platform/foundation/format.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using platform::Value;

// Elapsed time as fractional milliseconds, for the store's log lines.
double millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

} // namespace

EndingWatchdog& EndingWatchdog::shared()
{
    static EndingWatchdog* watchdog = new EndingWatchdog; // never destroyed: its thread may outlive main()
    return *watchdog;
}

void EndingWatchdog::start(int signalFd, std::function<void()> firstSignal)
{
    std::lock_guard lock(mutex_);
    // Already running: the call does nothing, and a new firstSignal is ignored as well.
    if (thread_.joinable())
        return;
    // The pipe is made once and kept across stop and start; non-blocking, so the drain loop ends
    // when it is empty and wake never blocks. Without it no thread starts.
    if (wakePipe_[0] < 0 && ::pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
        APP_WARNING(platform::format("The ending's watchdog cannot start (pipe: %@): the ending's deadline rides on the main loop",
                                     {Value(std::string(std::strerror(errno)))}));
        return;
    }
    firstSignal_ = std::move(firstSignal);
    // Reset so that a start after stop begins with no signals counted.
    stopping_ = false;
    signalsSeen_ = 0;
    // The thread gets the read end by value, so run never touches wakePipe_.
    thread_ = std::thread([this, signalFd, wakeFd = wakePipe_[0]] { run(signalFd, wakeFd); });
}

void EndingWatchdog::stop()
{
    // The thread is moved out under the lock and joined outside it, since run takes mutex_ itself
    // and a join under the lock could deadlock.
    std::thread thread;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        thread = std::move(thread_);
    }
    // The byte makes poll return, so run sees stopping_ and returns.
    wake();
    if (thread.joinable())
        thread.join();
    std::lock_guard lock(mutex_);
    // State is reset only after the join, so the thread cannot write it back.
    armed_ = false;
    endingUnderWay_.clear();
    ended_ = false;
    terminatePosted_ = false;
    waitingFor_.clear();
}

bool EndingWatchdog::running() const
{
    std::lock_guard lock(mutex_);
    return thread_.joinable();
}

void EndingWatchdog::wake()
{
    if (wakePipe_[1] < 0)
        return;
    const char byte = 1;
    // A failed write on a full pipe leaves a wake already pending, so the result is ignored.
    [[maybe_unused]] auto written = ::write(wakePipe_[1], &byte, 1);
}

void EndingWatchdog::deadlineSet()
{
    // armed_ is set before the wake so run reads it when it recomputes its timeout.
    armed_ = true;
    wake();
}

void EndingWatchdog::setEndingUnderWay(std::string which)
{
    std::lock_guard lock(mutex_);
    endingUnderWay_ = std::move(which);
}

void EndingWatchdog::setWaitingFor(std::string what)
{
    std::lock_guard lock(mutex_);
    waitingFor_ = std::move(what);
}

void EndingWatchdog::setStoreRecords(StoreRecords store)
{
    std::lock_guard lock(mutex_);
    storeRecords_ = std::move(store);
}

void EndingWatchdog::setExitHandler(std::function<void(int)> handler)
{
    std::lock_guard lock(mutex_);
    exitHandler_ = std::move(handler);
}

void EndingWatchdog::run(int signalFd, int wakeFd)
{
    for (;;) {
        // -1 makes poll wait without a bound: nothing is armed, or no deadline is set.
        int timeout = -1;
        if (armed_) {
            if (const auto left = platform::terminationSecondsLeft()) {
                // With 3.2 s left and kLastShare 0.5 s, untilOurs is 2.7 and poll waits 2700 ms;
                // with 0.3 s left it is negative and poll returns at once.
                const double untilOurs = *left - std::chrono::duration<double>(kLastShare).count();
                timeout = untilOurs <= 0 ? 0 : int(std::ceil(untilOurs * 1000));
            }
        }
        pollfd watched[2] = {{signalFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        const int ready = ::poll(watched, signalFd >= 0 ? 2 : 1, timeout);
        // An interrupted poll goes round the loop again; any other error ends the thread.
        if (ready < 0 && errno != EINTR)
            return;
        if (stopping_)
            return;
        char buffer[64];
        // The wake bytes only end the wait; they are drained and otherwise ignored.
        if (watched[1].revents & POLLIN)
            while (::read(wakeFd, buffer, sizeof buffer) > 0) {
            }
        int signals = 0;
        if (signalFd >= 0 && (watched[0].revents & POLLIN)) {
            ssize_t n = 0;
            // Each byte is one signal, so several signals arriving together count separately.
            while ((n = ::read(signalFd, buffer, sizeof buffer)) > 0)
                signals += int(n);
        }
        if (signals > 0) {
            std::string underWay;
            {
                std::lock_guard lock(mutex_);
                underWay = endingUnderWay_;
            }
            // Two bytes in one read, one after an earlier signal, or one while setEndingUnderWay
            // holds a name: each counts as a further signal.
            const bool further = signalsSeen_ > 0 || signals > 1 || !underWay.empty();
            signalsSeen_ += signals;
            if (further) {
                // Whoever sends it will not wait for what the first ending waits for, nor for a
                // main thread that does not read it.
                platform::setTerminationDeadline(Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                                    std::chrono::duration<double>(kSecondSignalExit)));
                endFromHere(underWay.empty()
                                ? std::string("Termination signal while the first one's quit has not begun (the main thread "
                                              "has not taken it): ending at once")
                                : "Termination signal while " + underWay + " is under way: ending at once");
                // Reached only when an exit handler returns instead of ending the process.
                return;
            }
            std::function<void()> first;
            {
                std::lock_guard lock(mutex_);
                // The callback is copied under the lock and called outside it, so it can call the
                // setters without deadlocking.
                first = firstSignal_;
            }
            if (first)
                first();
        }
        if (armed_) {
            const auto left = platform::terminationSecondsLeft();
            // With 0.4 s left, which is at most the 0.5 s share, the program is ended from here.
            if (left && *left <= std::chrono::duration<double>(kLastShare).count()) {
                endFromHere(platform::format("The ending's deadline is %g s away and the program still runs (its main thread "
                                             "has not ended it): ending it from the watchdog",
                                             {Value(*left)}));
                return;
            }
        }
    }
}

void EndingWatchdog::endFromHere(const std::string& why)
{
    // The exchange lets only the first caller on any thread proceed; later calls return at once.
    if (ended_.exchange(true))
        return;
    std::string what;
    StoreRecords store;
    std::function<void(int)> exitHandler;
    {
        // Copied under the lock; the slow store and the exit then run without holding it.
        std::lock_guard lock(mutex_);
        what = waitingFor_;
        store = storeRecords_;
        exitHandler = exitHandler_;
    }
    APP_WARNING(platform::format("%@, cutting %@", {Value(why), Value(what.empty() ? std::string("what it still does") : what)}));
    if (store) {
        // Half of what is left at most, so that the usage kit's terminate event has the rest.
        auto bound = kStoreBound;
        if (const auto left = platform::terminationSecondsLeft())
            bound = std::min(bound, std::chrono::milliseconds(std::llround(*left * 500)));
        const auto began = Clock::now();
        const bool stored = store(bound);
        if (stored)
            APP_LOG(platform::format("The central log's records stored for the next start in %.0f ms", {Value(millisecondsSince(began))}));
        else
            APP_WARNING(platform::format("The central log's records were not stored within %.0f ms (the keychain write did not end): "
                                         "the next start has the last stored copy",
                                         {Value(millisecondsSince(began))}));
    }
    postTerminateOnce();
    // The flush comes after the notification, so output written while it is handled also reaches
    // the streams.
    std::fflush(nullptr);
    if (exitHandler)
        exitHandler(0);
    else
        std::_Exit(0);
}

void EndingWatchdog::postTerminateOnce()
{
    // The exchange posts the notification at most once, whichever thread calls first.
    if (!terminatePosted_.exchange(true))
        platform::applicationWillTerminate();
}
