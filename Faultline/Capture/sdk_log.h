#pragma once
// The kit's own trace, "sdk.log" in the running launch's report directory. Safe in signal
// handlers: no lock, no allocation, each line built in a 512-byte stack buffer and written with
// one write(2), so lines of concurrent callers never interleave.
//
// Conversions: %s (NULL prints "(null)"), %p ("0x" and hex), %d, %u, %x (int-sized) and the same
// with l, ll, z or h; %c. Anything else after '%' (flags, widths, "%%") is written as it stands
// and consumes no argument.
//
// Threads: any, including crash handlers.

#include <cstdarg>

enum FLTLogLevel : int { FLTLogDebug = 1, FLTLogInfo = 2, FLTLogWarn = 3, FLTLogError = 4 };

// Writes one line when the kit's context has a log path and `level` is at least the current
// minimum level. The format carries its own level tag and "[%s:%d]".
void FLTSDKLog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void FLTSDKLogV(int level, const char* format, va_list arguments);

// Formats like FLTSDKLog into `buffer` (always NUL-terminated, cut at `size` - 1). Returns the
// length written.
unsigned FLTSDKFormat(char* buffer, unsigned size, const char* format, va_list arguments);

int FLTSDKLogLevel();
void FLTSDKSetLogLevel(int level);

#define FLTLOG_DEBUG(text, ...) FLTSDKLog(FLTLogDebug, "DEBUG [%s:%d] " text, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define FLTLOG_INFO(text, ...) FLTSDKLog(FLTLogInfo, "INFO  [%s:%d] " text, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define FLTLOG_WARN(text, ...) FLTSDKLog(FLTLogWarn, "WARN  [%s:%d] " text, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define FLTLOG_ERROR(text, ...) FLTSDKLog(FLTLogError, "ERROR [%s:%d] " text, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
