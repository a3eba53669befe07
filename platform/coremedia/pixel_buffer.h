#pragma once
// Pictures in memory: a reference-counted pixel buffer (32-bit BGRA, or planar I420 for the
// encoders) and a pool that hands out buffers of one size and format and takes their storage back
// when the last holder lets go.
//
// Ownership: PixelBufferRef is shared; the pool is held by its owner, and buffers made by a pool
// that has gone simply free their storage. Storage is heap memory, or memory of someone else's
// (a shared-memory segment the display server writes into) that is handed back through a release
// hook when the last holder lets go. Threads: a buffer is written by one thread at a time
// (the producer, before it hands the buffer on); the pool may be used from any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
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

// A block of pixel memory that a pool hands out again and again. Destroying it gives the memory
// back to whoever provided it.
class PixelStorage {
public:
    // A block of heap memory, zero-filled.
    static std::unique_ptr<PixelStorage> onHeap(std::size_t size);
    virtual ~PixelStorage() = default;
    virtual std::uint8_t* data() = 0;
    virtual std::size_t size() const = 0;
};

class PixelBuffer {
public:
    // Zero-filled storage; nullptr for a zero or negative size.
    static PixelBufferRef create(PixelFormat format, int width, int height);
    // A buffer over memory the caller provides, laid out as create() lays it out. release runs
    // once, when the last holder lets go. nullptr (and release is not called: the memory stays
    // the caller's) for an empty size, no memory, or memory smaller than the layout needs.
    static PixelBufferRef createWithExternalStorage(PixelFormat format, int width, int height, std::uint8_t* data,
                                                    std::size_t size, std::function<void()> release);
    // Bytes the layout of that format and size needs.
    static std::size_t storageSize(PixelFormat format, int width, int height);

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
    std::size_t dataSize() const { return dataSize_; }

    // Set by a producer of pictures without transparency (captured screens, camera frames): the
    // fourth byte of each pixel then means nothing (a depth-24 screen image leaves it 0) and
    // readers take every pixel as fully opaque; drawing copies instead of blending. False for a
    // new buffer.
    bool isOpaque() const { return opaque_; }
    void setOpaque(bool opaque) { opaque_ = opaque; }

private:
    friend class PixelBufferPool;
    struct Plane {
        std::size_t offset;
        std::size_t bytesPerRow;
        int width, height;
    };
    PixelBuffer(PixelFormat format, int width, int height, std::shared_ptr<std::uint8_t> data, std::size_t dataSize);

    PixelFormat format_;
    int width_, height_;
    std::vector<Plane> planes_;
    std::shared_ptr<std::uint8_t> data_; // its deleter frees or returns the storage
    std::size_t dataSize_;
    bool opaque_ = false;
};

class PixelBufferPool : public std::enable_shared_from_this<PixelBufferPool> {
public:
    // Makes a block of at least the given size, or nullptr when it cannot.
    using StorageAllocator = std::function<std::unique_ptr<PixelStorage>(std::size_t size)>;

    // Storage comes from the heap, or from the allocator when one is given (shared memory, for
    // instance); blocks are made on demand, reused, and destroyed with the pool (or with the last
    // buffer that outlives it). At most kMaxSpare blocks wait for reuse: one returned beyond them
    // is destroyed, so a moment with many pictures in flight (a loaded machine holding the
    // encoder back) does not stay held for the rest of the pool's life.
    static constexpr std::size_t kMaxSpare = 4;
    static std::shared_ptr<PixelBufferPool> create(PixelFormat format, int width, int height,
                                                   StorageAllocator allocator = {});

    // A buffer of the pool's size and format, reusing returned storage when there is some (its
    // bytes are left as the last holder wrote them, as a capture pool's are); nullptr for an empty
    // size or when the allocator fails.
    PixelBufferRef createPixelBuffer();

    PixelFormat format() const { return format_; }
    int width() const { return width_; }
    int height() const { return height_; }
    // Storage blocks waiting to be reused.
    std::size_t freeCount() const;

private:
    PixelBufferPool(PixelFormat format, int width, int height, StorageAllocator allocator)
        : format_(format), width_(width), height_(height), allocator_(std::move(allocator))
    {
    }
    void giveBack(PixelStorage* storage);

    PixelFormat format_;
    int width_, height_;
    StorageAllocator allocator_;
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<PixelStorage>> free_;
};

} // namespace platform
