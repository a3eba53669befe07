/*
 * Implements the queue tasks that start or stop a broadcast or a recording through the
 * broadcaster. BroadcastSessionTask holds what they share: record data behind a mutex, an error
 * state that fails the task once per new code, a one-shot watchdog timer, and endAfterDisconnect,
 * which marks the ending, stops listening and settles the task only from the disconnect's
 * completion. The start tasks check the URL, arm the watchdog, listen and connect; the connected
 * callback asks for a broadcast or a record, and the matching started callback stores the record
 * data and finishes. The stop tasks arm a 5 s watchdog, listen and ask for the stop; their stopped
 * or saved callback ends with code 0 after a disconnect sent from the background queue. A heard
 * disconnect or an expired watchdog goes through endAfterDisconnect with the subclass's own code.
 */
#include "app/model/BroadcastTasks.h"

#include "HVFramework/HVBroadcaster/Classes/Broadcast/RtmpManager.h"
#include "HVFramework/HVFoundation/Dispatcher.h"
#include "HVFramework/Lumeq/LQDeallocSignal.h"
#include "HVFramework/Lumeq/LQTimerSignal.h"
#include "app/model/AppLog.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/error.h"
#include "platform/foundation/weak_callback.h"

using platform::DispatchQueue;

namespace {

// An RTMP URL the session manager accepts; anything else would only end in a time-out. Why one is
// not goes to the log as a warning, in words, beside the task's error.
bool isUsableRtmpUrl(const std::string& url)
{
    // Seeded so that an empty URL, which skips the parse, still logs a reason; a failed parse is
    // handed this same string by pointer.
    std::string why = "the channel has none";
    if (!url.empty() && RtmpManager::parseRtmpUrl(url, &why)) {
        return true;
    }
    APP_WARNING("cannot start: the channel's ingest URL is not usable: " + why);
    return false;
}

} // namespace

// ---- BroadcastSessionTask -------------------------------------------------------------------------

BroadcastSessionTask::BroadcastSessionTask(BCBroadcasterRef broadcaster, std::string title, std::string errorDomain)
    : broadcaster_(std::move(broadcaster)), errorDomain_(std::move(errorDomain)), title_(std::move(title))
{
}

// Framework set-up with an empty identifier and the title; each create() calls it right after
// construction.
void BroadcastSessionTask::initialize() { initWithIdentifier(platform::Value(), platform::Value(title_)); }

BCRecordDataRef BroadcastSessionTask::recordData() const
{
    // recordData_ is only read and written under recordMutex_; the getter returns its copy of the
    // reference taken under the lock.
    std::lock_guard<std::mutex> lock(recordMutex_);
    return recordData_;
}

void BroadcastSessionTask::setRecordData(const BCRecordDataRef& record)
{
    std::lock_guard<std::mutex> lock(recordMutex_);
    recordData_ = record;
}

void BroadcastSessionTask::setErrorState(std::int64_t state)
{
    // errorState_ starts at 0, so setErrorState(0) does nothing. For example, setErrorState(2)
    // stores 2 and fails the task, and a second setErrorState(2), say from the watchdog after a
    // disconnect, returns here without failing it again.
    if (state == errorState_) {
        return;
    }
    errorState_ = state;
    setFailedWithError(platform::Error::make(errorDomain_, state));
}

void BroadcastSessionTask::setFinished()
{
    // Listening stops and the timer goes before the framework's ending, so no later broadcaster
    // callback or timer tick acts on the ended task.
    stopListening();
    disposeWatchdog();
    ODFacadeTask::setFinished();
}

void BroadcastSessionTask::listen()
{
    if (broadcaster_) {
        broadcaster_->addListener(sharedFromThis<BroadcastSessionTask>());
    }
}

void BroadcastSessionTask::stopListening()
{
    if (broadcaster_) {
        broadcaster_->removeListener(*this);
    }
}

