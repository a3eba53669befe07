/*
 * Publishes one stream on an RTMP client. createStream is sent from the run loop, its numeric
 * reply triggers publish, and onStatus, sleep and wakeup reach the owner's callbacks. The sender
 * thread hands frames to rtmpmodule_broadcaster_queue_frame, which passes them to send_media,
 * through the packet sorter when use_sorter is set. send_media gives each message its chunk stream
 * and a delta timestamp and queues it on the client. As packets are written, write_completion
 * counts them as sent and derives the bandwidth reports, while queued-side state shared with the
 * sender stays under queue_mutex.
 */
#include "RTMPC/net/rtmp/modules/rtmpmodule_broadcaster.h"

#include "RTMPC/core/rtmpc.h"
#include "RTMPC/core/thread.h"
#include "RTMPC/core/util.h"

#include <cstdio>
#include <cstdlib>
#include <new>
#include <cstring>

namespace {

const char kSource[] = "net/rtmp/modules/rtmpmodule_broadcaster";
// Sizes of the four canned frames that sample_tick cycles through. sample_bytes lays them end to
// end, 55591 bytes in all.
const uint32_t kSampleSizes[4] = {14654, 16388, 14331, 10218};
// Backlog (bytes) at or below which the connection counts as drained.
const uint64_t kDrainedBacklog = 4096;
// A frame older than its predecessor by more than this starts a new time base (a new activity
// whose clock starts again) rather than jitter whose borrowed time later deltas pay back.
const int64_t kNewTimeBaseJump = 1000;

struct QueueLock {
    explicit QueueLock(RTMPModuleBroadcaster* m) : m_(m) { pthread_mutex_lock(&m_->queue_mutex); }
    ~QueueLock() { pthread_mutex_unlock(&m_->queue_mutex); }
    RTMPModuleBroadcaster* m_;
};

// Works because head is the struct's first member, so a module pointer from the framework is the
// broadcaster's address.
RTMPModuleBroadcaster* broadcaster_of(RTMPModule* m) { return reinterpret_cast<RTMPModuleBroadcaster*>(m); }

// Operations other than queue_frame belong to the run-loop thread. A client whose socket was never
// started has no run-loop activity, so those calls run where they are made.
bool must_hop(RTMPModuleBroadcaster* m)
{
    RTMPClient* c = m->head.client;
    // Hops only when called off the loop thread while the client's stream is started and the loop
    // runs. Otherwise the operation runs on the caller's thread.
    return !is_runloop_thread() && c && c->stream && c->stream->started && runloop_is_running();
}

struct Call {
    RTMPModuleBroadcaster* module;
    int32_t (*function)(RTMPModuleBroadcaster*);
    int32_t result;
};

void run_call(Call* call) { call->result = call->function(call->module); }

int32_t on_loop(RTMPModuleBroadcaster* m, int32_t (*function)(RTMPModuleBroadcaster*))
{
    if (!must_hop(m))
        return function(m);
    // The Call sits on this stack frame. That holds only because runloop_invoke is told to wait
    // (last argument 1) until run_call has stored the result.
    Call call{m, function, 0};
    runloop_invoke(run_call, &call, 1);
    return call.result;
}

const uint8_t* sample_bytes()
{
    // Canned frames for link tests: an inter-frame header followed by filler (the bytes are ours).
    static uint8_t* bytes = [] {
        uint32_t total = 0;
        for (uint32_t s : kSampleSizes)
            total += s;
        uint8_t* b = static_cast<uint8_t*>(malloc(total));
        uint32_t at = 0;
        for (uint32_t s : kSampleSizes) {
            b[at] = 0x27;
            b[at + 1] = 0x01;
            for (uint32_t i = 2; i < s; ++i)
                b[at + i] = uint8_t((i * 131u) ^ (s >> 3));
            at += s;
        }
        return b;
    }();
    return bytes;
}

// Runs as each media packet's on_sent callback, counting its payload as sent and recording what
// was written when. It goes on to the bandwidth report only when both report intervals are
// positive.
void write_completion(void* context, RTMPPacket* packet, uint32_t)
{
    RTMPModuleBroadcaster* m = static_cast<RTMPModuleBroadcaster*>(context);
    uint64_t now = util_time_ms();
    uint32_t size = packet->payload.buffer ? packet->payload.buffer->size : 0;
    if (packet->type == RTMP_TYPE_AUDIO) {
        m->audio_bytes_sent += size;
        m->last_audio_timestamp_written = packet->timestamp;
        m->last_audio_written_time = now;
    } else if (packet->type == RTMP_TYPE_VIDEO) {
        m->video_bytes_sent += size;
        m->last_video_timestamp_written = packet->timestamp;
        m->last_video_written_time = now;
    }
    m->messages_written++;

    if (m->report_interval <= 0 || m->drained_report_interval <= 0)
        return;
    uint64_t sent = m->audio_bytes_sent + m->video_bytes_sent;
    uint64_t queued = m->audio_bytes_queued + m->video_bytes_queued;
    // The backlog is queued minus sent bytes, clamped at 0. At 4096 or fewer, the period is marked
    // drained.
    uint64_t waiting = queued > sent ? queued - sent : 0;
    if (waiting <= kDrainedBacklog)
        m->drained_since_report = 1;
    // The first completion only starts the clock.
    if (!m->estimate_started) {
        m->estimate_started = 1;
        m->last_estimate_time = now;
        return;
    }
    uint64_t elapsed = now - m->last_estimate_time;
    // A report is due after report_interval ms, or after drained_report_interval ms if the backlog
    // emptied at some point in the period.
    if (elapsed < uint64_t(m->report_interval) &&
        (elapsed < uint64_t(m->drained_report_interval) || !m->drained_since_report))
        return;
    if (elapsed == 0)
        return;
    // Converts bytes per millisecond to bits per second: 250,000 bytes over 2000 ms give 250000 *
    // 8000 / 2000 = 1,000,000.
    uint64_t estimate = (sent - m->bytes_written_at_estimate) * 8000 / elapsed;
    m->last_estimate = estimate;
    m->last_estimate_time = now;
    m->last_report_drained = m->drained_since_report ? 1 : 0;
    if (m->on_bandwidth)
        m->on_bandwidth(m, estimate, m->last_report_drained);
    m->drained_since_report = waiting <= kDrainedBacklog ? 1 : 0;
    m->bytes_written_at_estimate = sent;
}

// Called with the queue lock held. Gives 0 when the client refused the message (freed with its
// payload).
int send_media(RTMPModuleBroadcaster* m, RTMPPacket* p)
{
    uint64_t now = util_time_ms();
    bool audio = p->type == RTMP_TYPE_AUDIO;
    uint8_t& firstPending = audio ? m->first_audio_pending : m->first_video_pending;
    int32_t& carry = audio ? m->audio_carry : m->video_carry;
    uint64_t& lastTimestamp = audio ? m->last_audio_timestamp_queued : m->last_video_timestamp_queued;
    uint64_t& lastTime = audio ? m->last_audio_queued_time : m->last_video_queued_time;
    p->chunk_stream_id = audio ? m->audio_object_id : m->video_object_id;
    // The first message of each type after createStream gets a 12-byte header with timestamp 0.
    // Later ones get 8-byte headers carrying a delta.
    if (firstPending) {
        p->header_length = 12;
        p->header_timestamp = 0;
        firstPending = 0;
    } else if (int64_t(lastTimestamp) - int64_t(p->timestamp) > kNewTimeBaseJump) {
        p->header_length = 8;
        p->header_timestamp = 1;
        carry = 0;
    } else {
        p->header_length = 8;
        // Deltas are at least 1. A frame that would get 0 or less borrows the shortfall as carry,
        // which the next delta pays back. With last at 100 and frames at 100 then 140: d = 0 gives
        // delta 1 and carry 1, then d = 140 - 100 - 1 = 39, so the deltas still sum to 40.
        int64_t d = int64_t(p->timestamp) - int64_t(lastTimestamp) - carry;
        p->header_timestamp = d >= 2 ? uint32_t(d) : 1;
        carry = d <= 0 ? int32_t(1 - d) : 0;
    }
    lastTimestamp = p->timestamp;
    lastTime = now;
    p->stream_id = int64_t(m->head.stream_id);
    uint32_t size = p->payload.buffer ? p->payload.buffer->size : 0;
    // Types other than audio and video add to no byte counter but still count as a message.
    if (audio)
        m->audio_bytes_queued += size;
    else if (p->type == RTMP_TYPE_VIDEO)
        m->video_bytes_queued += size;
    m->messages_queued++;

    // Once more than 5000 ms have passed, logs each type's queued bit rate since the last log:
    // 62,500 audio bytes over 5000 ms log as 100000.
    if (m->statistics_log && now - m->last_log_time > 5000) {
        uint64_t elapsed = now - m->last_log_time;
        long audioRate = long((m->audio_bytes_queued - m->last_log_audio_bytes) * 8000 / elapsed);
        long videoRate = long((m->video_bytes_queued - m->last_log_video_bytes) * 8000 / elapsed);
        rtmpc_log("[*] A/V bitrate: audio=%ld video=%ld sum=%ld", audioRate, videoRate, audioRate + videoRate);
        m->last_log_time = now;
        m->last_log_audio_bytes = m->audio_bytes_queued;
        m->last_log_video_bytes = m->video_bytes_queued;
    }
    p->on_sent = write_completion;
    p->on_sent_context = m;
    return rtmpclient_send_packet(m->head.client, p, 0);
}

void sorter_output(RTMPPacketSorter* sorter, RTMPPacket* p)
{
    // Runs inside queue_frame's push, under the queue lock.
    send_media(static_cast<RTMPModuleBroadcaster*>(sorter->owner), p);
}

void broadcaster_free(RTMPModule* module)
{
    RTMPModuleBroadcaster* m = broadcaster_of(module);
    runloop_item_cancel(&m->sampleFrameTimer);
    rtmpc_mutex_destroy(&m->queue_mutex);
    rtmppacketsorter_free(m->sorter);
    m->sorter = nullptr;
    free(m->streamName);
    m->streamName = nullptr;
}

void createstream_sent(RTMPModule*, RTMPPacket*)
{
    rtmpc_log("[d] rtmpmodule_broadcaster_createstream_sent");
}

// Takes the stream id from reply argument 1. A missing, non-numeric or out-of-range id leaves the
// reply handled but publishes nothing. NaN counts as out of range, since it fails both
// comparisons.
uint32_t createstream_result(RTMPModule* module, RTMPPacket*, int, AMFChain* arguments)
{
    RTMPModuleBroadcaster* m = broadcaster_of(module);
    double id = 0;
    AMFValue* v = nullptr;
    if (!amf_chain_get_value(arguments, 1, &v) || !amf_value_number(v, &id))
        return RTMP_RESULT_HANDLED;
    if (!(id >= 0 && id <= 4294967295.0))
        return RTMP_RESULT_HANDLED;
    {
        // Senders stamp their frames with it under the queue lock (send_media), from their own
        // thread, while the loop publishes again.
        QueueLock lock(m);
        module->stream_id = uint64_t(id);
    }
    rtmpc_log("[d] stream created: %d", int(module->stream_id));
    rtmpc_log("[d] RTMP send buffer time: 0");
    // Next comes a set-buffer-length control of 0 for the new stream, then publish with the stream
    // name on that stream id.
    RTMPPacket* buffer = rtmppacket_new(RTMP_TYPE_USER_CONTROL);
    buffer->payload.control->event_type = RTMP_CONTROL_SET_BUFFER_LENGTH;
    buffer->payload.control->value1 = uint32_t(module->stream_id);
    buffer->payload.control->value2 = 0;
    rtmpclient_send_packet(module->client, buffer, 0);
    RTMPC_ASSERT(m->streamName != NULL, kSource);
    rtmpmodule_invoke(module, "publish", nullptr, nullptr, nullptr, amf_chain_string(nullptr, nullptr, m->streamName),
                      module->stream_id);
    return RTMP_RESULT_HANDLED;
}

uint32_t on_status(RTMPModule* module, RTMPPacket* message, const char*, AMFChain* arguments)
{
    RTMPModuleBroadcaster* m = broadcaster_of(module);
    if (uint64_t(message->stream_id) != module->stream_id)
        return RTMP_RESULT_UNHANDLED;
    AMFChain* info = nullptr;
    AMFValue* code = nullptr;
    AMFValue* description = nullptr;
    // Needs an info object whose code and description are strings. Anything else passes on
    // unhandled.
    if (!amf_chain_get_object_or_ecma(arguments, 1, &info) || !amf_chain_find_value(info, "code", &code) ||
        !code || code->type != AMF_STRING || !amf_chain_find_value(info, "description", &description) ||
        !description || description->type != AMF_STRING)
        return RTMP_RESULT_UNHANDLED;
    const char* text = code->payload.string;
    if (strcmp(text, "NetStream.Publish.Start") == 0) {
        rtmpc_log("[-] stream published");
        m->streamPublished = 1;
        if (m->auto_publish)
            rtmpmodule_broadcaster_start_publish(m);
        if (m->on_published)
            m->on_published(m);
        return RTMP_RESULT_HANDLED;
    }
    // An unpublish success is not a refusal: it is passed on with no error set.
    if (strcmp(text, "NetStream.Unpublish.Success") == 0)
        return RTMP_RESULT_UNHANDLED;
    rtmpc_log("[!] stream is not published: %s (%s)", text, description->payload.string);
    // Server strings pass through util_printable_copy into fixed buffers before they reach the
    // error text. An empty description drops the ": " separator.
    char status[96];
    util_printable_copy(text, status, sizeof(status));
    char said[96];
    util_printable_copy(description->payload.string, said, sizeof(said));
    rtmpclient_set_error_text(module->client, "the server at %s:%d refused to publish the stream (%s%s%s)",
                              module->client->server ? module->client->server : "", module->client->port, status,
                              said[0] ? ": " : "", said);
    if (m->on_publish_failed)
        m->on_publish_failed(m);
    return RTMP_RESULT_UNHANDLED;
}

uint32_t on_sleep(RTMPModule* module, RTMPPacket*, const char*, AMFChain*)
{
    RTMPModuleBroadcaster* m = broadcaster_of(module);
    rtmpc_log("[d] rtmpmodule_broadcaster_onsleep");
    if (m->on_sleep)
        m->on_sleep(m);
    return RTMP_RESULT_HANDLED;
}

uint32_t on_wakeup(RTMPModule* module, RTMPPacket*, const char*, AMFChain*)
{
    RTMPModuleBroadcaster* m = broadcaster_of(module);
    rtmpc_log("[d] rtmpmodule_broadcaster_onwakeup");
    if (m->on_wakeup)
        m->on_wakeup(m);
    return RTMP_RESULT_HANDLED;
}

void stop_publish_sent(RTMPModule* module, RTMPPacket* message)
{
    RTMPModuleBroadcaster* m = broadcaster_of(module);
    if (m->on_stop_publish_sent)
        m->on_stop_publish_sent(m, message);
}

void delete_stream_sent(RTMPModule* module, RTMPPacket*)
{
    RTMPModuleBroadcaster* m = broadcaster_of(module);
    if (m->on_stream_deleted)
        m->on_stream_deleted(m);
}

// Resets the per-stream queued state under the lock, so the new stream's first audio and video
// frames get full headers and the bandwidth clock restarts. Byte and message counters carry over.
int32_t do_createstream(RTMPModuleBroadcaster* m)
{
    QueueLock lock(m);
    m->first_audio_pending = 1;
    m->first_video_pending = 1;
    m->audio_carry = 0;
    m->video_carry = 0;
    m->last_estimate = 0;
    m->last_estimate_time = 0;
    m->estimate_started = 0;
    m->last_audio_timestamp_queued = m->last_video_timestamp_queued = 0;
    m->last_audio_queued_time = m->last_video_queued_time = 0;
    m->last_audio_timestamp_written = m->last_video_timestamp_written = 0;
    m->last_audio_written_time = m->last_video_written_time = 0;
    m->last_report_drained = 1;
    m->drained_since_report = 1;
    rtmppacketsorter_reset(m->sorter);
    return rtmpmodule_invoke(&m->head, "createStream", createstream_result, createstream_sent, nullptr, nullptr, 0);
}

int32_t do_start_publish(RTMPModuleBroadcaster* m)
{
    rtmpmodule_invoke(&m->head, "startPublish", nullptr, nullptr, nullptr, nullptr, 0);
    return 0;
}

int32_t do_stop_publish(RTMPModuleBroadcaster* m)
{
    rtmpmodule_invoke(&m->head, "stopPublish", nullptr, stop_publish_sent, nullptr, nullptr, 0);
    return 0;
}

int32_t do_stop_sample_frames(RTMPModuleBroadcaster* m);

// streamPublished is cleared first, so queue_frame refuses frames from here on. stopPublish goes
// out only with auto_publish, then deleteStream names the stream id.
int32_t do_stop(RTMPModuleBroadcaster* m)
{
    RTMPC_ASSERT(m->head.stream_id != 0, kSource);
    runloop_item_cancel(&m->sampleFrameTimer);
    rtmpc_log("[-] stream published set to 0");
    m->streamPublished = 0;
    if (m->auto_publish)
        do_stop_publish(m);
    rtmpmodule_invoke(&m->head, "deleteStream", nullptr, delete_stream_sent, nullptr,
                      amf_chain_number(nullptr, nullptr, double(m->head.stream_id)), m->head.stream_id);
    return 0;
}

// Keeps up to 10 messages queued but unwritten. Each tick tops the gap up with the next canned
// frames, cycling through the four sizes, each stamped with the ms since sampling began.
void sample_tick(RunLoopItem*, void* context)
{
    RTMPModuleBroadcaster* m = static_cast<RTMPModuleBroadcaster*>(context);
    uint64_t pending = m->messages_queued - m->messages_written;
    if (pending >= 10)
        return;
    for (uint64_t i = pending; i < 10; ++i) {
        uint32_t size = kSampleSizes[m->sample_frame_index];
        // Each frame is a view into the shared sample bytes. After the fourth, the position
        // returns to the start.
        DataBuffer* b = databuffer_new_view(m->sample_frame_position, size);
        m->sample_frame_position += size;
        if (++m->sample_frame_index == 4) {
            m->sample_frame_index = 0;
            m->sample_frame_position = sample_bytes();
        }
        // A refused frame ends the tick; that happens when the stream is no longer published or
        // the connection is dead.
        if (!rtmpmodule_broadcaster_queue_frame(m, RTMP_TYPE_VIDEO, b, util_time_ms() - m->sample_start_time))
            return;
    }
}

int32_t do_start_sample_frames(RTMPModuleBroadcaster* m)
{
    RTMPC_ASSERT(!m->sampleFrameTimer, kSource);
    m->sample_frame_index = 0;
    m->sample_frame_position = sample_bytes();
    m->sample_start_time = util_time_ms();
    m->sampleFrameTimer = runloop_timer_new(sample_tick, m, 10);
    return 0;
}

// Carries the module and an optional keep callback into flush_predicate. Without a callback, all
// of the module's media is dropped.
struct FilterContext {
    RTMPModuleBroadcaster* module;
    int (*keep)(RTMPPacket*, void*);
    void* context;
};

// Returns 1 to keep an entry. Only audio and video on this module's two chunk streams are
// candidates, so commands, control messages and other modules' media always stay.
int flush_predicate(void* item, void* context)
{
    RTMPPacket* p = static_cast<RTMPPacket*>(item);
    FilterContext* f = static_cast<FilterContext*>(context);
    RTMPModuleBroadcaster* m = f->module;
    bool mine = (p->type == RTMP_TYPE_AUDIO && p->chunk_stream_id == m->audio_object_id) ||
                (p->type == RTMP_TYPE_VIDEO && p->chunk_stream_id == m->video_object_id);
    if (!mine)
        return 1;
    if (f->keep && f->keep(p, f->context))
        return 1;
    // Dropped media counts as written, so queued minus sent stays the real backlog.
    uint32_t size = p->payload.buffer ? p->payload.buffer->size : 0;
    if (p->type == RTMP_TYPE_AUDIO) {
        m->audio_bytes_sent += size;
        m->last_audio_timestamp_written = p->timestamp;
    } else {
        m->video_bytes_sent += size;
        m->last_video_timestamp_written = p->timestamp;
    }
    m->messages_written++;
    return 0;
}

int32_t do_flush(RTMPModuleBroadcaster* m)
{
    FilterContext f{m, nullptr, nullptr};
    deque_filter(m->head.client->send_queue, flush_predicate, &f);
    return 0;
}

int32_t do_stop_sample_frames(RTMPModuleBroadcaster* m)
{
    runloop_item_cancel(&m->sampleFrameTimer);
    return do_flush(m);
}

// Keeps everything but non-key video, taking a first byte whose high nibble is 1 as a key frame. A
// dropped frame's delta joins dropped_time, and the next kept key frame absorbs it, so the
// timeline keeps its length. For example, deltas of 33 and 33 dropped ahead of a key frame with 33
// make it 99.
int keep_key_frames(RTMPPacket* p, void* context)
{
    RTMPModuleBroadcaster* m = static_cast<RTMPModuleBroadcaster*>(context);
    if (p->type != RTMP_TYPE_VIDEO)
        return 1;
    DataBuffer* b = p->payload.buffer;
    if (!b || b->size == 0)
        return 1;
    if ((b->data[0] & 0xF0) == 0x10) {
        p->header_timestamp += uint32_t(m->dropped_time);
        m->dropped_time = 0;
        return 1;
    }
    m->dropped_time += int32_t(p->header_timestamp);
    return 0;
}

int32_t do_drop_nonkey_video(RTMPModuleBroadcaster* m)
{
    // The queue lock, taken before the send queue's, keeps send_media from computing a delta off
    // last_video_timestamp_queued while it changes.
    QueueLock lock(m);
    FilterContext f{m, keep_key_frames, m};
    deque_filter(m->head.client->send_queue, flush_predicate, &f);
    // Dropped time that no key frame absorbed is taken off last_video_timestamp_queued, so the
    // next queued video delta grows by it. A last value of 1000 with 66 ms left over becomes 934,
    // and a frame at 1033 then gets delta 99. The leftover is returned.
    int32_t left = m->dropped_time;
    m->last_video_timestamp_queued -= uint64_t(int64_t(left));
    m->dropped_time = 0;
    return left;
}

} // namespace

