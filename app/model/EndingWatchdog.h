#pragma once
// The ending's guard off the main loop: one thread of its own that reads the termination signals
// and holds the ending's deadline whatever the main thread does.
//
// The main loop ends the program in the ordinary way (app/model/AppDelegate.h, the model's cut at
// kEndingDeadline - kEndingLastShare). The watchdog is for when it cannot: a main thread blocked
// (a wait without a bound, a hung call into a library, a blocked keychain write) reads no signal
// and runs no timer. So the watchdog:
//
//  - reads the signal pipe the handlers write to (catchTerminationSignals, AppDelegate.h): the
//    first signal is handed to the main thread (firstSignal), which quits without asking; a
//    further one, or one while an ending the delegate started is under way (endingUnderWay), ends
//    the program from here, within kSecondSignalExit, without waiting for the main thread;
//  - at the ending's deadline (platform::terminationSecondsLeft, set when an ending begins) less
//    kLastShare, ends the program from here if it still runs.
//
// Ending from here: one warning line (what it cuts, and why), the records the kits keep for the
// next start stored with a bounded wait (storeRecords, at most kStoreBound; the line says how long
// it took or that it did not finish), the terminate notification posted once for the process (the
// usage kit writes its terminate event within the seconds left), standard streams flushed, and
// std::_Exit with status 0: the user (or the session) asked for the end.
//
// Threads: start and stop on the main thread; the rest from any thread. Nothing runs before
// start(): unit tests that never start it are not ended by it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class EndingWatchdog {
public:
    // The end from here comes this long before the ending's deadline: the store and the usage
    // kit's terminate event take it.
    static constexpr std::chrono::milliseconds kLastShare{500};
    // The longest the records' store is waited for from here.
    static constexpr std::chrono::milliseconds kStoreBound{250};
    // A further signal ends the program within this long.
    static constexpr double kSecondSignalExit = 0.5;

    // Stores the records within the bound; true when they were written in it.
    using StoreRecords = std::function<bool(std::chrono::milliseconds bound)>;

    static EndingWatchdog& shared();

    // Starts the thread, reading signals from `signalFd` (each byte one signal; the handler's
    // pipe, non-blocking) and handing the first to `firstSignal` (called on the watchdog thread:
    // it posts to the main thread). Once; later calls do nothing.
    void start(int signalFd, std::function<void()> firstSignal);
    // Stops and joins the thread (tests; the program ends with it running).
    void stop();
    bool running() const;

    // The ending's deadline was set or came nearer (platform::setTerminationDeadline): from now on
    // the watchdog holds it.
    void deadlineSet();
    // An ending the delegate started is under way (its signal's quit, an idle quit waiting for the
    // flush), named for the line: a signal now ends the program from here.
    void setEndingUnderWay(std::string which);
    // What the ending waits for now, for the line of an end from here ("" when nothing).
    void setWaitingFor(std::string what);
    void setStoreRecords(StoreRecords store);
    // Ends the process (default: std::_Exit after the streams are flushed); tests watch it.
    void setExitHandler(std::function<void(int status)> handler);

    // Ends the program from the calling thread as the watchdog does: the line, the bounded store,
    // the terminate notification, the exit. `why` opens the line.
    void endFromHere(const std::string& why);
    // Posts the terminate notification (platform::applicationWillTerminate) unless the watchdog or
    // an end at once of the main thread has posted it already.
    void postTerminateOnce();

private:
    EndingWatchdog() = default;
    void run(int signalFd, int wakeFd);
    void wake();

    mutable std::mutex mutex_;
    std::thread thread_;
    int wakePipe_[2] = {-1, -1};
    std::function<void()> firstSignal_;
    StoreRecords storeRecords_;
    std::function<void(int)> exitHandler_;
    std::string waitingFor_;
    std::string endingUnderWay_;
    std::atomic<bool> armed_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> ended_{false};
    std::atomic<bool> terminatePosted_{false};
    int signalsSeen_ = 0; // watchdog thread
};
