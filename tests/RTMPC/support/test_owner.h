/*
 * TestRtmpOwner builds an RTMP client with a connect module and a broadcaster module, sets their
 * values and callbacks, and starts the connection. Both modules point back to the owner through
 * user_data, and the client's user_data points at the owner's slot array, so callbacks and frame
 * senders reach the modules without other state. Callbacks record their names in calls_ and bump
 * atomic counters; a successful connect asks for a stream, and a deleted stream is asked for again
 * while recreateOnDelete is set. clientMutex_ orders connect, queueFrame, stopStream, the byte
 * counters and disconnect, which frees the client and clears the slots.
 */
#pragma once
// Stands in for the RTMP session manager until it exists: it makes exactly the calls the manager
// makes on the library (client, connect module, broadcaster module, their values and callbacks),
// records what it is told, and serialises the frame senders' access to the client with freeing it.

#include "RTMPC/core/rtmpc.h"
#include "RTMPC/core/util.h"
#include "RTMPC/net/rtmp/modules/rtmpmodule_broadcaster.h"
#include "RTMPC/net/rtmp/modules/rtmpmodule_connect.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace rtmpc_test {

class TestRtmpOwner {
public:
    // Indexes into modules_, with kSlots as the array length; only kConnect and kBroadcaster are
    // ever filled, so the other slots stay null.
    enum { kConnect, kBroadcaster, kRecord, kPoll, kChannelInfo, kSlots };

    ~TestRtmpOwner() { disconnect(); }

    bool connect(const std::string& url, const std::string& streamName, const std::string& sid = "session",
                 const std::string& streamingKey = "", int streamNamePrefix = 0)
    {
        char* host = nullptr;
        char* path = nullptr;
        // Preset before parsing, so a URL that gives no port still leaves a value here.
        int port = 1935;
        // A rejected URL returns false before any client is made, so no lock is taken and nothing
        // needs freeing.
        if (!util_parse_rtmp_url(url.c_str(), nullptr, &host, &port, &path))
            return false;
        std::lock_guard<std::mutex> lock(clientMutex_);
        client_ = rtmpclient_new();
        client_->server = host;
        client_->port = port;
        auto* connect = rtmpmodule_connect_new(client_, path);
        free(path);
        rtmpmodule_connect_set(&connect->sid, sid.c_str());
        if (!streamingKey.empty())
            rtmpmodule_connect_set(&connect->streamingKey, streamingKey.c_str());
        rtmpmodule_connect_set(&connect->rpin, rtmpc_instance_get()->rpin);
        rtmpmodule_connect_set(&connect->type, "broadcaster");
        // The prefix is passed as decimal text, e.g. 0 becomes "0".
        rtmpmodule_connect_set(&connect->streamNamePrefix, std::to_string(streamNamePrefix).c_str());
        connect->device_type = 2;
        connect->on_connected = onConnected;
        connect->on_error = onConnectionError;
        auto* broadcaster = rtmpmodule_broadcaster_new(client_, streamName.c_str());
        broadcaster->auto_publish = 0;
        broadcaster->report_interval = 1000;
        broadcaster->drained_report_interval = 1000;
        broadcaster->on_published = onPublished;
        broadcaster->on_publish_failed = onPublishFailed;
        broadcaster->on_stream_deleted = onStreamDeleted;
        broadcaster->on_sleep = onSleep;
        broadcaster->on_bandwidth = onBandwidth;
        modules_[kConnect] = &connect->head;
        modules_[kBroadcaster] = &broadcaster->head;
        // Null slots are skipped; each filled module gets this owner as user_data, which owner()
        // reads back in every callback.
        for (RTMPModule* m : modules_)
            if (m)
                m->user_data = this;
        // The array decays to a pointer to its first slot; queueFrame reads it back as
        // RTMPModule** and indexes kBroadcaster.
        client_->user_data = modules_;
        rtmpclient_connect(client_);
        return true;
    }

    // What a frame sender does: read the broadcaster from the client's user data, test the flag,
    // queue. Serialised with disconnect() so a sender never touches a freed client.
    bool queueFrame(int type, DataBuffer* payload, uint64_t timestamp)
    {
        std::lock_guard<std::mutex> lock(clientMutex_);
        if (!client_) {
            databuffer_release(payload);
            return false;
        }
        auto** slots = static_cast<RTMPModule**>(client_->user_data);
        auto* broadcaster = reinterpret_cast<RTMPModuleBroadcaster*>(slots[kBroadcaster]);
        // A frame that arrives before the stream is published, or after disconnect cleared the
        // slots, is dropped; every false path releases the payload, while the queue path hands it
        // to rtmpmodule_broadcaster_queue_frame.
        if (!broadcaster || !broadcaster->streamPublished) {
            databuffer_release(payload);
            return false;
        }
        return rtmpmodule_broadcaster_queue_frame(broadcaster, type, payload, timestamp) == 1;
    }

