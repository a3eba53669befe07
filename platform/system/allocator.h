#pragma once
// The C library's allocator set up for a long run, and freed memory given back.
//
// A broadcast allocates pictures of 1.4 to 8.3 MB on many threads. glibc serves a block that size
// from its own mapping only while the block is above its mmap threshold, and raises that threshold
// to the size of every such block freed: from the first freed picture on, pictures come from the
// arenas of the threads that allocate them, where freed space stays held and scattered, so the
// resident size grows in steps of a picture over hours and a stop does not give it back. With
// the threshold fixed, a block of 256 KiB or more is mapped when allocated and unmapped when freed
// (the picture pools keep the ones in use), and the arenas are fewer.
//
// Threads: tuneAllocatorForLongRuns() first thing in main, before any thread starts;
// giveBackFreedMemory() from any thread (it takes each arena's lock in turn: not on the main
// thread while a broadcast runs).

#include <cstddef>

namespace platform {

// Blocks of this size or more are mapped on their own, whatever was freed before.
inline constexpr std::size_t kAllocatorMapThreshold = 256 * 1024;
// Arenas at most (glibc's default is eight per core).
inline constexpr int kAllocatorArenas = 4;

// Sets the threshold and the arena count (mallopt); false when the C library refused either.
bool tuneAllocatorForLongRuns();

// Returns the free pages of every arena to the system (malloc_trim); false when there were none.
bool giveBackFreedMemory();

} // namespace platform
