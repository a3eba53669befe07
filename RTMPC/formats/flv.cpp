/*
 * Reads, writes and records FLV files. Tags are parsed from files or buffers into FlvTag records
 * whose payload is raw bytes or, for script tags, a decoded AMF chain, and they are written back
 * with an 11-byte header and a 4-byte trailing size. A recorder opens a file and writes the header
 * and a metadata tag. It rebases each pushed tag's timestamp and queues the tag for a writer
 * thread that appends tags in order. Closing stops that thread, seeks to the start and rewrites
 * the header and metadata with the final duration. In read-write mode, flv_recorder_read_next
 * shares the file with the writer under the recorder's mutex, keeping separate read and write
 * positions.
 */
#include "RTMPC/formats/flv.h"

#include "RTMPC/core/rtmpc.h"
#include "RTMPC/core/util.h"
#include "RTMPC/formats/flv_file.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Big-endian store of the low 24 bits; higher bits of v are dropped, so 0x12345678 is stored as 34
// 56 78.
void put24(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 16);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v);
}
void put32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
// Big-endian reads matching put24 and put32.
uint32_t get24(const uint8_t* p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]; }
uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// The fields of an 11-byte tag header.
void parse_tag_header(FlvTag* tag, const uint8_t* h)
{
    // The top bits of the type byte are reserved / the filter flag, not part of the type.
    tag->type = h[0] & 0x1F;
    tag->data_size = get24(h + 1);
    // Bytes 4 to 6 hold the low 24 bits and byte 7 the high byte, so bytes 00 00 10 01 give
    // 0x01000010.
    tag->timestamp = get24(h + 4) | uint32_t(h[7]) << 24;
    tag->stream_id = get24(h + 8);
    // Header plus payload, the value written in the tag's trailing size field.
    tag->tag_size = tag->data_size + 11;
}

// A script payload becomes the chain of every value in it.
AMFChain* decode_script(DataBuffer* body)
{
    // The decoder reads from write_position, so the cursor is rewound to the payload start first.
    body->write_position = 0;
    AMFDecoder* d = amf_decoder_new(body);
    AMFChain* chain = d ? amf_decode_all(d) : nullptr;
    amf_decoder_free(d);
    return chain;
}

// Takes ownership of body. A script tag keeps only the decoded chain and releases the bytes; any
// other tag keeps the buffer with its cursor rewound.
void set_payload(FlvTag* tag, DataBuffer* body)
{
    if (tag->type == FLV_TAG_SCRIPT) {
        tag->payload.chain = decode_script(body);
        databuffer_release(body);
    } else {
        body->write_position = 0;
        tag->payload.buffer = body;
    }
}

// Acquire loads paired with release stores let a flag set on one thread carry the writes made
// before it to the thread that reads it.
uint8_t get_flag(volatile uint8_t* flag) { return __atomic_load_n(flag, __ATOMIC_ACQUIRE); }
void set_flag(volatile uint8_t* flag, uint8_t value) { __atomic_store_n(flag, value, __ATOMIC_RELEASE); }

bool has_audio(const FlvRecorder* r) { return r->audio_codec_id > 0; }

// Builds the script tag that flv_write_tag expects: a "onMetaData" string node followed by an ECMA
// array node. Duration is in seconds; base 2000 and highest 12500 give 10.5.
FlvTag* meta_tag(FlvRecorder* r)
{
    rtmpc_log("[d] Writing meta tags: %d/%d", int(r->base_timestamp), int(r->highest_timestamp));
    // A recording whose only tags came before the base has no length (and must not wrap).
    uint64_t span = r->highest_timestamp > r->base_timestamp ? r->highest_timestamp - r->base_timestamp : 0;
    AMFChain* data = amf_chain_number(nullptr, "duration", double(span) / 1000.0);
    AMFChain* last = amf_chain_number(data, "width", r->width);
    last = amf_chain_number(last, "height", r->height);
    last = amf_chain_number(last, "videocodecid", r->video_codec_id);
    amf_chain_number(last, "audiocodecid", r->audio_codec_id);
    FlvTag* tag = flv_tag_new();
    tag->type = FLV_TAG_SCRIPT;
    tag->timestamp = 0;
    AMFChain* name = amf_chain_string(nullptr, nullptr, "onMetaData");
    amf_chain_ecma_array(name, nullptr, data);
    tag->payload.chain = name;
    return tag;
}

