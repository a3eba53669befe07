// The broadcaster's broadcasts and records: the control operations forwarded to the record manager
// under the recorder lock, the record manager's session events relayed to listeners, and the
// current session's counters and poll.
#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCBroadcaster.h"

#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCAudioTimeline.h"
#include "platform/foundation/weak_callback.h"

// Under the recorder lock a new session gets the channel id and becomes the record data, then the
// broadcast starts even if no session was returned. The session, possibly null, is returned, and
// no record is started.
BCRecordDataRef BCBroadcaster::startBroadcast()
{
    BCBroadcastSessionRef session;
    {
        ControlGuard guard(*this);
        if (!recordManager_) {
            return nullptr;
        }
        session = recordManager_->startSession();
        if (session) {
            session->channelId = channelId_;
            setRecordData(session);
        }
        recordManager_->startBroadcast();
    }
    return session;
}

// After the guard is released the base class's startRecord runs, and its result is returned
// instead of the session.
BCRecordDataRef BCBroadcaster::startRecord()
{
    {
        ControlGuard guard(*this);
        if (!recordManager_) {
            return nullptr;
        }
        auto session = recordManager_->startSession();
        if (session) {
            session->channelId = channelId_;
            setRecordData(session);
        }
        recordManager_->startRecord();
    }
    return BCRecorder::startRecord();
}

// Same as startRecord, but the broadcast is started before the record.
BCRecordDataRef BCBroadcaster::startBroadcastAndRecord()
{
    {
        ControlGuard guard(*this);
        if (!recordManager_) {
            return nullptr;
        }
        auto session = recordManager_->startSession();
        if (session) {
            session->channelId = channelId_;
            setRecordData(session);
        }
        recordManager_->startBroadcast();
        recordManager_->startRecord();
    }
    return BCRecorder::startRecord();
}

// Takes the recorder lock and forwards the call only when a record manager exists, otherwise doing
// nothing. The do/while(0) makes the macro a single statement that needs its semicolon.
#define BC_FORWARD_LOCKED(call)                                                                                  \
    do {                                                                                                         \
        ControlGuard guard(*this);                                                                               \
        if (recordManager_) {                                                                                    \
            recordManager_->call;                                                                                \
        }                                                                                                        \
    } while (0)

void BCBroadcaster::stopBroadcast() { BC_FORWARD_LOCKED(stopBroadcast()); }
void BCBroadcaster::saveRecord() { BC_FORWARD_LOCKED(saveRecord()); }
void BCBroadcaster::restartRecord() { BC_FORWARD_LOCKED(restartRecord()); }
void BCBroadcaster::dropRecord() { BC_FORWARD_LOCKED(dropRecord()); }
void BCBroadcaster::startPollWithQuestion(const std::string& question, const std::vector<std::string>& answers)
{
    BC_FORWARD_LOCKED(startPollWithQuestion(question, answers));
}
void BCBroadcaster::stopPoll() { BC_FORWARD_LOCKED(stopPoll()); }
void BCBroadcaster::updateGPSAltitude(double altitude, double latitude, double longitude)
{
    BC_FORWARD_LOCKED(updateGPSAltitude(altitude, latitude, longitude));
}

#undef BC_FORWARD_LOCKED

// With an encoder, recording flags drop at once and the completion waits for the encoder's
// asynchronous stop. Without one, the completion runs right after the lock is released. Either way
// the base stopSession runs immediately, without waiting for the encoder.
bool BCBroadcaster::stopSession(Completion completion)
{
    Completion done;
    {
        ControlGuard guard(*this);
        if (auto encoder = this->encoder()) {
            // Pictures stop being taken before the encoder stops (as endFrameSending).
            setRecording(false);
            auto weak = weakSelf();
            // The weak capture keeps a pending stop from holding the broadcaster alive. The
            // completion still runs if the broadcaster is gone.
            encoder->stop([weak, completion] {
                if (auto self = weak.lock()) {
                    self->sendWhatIsLeft();
                    // A record in state 2 shorter than 5 whole seconds is dropped after the
                    // leftover frames are sent.
                    if (self->recordManager_ && self->recordManager_->recordState() == 2 &&
                        self->recordDuration() < 5) {
                        self->dropRecord();
                    }
                    self->setRecording(false);
                }
                if (completion) {
                    completion();
                }
            });
        } else {
            done = std::move(completion);
        }
    }
    // Completions run after the lock is released.
    if (done) {
        done();
    }
    return BCRecorder::stopSession(nullptr);
}