    void stopStream()
    {
        std::lock_guard<std::mutex> lock(clientMutex_);
        // A stop is sent only when there is a client and a nonzero stream_id; otherwise nothing
        // happens.
        if (client_ && broadcaster()->head.stream_id)
            rtmpmodule_broadcaster_stop(broadcaster());
    }

    void disconnect()
    {
        std::lock_guard<std::mutex> lock(clientMutex_);
        if (!client_)
            return;
        // Disconnect comes before free, both under clientMutex_, so a queueFrame waiting on the
        // lock finds client_ null afterwards.
        rtmpclient_disconnect(client_);
        rtmpclient_free(client_);
        client_ = nullptr;
        // Cleared so that broadcaster() returns null once the client is gone.
        for (RTMPModule*& m : modules_)
            m = nullptr;
    }

    uint64_t bytesQueued()
    {
        std::lock_guard<std::mutex> lock(clientMutex_);
        // Without a client the count is 0, so no freed broadcaster is touched.
        return client_ ? rtmpmodule_broadcaster_bytes_queued(broadcaster()) : 0;
    }
    uint64_t bytesSent()
    {
        std::lock_guard<std::mutex> lock(clientMutex_);
        return client_ ? rtmpmodule_broadcaster_bytes_sent(broadcaster()) : 0;
    }
    RTMPModuleBroadcaster* broadcaster() { return reinterpret_cast<RTMPModuleBroadcaster*>(modules_[kBroadcaster]); }
    // These accessors take no lock; the pointer they return is only usable until disconnect frees
    // the client.
    RTMPClient* client() { return client_; }

    std::vector<std::string> calls() const
    {
        std::lock_guard<std::mutex> lock(callsMutex_);
        return calls_;
    }
    // Scans a copy that calls() made under the lock, so the loop itself holds no lock.
    bool called(const std::string& name) const
    {
        for (const auto& c : calls())
            if (c == name)
                return true;
        return false;
    }

    std::atomic<int> connected{0}, published{0}, publishFailed{0}, deleted{0}, hijacked{0};
    // Stay at -1 until onConnectionError stores the kind and the reject reason.
    std::atomic<int> errorKind{-1}, rejectReason{-1}, bandwidthReports{0};
    std::atomic<uint64_t> lastEstimate{0};
    // When set, a deleted stream is created again (as the session manager does).
    std::atomic<bool> recreateOnDelete{true};

private:
    // Takes void* so that both module types can be passed; the cast to RTMPModule* assumes head
    // lies at the start of each module struct, the same layout queueFrame relies on.
    static TestRtmpOwner* owner(void* module) { return static_cast<TestRtmpOwner*>(static_cast<RTMPModule*>(module)->user_data); }
    void record(const char* name)
    {
        // Logs before taking callsMutex_, so logging never happens under that lock.
        rtmpc_log("[.] %s", name);
        std::lock_guard<std::mutex> lock(callsMutex_);
        calls_.push_back(name);
    }
    static void onConnected(RTMPModuleConnect* m)
    {
        TestRtmpOwner* o = owner(m);
        o->record("RtmpManager::onConnectionSuccess");
        o->connected++;
        // Stream creation starts only from this callback and from a deletion, so a connect that
        // fails never asks for a stream.
        rtmpmodule_broadcaster_createstream(o->broadcaster());
    }
    static void onConnectionError(RTMPModuleConnect* m, int32_t kind, void*)
    {
        TestRtmpOwner* o = owner(m);
        o->record("RtmpManager::onConnectionError");
        // Read from the module at the moment the error is reported.
        o->rejectReason = m->reject_reason;
        o->errorKind = kind;
    }
    static void onPublished(RTMPModuleBroadcaster* m)
    {
        owner(m)->record("RtmpManager::onStreamPublished");
        owner(m)->published++;
    }
    static void onPublishFailed(RTMPModuleBroadcaster* m)
    {
        owner(m)->record("RtmpManager::onStreamError");
        owner(m)->publishFailed++;
    }
    static void onStreamDeleted(RTMPModuleBroadcaster* m)
    {
        TestRtmpOwner* o = owner(m);
        o->record("RtmpManager::onStreamDeleted");
        o->deleted++;
        if (o->recreateOnDelete)
            rtmpmodule_broadcaster_createstream(m);
    }
    static void onSleep(RTMPModuleBroadcaster* m)
    {
        owner(m)->record("RtmpManager::onStreamHijack");
        owner(m)->hijacked++;
    }
    static void onBandwidth(RTMPModuleBroadcaster* m, uint64_t estimate, int32_t)
    {
        TestRtmpOwner* o = owner(m);
        o->record("RtmpManager::onStreamBandwidthChanged");
        o->lastEstimate = estimate;
        o->bandwidthReports++;
    }

    // Guards client_ and modules_ against concurrent senders and disconnect; the callbacks take
    // only callsMutex_.
    std::mutex clientMutex_;
    RTMPClient* client_ = nullptr;
    RTMPModule* modules_[kSlots] = {};
    // mutable so that the const calls() can lock it.
    mutable std::mutex callsMutex_;
    std::vector<std::string> calls_;
};

} // namespace rtmpc_test
