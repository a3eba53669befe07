#pragma once
// Publishes one live stream over a connection: createStream, publish, the server's status replies,
// audio and video messages with compact timestamps, byte counters and the upstream bandwidth
// estimate. rtmpmodule_broadcaster_queue_frame is called from the frame sender's thread (one sender
// thread per module); every other operation runs on the run-loop thread (called from elsewhere it
// is carried there and waited for), as do all callbacks.

#include "RTMPC/net/rtmp/rtmpmodule.h"
#include "RTMPC/net/rtmp/rtmppacketsorter.h"

#include <pthread.h>
#include <atomic>
#include <cstdint>

struct _RTMPModuleBroadcaster;
typedef _RTMPModuleBroadcaster RTMPModuleBroadcaster;

struct _RTMPModuleBroadcaster {
    RTMPModule head; // head.stream_id: the message stream id of the published stream
    char* streamName;
    int32_t auto_publish;
    int32_t report_interval;
    int32_t drained_report_interval;
    int32_t statistics_log;
    int32_t use_sorter;
    void (*on_published)(RTMPModuleBroadcaster* module);
    void (*on_publish_failed)(RTMPModuleBroadcaster* module);
    void (*on_stream_deleted)(RTMPModuleBroadcaster* module);
    void (*on_stop_publish_sent)(RTMPModuleBroadcaster* module, RTMPPacket* message);
    void (*on_sleep)(RTMPModuleBroadcaster* module);
    void (*on_wakeup)(RTMPModuleBroadcaster* module);
    void (*on_bandwidth)(RTMPModuleBroadcaster* module, uint64_t bitsPerSecond, int32_t drained);
    // Counters cross threads (the sender queues, the loop writes, the owner reads): atomic.
    std::atomic<uint64_t> audio_bytes_sent;
    std::atomic<uint64_t> audio_bytes_queued;
    std::atomic<uint64_t> video_bytes_sent;
    std::atomic<uint64_t> video_bytes_queued;
    uint64_t last_estimate;
    uint64_t last_estimate_time;
    int32_t last_report_drained;
    uint64_t last_log_time;
    uint64_t last_log_audio_bytes;
    uint64_t last_log_video_bytes;
    uint64_t last_audio_timestamp_queued;
    uint64_t last_video_timestamp_queued;
    uint64_t last_audio_queued_time;
    uint64_t last_video_queued_time;
    uint64_t last_audio_timestamp_written;
    uint64_t last_video_timestamp_written;
    uint64_t last_audio_written_time;
    uint64_t last_video_written_time;
    std::atomic<uint64_t> messages_queued;
    std::atomic<uint64_t> messages_written;
    std::atomic<uint8_t> streamPublished;
    int32_t audio_object_id;
    int32_t video_object_id;
    uint8_t first_audio_pending;
    uint8_t first_video_pending;
    int32_t audio_carry;
    int32_t video_carry;
    int32_t dropped_time;
    uint64_t bytes_written_at_estimate;
    uint64_t drained_since_report;
    int32_t sample_frame_index;
    const uint8_t* sample_frame_position;
    RunLoopItem* sampleFrameTimer;
    uint64_t sample_start_time;
    RTMPPacketSorter* sorter;
    // Set once the first write completion recorded its time (the clock itself starts at 0, so the
    // time cannot tell).
    uint8_t estimate_started;
    // Guards the queued side: last queued timestamps and times, carries, first-frame flags, the
    // dropped-time accumulator and the statistics log. queue_frame (sender's thread), the publish
    // reset and the queue pruning (run-loop thread) all take it; it comes before the sorter's and
    // the send queue's locks.
    pthread_mutex_t queue_mutex;
};

RTMPModuleBroadcaster* rtmpmodule_broadcaster_new(RTMPClient* client, const char* streamName);
int32_t rtmpmodule_broadcaster_createstream(RTMPModuleBroadcaster* module);
void rtmpmodule_broadcaster_start_publish(RTMPModuleBroadcaster* module);
void rtmpmodule_broadcaster_stop_publish(RTMPModuleBroadcaster* module);
// Takes over the buffer. Gives 1 when queued; 0 (buffer released, line logged) when the stream is
// not published or the connection has failed or been closed.
int rtmpmodule_broadcaster_queue_frame(RTMPModuleBroadcaster* module, int32_t type, DataBuffer* payload,
                                       uint64_t timestamp);
void rtmpmodule_broadcaster_stop(RTMPModuleBroadcaster* module);
void rtmpmodule_broadcaster_start_sample_frames(RTMPModuleBroadcaster* module);
void rtmpmodule_broadcaster_stop_sample_frames(RTMPModuleBroadcaster* module);
void rtmpmodule_broadcaster_flush(RTMPModuleBroadcaster* module);
void rtmpmodule_broadcaster_flush_with(RTMPModuleBroadcaster* module, int (*keep)(RTMPPacket* packet, void* context),
                                       void* context);
int32_t rtmpmodule_broadcaster_drop_nonkey_video(RTMPModuleBroadcaster* module);
// Audio plus video payload bytes queued; written less what of them still sits in the socket's send
// buffer.
uint64_t rtmpmodule_broadcaster_bytes_queued(const RTMPModuleBroadcaster* module);
uint64_t rtmpmodule_broadcaster_bytes_sent(const RTMPModuleBroadcaster* module);
