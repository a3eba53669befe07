/*
 * Runs a broadcast session as a queue of actions against an RTMP manager, one action at a time.
 * Each request updates observable state, builds an action whose completion calls a session
 * handler, and enqueues it. performNextAction starts the front action only while the session is
 * started, nothing unfinished is running, and the manager reports state 2. Each action listens to
 * the manager from its start until its single finish. Manager state 0 kills the session; states 1
 * and 3 put the interrupted action back in the queue, plus a continue-record step while recording;
 * state 2 resumes the queue.
 */
#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCBroadcastSession.h"

#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCLog.h"
#include "HVFramework/Lumeq/LQListenable.h"
#include "platform/foundation/exception.h"
#include "platform/foundation/weak_callback.h"

#include <fmt/format.h>

#include <algorithm>

using platform::ErrorRef;
using platform::Value;

namespace {

// A null error is logged as "(null)".
std::string errorText(const ErrorRef& error) { return error ? error->description() : std::string("(null)"); }

Value stringArray(const std::vector<std::string>& items)
{
    std::vector<Value> values(items.begin(), items.end());
    return Value(platform::Array::make(std::move(values)));
}

Value numberArray(const std::vector<unsigned long>& items)
{
    std::vector<Value> values;
    values.reserve(items.size());
    for (auto item : items) {
        values.emplace_back(static_cast<std::uint64_t>(item));
    }
    return Value(platform::Array::make(std::move(values)));
}

} // namespace

// ---- BCAction ----

void BCAction::initWithRtmpManager(const RtmpManagerRef& rtmpManager, const BCBroadcastSessionRef& session,
                                   Callback callback)
{
    // Stores what start and the event handlers need; start throws until this has run.
    rtmpManager_ = rtmpManager;
    session_ = session;
    callback_ = std::move(callback);
    initialised_ = true;
}

void BCAction::log(const std::string& message) const { BCLog(className(), 5, message); }

std::string BCAction::description() const { return fmt::format("<{}: {}>", className(), static_cast<const void*>(this)); }

// Returns the action itself; onConnecting puts this back in the queue when a connection drop
// interrupts the action.
BCActionRef BCAction::pendingAction() { return sharedFromThis<BCAction>(); }

void BCAction::start()
{
    if (!initialised_) {
        throw platform::Exception(std::string(platform::Exception::internalInconsistency),
                                  "Prohibited method called: start, Use initWithRecordManager:session:callback:");
    }
    log(fmt::format("start action: {}", description()));
    if (auto manager = rtmpManager()) {
        // Manager events reach an action only after it starts; finishWithSuccess unregisters it.
        manager->addListener(sharedFromThis());
    }
}

void BCAction::suspend()
{
    // The base action supports neither suspend nor resume; calling either throws.
    throw platform::Exception(std::string(platform::Exception::internalInconsistency),
                              fmt::format("You must override suspend in a subclass of {}", className()));
}

void BCAction::resume()
{
    throw platform::Exception(std::string(platform::Exception::internalInconsistency),
                              fmt::format("You must override resume in a subclass of {}", className()));
}

void BCAction::finishWithSuccess(bool success, const ErrorRef& error)
{
    // One finish per action: events that reach it later change nothing.
    if (finished_) {
        return;
    }
    finished_ = true;
    log(fmt::format("finish action: {}", description()));
    if (auto manager = rtmpManager()) {
        manager->removeListener(*this);
    }
    // The callback may release the last owner of this action: keep it whole until we return.
    auto self = sharedFromThis<BCAction>();
    // The callback is moved out before the call, so a re-entrant finish finds none and the
    // callback runs at most once.
    auto callback = std::move(callback_);
    callback_ = nullptr;
    if (callback) {
        callback(*this, success, error);
    }
}

void BCBroadcastStartAction::start()
{
    BCAction::start();
    log("start");
    if (auto manager = rtmpManager()) {
        manager->startBroadcast();
    }
    // Finishes at once without waiting for a manager event. The completion can start the next
    // queued action inside this call.
    finishWithSuccess(true);
}

void BCBroadcastStopAction::start()
{
    BCAction::start();
    if (auto manager = rtmpManager()) {
        manager->stopBroadcast();
    }
    finishWithSuccess(true);
}

