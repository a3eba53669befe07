#pragma once
// Interleaves audio and video messages in timestamp order, rebases their timestamps to start at 0,
// holds video back until a key frame and re-inserts the codec configuration messages. Pushed from
// the media threads; output runs inside the push, on the pushing thread.

#include "RTMPC/core/deque.h"
#include "RTMPC/net/rtmp/rtmppacket.h"

#include <pthread.h>
#include <cstdint>

struct _RTMPPacketSorter;
typedef _RTMPPacketSorter RTMPPacketSorter;

struct _RTMPPacketSorter {
    void (*output)(RTMPPacketSorter* sorter, RTMPPacket* packet);
    void* owner;
    uint32_t started;
    uint32_t wait_keyframe;
    uint32_t start_timestamp;
    uint32_t last_timestamp;
    Deque* video;
    Deque* audio;
    RTMPPacket* video_config;
    RTMPPacket* audio_config;
    pthread_mutex_t mutex;
};

RTMPPacketSorter* rtmppacketsorter_new();
void rtmppacketsorter_push(RTMPPacketSorter* sorter, RTMPPacket* packet);
void rtmppacketsorter_reset(RTMPPacketSorter* sorter);
void rtmppacketsorter_free(RTMPPacketSorter* sorter);
