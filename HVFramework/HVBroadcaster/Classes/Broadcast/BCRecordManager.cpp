/*
 * Runs a queue of broadcast sessions over one RTMP session manager. startSession appends sessions;
 * the front one is the current session and is started, while user requests go to the newest queued
 * session. The manager listens to the session manager and to the current session, and turns their
 * events into the observable recordState, broadcastState and rtmpClientState properties and into
 * calls on its own listeners. A session finished while a save or drop answer is pending is kept in
 * closingSessions_ and still heard until that answer arrives. startRecord sets the record state to
 * 1, stopRecord to 2 (or 0 for a record under five seconds), and saving, dropping and failure
 * events set it to 0.
 */
#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCRecordManager.h"

#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCLog.h"
#include "platform/foundation/weak_callback.h"

#include <fmt/format.h>

#include <algorithm>

using platform::Value;

namespace {
constexpr const char* kRecordManagerSource = "BCRecordManager";
}

BCRecordManagerRef BCRecordManager::createWithRtmpManager(const RtmpManagerRef& rtmpManager, bool /*bwAdaptation*/)
{
    auto manager = platform::makeObject<BCRecordManager>();
    manager->rtmpManager_ = rtmpManager;
    if (rtmpManager) {
        // The new manager listens to the session manager, and every change to the session
        // manager's bandwidthData, both prior and after, is re-announced as its own so that
        // observers of this object see the sample change.
        rtmpManager->addListener(manager);
        // "bandwidthData" follows the session manager's sample.
        manager->bandwidthObservation_ = rtmpManager->addObserver(
            "bandwidthData", platform::KeyValueObservingOptions::Prior,
            platform::whileAlive(
                std::weak_ptr<BCRecordManager>(manager), [](BCRecordManager& self, const std::string&,
                                                            platform::Object&, const platform::KeyValueChange& change) {
                    if (change.isPrior) {
                        self.willChangeValueForKey("bandwidthData");
                    } else {
                        self.didChangeValueForKey("bandwidthData");
                    }
                }));
    }
    return manager;
}

BCRecordManager::~BCRecordManager() = default;

void BCRecordManager::willDealloc()
{
    // The observation is dropped first so no bandwidth change is forwarded during teardown; the
    // session manager is then stopped and disconnected.
    bandwidthObservation_.reset();
    if (rtmpManager_) {
        rtmpManager_->removeListener(*this);
        rtmpManager_->stop();
        rtmpManager_->disconnect();
    }
    Super::willDealloc();
}

void BCRecordManager::declareClass(platform::ClassDeclaration<BCRecordManager>& d)
{
    using T = BCRecordManager;
    using Getter = std::function<Value(const T&)>;
    // Only recordState and broadcastState can be set through the declared properties, and both go
    // through the setters, so an equal value notifies nothing.
    d.property("recordState", Getter([](const T& m) { return Value(m.recordState_); }),
               [](T& m, const Value& v) { m.setRecordState(v.integerValue()); });
    d.property("broadcastState", Getter([](const T& m) { return Value(m.broadcastState_); }),
               [](T& m, const Value& v) { m.setBroadcastState(v.integerValue()); });
    d.property("rtmpClientState", Getter([](const T& m) { return Value(static_cast<std::int64_t>(m.rtmpClientState_)); }));
    d.property("needsReconnect", Getter([](const T& m) { return Value(m.needsReconnect_); }));
    d.property("rtmpManager", Getter([](const T& m) { return Value(std::static_pointer_cast<platform::Object>(m.rtmpManager_)); }));
    d.property("currentSession",
               Getter([](const T& m) { return Value(std::static_pointer_cast<platform::Object>(m.currentSession_)); }));
    d.property("bandwidthData", Getter([](const T& m) {
                   auto data = m.bandwidthData();
                   // A missing bandwidth sample becomes an empty value.
                   return data ? Value(std::static_pointer_cast<platform::Object>(data)) : Value();
               }));
}

