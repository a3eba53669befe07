#pragma once
// Pictures in memory: a reference-counted pixel buffer (32-bit BGRA, or planar I420 for the
// encoders) and a pool that hands out buffers of one size and format and takes their storage back
// when the last holder lets go.
//
// Ownership: PixelBufferRef is shared; the pool is held by its owner, and buffers made by a pool
// that has gone simply free their storage. Threads: a buffer is written by one thread at a time
// (the producer, before it hands the buffer on); the pool may be used from any thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace platform {

enum class PixelFormat {
    BGRA, // one plane, 4 bytes a pixel: blue, green, red, alpha
    I420, // three planes: Y at full size, then U and V at half width and half height (rounded up)
};

class PixelBuffer;
using PixelBufferRef = std::shared_ptr<PixelBuffer>;

class PixelBuffer {
public:
    // Zero-filled storage; nullptr for a zero or negative size.
    static PixelBufferRef create(PixelFormat format, int width, int height);

    PixelFormat format() const { return format_; }
    int width() const { return width_; }
    int height() const { return height_; }
    std::size_t planeCount() const { return planes_.size(); }
    int planeWidth(std::size_t plane) const;
    int planeHeight(std::size_t plane) const;
    std::size_t bytesPerRow(std::size_t plane) const;
    std::uint8_t* baseAddress(std::size_t plane);
    const std::uint8_t* baseAddress(std::size_t plane) const;
    // Every byte of every plane.
    std::size_t dataSize() const { return storage_->size(); }

private:
    friend class PixelBufferPool;
    struct Plane {
        std::size_t offset;
        std::size_t bytesPerRow;
        int width, height;
    };
    PixelBuffer(PixelFormat format, int width, int height, std::shared_ptr<std::vector<std::uint8_t>> storage);
    static std::size_t storageSize(PixelFormat format, int width, int height);

    PixelFormat format_;
    int width_, height_;
    std::vector<Plane> planes_;
    std::shared_ptr<std::vector<std::uint8_t>> storage_;
};

class PixelBufferPool : public std::enable_shared_from_this<PixelBufferPool> {
public:
    static std::shared_ptr<PixelBufferPool> create(PixelFormat format, int width, int height);

    // A buffer of the pool's size and format, reusing returned storage when there is some (its
    // bytes are left as the last holder wrote them, as a capture pool's are); nullptr for an empty
    // size.
    PixelBufferRef createPixelBuffer();

    PixelFormat format() const { return format_; }
    int width() const { return width_; }
    int height() const { return height_; }
    // Storage blocks waiting to be reused.
    std::size_t freeCount() const;

private:
    PixelBufferPool(PixelFormat format, int width, int height) : format_(format), width_(width), height_(height) {}
    void giveBack(std::vector<std::uint8_t>* storage);

    PixelFormat format_;
    int width_, height_;
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<std::vector<std::uint8_t>>> free_;
};

} // namespace platform
