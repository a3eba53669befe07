#pragma once
// The library's millisecond clock and its string, URL and random-text helpers. Number texts are
// formatted and parsed without the process locale.

#include <sys/time.h>
#include <cstddef>
#include <cstdint>

// Milliseconds since the first call (which gives 0), on the monotonic clock, plus the offset.
uint64_t util_time_ms();
void util_time_offset_reset();
void util_time_offset_add(int64_t ms);
// For tests: while frozen, the clock reads what it read when frozen, plus offsets added since.
void util_time_freeze(int frozen);
struct timeval util_timeval();
// Sleeps the calling thread for ms milliseconds.
void util_sleep_ms(int ms);

char* util_strdup(const char* text);
char* util_split(char* text, const char* separator);
char* util_trim(char* text);
char** util_strarray_copy(char** array);
void util_strarray_free(char** array);
const void* util_memmem(const void* haystack, size_t size, const void* needle, size_t length);
// A text from a peer as a log line or a reason may carry it: printable ASCII, every other byte as
// an escape ("\n", "\r", "\t", "\xHH": ESC is "\x1b"), a backslash as "\\" (the notation of the
// program's platform::printableText); at most 80 characters, an escape never cut, and what fits in
// capacity (at least 1); a null text gives "".
void util_printable_copy(const char* text, char* out, size_t capacity);
// Every log line's pass (rtmpc_log): bytes outside printable ASCII as util_printable_copy escapes
// them, a backslash as it is; at most capacity characters, then the NUL (out holds capacity + 1).
// Answers the length written.
size_t util_escape_control(const char* text, char* out, size_t capacity);

enum { UTIL_SCHEME_HTTP = 1, UTIL_SCHEME_HTTPS = 2, UTIL_SCHEME_RTMP = 4 };
// Out texts are new (the caller frees them); each out argument may be null.
int util_parse_url(const char* url, int schemes, char** scheme, char** host, int* port, char** path);
int util_parse_http_url(const char* url, char** scheme, char** host, int* port, char** path);
int util_parse_rtmp_url(const char* url, char** scheme, char** host, int* port, char** path);

char* util_urlencode(const char* text);
int util_urlencode_into(const char* text, char* buffer, int capacity);
int util_urlencode_unreserved(const char* text, char* buffer, int capacity);
void util_hex(const void* bytes, size_t n, char* out);

void util_random_seed();
long util_random();
void util_random_string(char* out, const char* alphabet, int n);
void util_random_alnum(char* out, int n);
void util_random_digits(char* out, int n);
void util_random_hex(char* out, int n);

void util_replace_char(char* text, char from, char to);
void util_replace_string(const char* source, char* out, size_t capacity, const char* pattern,
                         const char* replacement);
int util_parse_size(const char* text, double* width, double* height);
void util_date_parts(int* year, int* month, int* day, int* hour, int* minute, int* second);
char* util_strftime_local(const char* format);
char* util_strftime_utc(const char* format);
long util_time();
void util_sleep_s(unsigned seconds);
int util_remove_file(const char* path);

// Locale-free forms of "%d"/"%lf" formatting and "%lf"/"%d" scanning used by the codecs.
// util_format_double writes "%d" of the integer when the value is integral (and fits), else
// "%.<precision>f"; gives the length.
int util_format_double(double value, int precision, bool integralAsInteger, char* out, size_t capacity);
// Leading blanks skipped, then the longest number prefix; 1 on success.
int util_scan_double(const char* text, double* out);
int util_scan_int(const char* text, int* out);
