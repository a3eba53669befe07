/*
 * Builds and parses codec configuration bytes and inspects FLV audio payloads, as functions that
 * only append to or read from the DataBuffer given. The AAC parser reads at the buffer's write
 * position, which flv_audio_info uses by copying the tag buffer's struct and pointing that
 * position past the two header bytes. kSampleRates is the index table that the AAC builder and
 * parser share; kFlvRates maps the two-bit rate field of an FLV audio byte.
 */
#include "RTMPC/formats/mediaconfig.h"

#include "RTMPC/net/rtmp/rtmppacket.h"

#include <cstring>

namespace {
// A rate's position is its AAC sampling frequency index: 44100 is index 4, which aac_config_build
// writes and aac_config_parse maps back.
const int kSampleRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
const double kFlvRates[4] = {5512.5, 11025, 22050, 44100};
} // namespace

int aac_config_build(DataBuffer* buffer, int objectType, int sampleRate, int channels)
{
    int index = -1;
    for (int i = 0; i < 13; ++i)
        if (kSampleRates[i] == sampleRate)
            index = i;
    // A rate missing from the table leaves index at -1, and nothing is appended.
    if (index < 0 || !buffer)
        return 0;
    uint8_t b[2];
    // The 5-bit object type and 4-bit index straddle two bytes: object type 2, index 4 and 2
    // channels give b[0] = 0x12 (2 << 3 | 4 >> 1) and b[1] = 0x10 (0 << 7 | 2 << 3).
    b[0] = uint8_t((objectType << 3) | (index >> 1));
    b[1] = uint8_t(((index & 1) << 7) | (channels << 3));
    return databuffer_append(buffer, b, 2);
}

int aac_config_build_lc(DataBuffer* buffer, int sampleRate, int channels)
{
    return aac_config_build(buffer, 2, sampleRate, channels);
}

int aac_config_parse(const DataBuffer* buffer, int* rate, int* channels, int* samplesPerFrame)
{
    if (!buffer || buffer->write_position > buffer->size || buffer->size - buffer->write_position < 2)
        return 0;
    const uint8_t* p = buffer->data + buffer->write_position;
    uint32_t left = buffer->size - buffer->write_position;
    // The index is bits 10..7 of the first 16 bits, after the object type: bytes 0x12 0x10 give v
    // = 0x1210, and (v >> 7) & 15 = 4, so 44100.
    uint32_t v = (uint32_t(p[0]) << 8) | p[1];
    int index = int((v >> 7) & 0x0F);
    int r;
    uint8_t last;
    if (index == 15) {
        if (left < 5)
            return 0;
        // An explicit 24-bit frequency follows the index.
        uint32_t bits = (uint32_t(p[1]) << 24) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 8) | p[4];
        r = int((bits >> 7) & 0xFFFFFF);
        last = p[4];
    } else {
        // Index 13 or 14 yields rate 0 instead of a failure.
        r = index < 13 ? kSampleRates[index] : 0;
        last = p[1];
    }
    if (rate) *rate = r;
    // Channels are bits 6..3 of the byte that ends the frequency field, and its bit 2 chooses 960
    // samples per frame instead of 1024.
    if (channels) *channels = (last >> 3) & 0x0F;
    if (samplesPerFrame) *samplesPerFrame = (last & 0x04) ? 960 : 1024;
    return 1;
}

int avcc_build(const DataBuffer* sps, const DataBuffer* pps, DataBuffer* out)
{
    if (!sps || !pps || !out || sps->size < 4)
        return 0;
    // Bytes 1 to 3 of the SPS are copied into the header, hence the 4-byte minimum; 0xFF declares
    // 4-byte NAL lengths and 0xE1 one SPS, followed by its 16-bit big-endian length.
    uint8_t head[8] = {1, sps->data[1], sps->data[2], sps->data[3], 0xFF, 0xE1,
                       uint8_t(sps->size >> 8), uint8_t(sps->size)};
    uint8_t mid[3] = {1, uint8_t(pps->size >> 8), uint8_t(pps->size)};
    // Appending at the current end, whatever the write position says.
    out->write_position = out->size > out->write_position ? out->size : out->write_position;
    // The chain stops at the first failed append, but bytes already appended stay in out.
    return databuffer_append(out, head, 8) && databuffer_append(out, sps->data, sps->size) &&
           databuffer_append(out, mid, 3) && databuffer_append(out, pps->data, pps->size);
}