int write_header_and_meta(FlvRecorder* r)
{
    // Flags 5 sets the audio (4) and video (1) bits, and 1 sets video only; 9 is the header's own
    // length.
    FlvHeader header{{'F', 'L', 'V'}, 1, uint8_t(has_audio(r) ? 5 : 1), 9, 0};
    FlvTag* meta = meta_tag(r);
    // The metadata tag is not written when the header write fails; it is released either way.
    int ok = flv_write_header(r->file, &header) && flv_write_tag(r->file, meta);
    flv_tag_release(meta);
    return ok;
}

void recorder_report_error(FlvRecorder* r)
{
    if (r->error_callback)
        r->error_callback(r);
}

// Writer thread loop. It exits when a stop is requested and the queue is empty, or after the first
// failed write. The recorder mutex is taken only in read-write mode, where flv_recorder_read_next
// seeks the same file.
void* writer_main(void* argument)
{
    FlvRecorder* r = static_cast<FlvRecorder*>(argument);
    for (;;) {
        if (get_flag(&r->stop_requested) && deque_length(r->queue) == 0)
            break;
        if (r->read_write_mode)
            pthread_mutex_lock(&r->mutex);
        FlvTag* tag = static_cast<FlvTag*>(deque_pop_front(r->queue));
        int ok = 1;
        if (tag) {
            ok = flv_write_tag(r->file, tag);
            flv_tag_release(tag);
            // Marks the end of the last complete tag, so the reader never reads a tag that is
            // still being written.
            if (ok && r->read_write_mode)
                r->write_position = uint64_t(file_tell(r->file));
        }
        if (r->read_write_mode)
            pthread_mutex_unlock(&r->mutex);
        if (!ok) {
            rtmpc_log("[!] FLV tag write failed: %s", r->file_name ? r->file_name : "");
            // Nothing more reaches the file: later tags are refused and the waiting ones released.
            set_flag(&r->write_failed, 1);
            deque_clear(r->queue);
            recorder_report_error(r);
            break;
        }
        // An empty queue is polled every 10 ms.
        if (!tag)
            usleep(10000);
    }
    set_flag(&r->writer_finished, 1);
    return nullptr;
}

// Only raw payload bytes count toward the queue's max_size; script tags count as 0.
int32_t tag_item_size(void* item)
{
    FlvTag* t = static_cast<FlvTag*>(item);
    return t->type != FLV_TAG_SCRIPT && t->payload.buffer ? int32_t(t->payload.buffer->size) : 0;
}
void tag_item_free(void* item) { flv_tag_release(static_cast<FlvTag*>(item)); }

} // namespace

// Zeroed fields with stream_id 1.
FlvTag* flv_tag_new()
{
    FlvTag* tag = static_cast<FlvTag*>(calloc(1, sizeof(FlvTag)));
    if (tag)
        tag->stream_id = 1;
    return tag;
}

// Copies every field, then deep-copies the payload so the copy owns its own chain or buffer. next
// is cleared so the copy is not linked into the source's list.
FlvTag* flv_tag_clone(const FlvTag* tag)
{
    if (!tag)
        return nullptr;
    FlvTag* copy = static_cast<FlvTag*>(malloc(sizeof(FlvTag)));
    if (!copy)
        return nullptr;
    *copy = *tag;
    copy->next = nullptr;
    if (tag->type == FLV_TAG_SCRIPT)
        copy->payload.chain = amf_chain_clone(tag->payload.chain);
    else
        copy->payload.buffer = databuffer_clone(tag->payload.buffer);
    return copy;
}

void flv_tag_release(FlvTag* tag)
{
    if (!tag)
        return;
    if (tag->type == FLV_TAG_SCRIPT)
        amf_chain_free(tag->payload.chain);
    else if (tag->payload.buffer)
        databuffer_release(tag->payload.buffer);
    free(tag);
}

// A null header writes the fallback with flags 5. The signature is always written as "FLV", and a
// data_offset of 0 is written as 9.
int flv_write_header(FILE* file, const FlvHeader* header)
{
    FlvHeader fallback{{'F', 'L', 'V'}, 1, 5, 9, 0};
    if (!header)
        header = &fallback;
    uint8_t bytes[13] = {'F', 'L', 'V', header->version, header->flags};
    put32(bytes + 5, header->data_offset ? header->data_offset : 9);
    put32(bytes + 9, header->previous_tag_size);
    return file_write(bytes, 1, sizeof bytes, file) == sizeof bytes ? 1 : 0;
}

