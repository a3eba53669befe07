/*
 * Takes audio and video packets into two queues and emits them through the output callback in
 * timestamp order. Each emitted packet is rebased so that the later of the first audio and first
 * video timestamps becomes 0. Codec configuration packets are held aside and emitted just before
 * the next interleaved packet, and video is dropped until an accepted key frame arrives. Queued
 * media is emitted inside push with the sorter's mutex held. Any other packet type goes straight
 * to output after the mutex is released.
 */
#include "RTMPC/net/rtmp/rtmppacketsorter.h"

#include "RTMPC/core/rtmpc.h"
#include "RTMPC/core/thread.h"

#include <cstdlib>

namespace {
// A configuration packet is audio or video of at least 3 bytes whose second byte is 0 and whose
// first byte is the one value this test accepts for its type.
bool is_config(const RTMPPacket* p)
{
    if ((p->type != RTMP_TYPE_AUDIO && p->type != RTMP_TYPE_VIDEO) || !p->payload.buffer)
        return false;
    const DataBuffer* b = p->payload.buffer;
    if (b->size < 3 || b->data[1] != 0)
        return false;
    return (p->type == RTMP_TYPE_VIDEO && b->data[0] == 0x17) || (p->type == RTMP_TYPE_AUDIO && b->data[0] == 0xAF);
}

void release_config(RTMPPacketSorter* s, RTMPPacket** slot)
{
    RTMPPacket* config = *slot;
    if (!config)
        return;
    *slot = nullptr;
    // A held configuration takes the timestamp of the last packet emitted, already rebased, so it
    // does not go back in time.
    config->timestamp = s->last_timestamp;
    s->output(s, config);
}
} // namespace

RTMPPacketSorter* rtmppacketsorter_new()
{
    RTMPPacketSorter* s = static_cast<RTMPPacketSorter*>(calloc(1, sizeof(RTMPPacketSorter)));
    if (!s)
        return nullptr;
    s->video = deque_new();
    s->video->item_free = rtmppacket_free_item;
    s->audio = deque_new();
    s->audio->item_free = rtmppacket_free_item;
    s->wait_keyframe = 1;
    rtmpc_mutex_init(&s->mutex);
    return s;
}

void rtmppacketsorter_push(RTMPPacketSorter* s, RTMPPacket* p)
{
    pthread_mutex_lock(&s->mutex);
    // A newer configuration replaces the one still held, which is freed.
    if (is_config(p)) {
        RTMPPacket** slot = p->type == RTMP_TYPE_VIDEO ? &s->video_config : &s->audio_config;
        rtmppacket_free(*slot);
        *slot = p;
        pthread_mutex_unlock(&s->mutex);
        return;
    }
    if (p->type == RTMP_TYPE_VIDEO && s->wait_keyframe) {
        const DataBuffer* b = p->payload.buffer;
        uint8_t frameType = (b && b->size > 0) ? (b->data[0] & 0xF0) : 0;
        // Until a packet of one of the two accepted frame types arrives, every video packet is
        // freed. After that, video passes without this check until a reset.
        if (frameType == 0x10 || frameType == 0x40) {
            s->wait_keyframe = 0;
        } else {
            rtmppacket_free(p);
            pthread_mutex_unlock(&s->mutex);
            return;
        }
    }
    if (p->type == RTMP_TYPE_VIDEO) {
        deque_push_back(s->video, p);
    } else if (p->type == RTMP_TYPE_AUDIO) {
        deque_push_back(s->audio, p);
    } else {
        pthread_mutex_unlock(&s->mutex);
        s->output(s, p);
        return;
    }
    // Nothing is emitted until both queues hold a packet. Example: first audio at 1000 and first
    // video at 1040 give start_timestamp 1040.
    if (!s->started) {
        RTMPPacket* a = static_cast<RTMPPacket*>(deque_peek_front(s->audio));
        RTMPPacket* v = static_cast<RTMPPacket*>(deque_peek_front(s->video));
        if (!a || !v) {
            pthread_mutex_unlock(&s->mutex);
            return;
        }
        s->start_timestamp = a->timestamp > v->timestamp ? a->timestamp : v->timestamp;
        rtmpc_log("[-] sorter :: startup: audio_ts=%d video_ts=%d diff=%d => startTimestamp=%d", int(a->timestamp),
                  int(v->timestamp), int(a->timestamp) - int(v->timestamp), int(s->start_timestamp));
        s->started = 1;
    }
    for (;;) {
        RTMPPacket* a = static_cast<RTMPPacket*>(deque_peek_front(s->audio));
        RTMPPacket* v = static_cast<RTMPPacket*>(deque_peek_front(s->video));
        // The loop stops as soon as either queue is empty, so the last packets of one kind wait
        // for a packet of the other.
        if (!a || !v)
            break;
        RTMPPacket* next;
        // On equal timestamps audio goes first. Audio earlier than the start is dropped, while
        // early video is raised to the start and kept. Example: with a start of 1040, video at
        // 1020 goes out as 0.
        if (a->timestamp <= v->timestamp) {
            next = static_cast<RTMPPacket*>(deque_pop_front(s->audio));
            if (next->timestamp < s->start_timestamp) {
                rtmppacket_free(next);
                continue;
            }
        } else {
            next = static_cast<RTMPPacket*>(deque_pop_front(s->video));
            if (next->timestamp < s->start_timestamp)
                next->timestamp = s->start_timestamp;
        }
        // Held configurations are emitted before the media packet that follows them, video first.
        release_config(s, &s->video_config);
        release_config(s, &s->audio_config);
        next->timestamp -= s->start_timestamp;
        s->last_timestamp = next->timestamp;
        s->output(s, next);
        // Output may clear started while it runs; the loop then stops.
        if (!s->started)
            break;
    }
    pthread_mutex_unlock(&s->mutex);
}

void rtmppacketsorter_reset(RTMPPacketSorter* s)
{
    pthread_mutex_lock(&s->mutex);
    deque_clear(s->video);
    deque_clear(s->audio);
    rtmppacket_free(s->video_config);
    rtmppacket_free(s->audio_config);
    s->video_config = s->audio_config = nullptr;
    s->started = 0;
    s->wait_keyframe = 1;
    s->start_timestamp = 0;
    s->last_timestamp = 0;
    pthread_mutex_unlock(&s->mutex);
}

void rtmppacketsorter_free(RTMPPacketSorter* s)
{
    if (!s)
        return;
    rtmppacketsorter_reset(s);
    deque_free(s->video);
    deque_free(s->audio);
    rtmpc_mutex_destroy(&s->mutex);
    free(s);
}