void BCRecordStartAction::start()
{
    BCAction::start();
    log("start");
    if (auto manager = rtmpManager()) {
        // The record start stays open until the manager reports recordStarted or recordError.
        manager->startRecord();
    }
}

void BCRecordStartAction::rtmpManagerRecordStarted(RtmpManager&, const std::string& fileName)
{
    // Events arriving after the finish are ignored, so the session is not written twice.
    if (finished()) {
        return;
    }
    if (auto session = this->session()) {
        session->filename = fileName;
        session->recordStartDate = platform::Date::now();
    }
    log("end");
    finishWithSuccess(true);
}

void BCRecordStartAction::rtmpManagerRecordError(RtmpManager&) { finishWithSuccess(false); }

void BCRecordStopAction::start()
{
    BCAction::start();
    if (auto manager = rtmpManager()) {
        manager->stopRecord();
    }
}

void BCRecordStopAction::rtmpManagerRecordReady(RtmpManager&) { finishWithSuccess(true); }

namespace {
// Example: "a\r\nb\nc" becomes "a b c".
std::string withoutLineBreaks(std::string text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            continue; // "\r\n" is one line break
        }
        out += (c == '\n' || c == '\r') ? ' ' : c;
    }
    return out;
}
} // namespace

void BCRecordSaveAction::start()
{
    BCAction::start();
    auto manager = rtmpManager();
    auto session = this->session();
    if (manager && session) {
        // Only the title is flattened; the description and tags are passed as they are.
        manager->saveRecordWithTitle(withoutLineBreaks(session->recordTitle), session->recordDescription, session->tags);
    }
}

void BCRecordSaveAction::rtmpManagerRecordSaved(RtmpManager& manager, const std::string& videoId)
{
    if (finished()) {
        return;
    }
    if (auto session = this->session()) {
        session->recordId = videoId;
    }
    // The stream is restarted before the action finishes.
    manager.restartStream();
    finishWithSuccess(true);
}

void BCRecordDropAction::start()
{
    BCAction::start();
    if (auto manager = rtmpManager()) {
        manager->dropRecord();
        // The drop and the restart are only requested, and the action finishes without waiting for
        // a manager event.
        manager->restartStream();
    }
    finishWithSuccess(true);
}

void BCRecordRestartAction::start()
{
    BCAction::start();
    if (auto manager = rtmpManager()) {
        // A restart is a chain of manager events: stop, then save on recordReady, then a new
        // record on recordSaved, and only then finish.
        manager->stopRecord();
    }
}

void BCRecordRestartAction::rtmpManagerRecordReady(RtmpManager& manager)
{
    if (finished()) {
        return;
    }
    if (auto session = this->session()) {
        manager.saveRecordWithTitle(session->recordTitle, session->recordDescription, session->tags);
    }
}

void BCRecordRestartAction::rtmpManagerRecordSaved(RtmpManager& manager, const std::string&)
{
    if (finished()) {
        return;
    }
    manager.startRecord();
    finishWithSuccess(true);
}

void BCRecordContinueAction::start()
{
    BCAction::start();
    auto manager = rtmpManager();
    auto session = this->session();
    if (manager && session) {
        // Asks the manager to continue the file recorded before the connection dropped.
        // recordContinued or recordStarted, which brings a new file name, ends the action with
        // success.
        manager->continueRecord(session->filename);
    }
}

void BCRecordContinueAction::rtmpManagerRecordContinued(RtmpManager&) { finishWithSuccess(true); }

void BCRecordContinueAction::rtmpManagerRecordStarted(RtmpManager&, const std::string& fileName)
{
    if (finished()) {
        return;
    }
    if (auto session = this->session()) {
        session->filename = fileName;
    }
    finishWithSuccess(true);
}

void BCRecordContinueAction::rtmpManagerRecordWarning(RtmpManager&, const std::string& warning)
{
    // Only this warning fails the continue; any other warning leaves it waiting.
    if (warning == "NO_ACTIVE_RECORD") {
        finishWithSuccess(false);
    }
}

// A split record also fails the continue.
void BCRecordContinueAction::rtmpManagerRecordSplit(RtmpManager&) { finishWithSuccess(false); }

void BCPollStartAction::start()
{
    BCAction::start();
    if (auto manager = rtmpManager()) {
        manager->startPollWithQuestion(question, answers);
    }
    finishWithSuccess(true);
}

