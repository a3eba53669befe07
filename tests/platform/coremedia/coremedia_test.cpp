// Media time arithmetic, pixel-buffer plane layout and the pool's reuse of storage.

#include "platform/coremedia/media_time.h"
#include "platform/coremedia/pixel_buffer.h"
#include "platform/coremedia/sample_buffer.h"

#include <gtest/gtest.h>

using namespace platform;

TEST(MediaTime, ComparesInstantsAcrossTimescalesAndConverts)
{
    EXPECT_EQ(MediaTime::make(1, 2), MediaTime::make(15, 30));
    EXPECT_TRUE(MediaTime::make(1, 30) < MediaTime::make(1, 29));
    EXPECT_FALSE(MediaTime::make(2, 4) < MediaTime::make(1, 2));
    EXPECT_EQ(MediaTime::invalid(), MediaTime::invalid());
    EXPECT_FALSE(MediaTime::invalid() == MediaTime::make(0, 1));
    EXPECT_DOUBLE_EQ(MediaTime::make(3, 4).seconds(), 0.75);
    EXPECT_EQ(MediaTime::invalid().seconds(), 0.0);
    // Host time in nanoseconds to milliseconds: no overflow of the 64-bit product.
    auto host = MediaTime::make(9'000'000'000'000'000'000, 1'000'000'000);
    EXPECT_EQ(host.convertScale(1000).value, 9'000'000'000'000);
    EXPECT_EQ(MediaTime::make(1999, 1000).convertScale(1).value, 1);
    EXPECT_FALSE(MediaTime::invalid().convertScale(1000).isValid());
}

TEST(PixelBuffer, PlaneLayoutOfBothFormats)
{
    struct Case {
        PixelFormat format;
        int width, height;
        std::vector<std::pair<int, int>> planes; // width, height
        std::vector<std::size_t> rows;
        std::size_t size;
    };
    const Case cases[] = {
        {PixelFormat::BGRA, 4, 3, {{4, 3}}, {16}, 48},
        {PixelFormat::I420, 4, 2, {{4, 2}, {2, 1}, {2, 1}}, {4, 2, 2}, 12},
        // Odd sizes: chroma rounds up so the last column and row have colour too.
        {PixelFormat::I420, 5, 3, {{5, 3}, {3, 2}, {3, 2}}, {5, 3, 3}, 27},
    };
    for (const auto& c : cases) {
        auto buffer = PixelBuffer::create(c.format, c.width, c.height);
        ASSERT_NE(buffer, nullptr);
        ASSERT_EQ(buffer->planeCount(), c.planes.size());
        EXPECT_EQ(buffer->dataSize(), c.size);
        std::size_t end = 0;
        for (std::size_t p = 0; p < c.planes.size(); ++p) {
            EXPECT_EQ(buffer->planeWidth(p), c.planes[p].first);
            EXPECT_EQ(buffer->planeHeight(p), c.planes[p].second);
            EXPECT_EQ(buffer->bytesPerRow(p), c.rows[p]);
            // Planes follow each other without overlap and fill the storage.
            EXPECT_EQ(buffer->baseAddress(p), buffer->baseAddress(0) + end);
            end += c.rows[p] * std::size_t(c.planes[p].second);
        }
        EXPECT_EQ(end, c.size);
        EXPECT_EQ(buffer->baseAddress(c.planes.size()), nullptr);
    }
    EXPECT_EQ(PixelBuffer::create(PixelFormat::BGRA, 0, 10), nullptr);
}

TEST(PixelBufferPool, ReusesStorageAndBuffersMayOutliveThePool)
{
    auto pool = PixelBufferPool::create(PixelFormat::BGRA, 2, 2);
    auto first = pool->createPixelBuffer();
    first->baseAddress(0)[0] = 0x42;
    const std::uint8_t* storage = first->baseAddress(0);
    EXPECT_EQ(pool->freeCount(), 0u);
    first.reset();
    EXPECT_EQ(pool->freeCount(), 1u);
    auto again = pool->createPixelBuffer();
    EXPECT_EQ(again->baseAddress(0), storage);
    EXPECT_EQ(pool->freeCount(), 0u);
    auto other = pool->createPixelBuffer();
    EXPECT_NE(other->baseAddress(0), storage);

    // A sample buffer holds its picture.
    auto sample = SampleBuffer::createWithImage(other, MediaTime::make(1, 30));
    other.reset();
    pool.reset();
    again.reset(); // the pool is gone: the storage is simply freed
    EXPECT_EQ(sample->imageBuffer()->width(), 2);
    EXPECT_EQ(sample->presentationTime(), MediaTime::make(1, 30));
    EXPECT_FALSE(sample->duration().isValid());
}

TEST(PixelBuffer, ExternalStorageIsReleasedOnceByItsLastHolder)
{
    std::vector<std::uint8_t> memory(PixelBuffer::storageSize(PixelFormat::BGRA, 4, 2));
    int releases = 0;
    // Too small for the layout: refused, and the memory stays the caller's.
    EXPECT_EQ(PixelBuffer::createWithExternalStorage(PixelFormat::BGRA, 4, 3, memory.data(), memory.size(),
                                                     [&] { ++releases; }),
              nullptr);
    EXPECT_EQ(releases, 0);

    auto buffer = PixelBuffer::createWithExternalStorage(PixelFormat::BGRA, 4, 2, memory.data(), memory.size(),
                                                         [&] { ++releases; });
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->baseAddress(0), memory.data());
    EXPECT_EQ(buffer->bytesPerRow(0), 16u);
    auto second = buffer;
    buffer.reset();
    EXPECT_EQ(releases, 0);
    second.reset();
    EXPECT_EQ(releases, 1);
}

