/*
 * Runs one RTMP connection to an ingest server at a time. A start takes the given URL, or asks the
 * gateway's Broadcaster.getServer for one. connect builds a library client with connect,
 * broadcaster, record, poll and channel-info modules and gives every module a holder of a Link.
 * Library callbacks hop to the main queue through postToMain, which drops those of a client no
 * longer current. Failures inside the reconnect window are retried, and later ones end in state 0.
 * In state 2 the ingest is watched for stalls and bandwidth samples are averaged.
 */
#include "HVFramework/HVBroadcaster/Classes/Broadcast/RtmpManager.h"

#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCClock.h"
#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCLog.h"
#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCRtmpUrl.h"
#include "HVFramework/HVFoundation/HVBundleExtensions.h"
#include "HVFramework/HVNetworking/HVGatewayClient.h"
#include "RTMPC/core/rtmpc.h"
#include "RTMPC/net/socketstream.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/log_text.h"
#include "platform/foundation/weak_callback.h"

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>

// What a module's user data points at: the manager (weakly) and the client the module belongs to.
// It lives as long as the manager's connection and a little longer: callbacks already posted hold
// it, and on the main thread they find out whether the manager still has that very client.
struct RtmpManager::Link {
    // Weak, so a callback waiting on the main queue does not keep a released manager alive.
    std::weak_ptr<RtmpManager> manager;
    // Compared with rtmpClient() on the main thread: a callback from a client that was replaced or
    // freed no longer matches.
    RTMPClient* client = nullptr;
};

namespace {

constexpr const char* kRtmpManagerSource = "RtmpManager";

void log(const std::string& message) { BCLog(kRtmpManagerSource, 5, message); }

// The module's link, copied before the hop so the main thread can check it.
std::shared_ptr<RtmpManager::Link> linkOf(void* module)
{
    // The module's user data is the holder that connect sets. The shared_ptr is copied out, so the
    // link outlives disconnect deleting that holder. The result is null until the holder is set.
    auto* holder = static_cast<std::shared_ptr<RtmpManager::Link>*>(static_cast<RTMPModule*>(module)->user_data);
    return holder ? *holder : nullptr;
}

void postToMain(void* module, const char* logText, std::function<void(RtmpManager&)> handler)
{
    // Logged on the calling thread before any check, so even dropped callbacks leave a trace.
    BCLog({}, 5, logText);
    auto link = linkOf(module);
    if (!link) {
        return;
    }
    // The lambda holds its own copy of the link, which stays valid however long the hop takes.
    platform::DispatchQueue::main()->async([link, handler = std::move(handler)] {
        auto manager = link->manager.lock();
        // A callback of a client that was freed (disconnect) or replaced is dropped here.
        if (!manager || manager->rtmpClient() != link->client) {
            return;
        }
        handler(*manager);
    });
}

// The library's strings may be null; they become empty here so the fallback reasons below can test
// empty().
std::string textOrEmpty(const char* text) { return text ? std::string(text) : std::string(); }

} // namespace

RtmpManagerRef RtmpManager::createWithUserName(const std::string& userName, const std::string& channelCode,
                                               const std::string& sessionId, int streamNamePrefix,
                                               const std::string& rtmpUrl)
{
    // creatorRtmpUrl_ keeps the given URL: disconnect clears rtmpUrl_, and startConnection
    // restores it from there.
    auto manager = platform::makeObject<RtmpManager>();
    manager->userName_ = userName;
    manager->channelCode_ = channelCode;
    manager->sessionId_ = sessionId;
    manager->streamNamePrefix_ = streamNamePrefix;
    manager->rtmpUrl_ = rtmpUrl;
    manager->creatorRtmpUrl_ = rtmpUrl;
    return manager;
}

// Without a session id, connect goes ahead on the streaming key alone; with no URL either,
// startConnection cannot look one up and fails as an invalid session id.
RtmpManagerRef RtmpManager::createWithRtmpUrl(const std::string& rtmpUrl, const std::string& streamingKey)
{
    auto manager = platform::makeObject<RtmpManager>();
    manager->rtmpUrl_ = rtmpUrl;
    manager->creatorRtmpUrl_ = rtmpUrl;
    manager->streamingKey_ = streamingKey;
    return manager;
}

// Tears the connection down, so senders find their slot empty and the library client is freed.
RtmpManager::~RtmpManager() { disconnect(); }

void RtmpManager::notify(const std::function<void(IRtmpManagerListener&)>& block)
{
    notifyListeners<IRtmpManagerListener>(block);
}

// A TimerId of 0 means no timer. Zeroing it after cancelling lets watchIngest tell whether
// sampling is scheduled.
void RtmpManager::disposeTimer(platform::Scheduler::TimerId& id)
{
    if (id) {
        platform::scheduler().cancel(id);
        id = 0;
    }
}

// Keeps the current URL and passes the current prefix through; a prefix of 0 draws a new one.
void RtmpManager::start() { startWithRtmpURL(std::nullopt, streamNamePrefix_); }

void RtmpManager::startWithRtmpURL(const std::optional<std::string>& rtmpUrl, int streamNamePrefix)
{
    log(fmt::format("startWithRtmpURL:streamNamePrefix: rtmpUrl = {}, streamNamePrefix = {}",
                    rtmpUrl ? platform::loggedURL(*rtmpUrl) : std::string("(null)"), streamNamePrefix));
    // Any state but 0 may still have a connection or a lookup, so it is torn down before the new
    // start.
    if (state_ != 0) {
        disconnect();
    }
    // A cancelReconnect from before no longer holds this start's retries.
    reconnectsHeld_ = false;
    connectedSinceStart_ = false;
    if (rtmpUrl) {
        rtmpUrl_ = *rtmpUrl;
        creatorRtmpUrl_ = *rtmpUrl;
    }
    // random() % 9000 is 0 to 8999, so a drawn prefix lies in 1000 to 9999; for example 3821 +
    // 1000 gives 4821.
    streamNamePrefix_ = streamNamePrefix != 0 ? streamNamePrefix : static_cast<int>(random() % 9000 + 1000);
    // State 1 starts the reconnect-window clock unless it already runs; then the connection is
    // attempted.
    setState(1);
    startConnection();
}

