#pragma once
// FLV files: tags written and read one at a time, and FlvRecorder, which takes tags from any
// thread, re-bases their timestamps and writes them from a writer thread of its own ("FLVWriter").
// On close it rewrites the file header and the "onMetaData" tag in place with the final duration.
// The same code repairs a file by copying it through a fresh recorder, reads tags back while the
// file is being written (read-write mode) and reads whole files.
//
// Threads: flv_recorder_push_tag from any thread (the queue is locked); the writer thread alone
// writes the file until flv_recorder_close, which joins it first; flv_recorder_read_next from any
// thread in read-write mode (the recorder's mutex orders it with the writes). The error callback
// may run on the writer thread.

#include "RTMPC/core/databuffer.h"
#include "RTMPC/core/deque.h"
#include "RTMPC/core/thread.h"
#include "RTMPC/formats/amf.h"

#include <pthread.h>
#include <cstdint>
#include <cstdio>

enum { FLV_TAG_AUDIO = 8, FLV_TAG_VIDEO = 9, FLV_TAG_SCRIPT = 18 };

struct FlvHeader {
    char signature[3]; // "FLV"
    uint8_t version;
    uint8_t flags; // 4 audio present, 1 video present
    uint32_t data_offset;
    uint32_t previous_tag_size;
};

struct FlvTag;
struct FlvTag {
    uint32_t type;
    uint32_t data_size; // filled when written or read
    uint32_t timestamp; // ms
    uint32_t stream_id; // 1 in a tag made by flv_tag_new
    uint32_t tag_size;  // data_size + 11, filled when written or read
    union {
        DataBuffer* buffer; // audio, video (and a script tag's raw bytes when read)
        AMFChain* chain;    // script data: the name as a string value, then the data value
    } payload;
    FlvTag* next; // in a list read from a file
};

struct FlvFile {
    FlvHeader* header;
    FlvTag* tags;
};

struct FlvRecorder;
struct FlvRecorder {
    char* file_name;
    // Written into "onMetaData". An audio codec id of 0 or below means the recording has no audio:
    // then the first key video frame sets the time base.
    int32_t audio_codec_id;
    int32_t video_codec_id;
    int32_t width;
    int32_t height;
    void (*error_callback)(FlvRecorder* recorder);
    void* user_data;
    int32_t read_write_mode;
    int32_t rebase; // 1 at creation
    Deque* queue;
    volatile int32_t running;
    RTMPCThread* writer;
    pthread_mutex_t mutex;
    uint64_t read_position;
    uint64_t write_position;
    uint64_t base_timestamp;    // the first audio timestamp
    uint64_t highest_timestamp; // the highest timestamp seen
    FILE* file;
    volatile uint8_t stop_requested;
    volatile uint8_t writer_finished;
    uint8_t waiting_for_key_video;
    uint8_t waiting_for_audio;
    // Set by the writer when a write failed: the file is incomplete, every later tag is refused.
    volatile uint8_t write_failed;
};

// Bytes of tag payloads the recorder's queue holds at most (queue->max_size); a tag beyond it is
// refused, never an older one dropped to make room.
enum { FLV_RECORDER_QUEUE_LIMIT = 64 * 1024 * 1024 };

FlvTag* flv_tag_new();
// Script chains are deep-copied, data buffers cloned.
FlvTag* flv_tag_clone(const FlvTag* tag);
void flv_tag_release(FlvTag* tag);

// Writes the 13-byte file header (flags as given; null writes audio and video present).
int flv_write_header(FILE* file, const FlvHeader* header);
// 1 when the tag header, payload and size were all written; fills data_size and tag_size.
int flv_write_tag(FILE* file, FlvTag* tag);
// A header record (free with free()), or null.
FlvHeader* flv_read_header(FILE* file);
FlvTag* flv_read_tag(FILE* file);
// Reads one tag from the buffer at its cursor (write_position; size is the end) and moves the
// cursor past it; null when the whole tag is not there.
FlvTag* flv_parse_tag(DataBuffer* buffer);
FlvFile* flv_read_file(const char* path);
void flv_file_free(FlvFile* file);

FlvRecorder* flv_recorder_new();
// 1 when the file is open and the writer runs; 0 (error callback called) otherwise.
int flv_recorder_open(FlvRecorder* recorder);
// Takes over the tag (re-based, queued or dropped). A tag the queue cannot take (past its byte
// limit, or after a write failure) is refused: "[!] Cannot enqueue FLV tag" and the error callback.
void flv_recorder_push_tag(FlvRecorder* recorder, FlvTag* tag);
// 1 once a write failed (the writer sets it on its own thread), else 0. Any thread.
int flv_recorder_write_failed(const FlvRecorder* recorder);
void flv_recorder_close(FlvRecorder* recorder);
void flv_recorder_free(FlvRecorder* recorder);
int flv_recorder_repair(FlvRecorder* recorder, const char* path);
FlvTag* flv_recorder_read_next(FlvRecorder* recorder);