// A script tag needs at least two nodes, both with values. Only the first two are encoded and any
// further nodes are ignored. The encode buffer is started from nullptr and released here.
int flv_write_tag(FILE* file, FlvTag* tag)
{
    if (!file || !tag)
        return 0;
    const uint8_t* payload = nullptr;
    uint32_t size = 0;
    DataBuffer* encoded = nullptr;
    if (tag->type == FLV_TAG_SCRIPT) {
        AMFChain* name = tag->payload.chain;
        AMFChain* value = name ? name->next : nullptr;
        if (!name || !value || !name->value || !value->value) {
            rtmpc_log("[E] cannot get FLV meta tag parameters");
            return 0;
        }
        encoded = amf_encode_value(nullptr, name->value);
        encoded = encoded ? amf_encode_value(encoded, value->value) : nullptr;
        if (!encoded)
            return 0;
        payload = encoded->data;
        // write_position is the number of encoded bytes.
        size = encoded->write_position;
    } else if (tag->payload.buffer) {
        payload = tag->payload.buffer->data;
        size = tag->payload.buffer->size;
    }
    // 0xFFFFFF is 16777215 bytes.
    if (size > 0xFFFFFF) {
        // The tag's size field has 24 bits.
        rtmpc_log("[E] FLV tag too large: %u", size);
        if (encoded)
            databuffer_release(encoded);
        return 0;
    }
    // The tag's size fields are updated to what is actually written.
    tag->data_size = size;
    tag->tag_size = size + 11;
    uint8_t header[11];
    header[0] = uint8_t(tag->type);
    put24(header + 1, size);
    // Splits the timestamp the way parse_tag_header joins it: 0x01000010 becomes 00 00 10 then 01.
    put24(header + 4, tag->timestamp & 0xFFFFFF);
    header[7] = uint8_t(tag->timestamp >> 24);
    put24(header + 8, tag->stream_id);
    uint8_t trailer[4];
    put32(trailer, tag->tag_size);
    // A zero-size payload skips the payload write; only the header and trailer go out.
    bool ok = file_write(header, 1, 11, file) == 11 && (size == 0 || file_write(payload, 1, size, file) == size) &&
              file_write(trailer, 1, 4, file) == 4;
    if (encoded)
        databuffer_release(encoded);
    // Each tag is flushed, so completed tags reach the file before the next one. A failed flush
    // fails the tag even if every write succeeded.
    if (file_flush(file) != 0)
        ok = false;
    return ok ? 1 : 0;
}

// Only the signature is checked; version and flags are taken as read. The caller frees the result
// with free.
FlvHeader* flv_read_header(FILE* file)
{
    uint8_t bytes[13];
    if (file_read(bytes, 1, sizeof bytes, file) != sizeof bytes) {
        rtmpc_log("[!] FLV small header");
        return nullptr;
    }
    if (memcmp(bytes, "FLV", 3) != 0) {
        rtmpc_log("[!] Not an FLV file");
        return nullptr;
    }
    FlvHeader* header = static_cast<FlvHeader*>(calloc(1, sizeof(FlvHeader)));
    if (!header)
        return nullptr;
    memcpy(header->signature, bytes, 3);
    header->version = bytes[3];
    header->flags = bytes[4];
    header->data_offset = get32(bytes + 5);
    header->previous_tag_size = get32(bytes + 9);
    return header;
}

// Reads one header, payload and trailer; the trailing size is read but not checked. Returns null
// at end of file or on any short read.
FlvTag* flv_read_tag(FILE* file)
{
    uint8_t h[11];
    if (file_read(h, 1, sizeof h, file) != sizeof h)
        return nullptr;
    FlvTag* tag = flv_tag_new();
    if (!tag)
        return nullptr;
    parse_tag_header(tag, h);
    DataBuffer* body = databuffer_new(int32_t(tag->data_size));
    uint8_t trailer[4];
    if (!body || (tag->data_size && file_read(body->data, 1, tag->data_size, file) != tag->data_size) ||
        file_read(trailer, 1, 4, file) != 4) {
        // A tag cut short (a recording that was never closed) ends the file here.
        databuffer_release(body);
        free(tag);
        return nullptr;
    }
    set_payload(tag, body);
    return tag;
}

