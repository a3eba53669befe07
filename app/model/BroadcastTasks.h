#pragma once
// The four tasks that carry a broadcast or a recording between the broadcast model and the
// broadcaster: StartBroadcastTask, StartRecordTask (both BroadcastStartTask), StopBroadcastTask and
// StopAndSaveRecordTask.
// Each is a facade task run on the broadcast model's one-at-a-time queue. It calls the broadcaster,
// listens to its callbacks while it runs, and ends finished (recordData set) or failed with a code
// of its own domain (errorState).
//
// How every task ends, and why:
// - A task listens only while it runs (from startOperation): a task queued behind another never
//   hears that task's events.
// - Whenever a task gives up on the session (a disconnect it heard, a watchdog that ran out), it
//   stops listening, asks the broadcaster to disconnect and fails only once that disconnect has
//   completed. The core would otherwise keep reconnecting and replay a queued start behind an idle
//   screen, and a late disconnect would tear down the session of the next task.
// - The stop tasks end the session themselves after their work (the closing disconnect, sent from
//   the shared background queue) and finish only when it has completed, so a Start right after a
//   Stop never meets the stop's late disconnect. Both stop tasks have a 5 s watchdog that also
//   covers the closing disconnect; the broadcast stop reports it as code -2.
// - A URL that the session manager would refuse counts as no URL: the start tasks fail at once
//   with their no-URL code instead of waiting for a time-out.
//
// Threads: made, started and called back on the main thread; the closing disconnect runs on the
// shared background queue and completes on the main thread.

#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCBroadcaster.h"
#include "HVFramework/Lumeq/OnSignalHelper.h"
#include "HVFramework/Ordano/ODAsyncOperationTask.h"

#include <cstdint>
#include <memory>
#include <string>

// What the four tasks share: the broadcaster, the record data, the error state with its domain,
// the watchdog and the single ending through a disconnect.
class BroadcastSessionTask : public ODFacadeTask, public BCBroadcasterListener {
    PLATFORM_OBJECT(BroadcastSessionTask, ODFacadeTask)
public:
    bool isPausable() const override { return false; }
    bool isPersistable() const override { return false; }

    const BCBroadcasterRef& broadcaster() const { return broadcaster_; }
    BCRecordDataRef recordData() const;
    void setRecordData(const BCRecordDataRef& record);
    std::int64_t errorState() const { return errorState_; }
    // A new value stores it and fails the task with an error of the task's domain and that code;
    // the same value again does nothing.
    void setErrorState(std::int64_t state);
    const std::string& errorDomain() const { return errorDomain_; }
    bool isWatchdogRunning() const { return watchdog_ != nullptr; }

    // Stops listening and disposes the watchdog, then the framework's ending. Runs on every ending
    // (finish, failure, cancellation).
    void setFinished() override;

protected:
    BroadcastSessionTask(BCBroadcasterRef broadcaster, std::string title, std::string errorDomain);
    // The framework's set-up (identifier nil, the task's title); every factory calls it.
    void initialize();
    void listen();
    void stopListening();
    // A one-shot watchdog; when it runs out, watchdogFired(timeoutCode).
    void startWatchdog(double seconds, std::int64_t timeoutCode);
    void disposeWatchdog();
    // Ends the session, then the task: finished for code 0, otherwise errorState = code. Only the
    // first call counts. The disconnect is sent from the shared background queue when
    // `fromBackground`, else from here.
    void endAfterDisconnect(std::int64_t code, bool fromBackground);
    bool isEnding() const { return ending_; }
    // The watchdog ran out: copy the broadcaster's record data and end with the time-out code. When
    // the ending's disconnect is already under way, it has taken too long: fail at once.
    void watchdogFired(std::int64_t timeoutCode);

private:
    BCBroadcasterRef broadcaster_;
    std::string errorDomain_;
    std::string title_;
    std::int64_t errorState_ = 0;
    bool ending_ = false;
    mutable std::mutex recordMutex_;
    BCRecordDataRef recordData_;
    std::shared_ptr<OnSignalHelper> watchdog_;
};

// What both starts share: the session's URL, streaming key and time-out, and their start: a URL
// the session manager would refuse fails at once with the task's no-URL code; otherwise the
// watchdog (when the time-out is above 0), listening, and the broadcaster's connect. Once
// connected, each asks the broadcaster for its own kind of session.
class BroadcastStartTask : public BroadcastSessionTask {
    PLATFORM_OBJECT(BroadcastStartTask, BroadcastSessionTask)
public:
    double timeout() const { return timeout_; }
    const std::string& rtmpURL() const { return rtmpURL_; }
    const std::string& streamingKey() const { return streamingKey_; }

    void startOperation() override;
    void broadcasterDisconnected(BCBroadcaster&) override;

protected:
    // The codes of the task's domain for no usable URL, a time-out and a heard disconnect.
    struct Codes {
        std::int64_t noURL, timedOut, disconnected;
    };
    BroadcastStartTask(BCBroadcasterRef broadcaster, std::string title, std::string errorDomain, Codes codes,
                       double timeout, std::string streamingKey, std::string rtmpURL);

private:
    Codes codes_;
    double timeout_;
    std::string streamingKey_;
    std::string rtmpURL_;
};