void BCPollStopAction::start()
{
    BCAction::start();
    if (auto manager = rtmpManager()) {
        manager->stopPoll();
    }
    finishWithSuccess(true);
}

void BCUpdateGPSAction::start()
{
    BCAction::start();
    if (auto manager = rtmpManager()) {
        manager->updateGpsWithAltitude(altitude, latitude, longitude);
    }
    finishWithSuccess(true);
}

void BCTestNetworkAction::start()
{
    BCAction::start();
    // Completes at once without asking the manager for anything.
    finishWithSuccess(true);
}

// ---- BCBroadcastSession ----

BCBroadcastSessionRef BCBroadcastSession::createWithRtmpManager(const RtmpManagerRef& rtmpManager)
{
    auto session = platform::makeObject<BCBroadcastSession>();
    session->rtmpManager_ = rtmpManager;
    if (rtmpManager) {
        // The session registers with the manager as it is created, so state and record events
        // start reaching it at once.
        rtmpManager->addListener(session);
    }
    return session;
}

void BCBroadcastSession::declareClass(platform::ClassDeclaration<BCBroadcastSession>& d)
{
    using T = BCBroadcastSession;
    using Getter = std::function<Value(const T&)>;
    // The property names match the names passed to setAndNotify by the setters below.
    d.property("started", Getter([](const T& s) { return Value(s.started_); }));
    d.property("polling", Getter([](const T& s) { return Value(s.polling_); }));
    d.property("recording", Getter([](const T& s) { return Value(s.recording_); }));
    d.property("broadcasting", Getter([](const T& s) { return Value(s.broadcasting_); }));
    d.property("connectionState", Getter([](const T& s) { return Value(static_cast<std::int64_t>(s.connectionState_)); }));
    d.property("recordingState", Getter([](const T& s) { return Value(s.recordingState_); }));
    d.property("broadcastingState", Getter([](const T& s) { return Value(s.broadcastingState_); }));
    d.property("pollQuestion", Getter([](const T& s) { return Value(s.pollQuestion_); }));
    d.property("pollAnswers", Getter([](const T& s) { return stringArray(s.pollAnswers_); }));
    d.property("pollResults", Getter([](const T& s) { return numberArray(s.pollResults_); }));
    d.property("viewerCount", Getter([](const T& s) { return Value(s.viewerCount_); }));
    d.property("totalViewerCount", Getter([](const T& s) { return Value(s.totalViewerCount_); }));
    d.property("tagline", Getter([](const T& s) { return Value(s.tagline); }));
    // The duration is exposed as a double.
    d.property("duration", Getter([](const T& s) { return Value(static_cast<double>(s.duration())); }));
}

void BCBroadcastSession::addListener(const std::shared_ptr<platform::Object>& listener)
{
    LQ::addListener(*this, listener);
}

void BCBroadcastSession::removeListener(const platform::Object& listener) { LQ::removeListener(*this, listener); }

void BCBroadcastSession::notify(const std::function<void(IBCBroadcastSessionListener&)>& block)
{
    LQ::notifyListeners<IBCBroadcastSessionListener>(*this, block);
}

void BCBroadcastSession::log(const std::string& message) const { BCLog("BCBroadcastSession", 5, message); }

void BCBroadcastSession::logResult(const char* operation, bool success, const ErrorRef& error) const
{
    log(fmt::format("{} {},{}", operation, success ? 1 : 0, errorText(error)));
}

template <class T, class... Args>
std::shared_ptr<T> BCBroadcastSession::makeAction(void (BCBroadcastSession::*handler)(bool, const ErrorRef&),
                                                  Args&&... args)
{
    // The callback holds the session weakly and calls the given member handler with the outcome.
    // Extra arguments are forwarded to the action's constructor.
    return BCAction::make<T>(
        rtmpManager_, sharedFromThis<BCBroadcastSession>(),
        platform::whileAlive(
            weakFromThis<BCBroadcastSession>(), [handler](BCBroadcastSession& self, BCAction&, bool success,
                                                          const ErrorRef& error) { (self.*handler)(success, error); }),
        std::forward<Args>(args)...);
}

