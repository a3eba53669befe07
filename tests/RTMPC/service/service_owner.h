/*
 * Builds one RTMP client per connect call, attaches four service modules to it, and turns every
 * module callback into a text line that a test can read back. The callbacks are capture-less
 * lambdas, so they find their owner through the user_data set on each module's head. connect and
 * disconnect share clientMutex_, while the recorded lines have their own mutex, so a test can poll
 * lines, saw or the connected and failed flags while callbacks append. The destructor calls
 * disconnect, so a client still open is torn down with its owner.
 */
#pragma once
// Stands in for the RTMP session manager's use of the service modules: one client per connection
// attempt with the connect, record, poll and channel-info modules, every callback recorded as a
// line. Values are copied on the run-loop thread before they leave the callback (the client frees
// the message when the callback returns).

#include "RTMPC/core/rtmpc.h"
#include "RTMPC/core/util.h"
#include "RTMPC/net/rtmp/modules/rtmpmodule_channelinfo.h"
#include "RTMPC/net/rtmp/modules/rtmpmodule_connect.h"
#include "RTMPC/net/rtmp/modules/rtmpmodule_poll.h"
#include "RTMPC/net/rtmp/modules/rtmpmodule_record.h"
#include "tests/RTMPC/service/service_harness.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace service_test {

class ServiceOwner {
public:
    ~ServiceOwner() { disconnect(); }

    // Returns false only when the URL does not parse; otherwise it returns true at once, and the
    // outcome shows later through connected, failed and the recorded lines.
    bool connect(const std::string& url)
    {
        char* host = nullptr;
        char* path = nullptr;
        int port = 1935;
        if (!util_parse_rtmp_url(url.c_str(), nullptr, &host, &port, &path))
            return false;
        std::lock_guard<std::mutex> lock(clientMutex_);
        // Both flags are reset before the new attempt, so a result from an earlier attempt cannot
        // be read as this one's.
        connected = 0;
        failed = 0;
        client_ = rtmpclient_new();
        client_->server = host;
        client_->port = port;
        auto* c = rtmpmodule_connect_new(client_, path);
        free(path);
        rtmpmodule_connect_set(&c->sid, "session");
        rtmpmodule_connect_set(&c->rpin, rtmpc_instance_get()->rpin);
        rtmpmodule_connect_set(&c->type, "broadcaster");
        c->device_type = 2;
        // Capture-less lambdas convert to the plain function pointers the modules store, which is
        // why the owner is looked up through self rather than captured.
        c->on_connected = [](RTMPModuleConnect* m) { self(m)->connected = 1; };
        c->on_error = [](RTMPModuleConnect* m, int32_t kind, void*) {
            self(m)->note("connection error " + std::to_string(kind));
            self(m)->failed = 1;
        };
        record = rtmpmodule_record_new(client_);
        record->on_started = [](RTMPModuleRecord* m) { self(m)->note(std::string("started ") + text(m->file_name)); };
        record->on_ready = [](RTMPModuleRecord* m, RTMPPacket*, const char*, AMFChain* a) { self(m)->note("ready " + describe(a)); };
        record->on_saved = [](RTMPModuleRecord* m) { self(m)->note(std::string("saved ") + text(m->video_id)); };
        record->on_error = [](RTMPModuleRecord* m, RTMPPacket*, const char*, AMFChain* a) { self(m)->note("error " + describe(a)); };
        record->on_continued = [](RTMPModuleRecord* m, RTMPPacket*, const char*, AMFChain* a) {
            self(m)->note("continued " + describe(a));
        };
        record->on_warning = [](RTMPModuleRecord* m) { self(m)->note("warning"); };
        // Only the integer argument is recorded; the double is ignored.
        record->on_timer_warning = [](RTMPModuleRecord* m, uint32_t s, double) {
            self(m)->note("timer warning " + std::to_string(s));
        };
        record->on_limit_exceeded = [](RTMPModuleRecord* m, RTMPPacket*, const char*, AMFChain* a) {
            self(m)->note("limit exceeded " + describe(a));
        };
        poll = rtmpmodule_poll_new(client_);
        poll->on_result = [](RTMPModulePoll* m, int32_t n, const uint64_t* votes) {
            std::string line = "votes";
            for (int32_t i = 0; i < n; ++i)
                line += " " + std::to_string(votes[i]);
            self(m)->note(line);
        };
        info = rtmpmodule_channelinfo_new(client_);
        info->on_viewers = [](RTMPModuleChannelInfo* m, int32_t known, uint64_t n) {
            // When known is zero the count is not printed: known=1, n=42 gives "viewers 42",
            // known=0 gives "viewers unknown".
            self(m)->note("viewers " + (known ? std::to_string(n) : std::string("unknown")));
        };
        info->on_all_viewers = [](RTMPModuleChannelInfo* m, int32_t known, uint64_t n) {
            self(m)->note("all viewers " + (known ? std::to_string(n) : std::string("unknown")));
        };
        info->on_tagline = [](RTMPModuleChannelInfo* m, const char* t) { self(m)->note(std::string("tagline ") + t); };
        info->on_online = [](RTMPModuleChannelInfo* m, int32_t online) { self(m)->note("online " + std::to_string(online)); };
        // user_data must be on every module before rtmpclient_connect, because any callback that
        // fires afterwards reads it through self.
        for (RTMPModule* m : {&c->head, &record->head, &poll->head, &info->head})
            m->user_data = this;
        rtmpclient_connect(client_);
        return true;
    }

    // Does nothing when no client exists, so both the destructor and repeated calls are harmless.
    void disconnect()
    {
        std::lock_guard<std::mutex> lock(clientMutex_);
        if (!client_)
            return;
        rtmpclient_disconnect(client_);
        rtmpclient_free(client_);
        client_ = nullptr;
        // The module pointers are cleared with the client, so they are null whenever no client
        // exists.
        record = nullptr;
        poll = nullptr;
        info = nullptr;
    }

    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> lock(linesMutex_);
        return lines_;
    }
    // Needs an exact whole-line match, not a substring, and searches a copy, so linesMutex_ is not
    // held during the search.
    bool saw(const std::string& line) const
    {
        auto all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
    void clearLines()
    {
        std::lock_guard<std::mutex> lock(linesMutex_);
        lines_.clear();
    }

    std::atomic<int> connected{0}, failed{0};
    RTMPModuleRecord* record = nullptr;
    RTMPModulePoll* poll = nullptr;
    RTMPModuleChannelInfo* info = nullptr;

private:
    // Relies on each module struct beginning with its RTMPModule head, the same head whose
    // user_data connect sets.
    template <typename Module>
    static ServiceOwner* self(Module* m)
    {
        return static_cast<ServiceOwner*>(reinterpret_cast<RTMPModule*>(m)->user_data);
    }
    // Turns a missing file name or video id into the text "(null)".
    static const char* text(const char* t) { return t ? t : "(null)"; }
    void note(const std::string& line)
    {
        std::lock_guard<std::mutex> lock(linesMutex_);
        lines_.push_back(line);
    }

    // Callbacks take only linesMutex_ through note, never clientMutex_, so recording a line never
    // waits on connect or disconnect.
    std::mutex clientMutex_;
    RTMPClient* client_ = nullptr;
    mutable std::mutex linesMutex_;
    std::vector<std::string> lines_;
};

} // namespace service_test
