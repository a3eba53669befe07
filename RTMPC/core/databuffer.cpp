/*
 * Allocates, grows, shares and frees DataBuffers. A buffer either owns a malloc'd block (owned 1)
 * or views caller bytes (owned 0); the first resize of a view copies the bytes into a block of its
 * own, and from then on release frees it. size is both the payload length and the exact block
 * length, and an append raises it when the write passes the end. Lifetime is a retain count under
 * the buffer's mutex: zero means one holder.
 */
#include "RTMPC/core/databuffer.h"

#include "RTMPC/core/thread.h"

#include <cstdlib>
#include <cstring>

DataBuffer* databuffer_new(int32_t capacity)
{
    DataBuffer* b = static_cast<DataBuffer*>(calloc(1, sizeof(DataBuffer)));
    if (!b)
        return nullptr;
    // Capacity below 1 leaves data null, size 0 and owned 0; the first append then allocates
    // through resize_block's view path.
    if (capacity >= 1) {
        b->data = static_cast<uint8_t*>(malloc(size_t(capacity)));
        if (!b->data) {
            free(b);
            return nullptr;
        }
        b->size = uint32_t(capacity);
        b->owned = 1;
    }
    rtmpc_mutex_init(&b->mutex);
    return b;
}

DataBuffer* databuffer_new_with_bytes(const void* bytes, int32_t n)
{
    DataBuffer* b = databuffer_new(n);
    // For n of 0 or less the buffer is empty and bytes is never read.
    if (b && n > 0)
        memcpy(b->data, bytes, size_t(n));
    return b;
}

DataBuffer* databuffer_new_view(const void* bytes, uint32_t n)
{
    DataBuffer* b = static_cast<DataBuffer*>(calloc(1, sizeof(DataBuffer)));
    if (!b)
        return nullptr;
    b->data = static_cast<uint8_t*>(const_cast<void*>(bytes));
    b->size = n;
    rtmpc_mutex_init(&b->mutex);
    return b;
}

DataBuffer* databuffer_clone(const DataBuffer* buffer)
{
    if (!buffer)
        return nullptr;
    return databuffer_new_with_bytes(buffer->data, int32_t(buffer->size));
}

uint8_t* databuffer_copy_bytes(const DataBuffer* buffer)
{
    if (!buffer)
        return nullptr;
    // At least one byte is allocated, so an empty buffer still yields a pointer that the caller
    // must free.
    uint8_t* copy = static_cast<uint8_t*>(malloc(buffer->size ? buffer->size : 1));
    if (copy && buffer->size)
        memcpy(copy, buffer->data, buffer->size);
    return copy;
}

namespace {
// Enlarges the block to exactly newSize, copying a view's bytes into a block of its own.
int resize_block(DataBuffer* b, uint32_t newSize)
{
    uint8_t* block;
    if (b->owned) {
        block = static_cast<uint8_t*>(realloc(b->data, newSize ? newSize : 1));
        if (!block)
            return 0;
    } else {
        block = static_cast<uint8_t*>(malloc(newSize ? newSize : 1));
        if (!block)
            return 0;
        if (b->data && b->size)
            memcpy(block, b->data, b->size < newSize ? b->size : newSize);
    }
    b->data = block;
    b->owned = 1;
    return 1;
}
} // namespace

int databuffer_grow(DataBuffer* buffer, uint32_t n)
{
    if (!buffer)
        return 0;
    // The sum is taken in 64 bits so a total past 4 GiB is refused rather than wrapping to a
    // smaller block; e.g. size 10 and n 6 give 16. The added bytes are left uninitialised and
    // write_position does not move.
    uint64_t newSize = uint64_t(buffer->size) + n;
    if (newSize > 0xFFFFFFFFu)
        return 0;
    if (!resize_block(buffer, uint32_t(newSize)))
        return 0;
    buffer->size = uint32_t(newSize);
    return 1;
}

int databuffer_append(DataBuffer* buffer, const void* bytes, uint32_t n)
{
    if (!buffer)
        return 0;
    uint64_t end = uint64_t(buffer->write_position) + n;
    if (end > 0xFFFFFFFFu)
        return 0;
    // A write inside the current size overwrites in place; only a write past the end resizes, and
    // then to exactly end bytes.
    if (end > buffer->size) {
        if (!resize_block(buffer, uint32_t(end)))
            return 0;
        buffer->size = uint32_t(end);
    }
    if (n)
        memcpy(buffer->data + buffer->write_position, bytes, n);
    buffer->write_position = uint32_t(end);
    return 1;
}

int databuffer_append_string(DataBuffer* buffer, const char* text)
{
    if (!text)
        return 0;
    return databuffer_append(buffer, text, uint32_t(strlen(text)));
}

char* databuffer_cstring(DataBuffer* buffer)
{
    const char nul = 0;
    if (!databuffer_append(buffer, &nul, 1))
        return nullptr;
    // The terminator stays in the block right after the payload but is not counted: "ab" ends with
    // size 2, write_position 2 and data[2] == 0.
    buffer->size -= 1;
    buffer->write_position -= 1;
    return reinterpret_cast<char*>(buffer->data);
}

uint8_t* databuffer_reset(DataBuffer* buffer)
{
    if (buffer->data && buffer->size > 0)
        buffer->data[0] = 0;
    // The block is kept for reuse; only the counters drop to zero.
    buffer->size = 0;
    buffer->write_position = 0;
    return buffer->data;
}

void databuffer_retain(DataBuffer* buffer)
{
    if (!buffer)
        return;
    pthread_mutex_lock(&buffer->mutex);
    buffer->retain_count++;
    pthread_mutex_unlock(&buffer->mutex);
}

void databuffer_release(DataBuffer* buffer)
{
    if (!buffer)
        return;
    pthread_mutex_lock(&buffer->mutex);
    // Each retain is matched by one release that only decrements; e.g. new, retain, release,
    // release frees on the second release, and a view's bytes are left to their owner.
    if (buffer->retain_count > 0) {
        buffer->retain_count--;
        pthread_mutex_unlock(&buffer->mutex);
        return;
    }
    pthread_mutex_unlock(&buffer->mutex);
    if (buffer->owned && buffer->data)
        free(buffer->data);
    rtmpc_mutex_destroy(&buffer->mutex);
    free(buffer);
}