void BCBroadcastSession::setStarted(bool value) { setAndNotify(started_, value, "started"); }
void BCBroadcastSession::setPolling(bool value) { setAndNotify(polling_, value, "polling"); }
void BCBroadcastSession::setRecording(bool value) { setAndNotify(recording_, value, "recording"); }
void BCBroadcastSession::setBroadcasting(bool value) { setAndNotify(broadcasting_, value, "broadcasting"); }
void BCBroadcastSession::setRecordingState(std::uint64_t value) { setAndNotify(recordingState_, value, "recordingState"); }
void BCBroadcastSession::setBroadcastingState(std::uint64_t value)
{
    setAndNotify(broadcastingState_, value, "broadcastingState");
}

// Requests.

void BCBroadcastSession::start()
{
    log("start");
    // started_ must be set first, because performNextAction does nothing while it is false.
    setStarted(true);
    performNextAction();
}

void BCBroadcastSession::startBroadcast()
{
    log("startBroadcast");
    // The state changes when the request is made, before the action runs.
    setBroadcastingState(1);
    enqueueAction(makeAction<BCBroadcastStartAction>(&BCBroadcastSession::onStartBroadcastSuccess));
}

void BCBroadcastSession::stopBroadcast()
{
    log("stopBroadcast");
    setBroadcastingState(0);
    enqueueAction(makeAction<BCBroadcastStopAction>(&BCBroadcastSession::onStopBroadcastSuccess));
}

void BCBroadcastSession::startRecord()
{
    log("startRecord");
    setRecordingState(1);
    // The duration starts again with each record request; killCurrentRecord and onContinueSuccess
    // decide by it.
    resetDuration();
    enqueueAction(makeAction<BCRecordStartAction>(&BCBroadcastSession::onStartRecordSuccess));
}

void BCBroadcastSession::stopRecord()
{
    log("stopRecord");
    // recordingState 2 marks a requested stop; killCurrentRecord checks it.
    setRecordingState(2);
    enqueueAction(makeAction<BCRecordStopAction>(&BCBroadcastSession::onStopRecordSuccess));
}

void BCBroadcastSession::saveRecord()
{
    log("saveRecord");
    enqueueAction(makeAction<BCRecordSaveAction>(&BCBroadcastSession::onSaveSuccess));
}

void BCBroadcastSession::dropRecord()
{
    log("dropRecord");
    enqueueAction(makeAction<BCRecordDropAction>(&BCBroadcastSession::onDropSuccess));
}

void BCBroadcastSession::restartRecord()
{
    log("restartRecord");
    // The restart reports nothing of its own: it only moves the queue on.
    enqueueAction(BCAction::make<BCRecordRestartAction>(
        rtmpManager_, sharedFromThis<BCBroadcastSession>(),
        platform::whileAlive(weakFromThis<BCBroadcastSession>(), [](BCBroadcastSession& self, BCAction&, bool,
                                                                    const ErrorRef&) { self.performNextAction(); })));
}

void BCBroadcastSession::startPollWithQuestion(const std::string& question, const std::vector<std::string>& answers)
{
    setPolling(true);
    setAndNotify(pollQuestion_, question, "pollQuestion");
    setAndNotify(pollAnswers_, answers, "pollAnswers");
    // The results start with one zero per answer: three answers give [0, 0, 0].
    setAndNotify(pollResults_, std::vector<unsigned long>(answers.size(), 0), "pollResults");
    auto action = makeAction<BCPollStartAction>(&BCBroadcastSession::onStartPollSuccess);
    action->question = question;
    action->answers = answers;
    enqueueAction(action);
}

void BCBroadcastSession::stopPoll()
{
    setPolling(false);
    // The poll fields are cleared at once, before the manager is asked to stop.
    setAndNotify(pollQuestion_, std::string(), "pollQuestion");
    setAndNotify(pollAnswers_, std::vector<std::string>(), "pollAnswers");
    setAndNotify(pollResults_, std::vector<unsigned long>(), "pollResults");
    enqueueAction(makeAction<BCPollStopAction>(&BCBroadcastSession::onStopPollSuccess));
}

void BCBroadcastSession::updateLocation(const BCLocationRef& location)
{
    // A null location is ignored; the last one given is kept in location_.
    if (!location) {
        return;
    }
    location_ = location;
    auto action = makeAction<BCUpdateGPSAction>(&BCBroadcastSession::onUpdateLocationSuccess);
    action->altitude = location->altitude;
    action->latitude = location->latitude;
    action->longitude = location->longitude;
    enqueueAction(action);
}

