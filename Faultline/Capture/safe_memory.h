#pragma once
// Small signal-safe helpers shared by the capture code: reading memory that may not be mapped,
// hex encoding, unlinking.
//
// The safe read asks the kernel to copy (process_vm_readv on the own process; where that call is
// refused, a write of the bytes into a pipe prepared in advance), so an unmapped or unreadable
// address yields false instead of a fault.
//
// Threads: any. FLTSafeMemoryPrepare() runs once at kit start, before any crash-time use.

#include <cstddef>
#include <cstdint>

constexpr std::uintptr_t FLTMinimumValidAddress = 4096;

void FLTSafeMemoryPrepare();
bool FLTReadMemorySafely(const void* address, void* output, std::size_t length);
bool FLTReadMemorySafely(std::uintptr_t address, void* output, std::size_t length);
// Probes up to `maximum` bytes for a NUL; true when one is found within reach.
bool FLTStringIsReadable(const void* address, const char** out, std::size_t maximum);

// A readable mapping of the process (a thread's stack): reads inside it need no kernel copy.
struct FLTReadableRange {
    std::uintptr_t low;
    std::uintptr_t high;
};
// Finds the readable mapping that holds `address` in /proc/self/maps (open and read only).
bool FLTFindReadableMapping(std::uintptr_t address, FLTReadableRange* range);
// The same for `count` addresses in one pass over the file (reading it costs far more than
// parsing it); a range stays {0, 0} where no readable mapping holds its address.
void FLTFindReadableMappings(const std::uintptr_t* addresses, int count, FLTReadableRange* ranges);
// Copies directly when [address, address + length) lies inside `range`, else reads safely.
bool FLTReadMemoryInRange(const FLTReadableRange* range, std::uintptr_t address, void* output, std::size_t length);

void FLTHexEncodeByte(std::uint8_t byte, char* output);
std::uint8_t FLTHexDigitValue(char character);
void FLTHexEncodeBytes(const std::uint8_t* bytes, std::size_t count, char* output);

bool FLTUnlinkIfExists(const char* path);

// Length of a NUL-terminated string without libc (some string functions are IFUNC-resolved and
// fine, but this keeps the crash path obviously free of them).
std::size_t FLTStringLength(const char* text);
