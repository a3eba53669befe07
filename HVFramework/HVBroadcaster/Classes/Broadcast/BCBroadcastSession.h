#pragma once
// One server-side session over the RTMP session manager: it turns the record manager's requests
// (broadcast, record, save, drop, restart, poll, location) into control actions and runs them one
// at a time, in order, only while the connection is up (manager state 2). A session survives short
// losses: the action in flight goes back to the head of the queue and a running record is
// continued first on the new connection. The session is also the record data of the record it
// makes (title, tags, server file name, record id, duration, ...).
//
// Each control step is one BCAction: it sends one or two commands to the manager, listens to the
// manager's events until its step is over, and finishes once with a success flag; its callback
// reaches the session's completion handler, which runs the next action.
//
// Threads: main thread only. The manager delivers its events there; the record manager calls in
// from there. No locks. Listener events are synchronous, in registration order.

#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCRecordData.h"
#include "HVFramework/HVBroadcaster/Classes/Broadcast/RtmpManager.h"
#include "platform/foundation/error.h"
#include "platform/foundation/object.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class BCBroadcastSession;
using BCBroadcastSessionRef = std::shared_ptr<BCBroadcastSession>;
class BCAction;
using BCActionRef = std::shared_ptr<BCAction>;

class IBCBroadcastSessionListener {
public:
    virtual ~IBCBroadcastSessionListener() = default;
    virtual void broadcastSessionBroadcastStarted(BCBroadcastSession&) {}
    virtual void broadcastSessionBroadcastStopped(BCBroadcastSession&) {}
    virtual void broadcastSessionRecordStarted(BCBroadcastSession&) {}
    virtual void broadcastSessionRecordStopped(BCBroadcastSession&) {}
    virtual void broadcastSessionRecordReady(BCBroadcastSession&) {}
    virtual void broadcastSessionRecordSaved(BCBroadcastSession&) {}
    virtual void broadcastSessionRecordDropped(BCBroadcastSession&) {}
    virtual void broadcastSessionRecordRestarted(BCBroadcastSession&) {}
    virtual void broadcastSessionRecordInterrupted(BCBroadcastSession&) {}
    virtual void broadcastSessionDidReceiveRecordLengthWarning(BCBroadcastSession&, double /*seconds*/) {}
    virtual void broadcastSessionRecordLimitExceeded(BCBroadcastSession&) {}
    virtual void broadcastSessionRecordError(BCBroadcastSession&) {}
    virtual void broadcastSessionRecordSavedWithoutDetails(BCBroadcastSession&) {}
    virtual void broadcastSessionRecordAutodropped(BCBroadcastSession&) {}
    virtual void broadcastSessionCouldNotDropRecord(BCBroadcastSession&) {}
    virtual void broadcastSessionRecordNotStarted(BCBroadcastSession&) {}
    virtual void broadcastSessionDropped(BCBroadcastSession&) {}
    virtual void broadcastSessionStartSendingFrames(BCBroadcastSession&) {}
    virtual void broadcastSessionStopSendingFrames(BCBroadcastSession&) {}
};

// ---- Actions ----

class BCAction : public platform::Object, public IRtmpManagerListener {
    PLATFORM_OBJECT(BCAction, platform::Object)
public:
    // Called once, with the action, the success flag and an error (always null here).
    using Callback = std::function<void(BCAction&, bool success, const platform::ErrorRef&)>;

    // The only way to make an action: with its manager, its session (both held weakly) and the
    // callback.
    template <class T, class... Args>
    static std::shared_ptr<T> make(const RtmpManagerRef& rtmpManager, const BCBroadcastSessionRef& session,
                                   Callback callback, Args&&... args)
    {
        auto action = platform::makeObject<T>(std::forward<Args>(args)...);
        action->initWithRtmpManager(rtmpManager, session, std::move(callback));
        return action;
    }

    // The action to run again when the connection drops while this one is in flight: itself, or
    // none for the steps that must not be repeated.
    virtual BCActionRef pendingAction();
    // Logs, listens to the manager, then (subclasses) sends the command.
    virtual void start();
    // Abstract: raise an internal-inconsistency exception unless a subclass overrides them.
    virtual void suspend();
    virtual void resume();
    // Stops listening, calls the callback (once) and marks the action finished.
    void finishWithSuccess(bool success, const platform::ErrorRef& error = nullptr);

    bool finished() const { return finished_; }
    RtmpManagerRef rtmpManager() const { return rtmpManager_.lock(); }
    BCBroadcastSessionRef session() const { return session_.lock(); }
    std::string description() const override;

protected:
    BCAction() = default;
    void log(const std::string& message) const;

private:
    void initWithRtmpManager(const RtmpManagerRef& rtmpManager, const BCBroadcastSessionRef& session, Callback callback);
    bool finished_ = false;
    bool initialised_ = false;
    std::weak_ptr<RtmpManager> rtmpManager_;
    std::weak_ptr<BCBroadcastSession> session_;
    Callback callback_;
};