void BCBroadcastSession::suspend()
{
    log("suspend");
    // The queued actions stay in the queue and run again once start sets started_.
    killCurrentRecord();
    setRecordingState(3);
    setRecording(false);
    setStarted(false);
}

void BCBroadcastSession::resume()
{
    log("resume");
    // Resuming goes through kill, so listeners are told the session dropped.
    kill();
}

void BCBroadcastSession::kill()
{
    log("kill");
    killCurrentRecord();
    setBroadcastingState(0);
    setRecording(false);
    setStarted(false);
    // The queue and the current action are left as they are.
    notify([&](IBCBroadcastSessionListener& l) { l.broadcastSessionDropped(*this); });
}

void BCBroadcastSession::restart()
{
    // Clears the record and broadcast state and requests a fresh record; a failed continue leads
    // here.
    resetDuration();
    setRecordingState(0);
    setBroadcastingState(0);
    setRecording(false);
    startRecord();
}

void BCBroadcastSession::killCurrentRecord()
{
    // What is reported depends on the state the last record request set: 1 after startRecord, 2
    // after stopRecord.
    switch (recordingState_) {
    case 1: {
        notify([&](IBCBroadcastSessionListener& l) { l.broadcastSessionStopSendingFrames(*this); });
        notify([&](IBCBroadcastSessionListener& l) { l.broadcastSessionRecordInterrupted(*this); });
        const float seconds = duration();
        // A record of 5 s or more counts as saved, exactly 0 s as never started, and anything in
        // between as dropped automatically: 3.2 s is reported as autodropped.
        if (seconds >= 5.0f) {
            log("broadcastSessionRecordSavedWithoutDetails:");
            notify([&](IBCBroadcastSessionListener& l) { l.broadcastSessionRecordSavedWithoutDetails(*this); });
        } else if (seconds == 0.0f) {
            log("broadcastSessionRecordNotStarted:");
            notify([&](IBCBroadcastSessionListener& l) { l.broadcastSessionRecordNotStarted(*this); });
        } else {
            log("broadcastSessionRecordAutodropped:");
            notify([&](IBCBroadcastSessionListener& l) { l.broadcastSessionRecordAutodropped(*this); });
        }
        break;
    }
    case 2:
        // With a drop queued or running, the stopped record could not be dropped; otherwise it is
        // reported as saved.
        if (hasDropAction()) {
            log("broadcastSessionCouldNotDropRecord:");
            notify([&](IBCBroadcastSessionListener& l) { l.broadcastSessionCouldNotDropRecord(*this); });
        } else {
            log("broadcastSessionRecordSavedWithoutDetails:");
            notify([&](IBCBroadcastSessionListener& l) { l.broadcastSessionRecordSavedWithoutDetails(*this); });
        }
        break;
    default:
        break;
    }
    // Every path leaves recordingState at 0.
    setRecordingState(0);
}

bool BCBroadcastSession::hasDropAction() const
{
    auto isDrop = [](const BCActionRef& a) { return a && a->isKindOfClass(BCRecordDropAction::staticClass()); };
    // Checks both the running action and the queue.
    return isDrop(currentAction_) || std::any_of(actions_.begin(), actions_.end(), isDrop);
}

bool BCBroadcastSession::hasSaveAction() const
{
    auto isSave = [](const BCActionRef& a) { return a && a->isKindOfClass(BCRecordSaveAction::staticClass()); };
    return isSave(currentAction_) || std::any_of(actions_.begin(), actions_.end(), isSave);
}

void BCBroadcastSession::enqueueAction(const BCActionRef& action)
{
    if (!action) {
        return;
    }
    log(fmt::format("enqueueAction: {}", action->description()));
    actions_.push_back(action);
    // Only an idle session starts the action now; otherwise it waits for the running one's
    // completion.
    if (!currentAction_) {
        performNextAction();
    }
}

