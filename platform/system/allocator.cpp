/*
 * Applies both mallopt settings, true only when glibc accepted each, and wraps malloc_trim(0) as a
 * boolean.
 */
#include "platform/system/allocator.h"

#include <malloc.h>

namespace platform {

bool tuneAllocatorForLongRuns()
{
    const bool threshold = mallopt(M_MMAP_THRESHOLD, int(kAllocatorMapThreshold)) == 1;
    const bool arenas = mallopt(M_ARENA_MAX, kAllocatorArenas) == 1;
    return threshold && arenas;
}

bool giveBackFreedMemory() { return malloc_trim(0) == 1; }

} // namespace platform
