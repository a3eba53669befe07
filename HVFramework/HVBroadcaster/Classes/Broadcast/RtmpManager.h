#pragma once
// One RTMP connection to the service's ingest server: it makes the library client with its five
// modules, gets a live stream published, keeps a connection state (0 stopped, 1 connecting,
// 2 connected, 3 reconnecting), retries for 20 s after trouble begins, carries the library's events
// to the main thread and fans them out to IRtmpManagerListener listeners. It also sends the
// server-side commands (publish, record, poll, location) and keeps the bandwidth samples.
//
// Threads: every operation and every listener event on the main thread. Library callbacks run on
// the library's run-loop thread; they only copy their arguments and post to the main thread, where
// an event of a client that was freed meanwhile (or of a manager that is gone) is dropped. Frame
// senders get the client in its slot (clientSlot()), which they hold: disconnect() empties the slot
// under the slot's mutex before it frees the client, so a sender never reaches a freed client, nor
// a mutex of a manager that is gone.

#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCBwData.h"
#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCIngestStallWatch.h"
#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCRtmpClientSlot.h"
#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCRtmpUrl.h"
#include "HVFramework/HVFoundation/IListenable.h"
#include "RTMPC/net/rtmp/modules/rtmpmodule_broadcaster.h"
#include "RTMPC/net/rtmp/modules/rtmpmodule_channelinfo.h"
#include "RTMPC/net/rtmp/modules/rtmpmodule_connect.h"
#include "RTMPC/net/rtmp/modules/rtmpmodule_poll.h"
#include "RTMPC/net/rtmp/modules/rtmpmodule_record.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/error.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class RtmpManager;
class HVGatewayClient;
class VXURLSessionTask;
using RtmpManagerRef = std::shared_ptr<RtmpManager>;

class IRtmpManagerListener {
public:
    virtual ~IRtmpManagerListener() = default;
    virtual void rtmpManagerConnected(RtmpManager&) {}
    virtual void rtmpManagerDisconnected(RtmpManager&) {}
    virtual void rtmpManagerStateChanged(RtmpManager&, int) {}
    virtual void rtmpManagerStreamDeleted(RtmpManager&) {}
    virtual void rtmpManagerStreamHijacked(RtmpManager&) {}
    virtual void rtmpManagerConnectionError(RtmpManager&) {}
    virtual void rtmpManagerRecordError(RtmpManager&) {}
    virtual void rtmpManagerRecordStarted(RtmpManager&, const std::string& /*fileName*/) {}
    virtual void rtmpManagerRecordContinued(RtmpManager&) {}
    virtual void rtmpManagerRecordWarning(RtmpManager&, const std::string&) {}
    virtual void rtmpManagerRecordReady(RtmpManager&) {}
    virtual void rtmpManagerRecordSaved(RtmpManager&, const std::string& /*videoId*/) {}
    virtual void rtmpManagerRecordSplit(RtmpManager&) {}
    virtual void rtmpManagerRecordTimerWarning(RtmpManager&, int /*seconds*/) {}
    virtual void rtmpManagerRecordLimitExceeded(RtmpManager&) {}
    virtual void rtmpManagerTaglineChanged(RtmpManager&, const std::string&) {}
    virtual void rtmpManagerPollResult(RtmpManager&, const std::vector<unsigned long>&) {}
    virtual void rtmpManagerViewersCountChanged(RtmpManager&, long) {}
    virtual void rtmpManagerTotalViewersCountChanged(RtmpManager&, long) {}
    virtual void rtmpManagerBandwidthEstimated(RtmpManager&) {}
    // The server stopped taking the stream, or takes it again (ingestStalled()).
    virtual void rtmpManagerIngestStalledChanged(RtmpManager&, bool /*stalled*/) {}
};

class RtmpManager : public IListenable {
    PLATFORM_OBJECT(RtmpManager, IListenable)
public:
    static constexpr const char* kErrorDomain = "RtmpManagerErrorDomain";
    static constexpr std::uint64_t kReconnectWindowMs = 20000;
    enum Slot { kConnectSlot, kBroadcasterSlot, kRecordSlot, kPollSlot, kChannelInfoSlot, kSlotCount };

    static RtmpManagerRef createWithUserName(const std::string& userName, const std::string& channelCode,
                                             const std::string& sessionId, int streamNamePrefix = 0,
                                             const std::string& rtmpUrl = {});
    static RtmpManagerRef createWithRtmpUrl(const std::string& rtmpUrl, const std::string& streamingKey);