// In a continuous RTMP session only the record stops and the encoder keeps running. Otherwise the
// encoder stops first, and the leftover frames are sent before the record manager stops the
// record.
bool BCBroadcaster::stopRecord(Completion completion)
{
    Completion done;
    {
        ControlGuard guard(*this);
        if (continousRTMPSession_) {
            if (recordManager_) {
                recordManager_->stopRecord();
            }
            setRecording(false);
            done = std::move(completion);
        } else {
            // Pictures stop being taken before the encoder stops (as endFrameSending).
            setRecording(false);
            auto weak = weakSelf();
            stopEncoder([weak, completion] {
                if (auto self = weak.lock()) {
                    self->sendWhatIsLeft();
                    if (self->recordManager_) {
                        self->recordManager_->stopRecord();
                    }
                    self->setRecording(false);
                }
                if (completion) {
                    completion();
                }
            });
        }
    }
    if (done) {
        done();
    }
    return BCRecorder::stopRecord(nullptr);
}

// Order: base suspend, flush what is left, stop the encoder without a completion, then suspend the
// record manager.
void BCBroadcaster::suspend()
{
    BCRecorder::suspend();
    sendWhatIsLeft();
    stopEncoder(nullptr);
    if (recordManager_) {
        recordManager_->suspend();
    }
}

void BCBroadcaster::resume()
{
    // Resume restarts the base and the record manager; the encoder is not started here.
    BCRecorder::resume();
    if (recordManager_) {
        recordManager_->resume();
    }
}

// Stores both states and announces changed counters. When neither a broadcast nor a record is
// active outside a continuous session, frame sending ends.
void BCBroadcaster::activityChanged()
{
    if (!recordManager_) {
        return;
    }
    const std::int64_t broadcast = recordManager_->broadcastState();
    const std::int64_t record = recordManager_->recordState();
    lastBroadcastState_ = broadcast;
    lastRecordState_ = record;
    announceCountersIfChanged();
    if (continousRTMPSession_ || broadcast != 0 || record != 0) {
        return;
    }
    // Nothing broadcast, nothing recorded: the encoder stops until the next start.
    endFrameSending(nullptr);
}

void BCBroadcaster::announceCountersIfChanged()
{
    // The session counts its viewers and its seconds without notices of its own: both are read
    // at each send-buffer sample (and at each start and stop), and announced when they moved.
    const std::int64_t viewers = viewerCount();
    // exchange stores the new count and returns the old one, so viewers going from 12 to 15
    // announce once, and a following 15 announces nothing.
    if (announcedViewerCount_.exchange(viewers) != viewers) {
        announceOnMain("viewerCount", &viewerCountNoticePending_);
    }
    const std::int64_t seconds = recordDuration();
    if (announcedRecordDuration_.exchange(seconds) != seconds) {
        announceOnMain("recordDuration", &recordDurationNoticePending_);
    }
}

void BCBroadcaster::recordManagerBroadcastStarted(BCRecordManager&, const BCBroadcastSessionRef& session)
{
    if (!continousRTMPSession_) {
        // Frame sending starts with the broadcast unless the RTMP session is continuous.
        startSendingFrames();
    }
    relay([&](BCBroadcasterListener& l) { l.broadcasterBroadcastStarted(*this, session); });
}

// This and the plain relay handlers below pass the event and its session to listeners through
// relay, naming this broadcaster as the source.
void BCBroadcaster::recordManagerBroadcastStopped(BCRecordManager&, const BCBroadcastSessionRef& session)
{
    relay([&](BCBroadcasterListener& l) { l.broadcasterBroadcastStopped(*this, session); });
}

void BCBroadcaster::recordManagerRecordStarted(BCRecordManager&, const BCBroadcastSessionRef& session,
                                               const std::string&)
{
    if (!continousRTMPSession_) {
        // Frames already flowing only need the recording mark, which is set under the recorder
        // lock; otherwise sending starts here.
        if (frameSendingStarted_.load()) {
            // Frames were already flowing (a broadcast, or a record restarted after a reconnect).
            ControlGuard guard(*this);
            markRecording();
        } else {
            startSendingFrames();
        }
    }
    relay([&](BCBroadcasterListener& l) { l.broadcasterRecordStarted(*this, session); });
}

void BCBroadcaster::recordManagerRecordStopped(BCRecordManager&, const BCBroadcastSessionRef& session)
{
    relay([&](BCBroadcasterListener& l) { l.broadcasterRecordStopped(*this, session); });
}

void BCBroadcaster::recordManagerRecordReady(BCRecordManager&, const BCBroadcastSessionRef& session)
{
    relay([&](BCBroadcasterListener& l) { l.broadcasterRecordReady(*this, session); });
}

void BCBroadcaster::recordManagerRecordSaved(BCRecordManager&, const BCBroadcastSessionRef& session)
{
    relay([&](BCBroadcasterListener& l) { l.broadcasterRecordSaved(*this, session); });
}

void BCBroadcaster::recordManagerRecordHijacked(BCRecordManager&, const BCBroadcastSessionRef& session)
{
    relay([&](BCBroadcasterListener& l) { l.broadcasterRecordHijacked(*this, session); });
}

