// libFuzzer target: the RTMP client's chunk reader and message dispatch on hostile server bytes,
// after a completed handshake, with every module this system registers (connect, broadcaster,
// record, poll, channel info). Their callbacks read everything they are handed, so a value that
// does not hold what it claims shows up here.

#include "RTMPC/core/rtmpc.h"
#include "RTMPC/net/rtmp/modules/rtmpmodule_broadcaster.h"
#include "RTMPC/net/rtmp/modules/rtmpmodule_channelinfo.h"
#include "RTMPC/net/rtmp/modules/rtmpmodule_connect.h"
#include "RTMPC/net/rtmp/modules/rtmpmodule_poll.h"
#include "RTMPC/net/rtmp/modules/rtmpmodule_record.h"
#include "tests/RTMPC/support/rtmpc_test_support.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

volatile size_t g_sink; // keeps the reads below from being optimised away

// strlen walks to the terminator, so a string without one, or one outside its allocation, is read
// past its end here, where a sanitizer reports it.
void touch(const char* text) { g_sink = g_sink + (text ? strlen(text) : 0); }

// Only the top level is walked. Keys are read on every node, and payload.string only on
// string-typed values.
void touchChain(AMFChain* chain)
{
    for (AMFChain* c = chain; c; c = c->next) {
        touch(c->key);
        if (c->value && (c->value->type == AMF_STRING || c->value->type == AMF_LONG_STRING))
            touch(c->value->payload.string);
    }
}

// The same callback is shared by four events with one signature; captureless lambdas convert to
// plain function pointers.
void registerRecord(RTMPClient* client)
{
    RTMPModuleRecord* r = rtmpmodule_record_new(client);
    r->on_started = [](RTMPModuleRecord* m) { touch(m->file_name); };
    r->on_saved = [](RTMPModuleRecord* m) { touch(m->video_id); };
    r->on_ready = r->on_error = r->on_continued = r->on_limit_exceeded =
        [](RTMPModuleRecord*, RTMPPacket*, const char* name, AMFChain* arguments) {
            touch(name);
            touchChain(arguments);
        };
    r->on_warning = [](RTMPModuleRecord*) {};
    r->on_timer_warning = [](RTMPModuleRecord*, uint32_t seconds, double) { g_sink = g_sink + seconds; };
}

void registerPoll(RTMPClient* client)
{
    RTMPModulePoll* p = rtmpmodule_poll_new(client);
    // Reads count entries, so the module must never report more votes than the array holds.
    p->on_result = [](RTMPModulePoll*, int32_t count, const uint64_t* votes) {
        for (int32_t i = 0; i < count; ++i)
            g_sink = g_sink + votes[i];
    };
}

void registerChannelInfo(RTMPClient* client)
{
    RTMPModuleChannelInfo* c = rtmpmodule_channelinfo_new(client);
    c->on_changed = [](RTMPModuleChannelInfo*) {};
    c->on_viewers = c->on_all_viewers = [](RTMPModuleChannelInfo*, int32_t, uint64_t count) { g_sink = g_sink + count; };
    c->on_age_lock = [](RTMPModuleChannelInfo*, uint32_t, const char* date) { touch(date); };
    c->on_tagline = c->on_title = c->on_stream_address = [](RTMPModuleChannelInfo*, const char* text) { touch(text); };
    c->on_meta = [](RTMPModuleChannelInfo*, const RTMPModuleChannelInfoMeta* meta) {
        touch(meta->mainCategoryId);
        touch(meta->mainCategoryName);
        touch(meta->subCategoryId);
        touch(meta->subCategoryName);
        touch(meta->url);
        touch(meta->date);
        // keywordCount bounds the reads of keywords, so it must match the array handed over.
        for (uint32_t i = 0; i < meta->keywordCount; ++i)
            touch(meta->keywords[i]);
    };
    c->on_online = [](RTMPModuleChannelInfo*, int32_t online) { g_sink = g_sink + size_t(online); };
    c->on_highlight = [](RTMPModuleChannelInfo*, double, double) {};
    c->on_logos = [](RTMPModuleChannelInfo*, const RTMPModuleChannelInfoLogoInfo* logos, uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) {
            touch(logos[i].url);
            touch(logos[i].clickUrl);
        }
    };
    c->on_stream_id = [](RTMPModuleChannelInfo*, int64_t id) { g_sink = g_sink + size_t(id); };
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The instance is created and started once per process and kept for all inputs.
    static bool setUp = [] {
        rtmpc_log_set_level(0);
        RTMPCInstance* instance = rtmpc_instance_new(1, 1, 1, "1", "t", "os", "d", "udid", "en");
        rtmpc_instance_start(instance);
        return true;
    }();
    (void)setUp;
    // A fresh harness per input keeps one input's connection state from reaching the next.
    rtmpc_test::ChunkHarness h;
    // Modules are registered before the handshake so that every message fed later is dispatched to
    // them.
    RTMPModuleConnect* connect = rtmpmodule_connect_new(h.client, "live");
    rtmpmodule_connect_set(&connect->sid, "s");
    RTMPModuleBroadcaster* broadcaster = rtmpmodule_broadcaster_new(h.client, "stream");
    broadcaster->report_interval = 1000;
    broadcaster->drained_report_interval = 1000;
    registerRecord(h.client);
    registerPoll(h.client);
    registerChannelInfo(h.client);
    // Handshake first, then createstream, then a pump to flush it, and only then the fuzz bytes
    // and a pump to dispatch them.
    h.handshake();
    rtmpmodule_broadcaster_createstream(broadcaster);
    h.pump();
    h.feed(std::vector<uint8_t>(data, data + size));
    h.pump();
    // Only an input that drove the broadcaster to published reaches the send path. 0x17 0x01 marks
    // an AVC keyframe NAL unit in an FLV video tag, and 9 is the RTMP video message type.
    if (broadcaster->streamPublished) {
        uint8_t frame[4] = {0x17, 1, 0, 0};
        rtmpmodule_broadcaster_queue_frame(broadcaster, 9, databuffer_new_with_bytes(frame, 4), 40);
        h.pump();
    }
    return 0;
}
