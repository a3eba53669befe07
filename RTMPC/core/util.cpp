/*
 * Holds small helpers shared by the library: a millisecond clock that starts at zero on first use
 * and can be shifted or frozen, string splitting, trimming and copying, and URL parsing for http,
 * https and rtmp. It also percent-encodes text, formats and scans numbers through to_chars and
 * from_chars, makes random strings and escapes bytes for log lines. Functions returning char* hand
 * back malloc or calloc memory that the caller frees. The others write into a caller's buffer and
 * NUL-terminate it.
 */
#include "RTMPC/core/util.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace {
// g_origin is the monotonic time of the first reading; g_offset is added to every reading.
std::atomic<bool> g_clockStarted{false};
struct timespec g_origin;
std::atomic<int64_t> g_offset{0};
} // namespace

namespace {
// While frozen, readings are g_frozenAt plus the current offset, so util_time_offset_add still
// moves a frozen clock.
std::atomic<bool> g_frozen {false};
std::atomic<int64_t> g_frozenAt {0};
} // namespace

// Milliseconds since the first call plus the offset, clamped at 0. The first caller to set the
// flag stores the origin and returns just the offset; callers arriving before the origin is
// published spin until it is. Example: origin 10.900 s and now 12.100 s give 2000 + (100,000,000 -
// 900,000,000) / 1,000,000 = 1200 ms.
uint64_t util_time_ms()
{
    if (g_frozen.load(std::memory_order_acquire))
        return uint64_t(g_frozenAt.load() + g_offset.load());
    // Monotonic: a wall-clock step must not corrupt frame timestamps and time-outs.
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (!g_clockStarted.load(std::memory_order_acquire)) {
        static std::atomic_flag claiming = ATOMIC_FLAG_INIT;
        if (!claiming.test_and_set()) {
            g_origin = now;
            g_clockStarted.store(true, std::memory_order_release);
            return uint64_t(g_offset.load());
        }
        while (!g_clockStarted.load(std::memory_order_acquire)) {
        }
    }
    int64_t ms = int64_t(now.tv_sec - g_origin.tv_sec) * 1000 + g_offset.load() +
                 (int64_t(now.tv_nsec) - int64_t(g_origin.tv_nsec)) / 1000000;
    return ms < 0 ? 0 : uint64_t(ms);
}

void util_time_offset_reset() { g_offset = 0; }
void util_time_offset_add(int64_t ms) { g_offset += ms; }

void util_time_freeze(int frozen)
{
    if (frozen) {
        // Stores the reading without the offset, so offsets added while frozen still apply on top.
        g_frozenAt = int64_t(util_time_ms()) - g_offset.load();
        g_frozen.store(true, std::memory_order_release);
    } else {
        // Real time has only moved on since: the clock stays monotonic.
        g_frozen.store(false, std::memory_order_release);
    }
}

struct timeval util_timeval()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return tv;
}

