#pragma once
// Guarded memory for the crash-time state: one mapping with a no-access page before, between and
// after a writable and a read-only region. Carving is a lock-free bump of a cursor, 16-byte
// aligned; once protected (or when a region is full) requests fall back to the heap.
//
// Threads: carving from several threads at once is safe; protect once preparation is over.

#include <cstddef>
#include <cstdint>

struct FLTAllocatorRegion {
    std::size_t size;
    std::uintptr_t start;
    std::uintptr_t cursor;
};

struct alignas(16) FLTAllocator {
    void* base;
    bool isProtected;
    FLTAllocatorRegion writable;
    FLTAllocatorRegion readOnly;
};
static_assert(sizeof(FLTAllocator) <= 64, "the header fits its 64 bytes");

enum FLTAllocationRegion : int { FLTAllocationReadOnly = 0, FLTAllocationWritable = 1 };

FLTAllocator* FLTAllocatorCreate(std::size_t writableBytes, std::size_t readOnlyBytes);
void* FLTAllocatorSafeAllocate(FLTAllocator* allocator, std::size_t size, int region);
void* FLTAllocatorSafeAllocateFromRegion(FLTAllocatorRegion* region, std::size_t size);
bool FLTAllocatorProtect(FLTAllocator* allocator);
void FLTAllocatorRelease(FLTAllocator* allocator, void* pointer);
// Where a region's memory lives, for tests: true when `pointer` was carved from `allocator`.
bool FLTAllocatorOwns(const FLTAllocator* allocator, const void* pointer);