void BCBroadcaster::recordManagerRecordDropped(BCRecordManager&, const BCBroadcastSessionRef& session)
{
    relay([&](BCBroadcasterListener& l) { l.broadcasterRecordDropped(*this, session); });
}

void BCBroadcaster::recordManagerRecordAutosaved(BCRecordManager&, const BCBroadcastSessionRef& session)
{
    relay([&](BCBroadcasterListener& l) { l.broadcasterRecordAutosaved(*this, session); });
}

void BCBroadcaster::recordManagerRecordAutodropped(BCRecordManager&, const BCBroadcastSessionRef& session)
{
    relay([&](BCBroadcasterListener& l) { l.broadcasterRecordAutodropped(*this, session); });
}

void BCBroadcaster::recordManagerRecordNotStarted(BCRecordManager&, const BCBroadcastSessionRef& session)
{
    // finishCurrentSession runs as the stop's completion, reaching the broadcaster only through
    // whileAlive over the weak self reference.
    auto finish = platform::whileAlive(weakSelf(), [](BCBroadcaster& self) {
        if (self.recordManager_) {
            self.recordManager_->finishCurrentSession();
        }
    });
    if (continousRTMPSession_) {
        stopRecord(finish);
    } else {
        stopSession(finish);
    }
    // Listeners are told at once, which can be before the completion runs when an encoder stop is
    // still pending.
    relay([&](BCBroadcasterListener& l) { l.broadcasterRecordNotStarted(*this, session); });
}

void BCBroadcaster::recordManagerRecordDroppedByShortDuration(BCRecordManager&, const BCBroadcastSessionRef& session)
{
    relay([&](BCBroadcasterListener& l) { l.broadcasterRecordDroppedByShortDuration(*this, session); });
}

void BCBroadcaster::recordManagerFailedToDropRecord(BCRecordManager&, const BCBroadcastSessionRef& session)
{
    relay([&](BCBroadcasterListener& l) { l.broadcasterFailedToDropRecord(*this, session); });
}

void BCBroadcaster::recordManagerRecordSplit(BCRecordManager&, const BCBroadcastSessionRef& session)
{
    relay([&](BCBroadcasterListener& l) { l.broadcasterRecordSplit(*this, session); });
}

void BCBroadcaster::recordManagerRecordInterrupted(BCRecordManager&, const BCBroadcastSessionRef& session)
{
    relay([&](BCBroadcasterListener& l) { l.broadcasterRecordInterrupted(*this, session); });
}

void BCBroadcaster::recordManagerDidReceiveRecordTimerWarning(BCRecordManager&, std::int64_t seconds,
                                                              const BCBroadcastSessionRef& session)
{
    relay([&](BCBroadcasterListener& l) { l.broadcasterDidReceiveRecordTimerWarning(*this, seconds, session); });
}

void BCBroadcaster::recordManagerRecordLimitExceededForRecord(BCRecordManager&, const BCBroadcastSessionRef& session)
{
    relay([&](BCBroadcasterListener& l) { l.broadcasterRecordLimitExceededForRecord(*this, session); });
}

// This and the counters and poll accessors below return 0, false or empty without a record manager
// or a current session.
std::int64_t BCBroadcaster::recordState() const { return recordManager_ ? recordManager_->recordState() : 0; }

std::int64_t BCBroadcaster::viewerCount() const
{
    const auto session = recordManager_ ? recordManager_->currentSession() : nullptr;
    return session ? session->viewerCount() : 0;
}

std::int64_t BCBroadcaster::totalViewerCount() const
{
    const auto session = recordManager_ ? recordManager_->currentSession() : nullptr;
    return session ? session->totalViewerCount() : 0;
}

std::int64_t BCBroadcaster::recordDuration() const
{
    const auto session = recordManager_ ? recordManager_->currentSession() : nullptr;
    // The cast drops any fraction of the session's duration, which is the value the 5-second check
    // in stopSession compares.
    return session ? static_cast<std::int64_t>(session->duration()) : 0;
}

bool BCBroadcaster::polling() const
{
    const auto session = recordManager_ ? recordManager_->currentSession() : nullptr;
    return session && session->polling();
}

std::string BCBroadcaster::pollQuestion() const
{
    const auto session = recordManager_ ? recordManager_->currentSession() : nullptr;
    return session ? session->pollQuestion() : std::string();
}

std::vector<std::string> BCBroadcaster::pollAnswers() const
{
    const auto session = recordManager_ ? recordManager_->currentSession() : nullptr;
    return session ? session->pollAnswers() : std::vector<std::string>{};
}

std::vector<unsigned long> BCBroadcaster::pollResults() const
{
    const auto session = recordManager_ ? recordManager_->currentSession() : nullptr;
    return session ? session->pollResults() : std::vector<unsigned long>{};
}
