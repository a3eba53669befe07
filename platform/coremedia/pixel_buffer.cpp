/*
 * Lays out BGRA and I420 pictures in one contiguous block and wraps it in a buffer whose shared
 * byte pointer owns that block. storageSize and the constructor follow the same layout: Y, then U,
 * then V, with each plane's rows packed without padding. The byte pointer's deleter decides what
 * happens to the memory when the last holder lets go: a vector is freed, caller memory runs its
 * release hook, and pool storage goes back to the pool's free list or is deleted once the pool is
 * gone.
 */
#include "platform/coremedia/pixel_buffer.h"

namespace platform {

namespace {
// Rounds up, so an odd dimension keeps its last chroma sample: half(5) is 3.
int half(int n) { return (n + 1) / 2; }

class HeapStorage : public PixelStorage {
public:
    explicit HeapStorage(std::size_t size) : bytes_(size) {}
    std::uint8_t* data() override { return bytes_.data(); }
    std::size_t size() const override { return bytes_.size(); }

private:
    std::vector<std::uint8_t> bytes_;
};
} // namespace

std::unique_ptr<PixelStorage> PixelStorage::onHeap(std::size_t size) { return std::make_unique<HeapStorage>(size); }

std::size_t PixelBuffer::storageSize(PixelFormat format, int width, int height)
{
    if (format == PixelFormat::BGRA)
        return std::size_t(width) * 4 * std::size_t(height);
    // For I420 at 5x3: 15 luma bytes plus two chroma planes of 3x2, 27 bytes in all.
    return std::size_t(width) * std::size_t(height) + 2 * std::size_t(half(width)) * std::size_t(half(height));
}

PixelBuffer::PixelBuffer(PixelFormat format, int width, int height, std::shared_ptr<std::uint8_t> data,
                         std::size_t dataSize)
    : format_(format), width_(width), height_(height), data_(std::move(data)), dataSize_(dataSize)
{
    if (format == PixelFormat::BGRA) {
        planes_.push_back({0, std::size_t(width) * 4, width, height});
        return;
    }
    std::size_t ySize = std::size_t(width) * std::size_t(height);
    std::size_t chromaSize = std::size_t(half(width)) * std::size_t(half(height));
    planes_.push_back({0, std::size_t(width), width, height});
    // These offsets must match storageSize: for 5x3, U starts at 15 and V at 21, ending at 27.
    planes_.push_back({ySize, std::size_t(half(width)), half(width), half(height)});
    planes_.push_back({ySize + chromaSize, std::size_t(half(width)), half(width), half(height)});
}

PixelBufferRef PixelBuffer::create(PixelFormat format, int width, int height)
{
    if (width <= 0 || height <= 0)
        return nullptr;
    auto storage = std::make_shared<std::vector<std::uint8_t>>(storageSize(format, width, height));
    // The aliasing constructor makes the byte pointer share ownership of the vector, which lives
    // until the last holder lets go.
    std::shared_ptr<std::uint8_t> data(storage, storage->data());
    return PixelBufferRef(new PixelBuffer(format, width, height, std::move(data), storage->size()));
}

PixelBufferRef PixelBuffer::createWithExternalStorage(PixelFormat format, int width, int height, std::uint8_t* data,
                                                      std::size_t size, std::function<void()> release)
{
    if (width <= 0 || height <= 0 || !data || size < storageSize(format, width, height))
        return nullptr;
    // The deleter ignores the pointer and only calls release; a request rejected above never
    // builds it, so release is not called then.
    std::shared_ptr<std::uint8_t> held(data, [release = std::move(release)](std::uint8_t*) {
        if (release)
            release();
    });
    return PixelBufferRef(new PixelBuffer(format, width, height, std::move(held), size));
}

int PixelBuffer::planeWidth(std::size_t plane) const { return plane < planes_.size() ? planes_[plane].width : 0; }
int PixelBuffer::planeHeight(std::size_t plane) const { return plane < planes_.size() ? planes_[plane].height : 0; }
std::size_t PixelBuffer::bytesPerRow(std::size_t plane) const
{
    return plane < planes_.size() ? planes_[plane].bytesPerRow : 0;
}
std::uint8_t* PixelBuffer::baseAddress(std::size_t plane)
{
    // A plane index out of range gives nullptr here, and 0 from the width, height and row-size
    // getters above.
    return plane < planes_.size() ? data_.get() + planes_[plane].offset : nullptr;
}
const std::uint8_t* PixelBuffer::baseAddress(std::size_t plane) const
{
    return plane < planes_.size() ? data_.get() + planes_[plane].offset : nullptr;
}

std::shared_ptr<PixelBufferPool> PixelBufferPool::create(PixelFormat format, int width, int height,
                                                         StorageAllocator allocator)
{
    return std::shared_ptr<PixelBufferPool>(new PixelBufferPool(format, width, height, std::move(allocator)));
}

PixelBufferRef PixelBufferPool::createPixelBuffer()
{
    if (width_ <= 0 || height_ <= 0)
        return nullptr;
    std::unique_ptr<PixelStorage> block;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!free_.empty()) {
            // Takes the most recently returned block, which already passed the size check when it
            // was first made.
            block = std::move(free_.back());
            free_.pop_back();
        }
    }
    const std::size_t needed = PixelBuffer::storageSize(format_, width_, height_);
    if (!block) {
        block = allocator_ ? allocator_(needed) : PixelStorage::onHeap(needed);
        if (!block || !block->data() || block->size() < needed)
            return nullptr;
    }
    // The storage goes back to the pool with the last holder of the buffer, or is freed when the
    // pool is gone by then.
    std::weak_ptr<PixelBufferPool> weakPool = weak_from_this();
    // From here the deleter owns the block; it holds the pool only weakly, so outstanding buffers
    // never keep a pool alive.
    PixelStorage* raw = block.release();
    std::shared_ptr<std::uint8_t> data(raw->data(), [weakPool, raw](std::uint8_t*) {
        if (auto pool = weakPool.lock())
            pool->giveBack(raw);
        else
            delete raw;
    });
    // dataSize is the block's own size, which an allocator may make larger than needed.
    return PixelBufferRef(new PixelBuffer(format_, width_, height_, std::move(data), raw->size()));
}

void PixelBufferPool::giveBack(PixelStorage* storage)
{
    // Owned at once, so a block the full free list refuses is destroyed when owned leaves scope.
    std::unique_ptr<PixelStorage> owned(storage);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (free_.size() < kMaxSpare) {
            free_.push_back(std::move(owned));
            return;
        }
    }
    // Destroyed outside the lock: a shared-memory block detaches from the X server.
}

std::size_t PixelBufferPool::freeCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return free_.size();
}

} // namespace platform