void BCBroadcastSession::performNextAction()
{
    if (!started_) {
        return;
    }
    // An action abandoned by a connection drop may finish later, while another one runs: its
    // completion must not start a second action beside the running one.
    if (currentAction_ && !currentAction_->finished()) {
        return;
    }
    // A finished current action is cleared here, so this is also how a completion hands over to
    // the next action.
    currentAction_.reset();
    if (actions_.empty()) {
        return;
    }
    // Actions wait in the queue until the manager reports state 2, the state that onConnected
    // resumes from.
    if (!rtmpManager_ || rtmpManager_->state() != 2) {
        return;
    }
    currentAction_ = actions_.front();
    actions_.pop_front();
    log(fmt::format("performNextAction {}", currentAction_->description()));
    // Keep the action alive through its start: it may finish (and be replaced) inside it.
    auto action = currentAction_;
    action->start();
}

// Completion handlers.

void BCBroadcastSession::onStartBroadcastSuccess(bool success, const ErrorRef& error)
{
    logResult("onStartBroadcastSuccess:error:", success, error);
    // broadcasting follows the outcome.
    setBroadcasting(success);
    if (success) {
        notify([&](IBCBroadcastSessionListener& l) { l.broadcastSessionBroadcastStarted(*this); });
    }
    performNextAction();
}

void BCBroadcastSession::onStopBroadcastSuccess(bool success, const ErrorRef& error)
{
    logResult("onStopBroadcastSuccess:error:", success, error);
    // Listeners hear of the stop whatever the outcome.
    notify([&](IBCBroadcastSessionListener& l) { l.broadcastSessionBroadcastStopped(*this); });
    performNextAction();
}

void BCBroadcastSession::onStartRecordSuccess(bool success, const ErrorRef& error)
{
    logResult("onStartRecordSuccess:error:", success, error);
    setRecording(success);
    if (success) {
        notify([&](IBCBroadcastSessionListener& l) { l.broadcastSessionRecordStarted(*this); });
    } else {
        // A failed start is reported as a record that never started.
        notify([&](IBCBroadcastSessionListener& l) { l.broadcastSessionRecordNotStarted(*this); });
    }
    performNextAction();
}

void BCBroadcastSession::onStopRecordSuccess(bool success, const ErrorRef& error)
{
    logResult("onStopRecordSuccess:error:", success, error);
    setRecording(false);
    notify([&](IBCBroadcastSessionListener& l) { l.broadcastSessionRecordStopped(*this); });
    performNextAction();
}

void BCBroadcastSession::onSaveSuccess(bool success, const ErrorRef& error)
{
    logResult("onSaveSuccess:error:", success, error);
    // The recording state is cleared whether or not the save succeeded.
    setRecordingState(0);
    if (success) {
        notify([&](IBCBroadcastSessionListener& l) { l.broadcastSessionRecordSaved(*this); });
    }
    performNextAction();
}

void BCBroadcastSession::onDropSuccess(bool success, const ErrorRef& error)
{
    logResult("onDropSuccess:error:", success, error);
    // The recording state is cleared whether or not the drop succeeded.
    setRecordingState(0);
    if (success) {
        notify([&](IBCBroadcastSessionListener& l) { l.broadcastSessionRecordDropped(*this); });
    }
    performNextAction();
}

void BCBroadcastSession::onContinueSuccess(bool success, const ErrorRef& error)
{
    logResult("onContinueSuccess:error:", success, error);
    if (success) {
        setRecording(true);
        notify([&](IBCBroadcastSessionListener& l) { l.broadcastSessionStartSendingFrames(*this); });
    } else {
        // A failed continue stops the poll and restarts recording; a record longer than 5 s is
        // first announced as restarted.
        if (duration() > 5.0f) {
            notify([&](IBCBroadcastSessionListener& l) { l.broadcastSessionRecordRestarted(*this); });
        }
        setPolling(false);
        restart();
    }
    performNextAction();
}

// These completions only move the queue on; their outcome is not used.
void BCBroadcastSession::onStartPollSuccess(bool, const ErrorRef&) { performNextAction(); }
void BCBroadcastSession::onStopPollSuccess(bool, const ErrorRef&) { performNextAction(); }
void BCBroadcastSession::onUpdateLocationSuccess(bool, const ErrorRef&) { performNextAction(); }

// Connection steps.