namespace {
// Storage that counts how many blocks are alive, as a shared-memory allocator would attach and
// detach them.
struct CountedStorage : PixelStorage {
    CountedStorage(std::size_t n, int& alive) : bytes(n), alive(alive) { ++alive; }
    ~CountedStorage() override { --alive; }
    std::uint8_t* data() override { return bytes.data(); }
    std::size_t size() const override { return bytes.size(); }
    std::vector<std::uint8_t> bytes;
    int& alive;
};
} // namespace

TEST(PixelBufferPool, AllocatorBlocksAreReusedAndFreedWithThePoolOrTheirLastBuffer)
{
    int alive = 0;
    bool fail = false;
    auto pool = PixelBufferPool::create(PixelFormat::BGRA, 8, 8, [&](std::size_t n) -> std::unique_ptr<PixelStorage> {
        if (fail)
            return nullptr;
        return std::make_unique<CountedStorage>(n, alive);
    });
    auto a = pool->createPixelBuffer();
    auto b = pool->createPixelBuffer();
    EXPECT_EQ(alive, 2);
    const std::uint8_t* storageOfA = a->baseAddress(0);
    a.reset();
    fail = true; // a free block is reused without asking the allocator
    auto c = pool->createPixelBuffer();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->baseAddress(0), storageOfA);
    EXPECT_EQ(pool->createPixelBuffer(), nullptr); // none free and the allocator fails
    c.reset();
    EXPECT_EQ(alive, 2);
    pool.reset(); // the free block goes with the pool, b's with b
    EXPECT_EQ(alive, 1);
    b.reset();
    EXPECT_EQ(alive, 0);
}

// A moment with many pictures in flight (an encoder held back on a loaded machine) leaves at most
// kMaxSpare blocks waiting: the rest are destroyed as they come back, so the pool does not keep
// its largest moment's memory for the rest of a broadcast; the spares are still reused.
TEST(PixelBufferPool, KeepsAtMostItsSpareBlocksAfterABurst)
{
    int alive = 0;
    auto pool = PixelBufferPool::create(PixelFormat::BGRA, 8, 8, [&](std::size_t n) -> std::unique_ptr<PixelStorage> {
        return std::make_unique<CountedStorage>(n, alive);
    });
    const std::size_t burst = PixelBufferPool::kMaxSpare + 6;
    std::vector<PixelBufferRef> inFlight;
    for (std::size_t i = 0; i < burst; ++i)
        inFlight.push_back(pool->createPixelBuffer());
    EXPECT_EQ(alive, int(burst));
    inFlight.clear();
    EXPECT_EQ(pool->freeCount(), PixelBufferPool::kMaxSpare);
    EXPECT_EQ(alive, int(PixelBufferPool::kMaxSpare));
    for (std::size_t i = 0; i < PixelBufferPool::kMaxSpare; ++i)
        inFlight.push_back(pool->createPixelBuffer());
    EXPECT_EQ(alive, int(PixelBufferPool::kMaxSpare)) << "the spares are reused";
    EXPECT_EQ(pool->freeCount(), 0u);
}
