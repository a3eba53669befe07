#pragma once
// Sits between the broadcaster and the server-side sessions: owns the RTMP session manager and a
// first-in first-out queue of broadcast sessions over its one connection. Requests go to the newest
// session; the first one runs; finishCurrentSession starts the next. It keeps a record state
// (0 idle, 1 recording, 2 stopped awaiting save or drop) and a broadcast state (0/1) that the
// broadcaster observes ("recordState", "broadcastState", also "rtmpClientState", "currentSession",
// "bandwidthData"), applies the short-record rule (a record stopped before 5.0 s is dropped) and
// relays session and connection events to IRecordManagerListener listeners.
//
// When the session manager gives up reconnecting (its connection-error event), both states go to
// 0, so whoever watches them stops sending frames.
//
// Threads: main thread only (the manager and the sessions deliver their events there). No locks.

#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCBroadcastSession.h"
#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCBwData.h"
#include "HVFramework/HVBroadcaster/Classes/Broadcast/RtmpManager.h"
#include "HVFramework/HVFoundation/IListenable.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class BCRecordManager;
using BCRecordManagerRef = std::shared_ptr<BCRecordManager>;

// Every "session" argument is the session concerned; it may be null only for recordHijacked when
// no session runs.
class IRecordManagerListener {
public:
    virtual ~IRecordManagerListener() = default;
    // The record was continued on a new connection: media may flow again.
    virtual void recordManagerStartSendingFramesForRecord(BCRecordManager&, const BCBroadcastSessionRef&) {}
    // The session asks to stop sending frames (a reconnect while recording, an interrupted
    // record). The completion may be empty; forced is NO from the manager.
    virtual void recordManagerStopSendingFramesForRecord(BCRecordManager&, const BCBroadcastSessionRef&,
                                                         const std::function<void()>& /*completion*/, bool /*forced*/)
    {
    }
    virtual void recordManagerBroadcastStarted(BCRecordManager&, const BCBroadcastSessionRef&) {}
    virtual void recordManagerBroadcastStopped(BCRecordManager&, const BCBroadcastSessionRef&) {}
    virtual void recordManagerRecordStarted(BCRecordManager&, const BCBroadcastSessionRef&, const std::string& /*filename*/) {}
    virtual void recordManagerRecordStopped(BCRecordManager&, const BCBroadcastSessionRef&) {}
    virtual void recordManagerRecordReady(BCRecordManager&, const BCBroadcastSessionRef&) {}
    virtual void recordManagerRecordSaved(BCRecordManager&, const BCBroadcastSessionRef&) {}
    virtual void recordManagerRecordHijacked(BCRecordManager&, const BCBroadcastSessionRef&) {}
    virtual void recordManagerRecordDropped(BCRecordManager&, const BCBroadcastSessionRef&) {}
    virtual void recordManagerRecordAutosaved(BCRecordManager&, const BCBroadcastSessionRef&) {}
    virtual void recordManagerRecordAutodropped(BCRecordManager&, const BCBroadcastSessionRef&) {}
    virtual void recordManagerRecordNotStarted(BCRecordManager&, const BCBroadcastSessionRef&) {}
    virtual void recordManagerRecordDroppedByShortDuration(BCRecordManager&, const BCBroadcastSessionRef&) {}
    virtual void recordManagerFailedToDropRecord(BCRecordManager&, const BCBroadcastSessionRef&) {}
    virtual void recordManagerRecordSplit(BCRecordManager&, const BCBroadcastSessionRef&) {}
    virtual void recordManagerRecordInterrupted(BCRecordManager&, const BCBroadcastSessionRef&) {}
    virtual void recordManagerDidReceiveRecordTimerWarning(BCRecordManager&, std::int64_t /*seconds*/,
                                                           const BCBroadcastSessionRef&)
    {
    }
    virtual void recordManagerRecordLimitExceededForRecord(BCRecordManager&, const BCBroadcastSessionRef&) {}
    virtual void recordManagerConnected(BCRecordManager&) {}
    virtual void recordManagerDisconnected(BCRecordManager&) {}
};

class BCRecordManager : public IListenable, public IRtmpManagerListener, public IBCBroadcastSessionListener {
    PLATFORM_OBJECT(BCRecordManager, IListenable)
public:
    // Listens to the manager; empty queue. bwAdaptation is accepted and not used.
    static BCRecordManagerRef createWithRtmpManager(const RtmpManagerRef& rtmpManager, bool bwAdaptation);
    ~BCRecordManager() override;

    // start / stop of the session manager.
    void start();
    void stop();
    // Ends the current session's record (reported as interrupted etc.), stops the session manager,
    // empties the queue, record state 0.
    void suspend();
    // Resumes (ends) the current session, then starts the session manager again with the
    // session's URL and prefix (none after suspend: the creator's URL, a new prefix).
    void resume();

    // The session manager's cancelReconnectFromAnyThread: callable from any thread; on the main
    // queue it disposes a pending reconnect and lookup and holds reconnects until the next start.
    void cancelReconnectFromAnyThread();