    // Lifecycle (main thread).
    void start();
    void startWithRtmpURL(const std::optional<std::string>& rtmpUrl, int streamNamePrefix);
    void stop();
    void startConnection();
    void connect();
    void disconnect();
    void reconnect();
    void reconnectLater(double seconds);
    void getServerCallFailedWithError(const platform::ErrorRef& error);
    // Host, port (1935 when absent) and application of an ingest URL (BCRtmpUrl.h), or nothing and
    // the reason in words in why (when given).
    using RtmpAddress = BCRtmpAddress;
    static std::optional<RtmpAddress> parseRtmpUrl(const std::string& url, std::string* why = nullptr);
    static bool isValidRtmpUrl(const std::string& url);

    // The ingest-server lookup ("Broadcaster.getServer") for managers made with a session id.
    // The client is the shared gateway client unless one is set (before start).
    void setGatewayClient(std::shared_ptr<HVGatewayClient> client) { gatewayClient_ = std::move(client); }
    void handleGetServerCallWithResult(const platform::Value& result, const platform::ErrorRef& error);
    void getServerCallSucceedWithResult(const platform::Value& result);
    bool isLookingUpServer() const { return gatewayOperation_ != nullptr; }
    // A URL that failed before (sent with the next lookup as "failedServer"); none by default.
    std::string failedRtmpUrl;
    // The first dot-separated label of failedRtmpUrl's host, or nothing.
    std::optional<std::string> failedServer() const;

    // Disposes the pending reconnect and cancels the lookup, and keeps later connection losses
    // from scheduling new attempts until the next start (an attempt under way may still end in
    // its time-out, which then schedules nothing). Main thread.
    void cancelReconnect();
    // The same from any thread: posted to the main queue (runs there later, unless the manager
    // is gone by then).
    void cancelReconnectFromAnyThread();
    bool reconnectsHeld() const { return reconnectsHeld_; }

    int state() const { return state_; }
    int streamNamePrefix() const { return streamNamePrefix_; }
    const std::string& rtmpUrl() const { return rtmpUrl_; }
    const std::string& sessionId() const { return sessionId_; }
    void setSessionId(const std::string& sessionId) { sessionId_ = sessionId; }
    const std::string& streamingKey() const { return streamingKey_; }
    double rtmpConnectTimeout = 10.0;
    std::uint64_t connectionLostTime() const { return connectionLostTime_; }

    // The library client (null without a connection) and its broadcaster module (slot 1). Main
    // thread.
    RTMPClient* rtmpClient() const { return client_; }
    RTMPModuleBroadcaster* broadcasterModule() const { return broadcasterModule_; }
    // The slot of this connection's client for frame senders (BCRtmpClientSlot.h): a new one with
    // each client, emptied when the connection ends; null without a connection. Main thread.
    BCRtmpClientSlotRef clientSlot() const { return clientSlot_; }

    // Main-thread handlers of the library's events (also callable, as the tests do).
    void onRtmpConnected();
    void onStreamDeleted();
    void onRtmpError();
    // A failed connection, its reason in words (the library's: "connection to 127.0.0.1:1935
    // failed: connection refused", "handshake time-out: ...", the server's refusal, ...): logs it,
    // then onRtmpError. A failure while starting (no connection made since start) goes to the full
    // log only, since the retry that follows may well connect ("RTMP connection failed: ...", a
    // repeat of the same reason as "... failed again: ..."); it becomes a warning when the manager
    // gives up, and the application warns when a start it made finally fails (lastFailure). A
    // connection lost after it was made is a warning at once, and at each change of reason.
    void onRtmpFailure(const std::string& reason);
    // The reason of the last failure since the last connection made ("" after one).
    const std::string& lastFailure() const { return lastFailure_; }
    void onRtmpStreamHijack();
    void onRtmpConnectTimeout();
    void onRtmpRecordStarted(const std::string& fileName);
    void onRtmpRecordContinued();
    void onRtmpRecordSplit();
    void onRtmpRecordWarning(const std::string& warning);
    void onRtmpRecordReady();
    void onRtmpRecordSaved(const std::string& videoId);
    void onRtmpRecordError();
    void onRtmpRecordTimerWarning(int seconds);
    void onRtmpRecordLimitExceeded();
    void onNotifyTaglineChanged(const std::string& tagline);
    void onPollResult(const std::vector<unsigned long>& countAndVotes);
    void onViewersCountChanged(long count);
    void onTotalViewersCountChanged(long count);
    void onBandwidthEstimated(double bitsPerSecond, bool wasBufferEmpty);

    // Commands on the established connection; each does nothing without a client.
    void startBroadcast();
    void stopBroadcast();
    void restartStream();
    void startRecord();
    void stopRecord();
    void continueRecord(const std::string& fileName);
    void saveRecordWithTitle(const std::optional<std::string>& title, const std::optional<std::string>& description,
                             const std::vector<std::string>& tags);
    void dropRecord();
    void startPollWithQuestion(const std::string& question, const std::vector<std::string>& answers);
    // The yes/no poll: "poll.question" with "poll.yes" and "poll.no", localized.
    void startPoll();
    void stopPoll();
    void updateGpsWithAltitude(double altitude, double latitude, double longitude);

