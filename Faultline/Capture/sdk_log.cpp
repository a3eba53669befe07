/*
 * Formats a small printf subset into a stack buffer and appends it as one line to the kit's log
 * file. The descriptor and the minimum level live in the shared writable state. The first writer
 * opens the file and publishes its descriptor with a compare-and-swap, and later writers reuse it.
 */
#include "Faultline/Capture/sdk_log.h"

#include "Faultline/Capture/context.h"
#include "platform/foundation/file_utilities.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Fills a caller's buffer of `size` bytes, always leaving one byte for the terminating NUL;
// characters beyond that are dropped silently.
struct LineBuffer {
    char* data;
    unsigned size;
    unsigned length = 0;

    void put(char character)
    {
        if (length + 1 < size)
            data[length++] = character;
    }
    void put(const char* text)
    {
        while (*text != '\0')
            put(*text++);
    }
    // Digits are built least significant first and emitted reversed; 20 cover the largest 64-bit
    // decimal, and 0 still prints "0" because the loop runs once.
    void putUnsigned(std::uint64_t value, unsigned base)
    {
        char digits[21];
        int count = 0;
        do {
            digits[count++] = "0123456789abcdef"[value % base];
            value /= base;
        } while (value != 0 && count < 20);
        while (count > 0)
            put(digits[--count]);
    }
};

} // namespace

unsigned FLTSDKFormat(char* buffer, unsigned size, const char* format, va_list arguments)
{
    if (buffer == nullptr || size == 0)
        return 0;
    LineBuffer line{buffer, size};
    for (const char* cursor = format; cursor != nullptr && *cursor != '\0'; ++cursor) {
        if (*cursor != '%') {
            line.put(*cursor);
            continue;
        }
        // Length modifiers are read so that the argument is taken with its real size; a
        // conversion left unread would shift every later argument (and a later %s would take a
        // number for a pointer).
        const char* conversion = cursor + 1;
        int longs = 0;
        bool size_t_sized = false;
        bool half = false;
        while (*conversion == 'l' || *conversion == 'z' || *conversion == 'h') {
            if (*conversion == 'l')
                ++longs;
            else if (*conversion == 'z')
                size_t_sized = true;
            else
                half = true;
            ++conversion;
        }
        const bool wide = longs > 0 || size_t_sized;
        switch (*conversion) {
        case 's': {
            const char* text = va_arg(arguments, const char*);
            line.put(text != nullptr ? text : "(null)");
            break;
        }
        case 'p':
            line.put("0x");
            line.putUnsigned(reinterpret_cast<std::uintptr_t>(va_arg(arguments, void*)), 16);
            break;
        case 'c':
            line.put(static_cast<char>(va_arg(arguments, int)));
            break;
        case 'u':
        case 'x': {
            // With l, ll or z the argument is taken as 64 bits, otherwise as unsigned int; h then
            // keeps the low 16 bits, so 0x12345 prints as 2345 in hex.
            std::uint64_t value = wide ? va_arg(arguments, std::uint64_t) : va_arg(arguments, unsigned);
            if (half)
                value &= 0xffff;
            line.putUnsigned(value, *conversion == 'x' ? 16 : 10);
            break;
        }
        case 'd': {
            std::int64_t value = wide ? va_arg(arguments, std::int64_t) : va_arg(arguments, int);
            // h sign-extends from 16 bits, so 0xffff passed as an int prints -1.
            if (half)
                value = static_cast<std::int16_t>(value);
            if (value < 0) {
                line.put('-');
                // Negating in unsigned arithmetic gives the magnitude even for the most negative
                // 64-bit value, where negating the signed value would overflow.
                line.putUnsigned(static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(value), 10);
            } else {
                line.putUnsigned(static_cast<std::uint64_t>(value), 10);
            }
            break;
        }
        default:
            // Not a conversion this log knows: written as it stands, no argument taken.
            line.put('%');
            // The continue leaves the cursor on the '%', so scanning resumes at the character
            // right after it.
            continue;
        }
        // Moves onto the conversion letter; the loop's increment then steps past it.
        cursor = conversion;
    }
    buffer[line.length] = '\0';
    return line.length;
}

void FLTSDKLogV(int level, const char* format, va_list arguments)
{
    FLTContext* context = FLTContextGet();
    FLTWritableState* state = FLTWritableStateGet();
    if (context == nullptr || state == nullptr || context->sdkLogPath == nullptr || format == nullptr)
        return;
    if (level < __atomic_load_n(&state->logLevel, __ATOMIC_RELAXED))
        return;
    const int saved = errno;
    int fd = __atomic_load_n(&state->logFd, __ATOMIC_ACQUIRE);
    if (fd < 0) {
        const int opened = platform::openLineLogForAppending(context->sdkLogPath, 0644);
        if (opened < 0) {
            errno = saved;
            return;
        }
        int expected = -1;
        // Two threads may open the file at once: the loser closes its descriptor and uses the
        // winner's, which the failed exchange leaves in `expected`.
        if (__atomic_compare_exchange_n(&state->logFd, &expected, opened, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
            fd = opened;
        } else {
            close(opened);
            fd = expected;
        }
    }
    char line[512];
    const unsigned length = FLTSDKFormat(line, sizeof line, format, arguments);
    if (length > 0) {
        // A line cut at the buffer's end still ends the line.
        if (line[length - 1] != '\n' && length == sizeof line - 1)
            line[length - 1] = '\n';
        // One write per line keeps lines whole; a failed write is ignored, since there is nowhere
        // to report it.
        const ssize_t ignored = write(fd, line, length);
        (void)ignored;
    }
    errno = saved;
}

void FLTSDKLog(int level, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    FLTSDKLogV(level, format, arguments);
    va_end(arguments);
}

int FLTSDKLogLevel()
{
    FLTWritableState* state = FLTWritableStateGet();
    return state != nullptr ? __atomic_load_n(&state->logLevel, __ATOMIC_RELAXED) : FLTLogDebug;
}

void FLTSDKSetLogLevel(int level)
{
    if (FLTWritableState* state = FLTWritableStateGet())
        __atomic_store_n(&state->logLevel, level, __ATOMIC_RELAXED);
}