RTMPModuleBroadcaster* rtmpmodule_broadcaster_new(RTMPClient* client, const char* streamName)
{
    void* memory = calloc(1, sizeof(RTMPModuleBroadcaster));
    if (!memory)
        return nullptr;
    // Placement new on calloc'd memory constructs the atomic counters. Every other field starts at
    // 0.
    RTMPModuleBroadcaster* m = new (memory) RTMPModuleBroadcaster();
    rtmpmodule_init(&m->head, client, broadcaster_free);
    rtmpmodule_add_handler(&m->head, "onStatus", on_status);
    rtmpmodule_add_handler(&m->head, "sleep", on_sleep);
    rtmpmodule_add_handler(&m->head, "wakeup", on_wakeup);
    m->streamName = util_strdup(streamName);
    // One chunk stream id for audio and one for video. flush_predicate tells this module's media
    // apart by them.
    m->audio_object_id = rtmpmodule_register_object_id(&m->head);
    m->video_object_id = rtmpmodule_register_object_id(&m->head);
    m->statistics_log = 1;
    m->first_audio_pending = 1;
    m->first_video_pending = 1;
    rtmpc_mutex_init(&m->queue_mutex);
    m->sorter = rtmppacketsorter_new();
    m->sorter->output = sorter_output;
    m->sorter->owner = m;
    return m;
}

