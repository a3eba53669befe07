/*
 * Holds the process-wide RTMPC state: the one active instance, the logger settings, and the SHA-1
 * and HMAC-SHA1 code, with SHA-1 deriving the default device rpin. An instance is made by
 * rtmpc_instance_new, becomes active through rtmpc_instance_start, is stopped by stopping the run
 * loop and ends in rtmpc_instance_free, which clears the active slot. Each log message is filtered
 * by its bracketed tag, escaped, and sent to a handler, stderr or an appended file.
 */
#include "RTMPC/core/rtmpc.h"

#include "RTMPC/core/runloop.h"
#include "RTMPC/core/thread.h"
#include "RTMPC/core/util.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

// Hashed ahead of the device identifier so the default rpin cannot be derived from the identifier
// alone by someone who does not have the program.
extern const uint8_t rtmpc_device_hash_salt[64] = {
    0x3b, 0x91, 0x5e, 0xc2, 0x07, 0xd4, 0x6a, 0x1f, 0x88, 0x2d, 0xf0, 0x49, 0xb7, 0x13, 0x5c, 0xe6,
    0x71, 0x0a, 0x9d, 0x34, 0xc8, 0x62, 0x1b, 0xaf, 0x56, 0xe3, 0x8c, 0x27, 0x4d, 0xfa, 0x90, 0x05,
    0xbe, 0x6f, 0x12, 0xd9, 0x83, 0x38, 0xa1, 0x7c, 0x25, 0xcb, 0x0e, 0x94, 0x59, 0xe7, 0x3a, 0xd0,
    0x68, 0x1c, 0xb5, 0x42, 0xfd, 0x97, 0x2e, 0x81, 0x0b, 0x76, 0xc4, 0x53, 0xe9, 0x1d, 0xa8, 0x64,
};

namespace {

// The single active instance; start refuses a second one and only free clears it.
RTMPCInstance* g_active = nullptr;

// Level 5 lets every message through and 0 silences all; envLevel -1 means no environment
// override. Flag bit 8 enables the file sink.
struct LoggerState {
    std::atomic<int> level{5};
    int envLevel = -1;
    std::atomic<uint32_t> flags{0xFF};
    std::atomic<int> sink{0};
    char* file = nullptr;
    std::atomic<rtmpc_log_handler> handler{nullptr};
    std::atomic<void*> handlerContext{nullptr};
};
LoggerState g_log;

char* dup_or_empty(const char* s)
{
    return util_strdup(s ? s : "");
}

// Maps a three-character tag at the start of a line to a level; e.g. "[e] x" gives 1, "[!] x" 2,
// "[d] x" 4, and an untagged line or unknown tag 5. text[1] is tested for the terminator first, so
// a lone "[" is never read past.
int tag_level(const char* text)
{
    if (text[0] != '[' || text[1] == '\0' || text[2] != ']')
        return 5;
    switch (text[1]) {
    case '#': case 'E': case 'e': return 1;
    case '!': return 2;
    case '*': case '-': case '=': case 'i': return 3;
    case 'd': return 4;
    default: return 5;
    }
}

} // namespace

RTMPCInstance* rtmpc_instance_new(int32_t appCode, int32_t appVersion, int32_t appBrandId,
                                  const char* appBuildNumber, const char* buildTime,
                                  const char* deviceOS, const char* deviceDescription,
                                  const char* deviceUDID, const char* locale)
{
    rtmpc_mutexattr_init();
    // calloc zeroes every field, so the rpin bytes after the written hex stay zero.
    RTMPCInstance* r = static_cast<RTMPCInstance*>(calloc(1, sizeof(RTMPCInstance)));
    if (!r)
        return nullptr;
    r->appCode = appCode;
    r->flavor = 1;
    r->appVersion = appVersion;
    r->appBrandId = appBrandId;
    r->appBuildNumber = dup_or_empty(appBuildNumber);
    r->buildTime = dup_or_empty(buildTime);
    r->deviceOS = dup_or_empty(deviceOS);
    r->deviceDescription = dup_or_empty(deviceDescription);
    r->deviceUDID = dup_or_empty(deviceUDID);
    r->locale = dup_or_empty(locale);

    rtmpc_sha1_ctx ctx;
    rtmpc_sha1_init(&ctx);
    rtmpc_sha1_update(&ctx, rtmpc_device_hash_salt, sizeof(rtmpc_device_hash_salt));
    rtmpc_sha1_update(&ctx, r->deviceUDID, strlen(r->deviceUDID));
    uint8_t digest[20];
    rtmpc_sha1_final(&ctx, digest);
    // The default rpin is "0." followed by the hex of the 20-byte SHA-1 taken over the salt and
    // then the device identifier.
    memcpy(r->rpin, "0.", 2);
    util_hex(digest, 20, r->rpin + 2);

    rtmpc_log_init();
    // The clock's origin is taken here, before any thread can race for the first call.
    util_time_ms();
    return r;
}