void BCRecordManager::notify(const std::function<void(IRecordManagerListener&)>& block)
{
    notifyListeners<IRecordManagerListener>(block);
}

BCBroadcastSessionRef BCRecordManager::refOf(BCBroadcastSession& session) const
{
    // Listeners get shared ownership of the session rather than the plain reference the event
    // carries.
    return session.sharedFromThis<BCBroadcastSession>();
}

BCBwDataRef BCRecordManager::bandwidthData() const { return rtmpManager_ ? rtmpManager_->bandwidthData() : nullptr; }

void BCRecordManager::setRecordState(std::int64_t state)
{
    // Equal values are ignored, so observers hear only real changes.
    if (state != recordState_) {
        setAndNotify(recordState_, state, "recordState");
    }
}

void BCRecordManager::setBroadcastState(std::int64_t state)
{
    if (state != broadcastState_) {
        setAndNotify(broadcastState_, state, "broadcastState");
    }
}

// Lifecycle.

void BCRecordManager::start()
{
    if (rtmpManager_) {
        rtmpManager_->start();
    }
}

void BCRecordManager::stop()
{
    if (rtmpManager_) {
        rtmpManager_->stop();
    }
}

void BCRecordManager::cancelReconnectFromAnyThread()
{
    // The session manager is set at creation and never replaced: reading it here is safe.
    if (rtmpManager_) {
        rtmpManager_->cancelReconnectFromAnyThread();
    }
}

void BCRecordManager::suspend()
{
    // Suspends the current session and stops the session manager. The current session is cleared
    // before the queue, so its listener is removed first, and the record state goes to 0.
    if (currentSession_) {
        currentSession_->suspend();
    }
    if (rtmpManager_) {
        rtmpManager_->stop();
    }
    setCurrentSession(nullptr);
    setRecordState(0);
    sessions_.clear();
}

void BCRecordManager::resume()
{
    // An empty URL from the session is passed as no value; without a current session the URL is
    // absent and the prefix is 0.
    std::optional<std::string> url;
    int prefix = 0;
    if (currentSession_) {
        currentSession_->resume();
        if (!currentSession_->rtmpUrl().empty()) {
            url = currentSession_->rtmpUrl();
        }
        prefix = currentSession_->streamNamePrefix();
    }
    if (rtmpManager_) {
        rtmpManager_->startWithRtmpURL(url, prefix);
    }
}

BCBroadcastSessionRef BCRecordManager::startSession()
{
    // The new session is queued and is started at once only if no session is current; the session
    // manager is started only when its state is 0.
    auto session = BCBroadcastSession::createWithRtmpManager(rtmpManager_);
    enqueueSession(session);
    if (rtmpManager_ && rtmpManager_->state() == 0) {
        rtmpManager_->start();
    }
    return session;
}

// Requests.

void BCRecordManager::startBroadcast()
{
    if (auto session = lastSession()) {
        session->startBroadcast();
    }
}

void BCRecordManager::stopBroadcast()
{
    if (auto session = lastSession()) {
        session->stopBroadcast();
    }
}

void BCRecordManager::startRecord()
{
    // The record state goes to 1 even when no session is queued.
    setRecordState(1);
    if (auto session = lastSession()) {
        session->startRecord();
    }
}

void BCRecordManager::stopRecord()
{
    auto session = lastSession();
    if (session && session->started()) {
        session->stopRecord();
        // A started record under 5 s is dropped: a duration of 3.2 drops it and reports it through
        // recordDroppedByShortDuration, which sets the state to 0; a duration of 5.0 or more sets
        // it to 2.
        if (session->duration() < 5.0f) {
            session->dropRecord();
            recordDroppedByShortDuration(session);
        } else {
            setRecordState(2);
        }
        return;
    }
    // A session whose record never started is not stopped; it is removed from the queue after the
    // state is set to 2.
    setRecordState(2);
    if (session) {
        sessions_.erase(std::remove(sessions_.begin(), sessions_.end(), session), sessions_.end());
    }
}

