#pragma once
// Reference-counted byte buffer: the payload of every media frame, RTMP message and FLV tag.
// A new buffer has one owner (retain count 0); every extra holder retains it and every holder
// releases it once. Readers take `size` as the payload length.

#include <pthread.h>
#include <cstdint>

struct DataBuffer {
    uint8_t* data;
    uint32_t size;
    uint32_t write_position;
    uint8_t owned;
    uint32_t retain_count;
    pthread_mutex_t mutex;
};

DataBuffer* databuffer_new(int32_t capacity);
DataBuffer* databuffer_new_with_bytes(const void* bytes, int32_t n);
// A buffer viewing bytes it does not own (freed by whoever owns them, after the view is released).
DataBuffer* databuffer_new_view(const void* bytes, uint32_t n);
DataBuffer* databuffer_clone(const DataBuffer* buffer);
uint8_t* databuffer_copy_bytes(const DataBuffer* buffer);
int databuffer_grow(DataBuffer* buffer, uint32_t n);
int databuffer_append(DataBuffer* buffer, const void* bytes, uint32_t n);
int databuffer_append_string(DataBuffer* buffer, const char* text);
char* databuffer_cstring(DataBuffer* buffer);
uint8_t* databuffer_reset(DataBuffer* buffer);
void databuffer_retain(DataBuffer* buffer);
void databuffer_release(DataBuffer* buffer);