void RtmpManager::stop()
{
    log("stop");
    disconnect();
    // State 0 resets the window clock and stops ingest sampling.
    setState(0);
}

// Takes one of three routes. A URL on hand is checked and connected. No URL and no session id
// fails through the lookup-failure path. Otherwise the gateway is asked for a server.
void RtmpManager::startConnection()
{
    log("startConnection");
    // A reconnect comes here after disconnect cleared rtmpUrl_, so the creator's URL is used
    // again.
    if (rtmpUrl_.empty() && !creatorRtmpUrl_.empty()) {
        rtmpUrl_ = creatorRtmpUrl_;
    }
    if (!rtmpUrl_.empty()) {
        std::string why;
        if (!parseRtmpUrl(rtmpUrl_, &why)) {
            // A URL the check refuses never reaches the library and is not retried.
            BCLog(kRtmpManagerSource, 2,
                  fmt::format("refusing invalid rtmp url: {}: {}", platform::loggedRefusedURL(rtmpUrl_), why));
            notify([&](IRtmpManagerListener& l) { l.rtmpManagerConnectionError(*this); });
            disconnect();
            // A manager with a session id looks its server up next time. One without has no
            // other way to a server: its URL stays, so a later start is refused at once too
            // (instead of failing "invalid session id" lookups for the whole window).
            if (!sessionId_.empty()) {
                creatorRtmpUrl_.clear();
            }
            setState(0);
            return;
        }
        connect();
        return;
    }
    if (sessionId_.empty()) {
        // Treated as a lookup failure, so inside the window it retries every 5 s before giving up.
        getServerCallFailedWithError(platform::Error::make(kErrorDomain, -2, "invalid session id"));
        return;
    }
    if (gatewayOperation_) {
        // Only one lookup is in flight at a time: a previous one is cancelled.
        gatewayOperation_->cancel();
        gatewayOperation_.reset();
    }
    auto parameters = platform::Dictionary::make();
    parameters->set(platform::Value("channelCode"), platform::Value(channelCode_));
    parameters->set(platform::Value("sessionID"), platform::Value(sessionId_));
    // The server hint goes along only when a failed URL is recorded.
    if (failedServer()) {
        parameters->set(platform::Value("failedServer"), platform::Value(failedRtmpUrl));
    }
    gwCallCanceled_ = false;
    // Each lookup gets a number. disconnect and cancelReconnect raise it, so the completion of an
    // older lookup is ignored.
    const std::uint64_t generation = ++lookupGeneration_;
    if (!gatewayClient_) {
        gatewayClient_ = HVGatewayClient::defaultClient();
    }
    std::weak_ptr<RtmpManager> weak = std::static_pointer_cast<RtmpManager>(shared_from_this());
    // Set by the completion, which performMethod may run before it returns.
    auto answered = std::make_shared<bool>(false);
    auto task = gatewayClient_->performMethod(
        "Broadcaster.getServer", platform::Value(parameters),
        [weak, generation, answered](const platform::Value& result, const platform::ErrorRef& error) {
            *answered = true;
            // Completions run on the main queue; the lookup may have been cancelled or replaced.
            auto self = weak.lock();
            if (!self || self->gwCallCanceled_ || generation != self->lookupGeneration_) {
                return;
            }
            // Cleared first, because a successful answer calls disconnect, which would otherwise
            // cancel this finished operation.
            self->gatewayOperation_.reset();
            self->handleGetServerCallWithResult(result, error);
        });
    // A call that failed at once has already been answered: there is nothing to keep.
    if (!*answered && generation == lookupGeneration_) {
        gatewayOperation_ = task;
    }
}

std::optional<std::string> RtmpManager::failedServer() const
{
    if (failedRtmpUrl.empty()) {
        return std::nullopt;
    }
    const std::string rest = failedRtmpUrl.size() > 7 ? failedRtmpUrl.substr(7) : std::string();
    return rest.substr(0, rest.find('.'));
}

void RtmpManager::handleGetServerCallWithResult(const platform::Value& result, const platform::ErrorRef& error)
{
    if (error) {
        getServerCallFailedWithError(error);
    } else {
        getServerCallSucceedWithResult(result);
    }
}

void RtmpManager::getServerCallSucceedWithResult(const platform::Value& result)
{
    std::string url;
    if (result.isDictionary()) {
        // A missing or non-string value leaves url empty, which the check refuses as an empty URL.
        const auto value = result.dictionary()->get(platform::Value("rtmpUrl"));
        if (value.isString()) {
            url = value.string();
        }
    }
    std::string why;
    if (!parseRtmpUrl(url, &why)) {
        BCLog(kRtmpManagerSource, 2,
              fmt::format("lookup answered an unusable rtmp url: \"{}\": {}", platform::loggedRefusedURL(url), why));
        // Handled like a failed lookup, so it is retried after 5 s inside the window.
        getServerCallFailedWithError(platform::Error::make(kErrorDomain, -1, "invalid rtmp url"));
        return;
    }
    // connect refuses while a client exists, and disconnect clears rtmpUrl_, so the URL is set
    // only after it.
    disconnect();
    rtmpUrl_ = url;
    connect();
}

// Holds reconnects until the next start and cancels a pending lookup; the current connection stays
// up.
void RtmpManager::cancelReconnect()
{
    log("cancelReconnect");
    // Checked by reconnectLater, so a failure after this schedules nothing.
    reconnectsHeld_ = true;
    disposeTimer(reconnectTrigger_);
    gwCallCanceled_ = true;
    ++lookupGeneration_;
    if (gatewayOperation_) {
        gatewayOperation_->cancel();
        gatewayOperation_.reset();
    }
}

