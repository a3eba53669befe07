#pragma once
// The process-wide library instance (client identity sent with "connect"), the library logger and
// the digests the library carries itself (SHA-1, HMAC-SHA1). Plain functions; the instance is set up
// once at launch, before any client exists, and read without locking afterwards.

#include <cstddef>
#include <cstdint>

struct RTMPCInstance {
    int32_t appCode;
    int32_t flavor;
    int32_t appVersion;
    int32_t appBrandId;
    char* appBuildNumber;
    char* buildTime;
    char* deviceOS;
    char* deviceDescription;
    char* deviceUDID;
    char* locale;
    char rpin[64];
};

RTMPCInstance* rtmpc_instance_new(int32_t appCode, int32_t appVersion, int32_t appBrandId,
                                  const char* appBuildNumber, const char* buildTime,
                                  const char* deviceOS, const char* deviceDescription,
                                  const char* deviceUDID, const char* locale);
int rtmpc_instance_start(RTMPCInstance* instance);
RTMPCInstance* rtmpc_instance_get();
// Like rtmpc_instance_get, without the fatal log line when there is none.
RTMPCInstance* rtmpc_instance_peek();
int rtmpc_instance_stop(RTMPCInstance* instance);
int rtmpc_instance_free(RTMPCInstance* instance);

// The one class-based entry point: the application's launch-time set-up.
class RTMPC {
public:
    RTMPC() = delete;
    // rpin may be null. Builds the instance and makes it the active one.
    static void setupWithAppCode(int32_t appCode, int32_t appVersion, int32_t appBrandId,
                                 const char* appBuildNumber, const char* buildTime,
                                 const char* deviceOS, const char* deviceDescription,
                                 const char* deviceUDID, const char* locale, const char* rpin);
    static void overrideRpinInData(RTMPCInstance* instance, const char* rpin);
};

// The 64 bytes hashed ahead of the device identifier for the default rpin. The one copy in the
// program: the framework's installation rpin is made with these same bytes, so both agree.
extern const uint8_t rtmpc_device_hash_salt[64];

// SHA-1 and HMAC-SHA1.
struct rtmpc_sha1_ctx {
    uint32_t state[5];
    uint64_t length;
    uint8_t block[64];
    uint32_t used;
};
void rtmpc_sha1_init(rtmpc_sha1_ctx* ctx);
void rtmpc_sha1_update(rtmpc_sha1_ctx* ctx, const void* bytes, size_t n);
void rtmpc_sha1_final(rtmpc_sha1_ctx* ctx, uint8_t digest[20]);
void hmac_sha1(const void* message, size_t messageLength, const void* key, size_t keyLength,
               uint8_t out[20]);

// Logger. Lines carry a tag "[x]" that selects their level; RTMP_C_LOGLEVEL overrides the level.
void rtmpc_log_init();
void rtmpc_log_set_level(int level);
int rtmpc_log_get_level();
void rtmpc_log_set_flags(uint32_t flags);
uint32_t rtmpc_log_get_flags();
void rtmpc_log_set_file(const char* path);
// -1 sends lines to standard error; 0 (the start value) to the file when flag 8 and a file are set.
void rtmpc_log_set_sink(int selector);
// Routes every line that passes the level test to the application's logging as well (or to a
// test). The line has no trailing newline. Null removes the handler.
typedef void (*rtmpc_log_handler)(void* context, int level, const char* line);
void rtmpc_log_set_handler(rtmpc_log_handler handler, void* context);
void rtmpc_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void rtmpc_log_hexdump(const void* bytes, int n);

// Contract violations stop the process after naming the source path and the condition.
[[noreturn]] void rtmpc_assert_fail(const char* condition, const char* source, int line);
#define RTMPC_ASSERT(cond, source) \
    do { if (!(cond)) rtmpc_assert_fail(#cond, source, __LINE__); } while (0)