int32_t rtmpmodule_broadcaster_createstream(RTMPModuleBroadcaster* m) { return on_loop(m, do_createstream); }
void rtmpmodule_broadcaster_start_publish(RTMPModuleBroadcaster* m) { on_loop(m, do_start_publish); }
void rtmpmodule_broadcaster_stop_publish(RTMPModuleBroadcaster* m) { on_loop(m, do_stop_publish); }
void rtmpmodule_broadcaster_stop(RTMPModuleBroadcaster* m) { on_loop(m, do_stop); }
void rtmpmodule_broadcaster_start_sample_frames(RTMPModuleBroadcaster* m) { on_loop(m, do_start_sample_frames); }
void rtmpmodule_broadcaster_stop_sample_frames(RTMPModuleBroadcaster* m) { on_loop(m, do_stop_sample_frames); }
void rtmpmodule_broadcaster_flush(RTMPModuleBroadcaster* m) { on_loop(m, do_flush); }
int32_t rtmpmodule_broadcaster_drop_nonkey_video(RTMPModuleBroadcaster* m) { return on_loop(m, do_drop_nonkey_video); }

// Works like rtmpmodule_broadcaster_flush, but entries for which keep returns nonzero stay. f
// lives on this stack frame while the loop runs the filter, which relies on the wait.
void rtmpmodule_broadcaster_flush_with(RTMPModuleBroadcaster* m, int (*keep)(RTMPPacket*, void*), void* context)
{
    FilterContext f{m, keep, context};
    if (!must_hop(m)) {
        deque_filter(m->head.client->send_queue, flush_predicate, &f);
        return;
    }
    // The + turns the captureless lambda into a plain function pointer.
    runloop_invoke(+[](FilterContext* a) { deque_filter(a->module->head.client->send_queue, flush_predicate, a); },
                   &f, 1);
}