int avcc_parse(const DataBuffer* avcc, DataBuffer* sps, DataBuffer* pps)
{
    if (!avcc || avcc->write_position > avcc->size)
        return 0;
    const uint8_t* p = avcc->data + avcc->write_position;
    uint32_t left = avcc->size - avcc->write_position;
    // Exactly one SPS and one PPS are accepted, as avcc_build writes them; each length is checked
    // against the bytes left before copying.
    if (left < 8 || (p[5] & 0x1F) != 1)
        return 0;
    uint32_t spsLength = (uint32_t(p[6]) << 8) | p[7];
    if (8 + spsLength > left)
        return 0;
    // If a later check fails, the SPS bytes already appended remain in sps.
    if (!databuffer_append(sps, p + 8, spsLength))
        return 0;
    uint32_t at = 8 + spsLength;
    if (at + 3 > left || p[at] != 1)
        return 0;
    uint32_t ppsLength = (uint32_t(p[at + 1]) << 8) | p[at + 2];
    if (at + 3 + ppsLength > left)
        return 0;
    return databuffer_append(pps, p + at + 3, ppsLength);
}

int flv_audio_info(const RTMPPacket* message, int* format, double* rate, int* sampleSize, int* channels, int* samples)
{
    if (!message || message->type != RTMP_TYPE_AUDIO || !message->payload.buffer || message->payload.buffer->size == 0)
        return 0;
    const DataBuffer* b = message->payload.buffer;
    const uint8_t* p = b->data;
    uint32_t size = b->size;
    int f = p[0] >> 4;
    // Formats 4, 5 and 14 override the table rate. First byte 0xAF gives format 10, rate index 3
    // (44100), 16-bit and stereo, which the AAC branch then replaces.
    double r = kFlvRates[(p[0] >> 2) & 3];
    if (f == 4) r = 16000;
    if (f == 5 || f == 14) r = 8000;
    int ss = (p[0] & 2) ? 2 : 1;
    int ch = (p[0] & 1) ? 2 : 1;
    int n = 0;
    switch (f) {
    case 0: case 3: case 7: case 8:
        // One header byte is subtracted, then the rest is divided by bytes per sample and
        // channels: 1025 bytes of 16-bit stereo give 1024 / 2 / 2 = 256.
        n = int((size - 1) / uint32_t(ss) / uint32_t(ch));
        break;
    case 1:
        if (size < 4)
            return 0;
        n = int(2 * size - 8);
        break;
    case 2: case 14: {
        if (size < 5)
            return 0;
        int version = (p[2] >> 3) & 3; // 3 = MPEG-1
        int layer = (p[2] >> 1) & 3;   // 3 = layer I, 2 = layer II
        if (version == 3)
            n = layer == 3 ? 384 : 1152;
        else if (layer == 2)
            n = 1152;
        else if (layer == 3)
            n = 192;
        else
            n = 576;
        break;
    }
    case 4: case 5: case 6:
        n = int(4 * size - 4);
        break;
    case 10: {
        // The second byte must be 0; any other value returns 0.
        if (size < 4 || p[1] != 0)
            return 0;
        // The struct copy shares the data; moving its write position to 2 makes aac_config_parse
        // start after the two header bytes without changing the caller's buffer.
        DataBuffer view = *b;
        view.write_position = 2;
        int ar = 0, ac = 0, as = 0;
        if (!aac_config_parse(&view, &ar, &ac, &as))
            return 0;
        r = ar;
        ch = ac;
        n = as;
        ss = 2;
        break;
    }
    default:
        return 0;
    }
    // Unlike f, format keeps the nibble in place.
    if (format) *format = p[0] & 0xF0;
    if (rate) *rate = r;
    if (sampleSize) *sampleSize = ss;
    if (channels) *channels = ch;
    if (samples) *samples = n;
    return 1;
}

int base64_encode(const void* bytes, size_t n, char* out, size_t capacity)
{
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Four characters per started group of 3 bytes, plus the NUL: n = 5 needs 4 * ((5 + 2) / 3) +
    // 1 = 9.
    size_t need = 4 * ((n + 2) / 3) + 1;
    if (!out || capacity < need)
        return -1;
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    size_t o = 0;
    for (size_t i = 0; i < n; i += 3) {
        uint32_t v = uint32_t(p[i]) << 16;
        if (i + 1 < n) v |= uint32_t(p[i + 1]) << 8;
        if (i + 2 < n) v |= p[i + 2];
        out[o++] = kAlphabet[(v >> 18) & 63];
        out[o++] = kAlphabet[(v >> 12) & 63];
        // A short final group is padded with '=': for n = 5 the group at i = 3 has two bytes, so
        // one '=' ends the text.
        out[o++] = i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
        out[o++] = i + 2 < n ? kAlphabet[v & 63] : '=';
    }
    out[o] = '\0';
    return int(need);
}
