/*
 * Carves crash-time memory out of one anonymous mapping laid out as guard page, writable region,
 * guard page, read-only region, guard page. The FLTAllocator header lives in the first 64 bytes of
 * the read-only region, so protecting that region freezes the header too. Allocation bumps a
 * region's cursor with a compare-and-swap loop, 16-byte aligned, and falls back to malloc when the
 * region is full, the allocator is null or protection is already on.
 */
#include "Faultline/Capture/allocator.h"

#include "Faultline/Capture/sdk_log.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr std::size_t kAlignment = 16;
constexpr std::size_t kHeaderSize = 64;

// With 4096-byte pages, 100 bytes gives 4096 and 4096 bytes gives 8192.
std::size_t roundedRegion(std::size_t size, std::size_t page)
{
    // A size that is already whole pages still gains one: the spare absorbs the alignment padding.
    return (size / page + 1) * page;
}

} // namespace

// With 4096-byte pages, 10000 writable and 1000 read-only bytes give a writable size of 12288, a
// read-only size of 4096 (1000 plus the 64-byte header) and a total of 28672 bytes including three
// guard pages.
FLTAllocator* FLTAllocatorCreate(std::size_t writableBytes, std::size_t readOnlyBytes)
{
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t writableSize = roundedRegion(writableBytes, page);
    const std::size_t readOnlySize = roundedRegion(readOnlyBytes + kHeaderSize, page);
    const std::size_t total = writableSize + readOnlySize + 3 * page;
    void* mapping = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) {
        FLTLOG_ERROR("Mapping failed %s\n", strerrordesc_np(errno));
        return nullptr;
    }
    auto* base = static_cast<char*>(mapping);
    char* writableStart = base + page;
    char* readOnlyStart = writableStart + writableSize + page;
    FLTLOG_INFO("Mapping: %p %p %p, total: %zu K\n", base, writableStart, readOnlyStart, total / 1024);
    // A failed guard protection returns null without unmapping.
    if (mprotect(base, page, PROT_NONE) != 0) {
        FLTLOG_ERROR("First guard protection failed %s\n", strerrordesc_np(errno));
        return nullptr;
    }
    if (mprotect(writableStart + writableSize, page, PROT_NONE) != 0) {
        FLTLOG_ERROR("Middle guard protection failed %s\n", strerrordesc_np(errno));
        return nullptr;
    }
    if (mprotect(readOnlyStart + readOnlySize, page, PROT_NONE) != 0) {
        FLTLOG_ERROR("Last guard protection failed %s\n", strerrordesc_np(errno));
        return nullptr;
    }
    auto* allocator = reinterpret_cast<FLTAllocator*>(readOnlyStart);
    std::memset(allocator, 0, kHeaderSize);
    allocator->base = base;
    allocator->writable = {writableSize, reinterpret_cast<std::uintptr_t>(writableStart), reinterpret_cast<std::uintptr_t>(writableStart)};
    // The read-only cursor starts past the header, so carving never overwrites the allocator
    // itself; both starts are page-aligned, keeping carved blocks 16-byte aligned.
    allocator->readOnly = {readOnlySize, reinterpret_cast<std::uintptr_t>(readOnlyStart),
        reinterpret_cast<std::uintptr_t>(readOnlyStart) + kHeaderSize};
    FLTLOG_DEBUG("Allocator successfully created %p", allocator);
    return allocator;
}

void* FLTAllocatorSafeAllocateFromRegion(FLTAllocatorRegion* region, std::size_t size)
{
    // Rounds up to 16: a request of 20 bytes takes 32, and 0 takes 0.
    const std::size_t padded = (size + kAlignment - 1) & ~(kAlignment - 1);
    std::uintptr_t cursor = __atomic_load_n(&region->cursor, __ATOMIC_SEQ_CST);
    for (;;) {
        // Compared as remaining space, so the test cannot wrap even when padded is large.
        if (padded > region->start + region->size - cursor) {
            FLTLOG_WARN("Unable to allocate sufficient memory, falling back to malloc\n");
            return std::malloc(size);
        }
        // On a lost race the CAS reloads `cursor` with the winner's value and the loop retries
        // from there.
        if (__atomic_compare_exchange_n(&region->cursor, &cursor, cursor + padded, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
            return reinterpret_cast<void*>(cursor);
    }
}

void* FLTAllocatorSafeAllocate(FLTAllocator* allocator, std::size_t size, int region)
{
    if (allocator == nullptr) {
        FLTLOG_WARN("Allocator invalid, falling back to malloc\n");
        return std::malloc(size);
    }
    if (__atomic_load_n(&allocator->isProtected, __ATOMIC_SEQ_CST)) {
        FLTLOG_WARN("Allocator already protected, falling back to malloc\n");
        return std::malloc(size);
    }
    switch (region) {
    case FLTAllocationWritable:
        return FLTAllocatorSafeAllocateFromRegion(&allocator->writable, size);
    case FLTAllocationReadOnly:
        return FLTAllocatorSafeAllocateFromRegion(&allocator->readOnly, size);
    default:
        return nullptr;
    }
}

bool FLTAllocatorProtect(FLTAllocator* allocator)
{
    // Rejects null and any pointer inside the first page.
    if (reinterpret_cast<std::uintptr_t>(allocator) < 4096) {
        FLTLOG_ERROR("Invalid allocator");
        return false;
    }
    if (__atomic_load_n(&allocator->isProtected, __ATOMIC_SEQ_CST)) {
        FLTLOG_WARN("Write protection already enabled");
        return true;
    }
    // The flag is set before mprotect, so allocation stops routing to the regions even if the
    // protection call fails.
    __atomic_store_n(&allocator->isProtected, true, __ATOMIC_SEQ_CST);
    return mprotect(reinterpret_cast<void*>(allocator->readOnly.start), allocator->readOnly.size, PROT_READ) == 0;
}

// Carved memory is never returned individually; only a null allocator sends the pointer to free.
void FLTAllocatorRelease(FLTAllocator* allocator, void* pointer)
{
    if (allocator == nullptr)
        std::free(pointer);
}

bool FLTAllocatorOwns(const FLTAllocator* allocator, const void* pointer)
{
    const auto address = reinterpret_cast<std::uintptr_t>(pointer);
    if (allocator == nullptr)
        return false;
    const auto base = reinterpret_cast<std::uintptr_t>(allocator->base);
    // The accepted range runs from the first guard page up to the end of the read-only region,
    // covering the writable region, the middle guard and the header.
    return address >= base && address < allocator->readOnly.start + allocator->readOnly.size;
}