class BCBroadcastStartAction : public BCAction {
    PLATFORM_OBJECT(BCBroadcastStartAction, BCAction)
public:
    void start() override;

private:
    BCBroadcastStartAction() = default;
};

class BCBroadcastStopAction : public BCAction {
    PLATFORM_OBJECT(BCBroadcastStopAction, BCAction)
public:
    BCActionRef pendingAction() override { return nullptr; }
    void start() override;

private:
    BCBroadcastStopAction() = default;
};

class BCRecordStartAction : public BCAction {
    PLATFORM_OBJECT(BCRecordStartAction, BCAction)
public:
    void start() override;
    void rtmpManagerRecordStarted(RtmpManager&, const std::string& fileName) override;
    void rtmpManagerRecordError(RtmpManager&) override;

private:
    BCRecordStartAction() = default;
};

class BCRecordStopAction : public BCAction {
    PLATFORM_OBJECT(BCRecordStopAction, BCAction)
public:
    BCActionRef pendingAction() override { return nullptr; }
    void start() override;
    void rtmpManagerRecordReady(RtmpManager&) override;

private:
    BCRecordStopAction() = default;
};

class BCRecordSaveAction : public BCAction {
    PLATFORM_OBJECT(BCRecordSaveAction, BCAction)
public:
    BCActionRef pendingAction() override { return nullptr; }
    void start() override;
    void rtmpManagerRecordSaved(RtmpManager&, const std::string& videoId) override;

private:
    BCRecordSaveAction() = default;
};

class BCRecordDropAction : public BCAction {
    PLATFORM_OBJECT(BCRecordDropAction, BCAction)
public:
    BCActionRef pendingAction() override { return nullptr; }
    void start() override;

private:
    BCRecordDropAction() = default;
};

class BCRecordRestartAction : public BCAction {
    PLATFORM_OBJECT(BCRecordRestartAction, BCAction)
public:
    void start() override;
    void rtmpManagerRecordReady(RtmpManager&) override;
    void rtmpManagerRecordSaved(RtmpManager&, const std::string& videoId) override;

private:
    BCRecordRestartAction() = default;
};

class BCRecordContinueAction : public BCAction {
    PLATFORM_OBJECT(BCRecordContinueAction, BCAction)
public:
    void start() override;
    void rtmpManagerRecordContinued(RtmpManager&) override;
    void rtmpManagerRecordStarted(RtmpManager&, const std::string& fileName) override;
    void rtmpManagerRecordWarning(RtmpManager&, const std::string& warning) override;
    void rtmpManagerRecordSplit(RtmpManager&) override;

private:
    BCRecordContinueAction() = default;
};

class BCPollStartAction : public BCAction {
    PLATFORM_OBJECT(BCPollStartAction, BCAction)
public:
    void start() override;
    std::string question;
    std::vector<std::string> answers;

private:
    BCPollStartAction() = default;
};

class BCPollStopAction : public BCAction {
    PLATFORM_OBJECT(BCPollStopAction, BCAction)
public:
    void start() override;

private:
    BCPollStopAction() = default;
};

class BCUpdateGPSAction : public BCAction {
    PLATFORM_OBJECT(BCUpdateGPSAction, BCAction)
public:
    void start() override;
    double altitude = 0, latitude = 0, longitude = 0;

private:
    BCUpdateGPSAction() = default;
};

class BCTestNetworkAction : public BCAction {
    PLATFORM_OBJECT(BCTestNetworkAction, BCAction)
public:
    void start() override;

private:
    BCTestNetworkAction() = default;
};

// ---- The session ----

class BCBroadcastSession : public BCRemoteRecordData, public IRtmpManagerListener {
    PLATFORM_OBJECT(BCBroadcastSession, BCRemoteRecordData)
public:
    // Not started, states 0, empty queue; listens to the manager at once.
    static BCBroadcastSessionRef createWithRtmpManager(const RtmpManagerRef& rtmpManager);

    // Listeners (IBCBroadcastSessionListener), held weakly.
    void addListener(const std::shared_ptr<platform::Object>& listener);
    void removeListener(const platform::Object& listener);

    // Requests.
    void start();
    void startBroadcast();
    void stopBroadcast();
    void startRecord();
    void stopRecord();
    void saveRecord();
    void dropRecord();
    void restartRecord();
    void startPollWithQuestion(const std::string& question, const std::vector<std::string>& answers);
    void stopPoll();
    void updateLocation(const BCLocationRef& location);
    void suspend();
    void resume();
    void kill();
    void restart();
    void killCurrentRecord();
    bool hasDropAction() const;
    bool hasSaveAction() const;
    void enqueueAction(const BCActionRef& action);
    void performNextAction();