void RtmpManager::cancelReconnectFromAnyThread()
{
    // The work runs on main, and not at all if the manager is gone by then.
    platform::DispatchQueue::main()->async(
        platform::whileAlive(weakFromThis<RtmpManager>(), &RtmpManager::cancelReconnect));
}

void RtmpManager::declareClass(platform::ClassDeclaration<RtmpManager>& d)
{
    using T = RtmpManager;
    // Read-only properties by key; bandwidthData is empty before the first sample.
    d.property("bandwidthData", std::function<platform::Value(const T&)>([](const T& m) {
                   return m.bandwidthData_ ? platform::Value(std::static_pointer_cast<platform::Object>(m.bandwidthData_))
                                           : platform::Value();
               }));
    d.property("state", std::function<platform::Value(const T&)>(
                            [](const T& m) { return platform::Value(static_cast<std::int64_t>(m.state_)); }));
    d.property("ingestStalled",
               std::function<platform::Value(const T&)>([](const T& m) { return platform::Value(m.ingestStalled_); }));
}

std::optional<RtmpManager::RtmpAddress> RtmpManager::parseRtmpUrl(const std::string& url, std::string* why)
{
    return BCParseRtmpUrl(url, why);
}

bool RtmpManager::isValidRtmpUrl(const std::string& url)
{
    return parseRtmpUrl(url).has_value();
}