    // A new session, queued (and started when none runs); starts the session manager when it is
    // stopped.
    BCBroadcastSessionRef startSession();

    // Requests, forwarded to the newest session (nothing reaches a session when the queue is
    // empty; the record state still changes).
    void startBroadcast();
    void stopBroadcast();
    void startRecord();
    // The short-record rule: a started session gets stopRecord, then, below 5.0 s, dropRecord and
    // recordDroppedByShortDuration (state 0), else state 2; a session that never started leaves
    // the queue (state 2).
    void stopRecord();
    void saveRecord();
    void restartRecord();
    void dropRecord();
    void startPollWithQuestion(const std::string& question, const std::vector<std::string>& answers);
    void stopPoll();
    void updateGPSAltitude(double altitude, double latitude, double longitude);

    // The queue.
    void enqueueSession(const BCBroadcastSessionRef& session);
    BCBroadcastSessionRef lastSession() const;
    void finishCurrentSession();
    void startNexSession();
    void setCurrentSession(const BCBroadcastSessionRef& session);
    const BCBroadcastSessionRef& currentSession() const { return currentSession_; }
    const std::vector<BCBroadcastSessionRef>& sessions() const { return sessions_; }

    void recordDroppedByShortDuration(const BCBroadcastSessionRef& session);

    // State (key-value observable under the names given).
    // After a hijack: the next session that starts connects anew (no session, no connection).
    bool needsReconnect() const { return needsReconnect_; }
    int rtmpClientState() const { return rtmpClientState_; }            // "rtmpClientState"
    const RtmpManagerRef& rtmpManager() const { return rtmpManager_; }  // "rtmpManager"
    std::int64_t recordState() const { return recordState_; }           // "recordState"
    std::int64_t broadcastState() const { return broadcastState_; }     // "broadcastState"
    void setRecordState(std::int64_t state);
    void setBroadcastState(std::int64_t state);
    // The session manager's latest smoothed sample ("bandwidthData"; changes with it).
    BCBwDataRef bandwidthData() const;

    // Session manager events.
    void rtmpManagerStateChanged(RtmpManager&, int state) override;
    void rtmpManagerStreamHijacked(RtmpManager&) override;
    void rtmpManagerConnected(RtmpManager&) override;
    void rtmpManagerDisconnected(RtmpManager&) override;
    void rtmpManagerConnectionError(RtmpManager&) override;

    // Events of the current session.
    void broadcastSessionBroadcastStarted(BCBroadcastSession&) override;
    void broadcastSessionBroadcastStopped(BCBroadcastSession&) override;
    void broadcastSessionRecordStarted(BCBroadcastSession&) override;
    void broadcastSessionRecordStopped(BCBroadcastSession&) override;
    void broadcastSessionRecordReady(BCBroadcastSession&) override;
    void broadcastSessionRecordSaved(BCBroadcastSession&) override;
    void broadcastSessionRecordDropped(BCBroadcastSession&) override;
    void broadcastSessionRecordRestarted(BCBroadcastSession&) override;
    void broadcastSessionRecordInterrupted(BCBroadcastSession&) override;
    void broadcastSessionDidReceiveRecordLengthWarning(BCBroadcastSession&, double seconds) override;
    void broadcastSessionRecordLimitExceeded(BCBroadcastSession&) override;
    void broadcastSessionRecordError(BCBroadcastSession&) override;
    void broadcastSessionRecordSavedWithoutDetails(BCBroadcastSession&) override;
    void broadcastSessionRecordNotStarted(BCBroadcastSession&) override;
    void broadcastSessionCouldNotDropRecord(BCBroadcastSession&) override;
    void broadcastSessionStartSendingFrames(BCBroadcastSession&) override;
    void broadcastSessionStopSendingFrames(BCBroadcastSession&) override;
    void broadcastSessionDropped(BCBroadcastSession&) override;

    static void declareClass(platform::ClassDeclaration<BCRecordManager>& d);

protected:
    void willDealloc() override;

private:
    BCRecordManager() = default;
    void notify(const std::function<void(IRecordManagerListener&)>& block);
    BCBroadcastSessionRef refOf(BCBroadcastSession& session) const;

    bool needsReconnect_ = false;
    int rtmpClientState_ = 0;
    RtmpManagerRef rtmpManager_;
    std::int64_t recordState_ = 0;
    std::int64_t broadcastState_ = 0;
    std::vector<BCBroadcastSessionRef> sessions_;
    // Finished sessions whose save or drop still waits for the service's answer: still heard, so
    // that the answer reaches the listeners; released when it comes.
    std::vector<BCBroadcastSessionRef> closingSessions_;
    // Whether the session was one of those (it is released then).
    bool releaseClosingSession(BCBroadcastSession& session);
    BCBroadcastSessionRef currentSession_;
    std::shared_ptr<platform::KeyValueObservation> bandwidthObservation_;
};
