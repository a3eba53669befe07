#include "platform/coremedia/pixel_buffer.h"

namespace platform {

namespace {
int half(int n) { return (n + 1) / 2; }
} // namespace

std::size_t PixelBuffer::storageSize(PixelFormat format, int width, int height)
{
    if (format == PixelFormat::BGRA)
        return std::size_t(width) * 4 * std::size_t(height);
    return std::size_t(width) * std::size_t(height) + 2 * std::size_t(half(width)) * std::size_t(half(height));
}

PixelBuffer::PixelBuffer(PixelFormat format, int width, int height, std::shared_ptr<std::vector<std::uint8_t>> storage)
    : format_(format), width_(width), height_(height), storage_(std::move(storage))
{
    if (format == PixelFormat::BGRA) {
        planes_.push_back({0, std::size_t(width) * 4, width, height});
        return;
    }
    std::size_t ySize = std::size_t(width) * std::size_t(height);
    std::size_t chromaSize = std::size_t(half(width)) * std::size_t(half(height));
    planes_.push_back({0, std::size_t(width), width, height});
    planes_.push_back({ySize, std::size_t(half(width)), half(width), half(height)});
    planes_.push_back({ySize + chromaSize, std::size_t(half(width)), half(width), half(height)});
}

PixelBufferRef PixelBuffer::create(PixelFormat format, int width, int height)
{
    if (width <= 0 || height <= 0)
        return nullptr;
    auto storage = std::make_shared<std::vector<std::uint8_t>>(storageSize(format, width, height));
    return PixelBufferRef(new PixelBuffer(format, width, height, std::move(storage)));
}

int PixelBuffer::planeWidth(std::size_t plane) const { return plane < planes_.size() ? planes_[plane].width : 0; }
int PixelBuffer::planeHeight(std::size_t plane) const { return plane < planes_.size() ? planes_[plane].height : 0; }
std::size_t PixelBuffer::bytesPerRow(std::size_t plane) const
{
    return plane < planes_.size() ? planes_[plane].bytesPerRow : 0;
}
std::uint8_t* PixelBuffer::baseAddress(std::size_t plane)
{
    return plane < planes_.size() ? storage_->data() + planes_[plane].offset : nullptr;
}
const std::uint8_t* PixelBuffer::baseAddress(std::size_t plane) const
{
    return plane < planes_.size() ? storage_->data() + planes_[plane].offset : nullptr;
}

std::shared_ptr<PixelBufferPool> PixelBufferPool::create(PixelFormat format, int width, int height)
{
    return std::shared_ptr<PixelBufferPool>(new PixelBufferPool(format, width, height));
}

PixelBufferRef PixelBufferPool::createPixelBuffer()
{
    if (width_ <= 0 || height_ <= 0)
        return nullptr;
    std::unique_ptr<std::vector<std::uint8_t>> block;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!free_.empty()) {
            block = std::move(free_.back());
            free_.pop_back();
        }
    }
    if (!block)
        block = std::make_unique<std::vector<std::uint8_t>>(PixelBuffer::storageSize(format_, width_, height_));
    // The storage goes back to the pool with the last holder of the buffer, or is freed when the
    // pool is gone by then.
    std::weak_ptr<PixelBufferPool> weakPool = weak_from_this();
    std::shared_ptr<std::vector<std::uint8_t>> storage(block.release(), [weakPool](std::vector<std::uint8_t>* s) {
        if (auto pool = weakPool.lock())
            pool->giveBack(s);
        else
            delete s;
    });
    return PixelBufferRef(new PixelBuffer(format_, width_, height_, std::move(storage)));
}

void PixelBufferPool::giveBack(std::vector<std::uint8_t>* storage)
{
    std::lock_guard<std::mutex> lock(mutex_);
    free_.emplace_back(storage);
}

std::size_t PixelBufferPool::freeCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return free_.size();
}

} // namespace platform