    // Calls done once everything the stream has queued has left: the library's queue and the
    // socket's send buffer both empty (the server has it), or the connection is gone, replaced or
    // no longer connected, or limit has passed; with the bytes then still unsent (0 when
    // everything left). Ending a connection throws its queue away, so a stop that means to keep
    // the end of a broadcast waits here first. Polls on the process scheduler; never blocks.
    // Main thread.
    void whenQueueSent(std::chrono::milliseconds limit, std::function<void(std::uint64_t unsent)> done);
    // Some whenQueueSent is waiting.
    bool isSendingQueuedEnd() const { return queueDrains_ > 0; }

    // Byte counters (any thread; totals read without a lock).
    double bytesQueued() const;
    double bytesSent() const;
    double bytesInSocketBuffer() const;
    void updateWithCurrentBandwidth(double bitsPerSecond, bool wasBufferEmpty);
    // Key-value observable as "bandwidthData".
    BCBwDataRef bandwidthData() const { return bandwidthData_; }
    const std::deque<BCBwDataRef>& bwData() const { return bwData_; }

    void setState(int state);

    // While connected, the server has taken nothing for some 8 s: bytes wait and neither drain
    // nor draw an acknowledgement (BCIngestStallWatch.h, sampled every second on the process
    // scheduler). It ends at the first sample after the server reads again, and with the
    // connection; the socket's inactivity time-out still ends a connection that stays so.
    // Key-value observable as "ingestStalled". Main thread.
    bool ingestStalled() const { return ingestStalled_; }
    static constexpr std::chrono::milliseconds kIngestSampleInterval{1000};

    static void declareClass(platform::ClassDeclaration<RtmpManager>& d);

    // The process-wide link from library callbacks to managers; public for the callbacks only.
    struct Link;

public:
    ~RtmpManager() override;

private:
    RtmpManager() = default;
    void post(std::function<void(RtmpManager&)> handler);
    void notify(const std::function<void(IRtmpManagerListener&)>& block);
    template <class F>
    void notifyWithClient(F&& block)
    {
        if (client_) {
            notify(block);
        }
    }
    void disposeTimer(platform::Scheduler::TimerId& id);
    struct QueueDrain;
    void checkQueueSent(const std::shared_ptr<QueueDrain>& drain);
    void watchIngest(bool on);
    void sampleIngest();
    void setIngestStalled(bool stalled);
    bool commandReady(const char* name) const;

    int state_ = 0;
    int streamNamePrefix_ = 0;
    std::string userName_, channelCode_, sessionId_, rtmpUrl_, streamingKey_;
    // The URL the creator gave: reconnects reach the same server with it.
    std::string creatorRtmpUrl_;
    RTMPClient* client_ = nullptr;
    RTMPModule** modules_ = nullptr;
    RTMPModuleConnect* connectModule_ = nullptr;
    RTMPModuleBroadcaster* broadcasterModule_ = nullptr;
    RTMPModuleRecord* recordModule_ = nullptr;
    RTMPModulePoll* pollModule_ = nullptr;
    RTMPModuleChannelInfo* channelInfoModule_ = nullptr;
    std::shared_ptr<Link> link_;
    std::shared_ptr<Link>* linkHolder_ = nullptr;
    platform::Scheduler::TimerId reconnectTrigger_ = 0;
    int queueDrains_ = 0;
    platform::Scheduler::TimerId timeoutTrigger_ = 0;
    std::uint64_t connectionLostTime_ = 0;
    std::shared_ptr<HVGatewayClient> gatewayClient_;
    std::shared_ptr<VXURLSessionTask> gatewayOperation_;
    bool gwCallCanceled_ = false;
    // Numbers the lookups: a completion of an earlier (cancelled or replaced) one is ignored.
    std::uint64_t lookupGeneration_ = 0;
    bool reconnectsHeld_ = false;
    // The reason of the last failure and whether it went out as a warning; cleared when connected.
    std::string lastFailure_;
    bool lastFailureWarned_ = false;
    // A connection was made since the last start: a failure from here on is a loss.
    bool connectedSinceStart_ = false;
    // The last failure as a warning, unless it went out as one: the manager gives up.
    void warnGivingUp();
    BCBwDataRef bandwidthData_;
    std::deque<BCBwDataRef> bwData_;
    BCIngestStallWatch ingestWatch_;
    platform::Scheduler::TimerId ingestTimer_ = 0;
    bool ingestStalled_ = false;
    // The client and its modules for the byte counters, which any thread may read.
    mutable std::mutex clientMutex_;
    BCRtmpClientSlotRef clientSlot_;
};