void BCBroadcastSession::onConnecting()
{
    log("onConnecting");
    // The interrupted action goes back to the front of the queue to run again after reconnection.
    BCActionRef pending = currentAction_ ? currentAction_->pendingAction() : nullptr;
    // An action that already finished (the session stopped before it could move on) is done.
    if (pending && !pending->finished()) {
        actions_.push_front(pending);
    }
    currentAction_.reset();
    if (recording_) {
        // Pushed in front of the interrupted action, the continue step runs first when a record
        // was in progress, and listeners stop sending frames until it succeeds.
        actions_.push_front(makeAction<BCRecordContinueAction>(&BCBroadcastSession::onContinueSuccess));
        notify([&](IBCBroadcastSessionListener& l) { l.broadcastSessionStopSendingFrames(*this); });
    }
    setRecording(false);
}

void BCBroadcastSession::onConnected()
{
    log("onConnected");
    // Only an idle session starts the queue; onConnecting has usually cleared currentAction_ by
    // now.
    if (!currentAction_) {
        performNextAction();
    }
}

// The manager's events.

void BCBroadcastSession::rtmpManagerStateChanged(RtmpManager& manager, int state)
{
    log(fmt::format("rtmpManager:stateChanged: {}", state));
    // The new state is published before the session acts on it.
    setAndNotify(connectionState_, state, "connectionState");
    switch (state) {
    case 0:
        kill();
        break;
    case 1:
    case 3:
        onConnecting();
        break;
    case 2:
        // The URL and prefix are taken from the manager only when it reaches state 2.
        rtmpUrl_ = manager.rtmpUrl();
        streamNamePrefix_ = manager.streamNamePrefix();
        onConnected();
        break;
    default:
        break;
    }
}

// Any connection error ends the session through kill.
void BCBroadcastSession::rtmpManagerConnectionError(RtmpManager&) { kill(); }

void BCBroadcastSession::rtmpManagerTaglineChanged(RtmpManager&, const std::string& text)
{
    log("rtmpManager:taglineChanged:");
    // This and the events below are ignored while the session is not started.
    if (started_) {
        setAndNotify(tagline, text, "tagline");
    }
}

void BCBroadcastSession::rtmpManagerRecordTimerWarning(RtmpManager&, int seconds)
{
    log(fmt::format("rtmpManager:recordTimerWarning: {} remaining seconds", seconds));
    if (started_) {
        notify([&](IBCBroadcastSessionListener& l) {
            l.broadcastSessionDidReceiveRecordLengthWarning(*this, static_cast<double>(seconds));
        });
    }
}

void BCBroadcastSession::rtmpManagerRecordLimitExceeded(RtmpManager&)
{
    log("rtmpManagerRecordLimitExceeded:");
    if (started_) {
        notify([&](IBCBroadcastSessionListener& l) { l.broadcastSessionRecordLimitExceeded(*this); });
    }
}

void BCBroadcastSession::rtmpManagerRecordError(RtmpManager&)
{
    log("rtmpManagerRecordError:");
    if (started_) {
        setRecordingState(0);
        notify([&](IBCBroadcastSessionListener& l) { l.broadcastSessionRecordError(*this); });
        // A record error also kills the session, after listeners hear of the error.
        kill();
    }
}

void BCBroadcastSession::rtmpManagerRecordReady(RtmpManager&)
{
    log("rtmpManagerRecordReady:");
    // During a restart, the ready event belongs to the restart chain and is not passed on to
    // listeners.
    if (currentAction_ && currentAction_->isKindOfClass(BCRecordRestartAction::staticClass())) {
        return;
    }
    notify([&](IBCBroadcastSessionListener& l) { l.broadcastSessionRecordReady(*this); });
}

void BCBroadcastSession::rtmpManagerPollResult(RtmpManager&, const std::vector<unsigned long>& votes)
{
    if (started_ && polling_) {
        // Votes count only while a poll is running.
        setAndNotify(pollResults_, votes, "pollResults");
    }
}

void BCBroadcastSession::rtmpManagerViewersCountChanged(RtmpManager&, long count)
{
    if (started_) {
        // The count is widened to int64 before it is stored.
        setAndNotify(viewerCount_, static_cast<std::int64_t>(count), "viewerCount");
    }
}

void BCBroadcastSession::rtmpManagerTotalViewersCountChanged(RtmpManager&, long count)
{
    if (started_) {
        setAndNotify(totalViewerCount_, static_cast<std::int64_t>(count), "totalViewerCount");
    }
}