int rtmpmodule_broadcaster_queue_frame(RTMPModuleBroadcaster* m, int32_t type, DataBuffer* payload, uint64_t timestamp)
{
    if (!m || !m->streamPublished) {
        // Senders race an ordinary stop: refuse the frame instead of stopping the process.
        rtmpc_log("[E]: streamPublished flag is not 1 while %s called, frame dropped",
                  "rtmpmodule_broadcaster_queue_frame");
        databuffer_release(payload);
        return 0;
    }
    if (rtmpclient_is_dead(m->head.client)) {
        // The connection failed or was closed: nothing will send the frame any more.
        rtmpc_log("[!] Connection is closed, frame dropped");
        databuffer_release(payload);
        return 0;
    }
    // Every refusal releases the payload here, since the function takes it over either way.
    RTMPPacket* p = static_cast<RTMPPacket*>(calloc(1, sizeof(RTMPPacket)));
    if (!p) {
        databuffer_release(payload);
        return 0;
    }
    p->type = type;
    // Only the low 32 bits of the timestamp are kept.
    p->timestamp = uint32_t(timestamp);
    p->payload.buffer = payload;
    p->length = payload ? payload->size : 0;
    // The lock spans the sorter push too, so sorter_output's send_media runs under it as required.
    QueueLock lock(m);
    if (m->use_sorter) {
        rtmppacketsorter_push(m->sorter, p);
        return 1;
    }
    return send_media(m, p);
}

uint64_t rtmpmodule_broadcaster_bytes_queued(const RTMPModuleBroadcaster* m)
{
    return m ? m->audio_bytes_queued + m->video_bytes_queued : 0;
}

uint64_t rtmpmodule_broadcaster_bytes_sent(const RTMPModuleBroadcaster* m)
{
    if (!m)
        return 0;
    uint64_t sent = m->audio_bytes_sent + m->video_bytes_sent;
    const SocketStream* stream = m->head.client ? m->head.client->stream : nullptr;
    // Only bytes of messages already counted as written come off; the bytes of a message still
    // being written were never counted.
    uint64_t unsent = stream ? stream->unsent_before_mark.load() : 0;
    return sent > unsent ? sent - unsent : 0;
}
