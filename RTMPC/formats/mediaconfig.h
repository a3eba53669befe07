#pragma once
// Codec configuration records over DataBuffer: the AAC AudioSpecificConfig, the AVC decoder
// configuration record ("avcC"), the FLV audio tag header, and Base64. Stateless.

#include "RTMPC/core/databuffer.h"

#include <cstddef>
#include <cstdint>

struct _RTMPPacket;

int aac_config_build(DataBuffer* buffer, int objectType, int sampleRate, int channels);
int aac_config_build_lc(DataBuffer* buffer, int sampleRate, int channels);
// Reads at the buffer's write position (used as a read position).
int aac_config_parse(const DataBuffer* buffer, int* rate, int* channels, int* samplesPerFrame);
int avcc_build(const DataBuffer* sps, const DataBuffer* pps, DataBuffer* out);
int avcc_parse(const DataBuffer* avcc, DataBuffer* sps, DataBuffer* pps);
// format is the high nibble as it stands (0xA0 for AAC); rate in Hz.
int flv_audio_info(const _RTMPPacket* message, int* format, double* rate, int* sampleSize, int* channels,
                   int* samples);
// NUL-terminated standard Base64; gives 4 * ceil(n / 3) + 1, or -1 when capacity is too small.
int base64_encode(const void* bytes, size_t n, char* out, size_t capacity);