void BroadcastSessionTask::startWatchdog(double seconds, std::int64_t timeoutCode)
{
    // Any earlier watchdog is dropped first, so one task has at most one timer running.
    disposeWatchdog();
    // The timer fires once, the task's dealloc signal ends the subscription, and whileAlive holds
    // only a weak reference, so a tick after the task is gone does nothing.
    watchdog_ = OnSignalHelper::on(
        LQTimerSignal::triggerWithTimeInterval(seconds), LQ::deallocSignal(*this),
        platform::whileAlive(
            weakFromThis<BroadcastSessionTask>(),
            [timeoutCode](BroadcastSessionTask& self, const platform::Value&) { self.watchdogFired(timeoutCode); }));
}

void BroadcastSessionTask::disposeWatchdog()
{
    // The exchange clears the member before disposing, so a second call finds nothing and
    // isWatchdogRunning turns false at once.
    if (auto watchdog = std::exchange(watchdog_, nullptr)) {
        // A one-shot timer keeps itself alive until it fires or is closed: close it, so an ended
        // task leaves no timer behind for the rest of its time-out.
        auto trigger = watchdog->signal();
        watchdog->dispose();
        if (trigger) {
            trigger->close();
        }
    }
}

void BroadcastSessionTask::endAfterDisconnect(std::int64_t code, bool fromBackground)
{
    // Only the first call counts: a second trigger, or one after the task already ended, would
    // send a second disconnect.
    if (ending_ || terminal()) {
        return;
    }
    // Set before the disconnect so watchdogFired knows a disconnect is pending and a pending
    // saveRecord is skipped.
    ending_ = true;
    // With listening stopped, no started or stopped callback can finish the task while its
    // disconnect is still under way.
    stopListening();
    // The broadcaster completes its disconnect on the main thread.
    auto completion = platform::whileAlive(weakFromThis<BroadcastSessionTask>(), [code](BroadcastSessionTask& self) {
        // The watchdog may have failed the task while the disconnect was pending; its completion
        // then changes nothing.
        if (self.terminal()) {
            return;
        }
        // Code 0 means success: StopBroadcastTask passes 0 and finishes, StartRecordTask passes
        // NotStarted (3) and fails with code 3.
        if (code == 0) {
            self.setFinished();
        } else {
            self.setErrorState(code);
        }
    });
    // A local copy of the reference is captured by the background lambda.
    auto broadcaster = broadcaster_;
    if (!broadcaster) {
        // Without a broadcaster the task still settles asynchronously on the main queue, never
        // inside this call.
        DispatchQueue::main()->async(completion);
        return;
    }
    if (fromBackground) {
        // The stop tasks send their closing disconnect from the shared background queue; the
        // completion still settles the task through its weak reference.
        HVBackgroundQueue()->async([broadcaster, completion] { broadcaster->disconnect(completion); });
    } else {
        broadcaster->disconnect(completion);
    }
}

void BroadcastSessionTask::watchdogFired(std::int64_t timeoutCode)
{
    // The timer can fire after the task has already settled; nothing to do then.
    if (terminal()) {
        return;
    }
    if (ending_) {
        // The ending's own disconnect has not completed in time: the queue must not wait for it.
        stopListening();
        setErrorState(timeoutCode);
        return;
    }
    if (broadcaster_) {
        // A timed-out task still carries the broadcaster's latest record data.
        setRecordData(broadcaster_->recordData());
    }
    endAfterDisconnect(timeoutCode, false);
}

// ---- BroadcastStartTask ---------------------------------------------------------------------------

BroadcastStartTask::BroadcastStartTask(BCBroadcasterRef broadcaster, std::string title, std::string errorDomain,
                                       Codes codes, double timeout, std::string streamingKey, std::string rtmpURL)
    : BroadcastSessionTask(std::move(broadcaster), std::move(title), std::move(errorDomain)), codes_(codes),
      timeout_(timeout), streamingKey_(std::move(streamingKey)), rtmpURL_(std::move(rtmpURL))
{
}