// Parses one tag at the cursor (write_position), which moves past the tag only on success. Too few
// bytes return null with the cursor unchanged. A tag needs data_size + 11 + 4 bytes, so a 100-byte
// payload needs 115.
FlvTag* flv_parse_tag(DataBuffer* buffer)
{
    // Comparing write_position with size first keeps the unsigned subtraction from wrapping.
    if (!buffer || buffer->write_position > buffer->size || buffer->size - buffer->write_position < 11)
        return nullptr;
    const uint8_t* h = buffer->data + buffer->write_position;
    uint64_t whole = uint64_t(get24(h + 1)) + 15;
    if (buffer->size - buffer->write_position < whole)
        return nullptr;
    FlvTag* tag = flv_tag_new();
    if (!tag)
        return nullptr;
    parse_tag_header(tag, h);
    DataBuffer* body = databuffer_new_with_bytes(h + 11, int32_t(tag->data_size));
    if (!body) {
        free(tag);
        return nullptr;
    }
    buffer->write_position += uint32_t(whole);
    set_payload(tag, body);
    return tag;
}

// Tags are linked in file order through a tail pointer until flv_read_tag fails, so a truncated
// final tag is dropped.
FlvFile* flv_read_file(const char* path)
{
    FILE* f = file_open(path, "rb");
    if (!f) {
        rtmpc_log("[!] FLV file open error");
        return nullptr;
    }
    rtmpc_log("[!] FLV file opened");
    FlvFile* flv = static_cast<FlvFile*>(calloc(1, sizeof(FlvFile)));
    if (!flv) {
        rtmpc_log("[E] FlvFile alloc failed");
        file_close(f);
        return nullptr;
    }
    flv->header = flv_read_header(f);
    if (!flv->header) {
        free(flv);
        file_close(f);
        return nullptr;
    }
    // A larger data_offset means extra header bytes: skip them and the 4-byte previous-size field.
    // Otherwise the 13 bytes already read end at the first tag.
    if (flv->header->data_offset > 9)
        file_seek(f, int64_t(flv->header->data_offset) + 4, SEEK_SET);
    FlvTag** tail = &flv->tags;
    while (FlvTag* tag = flv_read_tag(f)) {
        *tail = tag;
        tail = &tag->next;
    }
    file_close(f);
    return flv;
}

void flv_file_free(FlvFile* flv)
{
    if (!flv)
        return;
    for (FlvTag* t = flv->tags; t;) {
        FlvTag* next = t->next;
        flv_tag_release(t);
        t = next;
    }
    free(flv->header);
    free(flv);
}

// The queue frees tags through tag_item_free and sizes them with tag_item_size. Timestamp rebasing
// is on by default.
FlvRecorder* flv_recorder_new()
{
    FlvRecorder* r = static_cast<FlvRecorder*>(calloc(1, sizeof(FlvRecorder)));
    if (!r)
        return nullptr;
    r->queue = deque_new();
    if (!r->queue) {
        free(r);
        return nullptr;
    }
    r->queue->item_free = tag_item_free;
    r->queue->item_size = tag_item_size;
    r->queue->max_size = FLV_RECORDER_QUEUE_LIMIT;
    r->rebase = 1;
    rtmpc_mutex_init(&r->mutex);
    return r;
}

// file_name, codec ids, width and height must be set first, because has_audio and the metadata
// read them. "wb+" truncates the file and lets read-write mode read it back. The metadata written
// here has duration 0; close rewrites it.
int flv_recorder_open(FlvRecorder* r)
{
    if (r->running)
        return 0;
    r->file = file_open(r->file_name, "wb+");
    if (!r->file) {
        rtmpc_log("[!] Cannot open FLV file for writing: %s", r->file_name ? r->file_name : "(no name)");
        recorder_report_error(r);
        return 0;
    }
    r->base_timestamp = 0;
    r->highest_timestamp = 0;
    if (!write_header_and_meta(r)) {
        rtmpc_log("[!] Cannot write FLV header: %s", r->file_name);
        file_close(r->file);
        r->file = nullptr;
        recorder_report_error(r);
        return 0;
    }
    // Reading starts after the header and metadata, so only recorded tags are returned.
    if (r->read_write_mode) {
        r->read_position = uint64_t(file_tell(r->file));
        r->write_position = r->read_position;
    }
    // Flags are reset before the thread starts, so a previous run's stop or failure does not end
    // the new writer.
    set_flag(&r->writer_finished, 0);
    set_flag(&r->write_failed, 0);
    r->waiting_for_key_video = 1;
    set_flag(&r->stop_requested, 0);
    // Without audio there is no first audio frame to wait for: the first key video frame sets
    // the time base instead.
    r->waiting_for_audio = has_audio(r) ? 1 : 0;
    r->running = 1;
    if (!rtmpc_thread_start(&r->writer, "FLVWriter", writer_main, r, 1)) {
        r->running = 0;
        file_close(r->file);
        r->file = nullptr;
        recorder_report_error(r);
        return 0;
    }
    return 1;
}

