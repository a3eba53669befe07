// The allocator's settings for a long broadcast: after a picture-sized block was freed, the next
// one is still mapped on its own and unmapped when freed, so it never stays held in an arena.
// Left to itself glibc raises its threshold to the freed block's size and serves the next one from
// the arena.

#include "platform/system/allocator.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdlib>

TEST(Allocator, PictureSizedBlocksAreMappedAndGivenBackAfterOneWasFreed)
{
    ASSERT_TRUE(platform::tuneAllocatorForLongRuns());
    constexpr std::size_t kPicture = 1280 * 720 * 4;
    void* first = std::malloc(kPicture);
    ASSERT_NE(first, nullptr);
    static_cast<volatile char*>(first)[0] = 1;
    std::free(first);

    const std::size_t mappedBefore = mallinfo2().hblkhd;
    void* second = std::malloc(kPicture);
    ASSERT_NE(second, nullptr);
    static_cast<volatile char*>(second)[0] = 1;
    EXPECT_GE(mallinfo2().hblkhd, mappedBefore + kPicture) << "the picture came from an arena";
    std::free(second);
    EXPECT_EQ(mallinfo2().hblkhd, mappedBefore) << "the picture was not given back";
}