void RtmpManager::connect()
{
    log(fmt::format("connecting to server: {}", platform::loggedURL(rtmpUrl_)));
    // Either credential will do. The guard also keeps a second client from replacing a live one.
    if (client_ || rtmpUrl_.empty() || (sessionId_.empty() && streamingKey_.empty())) {
        BCLog(kRtmpManagerSource, 2, "connect needs a url, no client, and a session id or a streaming key");
        return;
    }
    std::string why;
    const auto address = parseRtmpUrl(rtmpUrl_, &why);
    if (!address) {
        BCLog(kRtmpManagerSource, 2,
              fmt::format("connect refuses an invalid rtmp url: {}: {}", platform::loggedURL(rtmpUrl_), why));
        return;
    }
    const std::string& application = address->application;
    // With prefix 4821, the stream is "broadcaster/live4821" and the connect field is "4821".
    const std::string streamName = fmt::format("broadcaster/live{}", streamNamePrefix_);
    const std::string prefixText = fmt::format("{}", streamNamePrefix_);

    auto link = std::make_shared<Link>();
    link->manager = std::static_pointer_cast<RtmpManager>(shared_from_this());
    // The C modules can hold only a raw pointer, so this heap shared_ptr is that pointer. It is
    // shared by every module and deleted in disconnect.
    auto* holder = new std::shared_ptr<Link>(link);

    // Under clientMutex_ the pointers are set together, so readers such as bytesQueued never see
    // half a client.
    std::lock_guard lock(clientMutex_);
    // Zeroed, so each slot is null until its module is stored.
    modules_ = static_cast<RTMPModule**>(calloc(kSlotCount, sizeof(RTMPModule*)));
    client_ = rtmpclient_new();
    link->client = client_;
    // A fresh slot for each connection; senders still holding a previous connection's slot see it
    // empty.
    clientSlot_ = std::make_shared<BCRtmpClientSlot>();
    clientSlot_->client = client_;
    link_ = link;
    // The library gets its own copy of the host, since address goes away with this call.
    client_->server = strdup(address->host.c_str());
    client_->port = address->port;
    // The module array is the client's user data: on_connected below and the sender both index it
    // by slot.
    client_->user_data = modules_;

    connectModule_ = rtmpmodule_connect_new(client_, application.c_str());
    rtmpmodule_connect_set(&connectModule_->type, "broadcaster");
    if (!sessionId_.empty()) {
        rtmpmodule_connect_set(&connectModule_->sid, sessionId_.c_str());
    }
    if (!streamingKey_.empty()) {
        rtmpmodule_connect_set(&connectModule_->streamingKey, streamingKey_.c_str());
    }
    if (auto* instance = rtmpc_instance_get()) {
        rtmpmodule_connect_set(&connectModule_->rpin, instance->rpin);
    }
    rtmpmodule_connect_set(&connectModule_->streamNamePrefix, prefixText.c_str());
    connectModule_->device_type = 2;
    // Runs on the library's side and creates the stream there at once; the manager hears of it
    // only through on_published.
    connectModule_->on_connected = [](RTMPModuleConnect* m) {
        BCLog({}, 5, "RtmpManager::onConnectionSuccess");
        auto** moduleList = static_cast<RTMPModule**>(m->head.client->user_data);
        rtmpmodule_broadcaster_createstream(reinterpret_cast<RTMPModuleBroadcaster*>(moduleList[kBroadcasterSlot]));
    };
    connectModule_->on_error = [](RTMPModuleConnect* m, int32_t kind, void*) {
        // The library has put the reason in words on the client by now; the main thread logs it.
        std::string reason = textOrEmpty(rtmpclient_error_text(m->head.client));
        if (reason.empty()) {
            // Kind 1 is given the server's reject reason; any other kind gets a generic failure.
            reason = kind == 1 ? fmt::format("the server refused \"connect\" ({})",
                                             rtmpmodule_connect_reject_text(m->reject_reason))
                               : std::string("the connection failed");
        }
        postToMain(m, "RtmpManager::onConnectionError",
                   [reason = std::move(reason)](RtmpManager& r) { r.onRtmpFailure(reason); });
    };
    modules_[kConnectSlot] = &connectModule_->head;

    broadcasterModule_ = rtmpmodule_broadcaster_new(client_, streamName.c_str());
    broadcasterModule_->auto_publish = 0;
    broadcasterModule_->report_interval = 1000;
    broadcasterModule_->drained_report_interval = 1000;
    broadcasterModule_->on_published = [](RTMPModuleBroadcaster* m) {
        postToMain(m, "RtmpManager::onStreamPublished", [](RtmpManager& r) { r.onRtmpConnected(); });
    };
    broadcasterModule_->on_stream_deleted = [](RTMPModuleBroadcaster* m) {
        postToMain(m, "RtmpManager::onStreamDeleted", [](RtmpManager& r) { r.onStreamDeleted(); });
        // The stream is recreated on the library's side right away; the posted call only tells
        // listeners.
        rtmpmodule_broadcaster_createstream(m);
    };
    broadcasterModule_->on_publish_failed = [](RTMPModuleBroadcaster* m) {
        std::string reason = textOrEmpty(rtmpclient_error_text(m->head.client));
        if (reason.empty()) {
            reason = "the server refused to publish the stream";
        }
        postToMain(m, "RtmpManager::onStreamError",
                   [reason = std::move(reason)](RtmpManager& r) { r.onRtmpFailure(reason); });
    };
    broadcasterModule_->on_sleep = [](RTMPModuleBroadcaster* m) {
        postToMain(m, "RtmpManager::onStreamHijack", [](RtmpManager& r) { r.onRtmpStreamHijack(); });
    };
    broadcasterModule_->on_bandwidth = [](RTMPModuleBroadcaster* m, uint64_t bps, int32_t drained) {
        const double rate = static_cast<double>(bps);
        // Any non-zero drained flag means the buffer was empty at that sample.
        const bool empty = drained != 0;
        postToMain(m, "RtmpManager::onStreamBandwidthChanged",
                   [rate, empty](RtmpManager& r) { r.onBandwidthEstimated(rate, empty); });
    };
    modules_[kBroadcasterSlot] = &broadcasterModule_->head;

    recordModule_ = rtmpmodule_record_new(client_);
    recordModule_->on_started = [](RTMPModuleRecord* m) {
        const std::string name = textOrEmpty(m->file_name);
        postToMain(m, "RtmpManager::onRecordStarted", [name](RtmpManager& r) { r.onRtmpRecordStarted(name); });
    };
    recordModule_->on_continued = [](RTMPModuleRecord* m, RTMPPacket*, const char*, AMFChain*) {
        postToMain(m, "RtmpManager::onRecordContinued", [](RtmpManager& r) { r.onRtmpRecordContinued(); });
    };
    recordModule_->on_warning = [](RTMPModuleRecord* m) {
        postToMain(m, "RtmpManager::onRecordSplit", [](RtmpManager& r) { r.onRtmpRecordSplit(); });
    };
    recordModule_->on_ready = [](RTMPModuleRecord* m, RTMPPacket*, const char*, AMFChain*) {
        postToMain(m, "RtmpManager::onRecordReady", [](RtmpManager& r) { r.onRtmpRecordReady(); });
    };
    recordModule_->on_saved = [](RTMPModuleRecord* m) {
        const std::string id = textOrEmpty(m->video_id);
        postToMain(m, "RtmpManager::onRecordSaved", [id](RtmpManager& r) { r.onRtmpRecordSaved(id); });
    };
    recordModule_->on_error = [](RTMPModuleRecord* m, RTMPPacket*, const char*, AMFChain*) {
        postToMain(m, "RtmpManager::onRecordError", [](RtmpManager& r) { r.onRtmpRecordError(); });
    };
    recordModule_->on_timer_warning = [](RTMPModuleRecord* m, uint32_t seconds, double) {
        // The library already gives whole seconds; they reach listeners as they are.
        const int value = static_cast<int>(seconds);
        postToMain(m, "RtmpManager::onRecordTimerWarning",
                   [value](RtmpManager& r) { r.onRtmpRecordTimerWarning(value); });
    };
    recordModule_->on_limit_exceeded = [](RTMPModuleRecord* m, RTMPPacket*, const char*, AMFChain*) {
        postToMain(m, "RtmpManager::onRecordLimitExceeded", [](RtmpManager& r) { r.onRtmpRecordLimitExceeded(); });
    };
    modules_[kRecordSlot] = &recordModule_->head;

    pollModule_ = rtmpmodule_poll_new(client_);
    pollModule_->on_result = [](RTMPModulePoll* m, int32_t count, const uint64_t* votes) {
        std::vector<unsigned long> values;
        // Negative counts are clamped to 0 and lead the list, with the votes after. Count 2 with
        // votes 7 and 3 gives {2, 7, 3}, and onPollResult strips the count back off.
        values.push_back(static_cast<unsigned long>(count > 0 ? count : 0));
        for (int32_t i = 0; i < count && votes; ++i) {
            values.push_back(static_cast<unsigned long>(votes[i]));
        }
        postToMain(m, "RtmpManager::onPollResult", [values](RtmpManager& r) { r.onPollResult(values); });
    };
    modules_[kPollSlot] = &pollModule_->head;

    channelInfoModule_ = rtmpmodule_channelinfo_new(client_);
    channelInfoModule_->on_viewers = [](RTMPModuleChannelInfo* m, int32_t, uint64_t count) {
        const long value = static_cast<long>(count);
        postToMain(m, "RtmpManager::onViewerCountChanged", [value](RtmpManager& r) { r.onViewersCountChanged(value); });
    };
    channelInfoModule_->on_all_viewers = [](RTMPModuleChannelInfo* m, int32_t, uint64_t count) {
        const long value = static_cast<long>(count);
        postToMain(m, "RtmpManager::onAllViewerCountChanged",
                   [value](RtmpManager& r) { r.onTotalViewersCountChanged(value); });
    };
    channelInfoModule_->on_tagline = [](RTMPModuleChannelInfo* m, const char* text) {
        const std::string tagline = textOrEmpty(text);
        postToMain(m, "RtmpManager::onTaglineChanged", [tagline](RtmpManager& r) { r.onNotifyTaglineChanged(tagline); });
    };
    modules_[kChannelInfoSlot] = &channelInfoModule_->head;

    for (int i = 0; i < kSlotCount; ++i) {
        // Every module gets the same holder, so linkOf works on any of them.
        modules_[i]->user_data = holder;
    }
    // The holder is freed with the connection (disconnect), after the client.
    linkHolder_ = holder;

    disposeTimer(timeoutTrigger_);
    // rtmpConnectTimeout is in seconds, scaled to nanoseconds: 10.0 gives 10 000 000 000 ns.
    // onRtmpConnected cancels the timer, so it fires only when no stream was published in time.
    timeoutTrigger_ = platform::scheduler().schedule(
        std::chrono::nanoseconds(static_cast<std::int64_t>(rtmpConnectTimeout * 1e9)),
        platform::whileAlive(weakFromThis<RtmpManager>(), &RtmpManager::onRtmpConnectTimeout));
    // Started only after every callback and user-data pointer is in place.
    rtmpclient_connect(client_);
}

