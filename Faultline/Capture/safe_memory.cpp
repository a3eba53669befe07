/*
 * Reads memory that may be unmapped without faulting by letting the kernel do the copy:
 * process_vm_readv on the own process when FLTSafeMemoryPrepare found it working, otherwise a
 * write of the bytes into a prepared pipe and a read back. The read mode and the pipe are globals,
 * set up before crash time and shared by every reader. On top of the safe read sit a string probe
 * and a /proc/self/maps lookup. That lookup gives a thread's stack range, so later reads inside it
 * can be plain copies. Small libc-free hex and string helpers complete the set.
 */
#include "Faultline/Capture/safe_memory.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// 0 unknown, 1 process_vm_readv works, 2 use the pipe.
std::atomic<int> g_readMode{0};
int g_pipe[2] = {-1, -1};

// The write makes the kernel read `address`, so an unreadable page fails the write with an error
// instead of raising a signal; the bytes are then drained into `output`. A partial write advances
// by what was written: 3000 of a 4096 chunk starts the next chunk 3000 bytes on.
bool readThroughPipe(std::uintptr_t address, void* output, std::size_t length)
{
    auto* target = static_cast<char*>(output);
    while (length > 0) {
        // One page at a time stays well below the pipe's capacity, so the write never blocks.
        const std::size_t chunk = length < 4096 ? length : 4096;
        const ssize_t written = write(g_pipe[1], reinterpret_cast<const void*>(address), chunk);
        if (written <= 0)
            return false;
        // Draining exactly what went in leaves the pipe empty, so no stale bytes reach the next
        // chunk or a later call.
        std::size_t pending = static_cast<std::size_t>(written);
        while (pending > 0) {
            const ssize_t got = read(g_pipe[0], target, pending);
            if (got <= 0)
                return false;
            target += got;
            pending -= static_cast<std::size_t>(got);
        }
        address += static_cast<std::size_t>(written);
        length -= static_cast<std::size_t>(written);
    }
    return true;
}

bool readWithKernelCopy(std::uintptr_t address, void* output, std::size_t length, int* error)
{
    iovec local{output, length};
    iovec remote{reinterpret_cast<void*>(address), length};
    const ssize_t got = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    *error = got < 0 ? errno : 0;
    return got == static_cast<ssize_t>(length);
}

} // namespace

void FLTSafeMemoryPrepare()
{
    // Only the first call makes the pipe; non-blocking, so a full or empty pipe returns an error
    // instead of hanging a crash handler.
    if (g_pipe[0] < 0 && pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        g_pipe[0] = g_pipe[1] = -1;
    }
    // The probe copies a known local: mode 1 only when the call succeeds and the copy matches,
    // otherwise every read uses the pipe.
    long probe = 0x5afe;
    long copy = 0;
    int error = 0;
    // errno is kept because callers may run in signal handlers, where the interrupted code's errno
    // must survive.
    const int saved = errno;
    g_readMode.store(readWithKernelCopy(reinterpret_cast<std::uintptr_t>(&probe), &copy, sizeof copy, &error) && copy == probe ? 1 : 2);
    errno = saved;
}

bool FLTReadMemorySafely(std::uintptr_t address, void* output, std::size_t length)
{
    if (address < FLTMinimumValidAddress || output == nullptr)
        return false;
    if (length == 0)
        return true;
    // Rejects a range that wraps past the top of the address space, e.g. address
    // 0xfffffffffffffff0 with length 0x20.
    if (address + length < address)
        return false;
    const int saved = errno;
    bool ok = false;
    int mode = g_readMode.load(std::memory_order_relaxed);
    if (mode != 2) {
        int error = 0;
        ok = readWithKernelCopy(address, output, length, &error);
        // Refused outright (seccomp, a hardened kernel): every later read goes through the pipe.
        if (!ok && (error == EPERM || error == ENOSYS)) {
            g_readMode.store(2, std::memory_order_relaxed);
            mode = 2;
        }
    }
    // With no pipe, mode 2 leaves `ok` false, so the read fails.
    if (mode == 2 && g_pipe[1] >= 0)
        ok = readThroughPipe(address, output, length);
    errno = saved;
    return ok;
}

bool FLTReadMemorySafely(const void* address, void* output, std::size_t length)
{
    return FLTReadMemorySafely(reinterpret_cast<std::uintptr_t>(address), output, length);
}

// Reads byte by byte, so a string ending just before an unmapped page is still found; `out` is set
// only on success, and `maximum` 0 always gives false.
bool FLTStringIsReadable(const void* address, const char** out, std::size_t maximum)
{
    auto cursor = reinterpret_cast<std::uintptr_t>(address);
    for (std::size_t index = 0; index < maximum; ++index) {
        char byte = 0;
        if (!FLTReadMemorySafely(cursor + index, &byte, 1))
            return false;
        if (byte == '\0') {
            if (out != nullptr)
                *out = static_cast<const char*>(address);
            return true;
        }
    }
    return false;
}