int rtmpc_instance_start(RTMPCInstance* instance)
{
    // A second start fails and leaves the caller owning the instance; setupWithAppCode frees it in
    // that case.
    if (g_active) {
        rtmpc_log("[e] RTMP_C has an active instance, returning.\n");
        return -1;
    }
    g_active = instance;
    util_random_seed();
    return 0;
}

RTMPCInstance* rtmpc_instance_get()
{
    // Logs the failure but still returns null, so the caller has to handle a missing instance.
    if (!g_active)
        rtmpc_log("[e] FATAL: no active RTMP_C instance available!\n");
    return g_active;
}

RTMPCInstance* rtmpc_instance_peek()
{
    return g_active;
}

int rtmpc_instance_stop(RTMPCInstance* instance)
{
    if (!instance || instance != g_active) {
        rtmpc_log("[e] trying to stop an inactive RTMP_C instance!\n");
        return -1;
    }
    // Stopping leaves the instance active; only rtmpc_instance_free clears g_active.
    runloop_stop();
    return 0;
}

int rtmpc_instance_free(RTMPCInstance* instance)
{
    if (!instance)
        return -1;
    free(instance->appBuildNumber);
    free(instance->buildTime);
    free(instance->deviceOS);
    free(instance->deviceDescription);
    free(instance->deviceUDID);
    free(instance->locale);
    if (g_active == instance)
        g_active = nullptr;
    free(instance);
    // Pairs with the rtmpc_mutexattr_init in rtmpc_instance_new.
    rtmpc_mutexattr_destroy();
    return 0;
}

void RTMPC::setupWithAppCode(int32_t appCode, int32_t appVersion, int32_t appBrandId,
                             const char* appBuildNumber, const char* buildTime,
                             const char* deviceOS, const char* deviceDescription,
                             const char* deviceUDID, const char* locale, const char* rpin)
{
    RTMPCInstance* r = rtmpc_instance_new(appCode, appVersion, appBrandId, appBuildNumber, buildTime,
                                          deviceOS, deviceDescription, deviceUDID, locale);
    if (!r)
        return;
    // The override is written before start, so when an rpin is given the instance never becomes
    // active with the derived one.
    if (rpin)
        overrideRpinInData(r, rpin);
    if (rtmpc_instance_start(r) != 0)
        rtmpc_instance_free(r);
}

void RTMPC::overrideRpinInData(RTMPCInstance* instance, const char* rpin)
{
    if (!instance || !rpin)
        return;
    // At most 63 characters are kept and the terminator is forced, so a longer rpin is cut off.
    strncpy(instance->rpin, rpin, 63);
    instance->rpin[63] = '\0';
}

// ---- SHA-1 (FIPS 180) ----