void RtmpManager::disconnect()
{
    log("disconnect");
    // A completion already queued on main is ignored from here on.
    gwCallCanceled_ = true;
    ++lookupGeneration_;
    if (gatewayOperation_) {
        gatewayOperation_->cancel();
        gatewayOperation_.reset();
    }
    disposeTimer(timeoutTrigger_);
    disposeTimer(reconnectTrigger_);
    disposeTimer(ingestTimer_);
    std::lock_guard lock(clientMutex_);
    if (clientSlot_) {
        // Senders still holding the slot find it empty from here on; one in the middle of a push
        // has finished it when the lock is had.
        std::lock_guard slotLock(clientSlot_->mutex);
        clientSlot_->client = nullptr;
    }
    // The manager drops its reference; senders keep theirs, now to an empty slot.
    clientSlot_.reset();
    if (client_) {
        // The module array and the holder are freed after the client that points at them.
        rtmpclient_disconnect(client_);
        rtmpclient_free(client_);
        free(modules_);
        delete linkHolder_;
        linkHolder_ = nullptr;
        modules_ = nullptr;
        client_ = nullptr;
        connectModule_ = nullptr;
        broadcasterModule_ = nullptr;
        recordModule_ = nullptr;
        pollModule_ = nullptr;
        channelInfoModule_ = nullptr;
        // The link may live on in callbacks still queued; they compare its client with
        // rtmpClient(), now null, and drop.
        link_.reset();
    }
    // A later startConnection restores it from creatorRtmpUrl_ or looks a server up.
    rtmpUrl_.clear();
}

// Bookkeeping of one whenQueueSent wait, shared by its rescheduled checks.
struct RtmpManager::QueueDrain {
    // The client the wait began on; a new connection ends the wait with 0.
    RTMPClient* client = nullptr;
    std::int64_t deadline = 0;
    std::function<void(std::uint64_t)> done;
};

// Polls every 10 ms until the broadcaster has sent all it queued, the limit passes, or the
// connection is gone. done runs exactly once, with the bytes still unsent: 0 when everything went
// or there is nothing left to wait on.
void RtmpManager::whenQueueSent(std::chrono::milliseconds limit, std::function<void(std::uint64_t)> done)
{
    auto drain = std::make_shared<QueueDrain>();
    drain->client = client_;
    // An absolute deadline on the host clock: a limit of 500 ms started at t lands at t + 500 000
    // 000 ns.
    drain->deadline = platform::clock().hostTimeNanoseconds() +
                      std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count();
    // Counts waits in progress; the wrapper lowers it again if the manager still exists.
    ++queueDrains_;
    std::weak_ptr<RtmpManager> weak = weakFromThis<RtmpManager>();
    drain->done = [weak, done = std::move(done)](std::uint64_t unsent) {
        if (auto self = weak.lock()) {
            --self->queueDrains_;
        }
        done(unsent);
    };
    checkQueueSent(drain);
}

void RtmpManager::checkQueueSent(const std::shared_ptr<QueueDrain>& drain)
{
    // Only this thread frees the client: its counters can be read here without the lock.
    if (!client_ || client_ != drain->client || !broadcasterModule_ || state_ != 2 || rtmpclient_is_dead(client_)) {
        drain->done(0);
        return;
    }
    const std::uint64_t queued = rtmpmodule_broadcaster_bytes_queued(broadcasterModule_);
    const std::uint64_t sent = rtmpmodule_broadcaster_bytes_sent(broadcasterModule_);
    // Clamped at zero: 5000 queued and 4200 sent leave 800; more sent than queued leaves 0.
    const std::uint64_t unsent = queued > sent ? queued - sent : 0;
    if (unsent == 0) {
        drain->done(0);
        return;
    }
    // Past the deadline, what is left is reported rather than waited for.
    if (platform::clock().hostTimeNanoseconds() >= drain->deadline) {
        BCLog(kRtmpManagerSource, 2, fmt::format("the end of the stream was not sent in time: {} bytes left", unsent));
        drain->done(unsent);
        return;
    }
    std::weak_ptr<RtmpManager> weak = weakFromThis<RtmpManager>();
    platform::scheduler().schedule(std::chrono::milliseconds(10), [weak, drain] {
        if (auto self = weak.lock()) {
            self->checkQueueSent(drain);
        } else {
            // The manager is gone, so the wait reports nothing left.
            drain->done(0);
        }
    });
}