void util_sleep_ms(int ms)
{
    // Splits ms into seconds and nanoseconds, so 2500 becomes 2 s and 500,000,000 ns; nanosleep
    // may return early on a signal.
    struct timespec ts{ms / 1000, long(ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

char* util_strdup(const char* text)
{
    if (!text)
        return nullptr;
    size_t n = strlen(text);
    char* copy = static_cast<char*>(malloc(n + 1));
    if (copy)
        memcpy(copy, text, n + 1);
    return copy;
}

// Writes a NUL over the first separator and returns the text after it; returns null when the
// separator is absent, leaving text unchanged. For example "a=b" split at "=" leaves text as "a"
// and returns "b".
char* util_split(char* text, const char* separator)
{
    if (!text || !separator)
        return nullptr;
    char* at = strstr(text, separator);
    if (!at)
        return nullptr;
    *at = '\0';
    return at + strlen(separator);
}

// Returns a pointer past leading spaces and cuts trailing spaces in place, so a heap string must
// still be freed through its original pointer.
char* util_trim(char* text)
{
    if (!text)
        return nullptr;
    while (*text && isspace(static_cast<unsigned char>(*text)))
        ++text;
    size_t n = strlen(text);
    while (n > 0 && isspace(static_cast<unsigned char>(text[n - 1])))
        text[--n] = '\0';
    return text;
}

// Deep copy of a null-terminated array; the copy is null-terminated by calloc and freed with
// util_strarray_free.
char** util_strarray_copy(char** array)
{
    if (!array)
        return nullptr;
    size_t n = 0;
    while (array[n])
        ++n;
    char** copy = static_cast<char**>(calloc(n + 1, sizeof(char*)));
    if (!copy)
        return nullptr;
    for (size_t i = 0; i < n; ++i)
        copy[i] = util_strdup(array[i]);
    return copy;
}

void util_strarray_free(char** array)
{
    if (!array)
        return;
    for (size_t i = 0; array[i]; ++i)
        free(array[i]);
    free(array);
}

// Returns the first match by brute force; null for an empty needle or one longer than the
// haystack.
const void* util_memmem(const void* haystack, size_t size, const void* needle, size_t length)
{
    if (!haystack || !needle || length < 1 || size < length)
        return nullptr;
    const uint8_t* h = static_cast<const uint8_t*>(haystack);
    for (size_t i = 0; i + length <= size; ++i)
        if (memcmp(h + i, needle, length) == 0)
            return h + i;
    return nullptr;
}

int util_parse_url(const char* url, int schemes, char** scheme, char** host, int* port, char** path)
{
    if (!url)
        return 0;
    static const struct { int bit; const char* prefix; const char* name; int port; } kSchemes[] = {
        {1, "http://", "http", 80}, {2, "https://", "https", 443}, {4, "rtmp://", "rtmp", 1935}};
    for (const auto& s : kSchemes) {
        if (!(schemes & s.bit))
            continue;
        size_t plen = strlen(s.prefix);
        if (strncmp(url, s.prefix, plen) != 0)
            continue;
        const char* rest = url + plen;
        if (*rest == '\0')
            return 0;
        const char* slash = strchr(rest, '/');
        size_t hostLen = slash ? size_t(slash - rest) : strlen(rest);
        int resultPort = s.port;
        const char* colon = static_cast<const char*>(memchr(rest, ':', hostLen));
        size_t nameLen = hostLen;
        if (colon) {
            nameLen = size_t(colon - rest);
            char digits[32] = {0};
            size_t dl = hostLen - nameLen - 1;
            // Port text of 32 or more characters is ignored, which keeps digits NUL-terminated.
            if (dl < sizeof(digits)) {
                memcpy(digits, colon + 1, dl);
                int parsed = 0;
                if (util_scan_int(digits, &parsed) && parsed >= 1 && parsed != 0x7FFFFFFF)
                    resultPort = parsed;
            }
        }
        if (scheme)
            *scheme = util_strdup(s.name);
        if (host) {
            *host = static_cast<char*>(malloc(nameLen + 1));
            memcpy(*host, rest, nameLen);
            (*host)[nameLen] = '\0';
        }
        if (port)
            *port = resultPort;
        if (path)
            *path = util_strdup(slash ? slash + 1 : "");
        return 1;
    }
    return 0;
}

int util_parse_http_url(const char* url, char** scheme, char** host, int* port, char** path)
{
    return util_parse_url(url, 3, scheme, host, port, path);
}

int util_parse_rtmp_url(const char* url, char** scheme, char** host, int* port, char** path)
{
    return util_parse_url(url, 4, scheme, host, port, path);
}

namespace {
const char kHexUpper[] = "0123456789ABCDEF";
const char kReserved[] = " !\"#$%&'()*+,/:;=?@[]";
} // namespace

// Percent-encodes only the bytes listed in kReserved (space becomes %20) and copies the others.
// Returns the length, or -1 when the result and its NUL would not fit in capacity.
int util_urlencode_into(const char* text, char* buffer, int capacity)
{
    if (!text || !buffer || capacity < 1)
        return -1;
    int n = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        bool encode = strchr(kReserved, *p) != nullptr;
        int need = encode ? 3 : 1;
        if (n + need + 1 > capacity)
            return -1;
        if (encode) {
            buffer[n++] = '%';
            buffer[n++] = kHexUpper[*p >> 4];
            buffer[n++] = kHexUpper[*p & 15];
        } else {
            buffer[n++] = char(*p);
        }
    }
    buffer[n] = '\0';
    return n;
}

char* util_urlencode(const char* text)
{
    if (!text)
        return nullptr;
    // Three bytes per input byte plus the NUL is the worst case, so the inner call never runs out
    // of room.
    int capacity = int(strlen(text)) * 3 + 1;
    char* out = static_cast<char*>(malloc(size_t(capacity)));
    if (out && util_urlencode_into(text, out, capacity) < 0) {
        free(out);
        return nullptr;
    }
    return out;
}

// Keeps only ASCII letters, digits and -._~, and encodes every other byte; "a b/" becomes
// "a%20b%2F".
int util_urlencode_unreserved(const char* text, char* buffer, int capacity)
{
    if (!text || !buffer || capacity < 1)
        return -1;
    int n = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        bool keep = isalnum(*p) || *p == '-' || *p == '.' || *p == '_' || *p == '~';
        keep = keep && *p < 0x80;
        int need = keep ? 1 : 3;
        if (n + need + 1 > capacity)
            return -1;
        if (keep) {
            buffer[n++] = char(*p);
        } else {
            buffer[n++] = '%';
            buffer[n++] = kHexUpper[*p >> 4];
            buffer[n++] = kHexUpper[*p & 15];
        }
    }
    buffer[n] = '\0';
    return n;
}

// out needs 2n + 1 bytes; digits are lowercase, high nibble first.
void util_hex(const void* bytes, size_t n, char* out)
{
    static const char kHex[] = "0123456789abcdef";
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = kHex[p[i] >> 4];
        out[2 * i + 1] = kHex[p[i] & 15];
    }
    out[2 * n] = '\0';
}