    // Completion handlers of the actions (each ends with performNextAction).
    void onStartBroadcastSuccess(bool success, const platform::ErrorRef& error);
    void onStopBroadcastSuccess(bool success, const platform::ErrorRef& error);
    void onStartRecordSuccess(bool success, const platform::ErrorRef& error);
    void onStopRecordSuccess(bool success, const platform::ErrorRef& error);
    void onSaveSuccess(bool success, const platform::ErrorRef& error);
    void onDropSuccess(bool success, const platform::ErrorRef& error);
    void onContinueSuccess(bool success, const platform::ErrorRef& error);
    void onStartPollSuccess(bool success, const platform::ErrorRef& error);
    void onStopPollSuccess(bool success, const platform::ErrorRef& error);
    void onUpdateLocationSuccess(bool success, const platform::ErrorRef& error);

    // Connection steps (manager state 1 or 3, and 2).
    void onConnecting();
    void onConnected();

    // State. Key-value observable: "started", "polling", "recording", "broadcasting",
    // "connectionState", "recordingState", "broadcastingState", "pollQuestion", "pollAnswers",
    // "pollResults", "viewerCount", "totalViewerCount", "tagline".
    bool started() const { return started_; }
    bool polling() const { return polling_; }
    bool recording() const { return recording_; }
    bool broadcasting() const { return broadcasting_; }
    int streamNamePrefix() const { return streamNamePrefix_; }
    const std::string& rtmpUrl() const { return rtmpUrl_; }
    int connectionState() const { return connectionState_; }
    const RtmpManagerRef& rtmpManager() const { return rtmpManager_; }
    std::uint64_t recordingState() const { return recordingState_; }
    std::uint64_t broadcastingState() const { return broadcastingState_; }
    const std::deque<BCActionRef>& actions() const { return actions_; }
    const BCActionRef& currentAction() const { return currentAction_; }
    const std::string& pollQuestion() const { return pollQuestion_; }
    const std::vector<std::string>& pollAnswers() const { return pollAnswers_; }
    const std::vector<unsigned long>& pollResults() const { return pollResults_; }
    const BCLocationRef& location() const { return location_; }
    std::int64_t viewerCount() const { return viewerCount_; }
    std::int64_t totalViewerCount() const { return totalViewerCount_; }
    // A slot for a separate record-data object; the session itself carries the record's data.
    BCRemoteRecordDataRef recordData;

    // The manager's events.
    void rtmpManagerStateChanged(RtmpManager&, int state) override;
    void rtmpManagerConnectionError(RtmpManager&) override;
    void rtmpManagerTaglineChanged(RtmpManager&, const std::string& tagline) override;
    void rtmpManagerRecordTimerWarning(RtmpManager&, int seconds) override;
    void rtmpManagerRecordLimitExceeded(RtmpManager&) override;
    void rtmpManagerRecordError(RtmpManager&) override;
    void rtmpManagerRecordReady(RtmpManager&) override;
    void rtmpManagerPollResult(RtmpManager&, const std::vector<unsigned long>& votes) override;
    void rtmpManagerViewersCountChanged(RtmpManager&, long count) override;
    void rtmpManagerTotalViewersCountChanged(RtmpManager&, long count) override;

    static void declareClass(platform::ClassDeclaration<BCBroadcastSession>& d);

private:
    BCBroadcastSession() = default;
    void notify(const std::function<void(IBCBroadcastSessionListener&)>& block);
    void log(const std::string& message) const;
    void logResult(const char* operation, bool success, const platform::ErrorRef& error) const;
    template <class T, class... Args>
    std::shared_ptr<T> makeAction(void (BCBroadcastSession::*handler)(bool, const platform::ErrorRef&), Args&&... args);
    void setStarted(bool value);
    void setPolling(bool value);
    void setRecording(bool value);
    void setBroadcasting(bool value);
    void setRecordingState(std::uint64_t value);
    void setBroadcastingState(std::uint64_t value);

    bool started_ = false;
    bool polling_ = false;
    bool recording_ = false;
    bool broadcasting_ = false;
    int streamNamePrefix_ = 0;
    std::string rtmpUrl_;
    int connectionState_ = 0;
    RtmpManagerRef rtmpManager_;
    std::uint64_t recordingState_ = 0;
    std::uint64_t broadcastingState_ = 0;
    std::deque<BCActionRef> actions_;
    BCActionRef currentAction_;
    std::string pollQuestion_;
    std::vector<std::string> pollAnswers_;
    std::vector<unsigned long> pollResults_;
    BCLocationRef location_;
    std::int64_t viewerCount_ = 0;
    std::int64_t totalViewerCount_ = 0;
};