void RtmpManager::reconnectLater(double seconds)
{
    // A newer schedule replaces any pending reconnect.
    disposeTimer(reconnectTrigger_);
    if (reconnectsHeld_) {
        log("reconnect held");
        return;
    }
    reconnectTrigger_ =
        platform::scheduler().schedule(std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9)),
                                       platform::whileAlive(weakFromThis<RtmpManager>(), &RtmpManager::reconnect));
}

void RtmpManager::reconnect()
{
    log("reconnect");
    // The timer has fired, so its id is zeroed before disconnect disposes timers.
    reconnectTrigger_ = 0;
    disconnect();
    // rtmpUrl_ was just cleared, so this either reuses creatorRtmpUrl_ or asks the gateway again.
    startConnection();
}

void RtmpManager::setState(int state)
{
    log(fmt::format("setState: {}", state));
    // States 1 and 3 start the reconnect-window clock unless it runs, so repeated retries keep the
    // first loss time; any other state stops the clock.
    if (state == 1 || state == 3) {
        if (connectionLostTime_ == 0) {
            connectionLostTime_ = BCTimeMs();
        }
    } else {
        connectionLostTime_ = 0;
    }
    changeValueForKey("state", [&] { state_ = state; });
    // Only state 2 is watched for a stalled ingest.
    watchIngest(state == 2);
    notify([&](IRtmpManagerListener& l) { l.rtmpManagerStateChanged(*this, state); });
}

// ---- a server that takes nothing ---------------------------------------------------------------

void RtmpManager::watchIngest(bool on)
{
    // Turning the watch off clears it and reports not stalled.
    if (!on) {
        disposeTimer(ingestTimer_);
        ingestWatch_.reset();
        setIngestStalled(false);
        return;
    }
    // Already scheduled, so entering state 2 again does not start a second chain of samples.
    if (ingestTimer_) {
        return;
    }
    ingestWatch_.reset();
    sampleIngest();
}

void RtmpManager::sampleIngest()
{
    // This is the timer that just fired.
    ingestTimer_ = 0;
    // Only this thread frees the client: its counters can be read here without the lock.
    if (!client_ || !broadcasterModule_ || state_ != 2 || rtmpclient_is_dead(client_)) {
        // With no live, published connection, sampling stops and the stall flag clears.
        watchIngest(false);
        return;
    }
    BCIngestSample sample;
    const std::uint64_t queued = rtmpmodule_broadcaster_bytes_queued(broadcasterModule_);
    sample.delivered = rtmpmodule_broadcaster_bytes_sent(broadcasterModule_);
    // Bytes queued but not yet sent, clamped at zero. Together with the bytes read from the server
    // and whether any acknowledgement came, this is what the watch judges.
    sample.waiting = queued > sample.delivered ? queued - sample.delivered : 0;
    sample.received = socketstream_bytes_read(client_->stream);
    sample.acknowledges = client_->acknowledgements_received.load(std::memory_order_relaxed) > 0;
    // The watch decides; the log lines mark only the changes between stalled and flowing.
    const bool stalled = ingestWatch_.sample(BCTimeMs(), sample);
    if (stalled && !ingestStalled_) {
        BCLog(kRtmpManagerSource, 3,
              fmt::format("the server at {}:{} takes nothing: {} bytes wait to go, and nothing came from it for {} s",
                          client_->server ? client_->server : "", client_->port, sample.waiting,
                          BCIngestStallWatch::kStallMs / 1000));
    } else if (!stalled && ingestStalled_) {
        BCLog(kRtmpManagerSource, 5,
              fmt::format("the server at {}:{} takes the stream again", client_->server ? client_->server : "",
                          client_->port));
    }
    setIngestStalled(stalled);
    ingestTimer_ = platform::scheduler().schedule(kIngestSampleInterval,
                                                  platform::whileAlive(weakFromThis<RtmpManager>(), &RtmpManager::sampleIngest));
}

void RtmpManager::setIngestStalled(bool stalled)
{
    // An unchanged value notifies nobody.
    if (stalled == ingestStalled_) {
        return;
    }
    changeValueForKey("ingestStalled", [&] { ingestStalled_ = stalled; });
    notify([&](IRtmpManagerListener& l) { l.rtmpManagerIngestStalledChanged(*this, stalled); });
}

void RtmpManager::getServerCallFailedWithError(const platform::ErrorRef& error)
{
    BCLog(kRtmpManagerSource, 2, fmt::format("get server error: {}", error ? error->description() : std::string("(null)")));
    // An error with code -999 is dropped: no retry and no notification.
    if (error && error->code() == -999) {
        return;
    }
    if (connectionLostTime_ == 0) {
        connectionLostTime_ = BCTimeMs();
    }
    // Retries while the elapsed time is at most kReconnectWindowMs; for whole milliseconds the +1
    // makes the bound inclusive.
    if (BCTimeMs() - connectionLostTime_ < kReconnectWindowMs + 1) {
        reconnectLater(5.0);
        return;
    }
    // Past the window, listeners hear of the error, then the connection ends and the state becomes
    // 0.
    notify([&](IRtmpManagerListener& l) { l.rtmpManagerConnectionError(*this); });
    disconnect();
    setState(0);
}

// Reached from on_published, so the stream is published, not just the socket open.
void RtmpManager::onRtmpConnected()
{
    // A late callback after disconnect finds no client.
    if (!client_) {
        return;
    }
    log(fmt::format("RTMP connected to server: {} (state = {})", client_->server ? client_->server : "", state_));
    // A manager already stopped stays in state 0.
    if (state_ != 0) {
        setState(2);
    }
    // A success resets the failure record, so the next failure counts as new and is logged afresh.
    lastFailure_.clear();
    lastFailureWarned_ = false;
    connectedSinceStart_ = true;
    notify([&](IRtmpManagerListener& l) { l.rtmpManagerConnected(*this); });
    disposeTimer(timeoutTrigger_);
    // The connect time-out and any pending reconnect are no longer needed.
    disposeTimer(reconnectTrigger_);
}