void util_random_seed()
{
    struct timeval tv = util_timeval();
    srandom(unsigned(tv.tv_sec ^ tv.tv_usec ^ getpid()));
}

long util_random() { return random(); }

// Writes n characters drawn from alphabet; out needs n + 1 bytes, and a negative n gives an empty
// string.
void util_random_string(char* out, const char* alphabet, int n)
{
    size_t len = strlen(alphabet);
    for (int i = 0; i < n; ++i)
        out[i] = alphabet[size_t(random()) % len];
    out[n < 0 ? 0 : n] = '\0';
}

void util_random_alnum(char* out, int n) { util_random_string(out, "abcdefghijklmnopqrstuvwxyz0123456789", n); }
void util_random_digits(char* out, int n) { util_random_string(out, "0123456789", n); }
void util_random_hex(char* out, int n) { util_random_string(out, "0123456789abcdef", n); }

void util_replace_char(char* text, char from, char to)
{
    for (; text && *text; ++text)
        if (*text == from)
            *text = to;
}

// Copies source into out, replacing each occurrence of pattern from left to right. It stops at the
// first piece that would not fit with the NUL, so the result is cut short. "a.b.c" with "."
// replaced by "::" gives "a::b::c" when capacity is at least 8.
void util_replace_string(const char* source, char* out, size_t capacity, const char* pattern,
                         const char* replacement)
{
    if (!out || capacity == 0)
        return;
    size_t n = 0;
    size_t plen = pattern ? strlen(pattern) : 0;
    size_t rlen = replacement ? strlen(replacement) : 0;
    while (source && *source) {
        if (plen > 0 && strncmp(source, pattern, plen) == 0) {
            if (n + rlen >= capacity)
                break;
            memcpy(out + n, replacement, rlen);
            n += rlen;
            source += plen;
        } else {
            if (n + 1 >= capacity)
                break;
            out[n++] = *source++;
        }
    }
    out[n] = '\0';
}

// Accepts only "<digits>x<digits>", so "1280x720" gives 1280 and 720. Signs, spaces or a missing
// side return 0 and leave the outputs untouched.
int util_parse_size(const char* text, double* width, double* height)
{
    if (!text)
        return 0;
    const char* x = strchr(text, 'x');
    if (!x || x == text || x[1] == '\0')
        return 0;
    for (const char* p = text; p < x; ++p)
        if (!isdigit(static_cast<unsigned char>(*p)))
            return 0;
    for (const char* p = x + 1; *p; ++p)
        if (!isdigit(static_cast<unsigned char>(*p)))
            return 0;
    double w = 0, h = 0;
    std::from_chars(text, x, w);
    std::from_chars(x + 1, x + strlen(x), h);
    if (width)
        *width = w;
    if (height)
        *height = h;
    return 1;
}

void util_date_parts(int* year, int* month, int* day, int* hour, int* minute, int* second)
{
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    if (year) *year = t.tm_year + 1900;
    if (month) *month = t.tm_mon + 1;
    if (day) *day = t.tm_mday;
    if (hour) *hour = t.tm_hour;
    if (minute) *minute = t.tm_min;
    if (second) *second = t.tm_sec;
}

namespace {
// Formats the current time into a 128-byte buffer the caller frees, so results of up to 127
// characters fit.
char* strftime_now(const char* format, bool utc)
{
    char* out = static_cast<char*>(calloc(128, 1));
    if (!out)
        return nullptr;
    time_t now = time(nullptr);
    struct tm t;
    if (utc)
        gmtime_r(&now, &t);
    else
        localtime_r(&now, &t);
    strftime(out, 128, format, &t);
    return out;
}
} // namespace