namespace {
// n must be 1 to 31, since a shift by 32 is undefined; the callers use 1, 5 and 30.
inline uint32_t rol(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// Compresses one 64-byte block: the sixteen big-endian words are expanded to eighty, run through
// four rounds of twenty steps, each with its own function and constant, and the result is added
// into state.
void sha1_block(uint32_t state[5], const uint8_t* p)
{
    uint32_t w[80];
    for (int i = 0; i < 16; ++i)
        w[i] = (uint32_t(p[4 * i]) << 24) | (uint32_t(p[4 * i + 1]) << 16) |
               (uint32_t(p[4 * i + 2]) << 8) | uint32_t(p[4 * i + 3]);
    for (int i = 16; i < 80; ++i)
        w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (int i = 0; i < 80; ++i) {
        uint32_t f, k;
        if (i < 20) { f = (b & c) | (~b & d); k = 0x5A827999; }
        else if (i < 40) { f = b ^ c ^ d; k = 0x6ED9EBA1; }
        else if (i < 60) { f = (b & c) | (b & d) | (c & d); k = 0x8F1BBCDC; }
        else { f = b ^ c ^ d; k = 0xCA62C1D6; }
        uint32_t t = rol(a, 5) + f + e + k + w[i];
        e = d; d = c; c = rol(b, 30); b = a; a = t;
    }
    state[0] += a; state[1] += b; state[2] += c; state[3] += d; state[4] += e;
}
} // namespace

void rtmpc_sha1_init(rtmpc_sha1_ctx* ctx)
{
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xEFCDAB89;
    ctx->state[2] = 0x98BADCFE;
    ctx->state[3] = 0x10325476;
    ctx->state[4] = 0xC3D2E1F0;
    ctx->length = 0;
    ctx->used = 0;
}

void rtmpc_sha1_update(rtmpc_sha1_ctx* ctx, const void* bytes, size_t n)
{
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    ctx->length += n;
    while (n > 0) {
        // Bytes collect in block until 64 are present, then the block is compressed and filling
        // restarts at zero.
        size_t take = 64 - ctx->used;
        if (take > n)
            take = n;
        memcpy(ctx->block + ctx->used, p, take);
        ctx->used += take;
        p += take;
        n -= take;
        if (ctx->used == 64) {
            sha1_block(ctx->state, ctx->block);
            ctx->used = 0;
        }
    }
}

void rtmpc_sha1_final(rtmpc_sha1_ctx* ctx, uint8_t digest[20])
{
    // The bit length is taken before padding because the padding below goes through
    // rtmpc_sha1_update, which also adds to length.
    uint64_t bits = ctx->length * 8;
    uint8_t pad = 0x80;
    rtmpc_sha1_update(ctx, &pad, 1);
    uint8_t zero = 0;
    // Zeros are added until 56 bytes of the block are used, leaving 8 for the length; when the
    // 0x80 byte lands past 56 this runs through a full block into the next. E.g. a 3-byte message:
    // used 3, pad makes 4, zeros to 56, length to 64, one block.
    while (ctx->used != 56)
        rtmpc_sha1_update(ctx, &zero, 1);
    uint8_t len[8];
    for (int i = 0; i < 8; ++i)
        len[i] = uint8_t(bits >> (56 - 8 * i));
    rtmpc_sha1_update(ctx, len, 8);
    for (int i = 0; i < 5; ++i) {
        digest[4 * i] = uint8_t(ctx->state[i] >> 24);
        digest[4 * i + 1] = uint8_t(ctx->state[i] >> 16);
        digest[4 * i + 2] = uint8_t(ctx->state[i] >> 8);
        digest[4 * i + 3] = uint8_t(ctx->state[i]);
    }
}

void hmac_sha1(const void* message, size_t messageLength, const void* key, size_t keyLength,
               uint8_t out[20])
{
    // HMAC as in RFC 2104: a key over 64 bytes is first hashed to 20 bytes, and any shorter key is
    // zero-padded to 64.
    uint8_t k[64] = {0};
    if (keyLength > 64) {
        rtmpc_sha1_ctx c;
        rtmpc_sha1_init(&c);
        rtmpc_sha1_update(&c, key, keyLength);
        rtmpc_sha1_final(&c, k);
    } else if (keyLength > 0) {
        memcpy(k, key, keyLength);
    }
    uint8_t ipad[64], opad[64];
    for (int i = 0; i < 64; ++i) {
        ipad[i] = k[i] ^ 0x36;
        opad[i] = k[i] ^ 0x5c;
    }
    uint8_t inner[20];
    rtmpc_sha1_ctx c;
    rtmpc_sha1_init(&c);
    rtmpc_sha1_update(&c, ipad, 64);
    rtmpc_sha1_update(&c, message, messageLength);
    // The outer hash covers the opad block followed by the 20-byte inner digest.
    rtmpc_sha1_final(&c, inner);
    rtmpc_sha1_init(&c);
    rtmpc_sha1_update(&c, opad, 64);
    rtmpc_sha1_update(&c, inner, 20);
    rtmpc_sha1_final(&c, out);
}

// ---- Logger ----

void rtmpc_log_init()
{
    const char* env = getenv("RTMP_C_LOGLEVEL");
    int value = -1;
    g_log.envLevel = -1;
    // A nonnegative integer in the environment fixes the level and turns rtmpc_log_set_level into
    // a no-op.
    if (env && sscanf(env, "%d", &value) == 1 && value >= 0) {
        g_log.envLevel = value;
        g_log.level = value;
    }
}

void rtmpc_log_set_level(int level)
{
    if (g_log.envLevel >= 0)
        return;
    g_log.level = level;
}

int rtmpc_log_get_level() { return g_log.level; }
void rtmpc_log_set_flags(uint32_t flags) { g_log.flags = flags; }
uint32_t rtmpc_log_get_flags() { return g_log.flags; }
void rtmpc_log_set_sink(int selector) { g_log.sink = selector; }

void rtmpc_log_set_file(const char* path)
{
    char* old = g_log.file;
    g_log.file = path ? util_strdup(path) : nullptr;
    free(old);
}

void rtmpc_log_set_handler(rtmpc_log_handler handler, void* context)
{
    g_log.handlerContext = context;
    g_log.handler = handler;
}

void rtmpc_log(const char* format, ...)
{
    int level = g_log.level;
    // Level 0 drops every message before any formatting.
    if (level == 0)
        return;
    char text[1024];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(text, sizeof(text), format, ap);
    va_end(ap);
    if (n < 0)
        return;
    // Some messages end in newlines of their own; the writers end the line.
    size_t textLength = strlen(text);
    while (textLength > 0 && text[textLength - 1] == '\n')
        text[--textLength] = '\0';
    // Lines quote what servers sent (status codes and descriptions, names, chat lines): a control
    // character there would start a forged line or steer the terminal, so every byte outside
    // printable ASCII is an escape ("\n", "\x1b"), as util_printable_copy writes them.
    char line[sizeof(text) * 4 + 8];
    // Escaping is capped at 4096 characters; the 4104-byte line still has room for the 4-byte "
    // ...", the newline added below and the terminator.
    size_t len = util_escape_control(text, line, sizeof(text) * 4);
    // vsnprintf returns the full length, so n above 1023 means the text was cut and the line is
    // marked with " ...".
    if (n > int(sizeof(text)) - 1) {
        memcpy(line + len, " ...", 4);
        len += 4;
    }
    line[len] = '\0';
    int messageLevel = 5;
    // Below 5 the tag decides; e.g. at level 3 a "[d]" line (4) is dropped and a "[!]" line (2)
    // kept. At 5 or more each line passes as level 5 without its tag being read.
    if (level < 5)
        messageLevel = tag_level(line);
    if (messageLevel > level)
        return;

    // The handler gets the line without a newline; the sinks below get it with one.
    if (rtmpc_log_handler h = g_log.handler)
        h(g_log.handlerContext, messageLevel, line);
    line[len] = '\n';
    line[len + 1] = '\0';
    // Sink -1 writes to stderr; otherwise the line goes to the file only when flag bit 8 is set
    // and a path was given, reopened in append mode for each line with a UTC stamp.
    if (g_log.sink == -1) {
        fputs(line, stderr);
    } else if ((g_log.flags & 8) && g_log.file) {
        FILE* f = fopen(g_log.file, "a");
        if (f) {
            time_t now = time(nullptr);
            struct tm tmv;
            gmtime_r(&now, &tmv);
            char stamp[32];
            strftime(stamp, sizeof(stamp), "[%Y-%m-%d %H:%M:%S] ", &tmv);
            fputs(stamp, f);
            fputs(line, f);
            fclose(f);
        }
    }
}

void rtmpc_log_hexdump(const void* bytes, int n)
{
    if (n <= 0 || !bytes)
        return;
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    // Each row is a separate untagged rtmpc_log call, so the dump shows only at log level 5 or
    // more.
    rtmpc_log("================================================= %d", n);
    for (int row = 0; row < n; row += 16) {
        char text[128];
        size_t used = 0;
        for (int i = row; i < n && i < row + 16; ++i)
            used += snprintf(text + used, sizeof(text) - used, ((i - row) % 4 == 3) ? "%02x  " : "%02x ", p[i]);
        rtmpc_log("%s", text);
    }
    rtmpc_log("=================================================");
}

void rtmpc_assert_fail(const char* condition, const char* source, int line)
{
    // Tagged [E] for the handler and sinks, and also written to stderr directly so it shows
    // whatever the log settings, before abort.
    rtmpc_log("[E] %s:%d: assertion failed: %s", source, line, condition);
    fprintf(stderr, "%s:%d: assertion failed: %s\n", source, line, condition);
    abort();
}