void RtmpManager::onStreamDeleted()
{
    notify([&](IRtmpManagerListener& l) { l.rtmpManagerStreamDeleted(*this); });
}

void RtmpManager::onRtmpStreamHijack()
{
    notify([&](IRtmpManagerListener& l) { l.rtmpManagerStreamHijacked(*this); });
}

void RtmpManager::onRtmpConnectTimeout()
{
    timeoutTrigger_ = 0;
    // Only a connection still present is failed.
    if (client_) {
        onRtmpFailure(fmt::format("no published stream on {}:{} within {} s (connect time-out)",
                                  client_->server ? client_->server : "", client_->port, rtmpConnectTimeout));
    }
}

void RtmpManager::onRtmpFailure(const std::string& reason)
{
    if (!client_) {
        return;
    }
    // A new reason is logged once, as a warning only if this start had connected before; a
    // repeated reason is only traced.
    if (reason != lastFailure_) {
        lastFailure_ = reason;
        // A start's failure is for the full log: the retry a second later may connect. A loss of
        // a connection made is what viewers see at once.
        lastFailureWarned_ = connectedSinceStart_;
        BCLog(kRtmpManagerSource, lastFailureWarned_ ? 3 : 5, fmt::format("RTMP connection failed: {}", reason));
    } else {
        log(fmt::format("RTMP connection failed again: {}", reason));
    }
    onRtmpError();
}

void RtmpManager::warnGivingUp()
{
    // When retrying stops, warns once with the last reason that was only traced.
    if (lastFailure_.empty() || lastFailureWarned_) {
        return;
    }
    lastFailureWarned_ = true;
    BCLog(kRtmpManagerSource, 3, fmt::format("RTMP connection failed: {}", lastFailure_));
}

void RtmpManager::onRtmpError()
{
    if (!client_) {
        return;
    }
    if (connectionLostTime_ == 0) {
        connectionLostTime_ = BCTimeMs();
    }
    // Inside the window, it reconnects after 1 s and reports state 3; past it, it warns, reports
    // the error and stops.
    if (BCTimeMs() - connectionLostTime_ < kReconnectWindowMs + 1) {
        reconnectLater(1.0);
        setState(3);
        notify([&](IRtmpManagerListener& l) { l.rtmpManagerDisconnected(*this); });
        return;
    }
    warnGivingUp();
    notify([&](IRtmpManagerListener& l) { l.rtmpManagerConnectionError(*this); });
    disconnect();
    setState(0);
    notify([&](IRtmpManagerListener& l) { l.rtmpManagerDisconnected(*this); });
}

void RtmpManager::onRtmpRecordStarted(const std::string& fileName)
{
    notifyWithClient([&](IRtmpManagerListener& l) { l.rtmpManagerRecordStarted(*this, fileName); });
}
void RtmpManager::onRtmpRecordContinued()
{
    notifyWithClient([&](IRtmpManagerListener& l) { l.rtmpManagerRecordContinued(*this); });
}
void RtmpManager::onRtmpRecordSplit()
{
    notifyWithClient([&](IRtmpManagerListener& l) { l.rtmpManagerRecordSplit(*this); });
}
void RtmpManager::onRtmpRecordWarning(const std::string& warning)
{
    notifyWithClient([&](IRtmpManagerListener& l) { l.rtmpManagerRecordWarning(*this, warning); });
}
void RtmpManager::onRtmpRecordReady()
{
    notifyWithClient([&](IRtmpManagerListener& l) { l.rtmpManagerRecordReady(*this); });
}
void RtmpManager::onRtmpRecordSaved(const std::string& videoId)
{
    notifyWithClient([&](IRtmpManagerListener& l) { l.rtmpManagerRecordSaved(*this, videoId); });
}
void RtmpManager::onRtmpRecordError()
{
    notifyWithClient([&](IRtmpManagerListener& l) { l.rtmpManagerRecordError(*this); });
}
void RtmpManager::onRtmpRecordTimerWarning(int seconds)
{
    notifyWithClient([&](IRtmpManagerListener& l) { l.rtmpManagerRecordTimerWarning(*this, seconds); });
}
void RtmpManager::onRtmpRecordLimitExceeded()
{
    notifyWithClient([&](IRtmpManagerListener& l) { l.rtmpManagerRecordLimitExceeded(*this); });
}
void RtmpManager::onNotifyTaglineChanged(const std::string& tagline)
{
    notifyWithClient([&](IRtmpManagerListener& l) { l.rtmpManagerTaglineChanged(*this, tagline); });
}
void RtmpManager::onPollResult(const std::vector<unsigned long>& countAndVotes)
{
    std::vector<unsigned long> votes;
    // The first element is the count; only the votes reach listeners.
    if (countAndVotes.size() > 1) {
        votes.assign(countAndVotes.begin() + 1, countAndVotes.end());
    }
    notifyWithClient([&](IRtmpManagerListener& l) { l.rtmpManagerPollResult(*this, votes); });
}
void RtmpManager::onViewersCountChanged(long count)
{
    notifyWithClient([&](IRtmpManagerListener& l) { l.rtmpManagerViewersCountChanged(*this, count); });
}
void RtmpManager::onTotalViewersCountChanged(long count)
{
    notifyWithClient([&](IRtmpManagerListener& l) { l.rtmpManagerTotalViewersCountChanged(*this, count); });
}

// Commands.

bool RtmpManager::commandReady(const char* name) const
{
    // Without a connection a command is dropped silently.
    if (!client_) {
        return false;
    }
    log(name);
    return true;
}