void BroadcastStartTask::startOperation()
{
    // The framework's start comes first, so a failure below applies to a task that has started.
    ODFacadeTask::startOperation();
    // The URL is checked before the watchdog and listening, so an early failure leaves neither
    // running.
    if (!isUsableRtmpUrl(rtmpURL_)) {
        setErrorState(codes_.noURL);
        return;
    }
    // A time-out of 0 or less arms no watchdog: the task then waits on callbacks alone.
    if (timeout_ > 0) {
        startWatchdog(timeout_, codes_.timedOut);
    }
    // Listening begins before the connect so no callback that follows it goes unheard.
    listen();
    broadcaster()->connectWithRtmpUrl(rtmpURL_, streamingKey_);
}

// A disconnect while starting fails the task with its disconnected code once the task's own
// disconnect has completed.
void BroadcastStartTask::broadcasterDisconnected(BCBroadcaster&) { endAfterDisconnect(codes_.disconnected, false); }

// ---- StartBroadcastTask ---------------------------------------------------------------------------

StartBroadcastTask::StartBroadcastTask(BCBroadcasterRef broadcaster, double timeout, std::string streamingKey,
                                       std::string rtmpURL)
    : BroadcastStartTask(std::move(broadcaster), "StartBroadcast", kErrorDomain, {NoURL, TimedOut, Disconnected},
                         timeout, std::move(streamingKey), std::move(rtmpURL))
{
}

std::shared_ptr<StartBroadcastTask> StartBroadcastTask::create(BCBroadcasterRef broadcaster, double timeout,
                                                               std::string streamingKey, std::string rtmpURL)
{
    auto task = platform::makeObject<StartBroadcastTask>(std::move(broadcaster), timeout, std::move(streamingKey),
                                                    std::move(rtmpURL));
    // The framework's set-up runs before the task is handed out.
    task->initialize();
    return task;
}

// The task keeps waiting for broadcasterBroadcastStarted; the watchdog covers that wait.
void StartBroadcastTask::broadcasterConnected(BCBroadcaster& broadcaster) { broadcaster.startBroadcast(); }

void StartBroadcastTask::broadcasterBroadcastStarted(BCBroadcaster&, const Session& record)
{
    setRecordData(record);
    // setFinished also stops listening and disposes the watchdog.
    setFinished();
}

// ---- StartRecordTask ------------------------------------------------------------------------------

StartRecordTask::StartRecordTask(BCBroadcasterRef broadcaster, double timeout, std::string streamingKey,
                                 std::string rtmpURL)
    : BroadcastStartTask(std::move(broadcaster), "StartRecord", kErrorDomain, {NoURL, TimedOut, Disconnected},
                         timeout, std::move(streamingKey), std::move(rtmpURL))
{
}

std::shared_ptr<StartRecordTask> StartRecordTask::create(BCBroadcasterRef broadcaster, double timeout,
                                                         std::string streamingKey, std::string rtmpURL)
{
    auto task = platform::makeObject<StartRecordTask>(std::move(broadcaster), timeout, std::move(streamingKey),
                                                 std::move(rtmpURL));
    task->initialize();
    return task;
}

// The task keeps waiting for broadcasterRecordStarted or broadcasterRecordNotStarted.
void StartRecordTask::broadcasterConnected(BCBroadcaster& broadcaster) { broadcaster.startRecord(); }

void StartRecordTask::broadcasterRecordStarted(BCBroadcaster&, const Session& record)
{
    setRecordData(record);
    setFinished();
}

void StartRecordTask::broadcasterRecordNotStarted(BCBroadcaster&, const Session& record)
{
    // The service refused the record; the session it was asked on ends with the task.
    if (record) {
        // A null record keeps whatever record data was stored before.
        setRecordData(record);
    }
    endAfterDisconnect(NotStarted, false);
}