void BCRecordManager::saveRecord()
{
    if (auto session = lastSession()) {
        session->saveRecord();
    }
    // The state goes to 0 at once, before the service answers the save.
    setRecordState(0);
}

void BCRecordManager::restartRecord()
{
    if (auto session = lastSession()) {
        session->restartRecord();
    }
}

void BCRecordManager::dropRecord()
{
    if (auto session = lastSession()) {
        session->dropRecord();
    }
    // As with saving, the state goes to 0 before the drop is answered.
    setRecordState(0);
}

void BCRecordManager::startPollWithQuestion(const std::string& question, const std::vector<std::string>& answers)
{
    if (auto session = lastSession()) {
        session->startPollWithQuestion(question, answers);
    }
}

void BCRecordManager::stopPoll()
{
    if (auto session = lastSession()) {
        session->stopPoll();
    }
}

void BCRecordManager::updateGPSAltitude(double altitude, double latitude, double longitude)
{
    if (auto session = lastSession()) {
        session->updateLocation(BCLocation::locationWithAltitude(altitude, latitude, longitude));
    }
}

void BCRecordManager::recordDroppedByShortDuration(const BCBroadcastSessionRef& session)
{
    // The record state is reset before the listeners hear of the drop.
    setRecordState(0);
    notify([&](IRecordManagerListener& l) { l.recordManagerRecordDroppedByShortDuration(*this, session); });
}

// The queue.

void BCRecordManager::enqueueSession(const BCBroadcastSessionRef& session)
{
    // Null sessions are ignored; a session is started on enqueueing only when none is current.
    if (!session) {
        return;
    }
    sessions_.push_back(session);
    if (!currentSession_) {
        startNexSession();
    }
}

// Requests target the back of the queue, which is a different session from the current front one
// whenever more than one is queued.
BCBroadcastSessionRef BCRecordManager::lastSession() const { return sessions_.empty() ? nullptr : sessions_.back(); }

void BCRecordManager::finishCurrentSession()
{
    BCBroadcastSessionRef closing;
    if (currentSession_) {
        // The current session leaves the queue whether or not it is kept as closing.
        sessions_.erase(std::remove(sessions_.begin(), sessions_.end(), currentSession_), sessions_.end());
        // Saving sets the record state to 0 at once, so the broadcaster finishes the session
        // before the service has answered the save: keep hearing it until the answer comes.
        if (currentSession_->hasSaveAction() || currentSession_->hasDropAction()) {
            closing = currentSession_;
        }
    }
    setCurrentSession(nullptr);
    if (closing) {
        // setCurrentSession(nullptr) just removed the listener, so a closing session is listened
        // to again only after the switch.
        closingSessions_.push_back(closing);
        closing->addListener(sharedFromThis());
    }
    // The next queued session, if any, then becomes current.
    startNexSession();
}

bool BCRecordManager::releaseClosingSession(BCBroadcastSession& session)
{
    auto it = std::find_if(closingSessions_.begin(), closingSessions_.end(),
                           [&](const BCBroadcastSessionRef& s) { return s.get() == &session; });
    if (it == closingSessions_.end()) {
        return false;
    }
    auto released = *it;
    closingSessions_.erase(it);
    // A session that is current again keeps its listener, because setCurrentSession manages that
    // one.
    if (released != currentSession_) {
        released->removeListener(*this);
    }
    // True tells the caller the event was a closing session's late answer.
    return true;
}

void BCRecordManager::startNexSession()
{
    // A connection whose stream was taken over is made anew, but only for a session that is to run:
    // with none queued (the hijacked session ended, or the broadcaster disconnected) it stays down
    // until the next session comes.
    if (needsReconnect_ && !sessions_.empty()) {
        changeValueForKey("needsReconnect", [&] { needsReconnect_ = false; });
        if (rtmpManager_) {
            rtmpManager_->stop();
            // A fresh connection is made by stopping and then starting the session manager.
            rtmpManager_->start();
        }
    }
    setCurrentSession(sessions_.empty() ? nullptr : sessions_.front());
    if (currentSession_) {
        // The session may be finished from one of its own events: keep it whole meanwhile.
        auto session = currentSession_;
        session->start();
    }
}