char* util_strftime_local(const char* format) { return strftime_now(format, false); }
char* util_strftime_utc(const char* format) { return strftime_now(format, true); }
long util_time() { return long(time(nullptr)); }
void util_sleep_s(unsigned seconds) { sleep(seconds); }
int util_remove_file(const char* path) { return path && unlink(path) == 0 ? 1 : 0; }

int util_format_double(double value, int precision, bool integralAsInteger, char* out, size_t capacity)
{
    if (capacity == 0)
        return 0;
    std::to_chars_result r;
    if (integralAsInteger && value == std::trunc(value) && value >= -2147483648.0 && value <= 2147483647.0)
        r = std::to_chars(out, out + capacity - 1, int(value));
    else if (std::isnan(value) || std::isinf(value)) {
        const char* t = std::isnan(value) ? (std::signbit(value) ? "-nan" : "nan") : (value < 0 ? "-inf" : "inf");
        size_t n = strlen(t) < capacity - 1 ? strlen(t) : capacity - 1;
        memcpy(out, t, n);
        out[n] = '\0';
        return int(n);
    } else
        r = std::to_chars(out, out + capacity - 1, value, std::chars_format::fixed, precision);
    if (r.ec != std::errc()) {
        out[0] = '\0';
        return 0;
    }
    *r.ptr = '\0';
    return int(r.ptr - out);
}

// Skips leading spaces and one '+', which from_chars would reject; text after the number is
// ignored, so "12px" gives 12. Out-of-range input still returns 1, with 0 as the value because
// from_chars then leaves v unchanged.
int util_scan_double(const char* text, double* out)
{
    if (!text)
        return 0;
    while (isspace(static_cast<unsigned char>(*text)))
        ++text;
    if (*text == '+')
        ++text;
    double v = 0;
    auto r = std::from_chars(text, text + strlen(text), v);
    if (r.ec != std::errc() && r.ec != std::errc::result_out_of_range)
        return 0;
    if (out)
        *out = v;
    return 1;
}

// Same leading rules as util_scan_double; the number is read as long long, stored as int, and any
// trailing text is ignored.
int util_scan_int(const char* text, int* out)
{
    if (!text)
        return 0;
    while (isspace(static_cast<unsigned char>(*text)))
        ++text;
    if (*text == '+')
        ++text;
    long long v = 0;
    auto r = std::from_chars(text, text + strlen(text), v);
    if (r.ec != std::errc())
        return 0;
    if (out)
        *out = int(v);
    return 1;
}

namespace {

// The escape of a byte that does not stand for itself in a log line (the notation of the
// program's platform::printableText); 0 when it does. A backslash is one only where asked.
size_t escape_of(unsigned char byte, bool backslash, char escape[5])
{
    static const char hex[] = "0123456789abcdef";
    char named = 0;
    switch (byte) {
    case '\n': named = 'n'; break;
    case '\r': named = 'r'; break;
    case '\t': named = 't'; break;
    case '\\': named = backslash ? '\\' : 0; break;
    default: break;
    }
    if (named) {
        escape[0] = '\\';
        escape[1] = named;
        return 2;
    }
    // Printable ASCII and an unnamed backslash pass through; every other byte becomes \x and two
    // hex digits, so byte 0x1b gives \x1b.
    if (byte == '\\' || (byte >= 0x20 && byte < 0x7f))
        return 0;
    escape[0] = '\\';
    escape[1] = 'x';
    escape[2] = hex[byte >> 4];
    escape[3] = hex[byte & 0xf];
    return 4;
}

// Escapes text into out: at most limit characters (an escape is never cut) and what fits in
// capacity with its NUL (at least 1). Answers the length written.
size_t escape_into(const char* text, char* out, size_t capacity, size_t limit, bool backslash)
{
    size_t n = 0;
    for (; text && *text; ++text) {
        char escape[5];
        const auto byte = static_cast<unsigned char>(*text);
        const size_t width = escape_of(byte, backslash, escape);
        const size_t needed = width ? width : 1;
        // Stops before any character or escape that would pass limit or leave no room for the NUL,
        // so an escape is never split.
        if (n + needed > limit || n + needed + 1 > capacity)
            break;
        if (width)
            memcpy(out + n, escape, width);
        else
            out[n] = *text;
        n += needed;
    }
    out[n] = '\0';
    return n;
}

} // namespace

// Backslashes are escaped too, and at most 80 characters of output are kept.
void util_printable_copy(const char* text, char* out, size_t capacity)
{
    escape_into(text, out, capacity, 80, true);
}

// Here capacity counts characters without the NUL, so out needs capacity + 1 bytes; backslashes
// are copied as they are.
size_t util_escape_control(const char* text, char* out, size_t capacity)
{
    return escape_into(text, out, capacity + 1, capacity, false);
}