// Connects and starts a live broadcast. Codes ("StartBroadcastTaskError"): 1 no (acceptable) RTMP
// URL, 2 the broadcaster reported a disconnect, 3 the watchdog ran out.
class StartBroadcastTask : public BroadcastStartTask {
    PLATFORM_OBJECT(StartBroadcastTask, BroadcastStartTask)
public:
    static constexpr const char* kErrorDomain = "StartBroadcastTaskError";
    enum Code : std::int64_t { NoURL = 1, Disconnected = 2, TimedOut = 3 };

    static std::shared_ptr<StartBroadcastTask> create(BCBroadcasterRef broadcaster, double timeout,
                                                      std::string streamingKey, std::string rtmpURL);

    void broadcasterConnected(BCBroadcaster&) override;
    void broadcasterBroadcastStarted(BCBroadcaster&, const Session& record) override;

private:
    StartBroadcastTask(BCBroadcasterRef broadcaster, double timeout, std::string streamingKey, std::string rtmpURL);
};

// Connects and starts a recording on the service. Codes ("StartRecordTask"): 1 the broadcaster
// reported a disconnect, 2 the watchdog ran out, 3 the record did not start, 4 no (acceptable)
// RTMP URL.
class StartRecordTask : public BroadcastStartTask {
    PLATFORM_OBJECT(StartRecordTask, BroadcastStartTask)
public:
    static constexpr const char* kErrorDomain = "StartRecordTask";
    enum Code : std::int64_t { Disconnected = 1, TimedOut = 2, NotStarted = 3, NoURL = 4 };

    static std::shared_ptr<StartRecordTask> create(BCBroadcasterRef broadcaster, double timeout,
                                                   std::string streamingKey, std::string rtmpURL);

    void broadcasterConnected(BCBroadcaster&) override;
    void broadcasterRecordStarted(BCBroadcaster&, const Session& record) override;
    void broadcasterRecordNotStarted(BCBroadcaster&, const Session& record) override;

private:
    StartRecordTask(BCBroadcasterRef broadcaster, double timeout, std::string streamingKey, std::string rtmpURL);
};

// Stops the live broadcast and ends the session. Codes ("StopBroadcastTaskError"): -1 the
// broadcaster reported a disconnect, -2 the stop and its disconnect took longer than 5 s.
class StopBroadcastTask : public BroadcastSessionTask {
    PLATFORM_OBJECT(StopBroadcastTask, BroadcastSessionTask)
public:
    static constexpr const char* kErrorDomain = "StopBroadcastTaskError";
    static constexpr double kWatchdogSeconds = 5.0;
    enum Code : std::int64_t { Disconnected = -1, TimedOut = -2 };

    static std::shared_ptr<StopBroadcastTask> create(BCBroadcasterRef broadcaster);

    void startOperation() override;
    void broadcasterBroadcastStopped(BCBroadcaster&, const Session& record) override;
    void broadcasterDisconnected(BCBroadcaster&) override;

private:
    explicit StopBroadcastTask(BCBroadcasterRef broadcaster);
};

// Stops the recording, asks the service to save it and ends the session. Codes ("StartRecordTask",
// as the record start): 1 the broadcaster reported a disconnect, 3 the record was too short to
// keep, 4 no saved-record answer (or no completed disconnect) within 5 s.
class StopAndSaveRecordTask : public BroadcastSessionTask {
    PLATFORM_OBJECT(StopAndSaveRecordTask, BroadcastSessionTask)
public:
    static constexpr const char* kErrorDomain = "StartRecordTask";
    static constexpr double kWatchdogSeconds = 5.0;
    enum Code : std::int64_t { Disconnected = 1, TooShort = 3, NotSaved = 4 };

    static std::shared_ptr<StopAndSaveRecordTask> create(BCBroadcasterRef broadcaster, std::string recordTitle,
                                                         std::string recordDescription);
    // Kept for the caller; the task sends neither to the broadcaster.
    const std::string& recordTitle() const { return recordTitle_; }
    const std::string& recordDescription() const { return recordDescription_; }

    void startOperation() override;
    void broadcasterRecordReady(BCBroadcaster&, const Session& record) override;
    void broadcasterRecordSaved(BCBroadcaster&, const Session& record) override;
    void broadcasterRecordDroppedByShortDuration(BCBroadcaster&, const Session& record) override;
    void broadcasterDisconnected(BCBroadcaster&) override;

private:
    StopAndSaveRecordTask(BCBroadcasterRef broadcaster, std::string recordTitle, std::string recordDescription);
    std::string recordTitle_;
    std::string recordDescription_;
};

using BroadcastSessionTaskRef = std::shared_ptr<BroadcastSessionTask>;
using BroadcastStartTaskRef = std::shared_ptr<BroadcastStartTask>;
using StartBroadcastTaskRef = std::shared_ptr<StartBroadcastTask>;
using StartRecordTaskRef = std::shared_ptr<StartRecordTask>;
using StopBroadcastTaskRef = std::shared_ptr<StopBroadcastTask>;
using StopAndSaveRecordTaskRef = std::shared_ptr<StopAndSaveRecordTask>;