void BCRecordManager::setCurrentSession(const BCBroadcastSessionRef& session)
{
    // Setting the same session again does nothing, so no change is announced.
    if (session == currentSession_) {
        return;
    }
    // The listener swap happens inside the change notification, so observers see the old session
    // before it and the new one after it.
    changeValueForKey("currentSession", [&] {
        if (currentSession_) {
            currentSession_->removeListener(*this);
        }
        currentSession_ = session;
        if (currentSession_) {
            currentSession_->addListener(sharedFromThis());
        }
    });
}

// Session manager events.

void BCRecordManager::rtmpManagerStateChanged(RtmpManager&, int state)
{
    // State changes are logged at level 5 before they are published.
    BCLog(kRecordManagerSource, 5, fmt::format("RTMP state changed: {}", state));
    setAndNotify(rtmpClientState_, state, "rtmpClientState");
}

void BCRecordManager::rtmpManagerStreamHijacked(RtmpManager&)
{
    // The connection is marked for rebuilding before the next session starts; listeners are then
    // told which session was taken over, which may be none.
    changeValueForKey("needsReconnect", [&] { needsReconnect_ = true; });
    auto session = currentSession_;
    notify([&](IRecordManagerListener& l) { l.recordManagerRecordHijacked(*this, session); });
    // An active broadcast is stopped through the newest queued session.
    if (broadcastState_ != 0) {
        stopBroadcast();
    }
}

void BCRecordManager::rtmpManagerConnected(RtmpManager&)
{
    notify([&](IRecordManagerListener& l) { l.recordManagerConnected(*this); });
}

void BCRecordManager::rtmpManagerDisconnected(RtmpManager&)
{
    notify([&](IRecordManagerListener& l) { l.recordManagerDisconnected(*this); });
}

void BCRecordManager::rtmpManagerConnectionError(RtmpManager&)
{
    // The session manager gave up: nothing is broadcast or recorded any more.
    BCLog(kRecordManagerSource, 3, "RTMP connection given up");
    setBroadcastState(0);
    setRecordState(0);
}

// Events of the current session.

void BCRecordManager::broadcastSessionBroadcastStarted(BCBroadcastSession& session)
{
    // State 1 is set before the listeners hear of the start, so they read the new state.
    setBroadcastState(1);
    auto ref = refOf(session);
    notify([&](IRecordManagerListener& l) { l.recordManagerBroadcastStarted(*this, ref); });
}

void BCRecordManager::broadcastSessionBroadcastStopped(BCBroadcastSession& session)
{
    setBroadcastState(0);
    auto ref = refOf(session);
    notify([&](IRecordManagerListener& l) { l.recordManagerBroadcastStopped(*this, ref); });
}

void BCRecordManager::broadcastSessionRecordStarted(BCBroadcastSession& session)
{
    auto ref = refOf(session);
    // The file name is copied before notifying, so every listener gets the same value.
    const std::string filename = session.filename;
    notify([&](IRecordManagerListener& l) { l.recordManagerRecordStarted(*this, ref, filename); });
}

void BCRecordManager::broadcastSessionRecordStopped(BCBroadcastSession& session)
{
    auto ref = refOf(session);
    notify([&](IRecordManagerListener& l) { l.recordManagerRecordStopped(*this, ref); });
}

void BCRecordManager::broadcastSessionRecordReady(BCBroadcastSession& session)
{
    auto ref = refOf(session);
    notify([&](IRecordManagerListener& l) { l.recordManagerRecordReady(*this, ref); });
}