void RtmpManager::startBroadcast()
{
    // Each command goes straight to its library module on the calling thread and does nothing
    // without a connection.
    if (!commandReady("startBroadcast")) return;
    rtmpmodule_broadcaster_start_publish(broadcasterModule_);
}
void RtmpManager::stopBroadcast()
{
    if (!commandReady("stopBroadcast")) return;
    rtmpmodule_broadcaster_stop_publish(broadcasterModule_);
}
void RtmpManager::restartStream()
{
    if (!commandReady("restartStream")) return;
    // State 1 also ends ingest sampling until the next publication sets state 2.
    rtmpmodule_broadcaster_stop(broadcasterModule_);
    setState(1);
}
void RtmpManager::startRecord()
{
    if (!commandReady("startRecord")) return;
    rtmpmodule_record_start(recordModule_);
}
void RtmpManager::stopRecord()
{
    if (!commandReady("stopRecord")) return;
    rtmpmodule_record_stop(recordModule_);
}
void RtmpManager::continueRecord(const std::string& fileName)
{
    if (!commandReady("continueRecord:")) return;
    rtmpmodule_record_continue(recordModule_, fileName.c_str());
}
void RtmpManager::saveRecordWithTitle(const std::optional<std::string>& title,
                                      const std::optional<std::string>& description,
                                      const std::vector<std::string>& tags)
{
    if (!commandReady("saveRecordWithTitle:description:andTags:")) return;
    // The library refuses a save without either text: a missing one is sent empty.
    rtmpmodule_record_set_text(&recordModule_->title, title.value_or("").c_str());
    rtmpmodule_record_set_text(&recordModule_->description, description.value_or("").c_str());
    std::vector<const char*> list;
    for (const auto& tag : tags) {
        list.push_back(tag.c_str());
    }
    // The list ends with a null pointer. The c_str pointers stay valid while tags lives, which
    // covers the call.
    list.push_back(nullptr);
    rtmpmodule_record_set_tags(recordModule_, list.data());
    rtmpmodule_record_save(recordModule_);
}
void RtmpManager::dropRecord()
{
    if (!commandReady("dropRecord")) return;
    rtmpmodule_record_cancel(recordModule_);
}
void RtmpManager::startPollWithQuestion(const std::string& question, const std::vector<std::string>& answers)
{
    if (!commandReady("startPollWithQuestion:answers:")) return;
    std::vector<const char*> list;
    for (const auto& answer : answers) {
        list.push_back(answer.c_str());
    }
    list.push_back(nullptr);
    rtmpmodule_poll_start(pollModule_, question.c_str(), list.data());
}
void RtmpManager::startPoll()
{
    if (!commandReady("startPoll")) return;
    // The viewers' yes/no poll in the program's language: its own texts first, else the
    // broadcaster library's bundle.
    const auto bundle = HV::HVBroadcasterBundle();
    // Always two answers, yes then no.
    startPollWithQuestion(HV::localizedStringForKey("poll.question", bundle),
                          {HV::localizedStringForKey("poll.yes", bundle), HV::localizedStringForKey("poll.no", bundle)});
}
void RtmpManager::stopPoll()
{
    if (!commandReady("stopPoll")) return;
    // The poll is stopped, then removed.
    rtmpmodule_poll_stop(pollModule_);
    rtmpmodule_poll_remove(pollModule_);
}
void RtmpManager::updateGpsWithAltitude(double altitude, double latitude, double longitude)
{
    if (!commandReady("updateGpsWithAltitude:latitude:andLongitude:")) return;
    rtmpmodule_channelinfo_set_location(channelInfoModule_, altitude, latitude, longitude);
}

// Byte counters and bandwidth samples.

double RtmpManager::bytesQueued() const
{
    // clientMutex_ keeps disconnect from freeing the module during the read; the result is 0
    // without a connection.
    std::lock_guard lock(clientMutex_);
    return broadcasterModule_ ? static_cast<double>(rtmpmodule_broadcaster_bytes_queued(broadcasterModule_)) : 0.0;
}

double RtmpManager::bytesSent() const
{
    std::lock_guard lock(clientMutex_);
    if (!broadcasterModule_) {
        return 0.0;
    }
    // The library's figure already leaves out what still waits in the socket's send buffer: the
    // run-loop thread reads SIOCOUTQ after each write, so nothing is taken off twice and the main
    // thread makes no socket call here.
    return static_cast<double>(rtmpmodule_broadcaster_bytes_sent(broadcasterModule_));
}

double RtmpManager::bytesInSocketBuffer() const
{
    std::lock_guard lock(clientMutex_);
    if (!client_ || !client_->stream) {
        return 0.0;
    }
    // SIOCOUTQ on the client's socket: what the kernel has not sent yet.
    return static_cast<double>(socketstream_unsent_bytes(client_->stream));
}

void RtmpManager::onBandwidthEstimated(double bitsPerSecond, bool wasBufferEmpty)
{
    if (!client_) {
        return;
    }
    // Ignored after disconnect.
    updateWithCurrentBandwidth(bitsPerSecond, wasBufferEmpty);
}

void RtmpManager::updateWithCurrentBandwidth(double bitsPerSecond, bool wasBufferEmpty)
{
    const double queued = bytesQueued();
    const double sent = bytesSent();
    bwData_.push_back(BCBwData::bwDataWithBytesQueued(queued, sent, bitsPerSecond, wasBufferEmpty));
    // Keeps a window of the last ten samples.
    while (bwData_.size() > 10) {
        bwData_.pop_front();
    }
    double sum = 0;
    int empty = 0;
    for (const auto& sample : bwData_) {
        sum += sample->bwMeasured;
        empty += sample->wasBufferEmpty ? 1 : 0;
    }
    willChange();
    changeValueForKey("bandwidthData", [&] {
        bandwidthData_ =
            BCBwData::bwDataWithBytesQueued(queued, sent, sum / static_cast<double>(bwData_.size()), empty > 5);
    });
    didChange();
}