// ---- StopBroadcastTask ----------------------------------------------------------------------------

StopBroadcastTask::StopBroadcastTask(BCBroadcasterRef broadcaster)
    : BroadcastSessionTask(std::move(broadcaster), "StopBroadcast", kErrorDomain)
{
}

std::shared_ptr<StopBroadcastTask> StopBroadcastTask::create(BCBroadcasterRef broadcaster)
{
    auto task = platform::makeObject<StopBroadcastTask>(std::move(broadcaster));
    task->initialize();
    return task;
}

void StopBroadcastTask::startOperation()
{
    ODFacadeTask::startOperation();
    // No URL check here: the stop acts on the session already open. The 5 s timer ends with
    // TimedOut (-2).
    startWatchdog(kWatchdogSeconds, TimedOut);
    listen();
    broadcaster()->stopBroadcast();
}

void StopBroadcastTask::broadcasterBroadcastStopped(BCBroadcaster&, const Session& record)
{
    setRecordData(record);
    // Code 0: the task finishes only once the background disconnect completes, and the watchdog
    // still running covers that wait too.
    endAfterDisconnect(0, true);
}

// Disconnected is -1 in this task's domain.
void StopBroadcastTask::broadcasterDisconnected(BCBroadcaster&) { endAfterDisconnect(Disconnected, false); }

// ---- StopAndSaveRecordTask ------------------------------------------------------------------------

StopAndSaveRecordTask::StopAndSaveRecordTask(BCBroadcasterRef broadcaster, std::string recordTitle,
                                             std::string recordDescription)
    : BroadcastSessionTask(std::move(broadcaster), "StopAndSaveRecord", kErrorDomain),
      recordTitle_(std::move(recordTitle)), recordDescription_(std::move(recordDescription))
{
}

std::shared_ptr<StopAndSaveRecordTask> StopAndSaveRecordTask::create(BCBroadcasterRef broadcaster,
                                                                     std::string recordTitle,
                                                                     std::string recordDescription)
{
    auto task = platform::makeObject<StopAndSaveRecordTask>(std::move(broadcaster), std::move(recordTitle),
                                                       std::move(recordDescription));
    task->initialize();
    return task;
}

void StopAndSaveRecordTask::startOperation()
{
    // The NotSaved (4) timer covers the stop, the save answer and the closing disconnect alike.
    startWatchdog(kWatchdogSeconds, NotSaved);
    listen();
    // The stop's completion does nothing; the task moves on through the record-ready, saved or
    // dropped callbacks.
    broadcaster()->stopRecord([] {});
    ODFacadeTask::startOperation();
}

void StopAndSaveRecordTask::broadcasterRecordReady(BCBroadcaster& broadcaster, const Session&)
{
    // The strong reference keeps the broadcaster alive until the posted save runs.
    auto reporter = broadcaster.sharedFromThis<BCBroadcaster>();
    DispatchQueue::main()->async(
        platform::whileAlive(weakFromThis<StopAndSaveRecordTask>(), [reporter](StopAndSaveRecordTask& self) {
            // An ending or a settled task may have begun between the callback and this block;
            // saving then would act on a session being torn down.
            if (!self.isEnding() && !self.terminal()) {
                reporter->saveRecord();
            }
        }));
}

void StopAndSaveRecordTask::broadcasterRecordSaved(BCBroadcaster&, const Session& record)
{
    setRecordData(record);
    // Code 0 with a background disconnect: the task finishes once that disconnect completes.
    endAfterDisconnect(0, true);
}

void StopAndSaveRecordTask::broadcasterRecordDroppedByShortDuration(BCBroadcaster&, const Session&)
{
    // TooShort is 3; the session still ends before the task fails.
    endAfterDisconnect(TooShort, true);
}

// Disconnected is 1 in this task's domain.
void StopAndSaveRecordTask::broadcasterDisconnected(BCBroadcaster&) { endAfterDisconnect(Disconnected, false); }