int flv_recorder_write_failed(const FlvRecorder* r)
{
    return __atomic_load_n(&r->write_failed, __ATOMIC_ACQUIRE) ? 1 : 0;
}

// Takes ownership: the tag is queued or released. When rebase is set, timestamps are shifted so
// the time base (the first audio tag, or without audio the first key video frame) lands at 0.
void flv_recorder_push_tag(FlvRecorder* r, FlvTag* tag)
{
    if (!tag)
        return;
    if (r->rebase) {
        bool video = tag->type == FLV_TAG_VIDEO;
        bool audio = tag->type == FLV_TAG_AUDIO;
        if (video && r->waiting_for_key_video) {
            DataBuffer* b = tag->payload.buffer;
            // The high nibble of the first video byte is the frame type (1 key, 4 generated key).
            // A low nibble of 7 with a second byte of 0 is an AVC sequence header.
            uint8_t frame = b && b->size ? uint8_t(b->data[0] >> 4) : 0;
            bool key = frame == 1 || frame == 4;
            bool sequenceHeader = key && b && b->size >= 6 && (b->data[0] & 0x0F) == 7 && b->data[1] == 0;
            // With audio, the first key frame is put at 0. Without audio, its timestamp becomes
            // the base, so it is rebased to 0 below.
            if (sequenceHeader || (key && !r->waiting_for_audio)) {
                r->waiting_for_key_video = 0;
                if (has_audio(r)) {
                    tag->timestamp = 0;
                } else if (int32_t(tag->timestamp) >= 0) {
                    r->base_timestamp = tag->timestamp;
                }
            } else if (!has_audio(r)) {
                // Nothing to show before the first key frame: these frames go at the start.
                tag->timestamp = 0;
            }
        }
        // Until the first audio tag, all video goes to timestamp 0.
        if (video && r->waiting_for_audio) {
            rtmpc_log("[d] Video before the first audio frame: ts=%d->0, len=%d", int(tag->timestamp),
                      tag->payload.buffer ? int(tag->payload.buffer->size) : 0);
            tag->timestamp = 0;
        }
        // A timestamp with its top bit set counts as negative and the tag is dropped.
        if (int32_t(tag->timestamp) < 0) {
            rtmpc_log("[E] Skipping frame: negative timestamp!");
            flv_tag_release(tag);
            return;
        }
        if (audio && r->waiting_for_audio) {
            rtmpc_log("[d] First audio frame");
            r->waiting_for_audio = 0;
            // The first audio tag sets the base, so its own timestamp becomes 0.
            r->base_timestamp = tag->timestamp;
        }
        // highest_timestamp keeps the unrebased value, like base_timestamp, so their difference is
        // the duration. Base 5000 and a tag at 8000 write 3000 and give 3.0 seconds.
        if (tag->timestamp > r->highest_timestamp)
            r->highest_timestamp = tag->timestamp;
        // Tags older than the base are clamped to 0.
        tag->timestamp = tag->timestamp > r->base_timestamp ? uint32_t(tag->timestamp - r->base_timestamp) : 0;
    }
    // The failure flag is read under the queue's lock, which the writer holds while it releases the
    // queue: a tag is either refused or released with the rest.
    pthread_mutex_lock(&r->queue->mutex);
    bool queued = !get_flag(&r->write_failed) && deque_push_back(r->queue, tag);
    pthread_mutex_unlock(&r->queue->mutex);
    if (!queued) {
        rtmpc_log("[!] Cannot enqueue FLV tag");
        recorder_report_error(r);
        flv_tag_release(tag);
    }
}