namespace {

// Accumulates hex digits up to the first non-hex character (FLTHexDigitValue's 255) or `end`,
// leaving the cursor there: "7f00-..." gives 0x7f00 with the cursor on '-'.
std::uintptr_t parseHex(const char** cursor, const char* end)
{
    std::uintptr_t value = 0;
    while (*cursor < end) {
        const std::uint8_t digit = FLTHexDigitValue(**cursor);
        if (digit == 255)
            break;
        value = value << 4 | digit;
        ++*cursor;
    }
    return value;
}

// One line of /proc/self/maps: "low-high perms ...".
bool lineHolds(const char* line, const char* end, std::uintptr_t address, FLTReadableRange* range)
{
    const char* cursor = line;
    const std::uintptr_t low = parseHex(&cursor, end);
    if (cursor >= end || *cursor != '-')
        return false;
    ++cursor;
    const std::uintptr_t high = parseHex(&cursor, end);
    // The first permission letter must be 'r', and the mapping holds the address only when low <=
    // address < high.
    if (cursor + 1 >= end || *cursor != ' ' || cursor[1] != 'r' || address < low || address >= high)
        return false;
    range->low = low;
    range->high = high;
    return true;
}

} // namespace

// Every range is cleared first, so an unopened or short file leaves {0, 0}; reading stops once
// each address has its mapping (`missing` reaches 0).
void FLTFindReadableMappings(const std::uintptr_t* addresses, int count, FLTReadableRange* ranges)
{
    int missing = count;
    for (int index = 0; index < count; ++index)
        ranges[index] = FLTReadableRange{0, 0};
    const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    char buffer[4096];
    std::size_t fill = 0;
    while (missing > 0) {
        const ssize_t got = read(fd, buffer + fill, sizeof buffer - fill);
        if (got <= 0)
            break;
        fill += static_cast<std::size_t>(got);
        std::size_t start = 0;
        for (std::size_t index = 0; index < fill; ++index) {
            if (buffer[index] != '\n')
                continue;
            for (int address = 0; address < count; ++address) {
                FLTReadableRange found;
                // high == 0 marks an address still unresolved, so only the first matching line is
                // kept for each.
                if (ranges[address].high == 0 && lineHolds(buffer + start, buffer + index, addresses[address], &found)) {
                    ranges[address] = found;
                    --missing;
                }
            }
            start = index + 1;
        }
        // Keep the unfinished line for the next read; a line longer than the buffer is dropped.
        if (start == 0 && fill == sizeof buffer)
            start = fill;
        for (std::size_t index = start; index < fill; ++index)
            buffer[index - start] = buffer[index];
        fill -= start;
    }
    close(fd);
}

bool FLTFindReadableMapping(std::uintptr_t address, FLTReadableRange* range)
{
    FLTFindReadableMappings(&address, 1, range);
    return range->high != 0;
}

bool FLTReadMemoryInRange(const FLTReadableRange* range, std::uintptr_t address, void* output, std::size_t length)
{
    // The bound subtracts rather than adds, so it cannot overflow; inside the known mapping the
    // bytes are copied without a system call.
    if (range != nullptr && address >= range->low && address < range->high && length <= range->high - address) {
        auto* target = static_cast<char*>(output);
        const auto* source = reinterpret_cast<const char*>(address);
        for (std::size_t index = 0; index < length; ++index)
            target[index] = source[index];
        return true;
    }
    return FLTReadMemorySafely(address, output, length);
}

void FLTHexEncodeByte(std::uint8_t byte, char* output)
{
    static const char digits[] = "0123456789abcdef";
    if (output == nullptr)
        return;
    output[0] = digits[byte >> 4];
    output[1] = digits[byte & 0xf];
}

std::uint8_t FLTHexDigitValue(char character)
{
    if (character >= '0' && character <= '9')
        return static_cast<std::uint8_t>(character - '0');
    if (character >= 'a' && character <= 'f')
        return static_cast<std::uint8_t>(character - 'a' + 10);
    if (character >= 'A' && character <= 'F')
        return static_cast<std::uint8_t>(character - 'A' + 10);
    return 255;
}

// `output` must hold 2 * count + 1 bytes, since it is zeroed through that index: {0xab, 0x01}
// gives "ab01" followed by NUL.
void FLTHexEncodeBytes(const std::uint8_t* bytes, std::size_t count, char* output)
{
    if (output == nullptr || bytes == nullptr || count == 0)
        return;
    for (std::size_t index = 0; index <= 2 * count; ++index)
        output[index] = '\0';
    for (std::size_t index = 0; index < count; ++index)
        FLTHexEncodeByte(bytes[index], output + 2 * index);
}

bool FLTUnlinkIfExists(const char* path)
{
    if (path == nullptr)
        return false;
    // True both when the file was removed and when it did not exist (ENOENT).
    return unlink(path) == 0 || errno == ENOENT;
}

std::size_t FLTStringLength(const char* text)
{
    std::size_t length = 0;
    if (text != nullptr)
        while (text[length] != '\0')
            ++length;
    return length;
}
