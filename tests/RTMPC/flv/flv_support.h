#pragma once
// Helpers of the FLV tests: tags from bytes, a recorder on a temporary file, and the timestamps
// and payloads of a written file.

#include "RTMPC/formats/flv.h"
#include "RTMPC/core/util.h"

#include <cstring>
#include <string>
#include <vector>

namespace flv_test {

inline FlvTag* mediaTag(uint32_t type, uint32_t timestamp, std::vector<uint8_t> bytes)
{
    FlvTag* tag = flv_tag_new();
    tag->type = type;
    tag->timestamp = timestamp;
    tag->payload.buffer = databuffer_new_with_bytes(bytes.data(), int32_t(bytes.size()));
    return tag;
}
// AAC raw frame, AVC key frame, AVC inter frame, AVC sequence header.
inline FlvTag* audio(uint32_t ts) { return mediaTag(8, ts, {0xAF, 0x01, 0x21, 0x10}); }
inline FlvTag* keyVideo(uint32_t ts) { return mediaTag(9, ts, {0x17, 0x01, 0, 0, 0, 0x65, 0x88}); }
inline FlvTag* interVideo(uint32_t ts) { return mediaTag(9, ts, {0x27, 0x01, 0, 0, 0, 0x41, 0x9a}); }
inline FlvTag* sequenceHeader(uint32_t ts) { return mediaTag(9, ts, {0x17, 0x00, 0, 0, 0, 0x01, 0x64}); }

struct Written {
    uint8_t type;
    uint32_t timestamp;
    bool operator==(const Written& o) const { return type == o.type && timestamp == o.timestamp; }
};

inline std::vector<Written> mediaOf(const char* path)
{
    std::vector<Written> out;
    FlvFile* f = flv_read_file(path);
    if (!f)
        return out;
    for (FlvTag* t = f->tags; t; t = t->next)
        if (t->type != FLV_TAG_SCRIPT)
            out.push_back({uint8_t(t->type), t->timestamp});
    flv_file_free(f);
    return out;
}

// The "onMetaData" number of a written file (NaN when missing).
inline double metaNumber(const char* path, const char* key)
{
    double value = __builtin_nan("");
    FlvFile* f = flv_read_file(path);
    AMFChain* data = nullptr;
    if (f && f->tags && f->tags->type == FLV_TAG_SCRIPT && amf_chain_compare(f->tags->payload.chain, 1, "onMetaData") == 0 &&
        amf_chain_get_object_or_ecma(f->tags->payload.chain, 2, &data))
        amf_chain_find_number(data, key, &value);
    flv_file_free(f);
    return value;
}

inline FlvRecorder* recorderFor(const std::string& path, int audioCodec = 10)
{
    FlvRecorder* r = flv_recorder_new();
    r->file_name = util_strdup(path.c_str());
    r->audio_codec_id = audioCodec;
    r->video_codec_id = 7;
    r->width = 320;
    r->height = 240;
    return r;
}

} // namespace flv_test