void BCRecordManager::broadcastSessionRecordSaved(BCBroadcastSession& session)
{
    // A closing session's answer must not reset the record state of the session after it.
    auto ref = refOf(session);
    // releaseClosingSession returns true for such a late answer, and then only the listeners are
    // told.
    if (!releaseClosingSession(session)) {
        setRecordState(0);
    }
    notify([&](IRecordManagerListener& l) { l.recordManagerRecordSaved(*this, ref); });
}

void BCRecordManager::broadcastSessionRecordDropped(BCBroadcastSession& session)
{
    // A closing session's answer must not reset the record state of the session after it.
    auto ref = refOf(session);
    if (!releaseClosingSession(session)) {
        setRecordState(0);
    }
    notify([&](IRecordManagerListener& l) { l.recordManagerRecordDropped(*this, ref); });
}

void BCRecordManager::broadcastSessionRecordRestarted(BCBroadcastSession& session)
{
    auto ref = refOf(session);
    notify([&](IRecordManagerListener& l) { l.recordManagerRecordSplit(*this, ref); });
}

void BCRecordManager::broadcastSessionRecordInterrupted(BCBroadcastSession& session)
{
    auto ref = refOf(session);
    notify([&](IRecordManagerListener& l) { l.recordManagerRecordInterrupted(*this, ref); });
    // The state is reset only when the interrupted current session is also the newest queued one;
    // otherwise a newer session's record state stands.
    if (currentSession_ && currentSession_ == lastSession()) {
        setRecordState(0);
    }
}

void BCRecordManager::broadcastSessionDidReceiveRecordLengthWarning(BCBroadcastSession& session, double seconds)
{
    auto ref = refOf(session);
    // Seconds are truncated toward zero, so 59.9 is reported as 59.
    const auto whole = static_cast<std::int64_t>(seconds);
    notify([&](IRecordManagerListener& l) { l.recordManagerDidReceiveRecordTimerWarning(*this, whole, ref); });
}

void BCRecordManager::broadcastSessionRecordLimitExceeded(BCBroadcastSession& session)
{
    auto ref = refOf(session);
    notify([&](IRecordManagerListener& l) { l.recordManagerRecordLimitExceededForRecord(*this, ref); });
}

// A record error resets the record state without telling the listeners.
void BCRecordManager::broadcastSessionRecordError(BCBroadcastSession&) { setRecordState(0); }

void BCRecordManager::broadcastSessionRecordSavedWithoutDetails(BCBroadcastSession& session)
{
    // A closing session's answer must not reset the record state of the session after it.
    auto ref = refOf(session);
    if (!releaseClosingSession(session)) {
        setRecordState(0);
    }
    notify([&](IRecordManagerListener& l) { l.recordManagerRecordAutosaved(*this, ref); });
}

void BCRecordManager::broadcastSessionRecordNotStarted(BCBroadcastSession& session)
{
    // State 0 is set before the listeners are told.
    setRecordState(0);
    auto ref = refOf(session);
    notify([&](IRecordManagerListener& l) { l.recordManagerRecordNotStarted(*this, ref); });
}

void BCRecordManager::broadcastSessionCouldNotDropRecord(BCBroadcastSession& session)
{
    auto ref = refOf(session);
    notify([&](IRecordManagerListener& l) { l.recordManagerFailedToDropRecord(*this, ref); });
}

void BCRecordManager::broadcastSessionStartSendingFrames(BCBroadcastSession& session)
{
    auto ref = refOf(session);
    notify([&](IRecordManagerListener& l) { l.recordManagerStartSendingFramesForRecord(*this, ref); });
}

void BCRecordManager::broadcastSessionStopSendingFrames(BCBroadcastSession& session)
{
    auto ref = refOf(session);
    // Listeners get no extra object and false for this stop.
    notify([&](IRecordManagerListener& l) { l.recordManagerStopSendingFramesForRecord(*this, ref, nullptr, false); });
}

// A dropped session is not acted on here.
void BCRecordManager::broadcastSessionDropped(BCBroadcastSession&) {}