// The join returns only after the writer has drained the queue or failed. Then, under the mutex,
// the header and metadata are rewritten in place. Every metadata value is an AMF number with the
// same keys, so the rewritten tag is as long as the first. The file is closed even if the rewrite
// fails.
void flv_recorder_close(FlvRecorder* r)
{
    if (!r->running)
        return;
    set_flag(&r->stop_requested, 1);
    rtmpc_thread_join(&r->writer);
    pthread_mutex_lock(&r->mutex);
    if (file_seek(r->file, 0, SEEK_SET) != 0 || !write_header_and_meta(r)) {
        rtmpc_log("[!] Cannot rewrite FLV meta tag: %s", r->file_name);
        recorder_report_error(r);
    }
    file_close(r->file);
    r->file = nullptr;
    r->running = 0;
    pthread_mutex_unlock(&r->mutex);
}

// Closing first stops and joins the writer. file_name is owned here and freed with free.
void flv_recorder_free(FlvRecorder* r)
{
    if (!r)
        return;
    flv_recorder_close(r);
    rtmpc_mutex_destroy(&r->mutex);
    deque_free(r->queue);
    free(r->file_name);
    free(r);
}

// Returns the next complete tag, or null when the reader has caught up or a read fails. It then
// seeks back to write_position so the writer keeps appending at the end.
FlvTag* flv_recorder_read_next(FlvRecorder* r)
{
    if (!r->read_write_mode) {
        rtmpc_log("[E] recorder->readWriteMode=0");
        return nullptr;
    }
    FlvTag* tag = nullptr;
    pthread_mutex_lock(&r->mutex);
    if (r->file && r->write_position > r->read_position) {
        file_seek(r->file, int64_t(r->read_position), SEEK_SET);
        tag = flv_read_tag(r->file);
        if (tag)
            r->read_position = uint64_t(file_tell(r->file));
        file_seek(r->file, int64_t(r->write_position), SEEK_SET);
    }
    pthread_mutex_unlock(&r->mutex);
    return tag;
}

// Re-records a cut-off file. The file's first tag must be an onMetaData script tag with all four
// numbers. The tags after it go through the recorder into path plus ".repaired", which replaces
// the source once anything was saved.
int flv_recorder_repair(FlvRecorder* r, const char* path)
{
    FILE* source = file_open(path, "rb");
    if (!source) {
        rtmpc_log("[!] File not found!");
        return 0;
    }
    FlvHeader* header = flv_read_header(source);
    FlvTag* meta = header ? flv_read_tag(source) : nullptr;
    free(header);
    AMFChain* values = nullptr;
    double audio = 0, video = 0, width = 0, height = 0;
    // amf_chain_compare returns 0 only on an exact match.
    bool usable = meta && meta->type == FLV_TAG_SCRIPT && amf_chain_compare(meta->payload.chain, 1, "onMetaData") == 0 &&
                  amf_chain_get_object_or_ecma(meta->payload.chain, 2, &values) &&
                  amf_chain_find_number(values, "audiocodecid", &audio) &&
                  amf_chain_find_number(values, "videocodecid", &video) && amf_chain_find_number(values, "width", &width) &&
                  amf_chain_find_number(values, "height", &height);
    flv_tag_release(meta);
    if (!usable) {
        rtmpc_log("[!] FLV repair: no usable meta tag in %s", path);
        file_close(source);
        return 0;
    }
    r->audio_codec_id = int32_t(audio);
    r->video_codec_id = int32_t(video);
    r->width = int32_t(width);
    r->height = int32_t(height);
    // "a.flv" becomes "a.flv.repaired".
    std::string repaired = std::string(path) + ".repaired";
    free(r->file_name);
    r->file_name = util_strdup(repaired.c_str());
    if (!flv_recorder_open(r)) {
        file_close(source);
        return 0;
    }
    int count = 0;
    // Reading stops at the first cut-short tag. count includes tags that push_tag drops.
    while (FlvTag* tag = flv_read_tag(source)) {
        flv_recorder_push_tag(r, tag);
        ++count;
    }
    flv_recorder_close(r);
    file_close(source);
    // The source stays when there was nothing to save from it.
    if (count == 0) {
        file_unlink(repaired.c_str());
        return 0;
    }
    // After a successful rename the recorder's file_name is the original path.
    file_unlink(path);
    int ok = file_rename(repaired.c_str(), path) == 0;
    free(r->file_name);
    r->file_name = util_strdup(path);
    return ok ? 1 : 0;
}
