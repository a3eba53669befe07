// Library instance, identity, digests and the logger.

#include "RTMPC/core/rtmpc.h"
#include "RTMPC/core/util.h"
#include "tests/RTMPC/support/rtmpc_test_support.h"
#include "tests/support/peers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

using rtmpc_test::LogCapture;

namespace {
// Thin wrapper so the digest checks below read as hex strings.
std::string hexOf(const uint8_t* p, size_t n) { return rtmpc_test::toHex(p, n); }

// Feeds the same text into one context `repeat` times before finishing. For example, sha1Hex("a",
// 1000000) hashes a million-byte message through a million one-byte updates.
std::string sha1Hex(const std::string& text, int repeat = 1)
{
    rtmpc_sha1_ctx c;
    rtmpc_sha1_init(&c);
    for (int i = 0; i < repeat; ++i)
        rtmpc_sha1_update(&c, text.data(), text.size());
    // SHA-1 digests are 20 bytes, and final writes all of them here.
    uint8_t d[20];
    rtmpc_sha1_final(&c, d);
    return hexOf(d, 20);
}
} // namespace

TEST(Digest, Sha1KnownAnswers)
{
    // An empty message checks the path where final hashes nothing but padding.
    EXPECT_EQ(sha1Hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // This message is 56 bytes long. With the 0x80 byte and the 8-byte length that makes 65 bytes,
    // so final must emit a second 64-byte block.
    EXPECT_EQ(sha1Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    // Many small updates that cross block boundaries.
    EXPECT_EQ(sha1Hex("a", 1000000), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(Digest, HmacSha1KnownAnswers)
{
    // Each case holds a key, a message and the expected MAC in lowercase hex.
    struct Case {
        std::string key, message, mac;
    } cases[] = {
        {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        // A key longer than the block is hashed first.
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
    };
    for (const auto& c : cases) {
        uint8_t mac[20];
        // Note the argument order: the message and its length come before the key and its length.
        hmac_sha1(c.message.data(), c.message.size(), c.key.data(), c.key.size(), mac);
        EXPECT_EQ(hexOf(mac, 20), c.mac) << c.message;
    }
}

TEST(Instance, DefaultRpinOverrideAndSecondStart)
{
    LogCapture log;
    // Only the flavor (1) and the udid are checked among these arguments.
    RTMPCInstance* a = rtmpc_instance_new(1, 2, 3, "b", "t", "os", "desc", "udid-1", "en");
    // The derived rpin is "0." followed by 40 lowercase hex digits, 42 characters in all. Forty
    // hex digits encode 20 bytes.
    EXPECT_EQ(strncmp(a->rpin, "0.", 2), 0);
    EXPECT_EQ(strlen(a->rpin), 42u);
    EXPECT_EQ(strspn(a->rpin + 2, "0123456789abcdef"), 40u);
    // `same` repeats every argument and `other` differs only in the udid. Equal and unequal rpins
    // therefore show that the rpin depends on the udid.
    RTMPCInstance* same = rtmpc_instance_new(1, 2, 3, "b", "t", "os", "desc", "udid-1", "en");
    RTMPCInstance* other = rtmpc_instance_new(1, 2, 3, "b", "t", "os", "desc", "udid-2", "en");
    EXPECT_STREQ(a->rpin, same->rpin); // stable for a device
    EXPECT_STRNE(a->rpin, other->rpin);
    EXPECT_EQ(a->flavor, 1);

    // A 70-character override is stored cut to its first 63 characters.
    RTMPC::overrideRpinInData(other, std::string(70, 'r').c_str());
    EXPECT_EQ(std::string(other->rpin), std::string(63, 'r'));

    // Creating an instance does not make it active, so `get` still returns null and logs the fatal
    // line.
    EXPECT_EQ(rtmpc_instance_get(), nullptr);
    EXPECT_TRUE(log.contains("[e] FATAL: no active RTMP_C instance available!"));
    EXPECT_EQ(rtmpc_instance_start(a), 0);
    EXPECT_EQ(rtmpc_instance_start(same), -1);
    EXPECT_TRUE(log.contains("[e] RTMP_C has an active instance, returning."));
    EXPECT_EQ(rtmpc_instance_get(), a);
    // Stopping an instance that is not the active one returns -1. Only `a` stops with 0.
    EXPECT_EQ(rtmpc_instance_stop(same), -1);
    EXPECT_EQ(rtmpc_instance_stop(a), 0);
    EXPECT_EQ(rtmpc_instance_free(a), 0);
    EXPECT_EQ(rtmpc_instance_get(), nullptr);
    // Freeing null is refused with -1.
    EXPECT_EQ(rtmpc_instance_free(nullptr), -1);
    // Instances that were never started are freed directly.
    rtmpc_instance_free(same);
    rtmpc_instance_free(other);

    // This call leaves an instance that `peek` returns, and it takes the given rpin as is instead
    // of deriving one.
    RTMPC::setupWithAppCode(9, 1, 1, "b", "t", "os", "desc", "udid", "en", "given-rpin");
    ASSERT_NE(rtmpc_instance_peek(), nullptr);
    EXPECT_STREQ(rtmpc_instance_peek()->rpin, "given-rpin");
    RTMPCInstance* set = rtmpc_instance_peek();
    // It is stopped and freed so later tests begin with no instance.
    rtmpc_instance_stop(set);
    rtmpc_instance_free(set);
}

TEST(Logger, LevelsFromTagsAndTheEnvironment)
{
    struct Case {
        const char* line;
        // Whether the line is emitted while the level is 2. Only "[!]", "[E]", "[e]" and "[#]"
        // pass; "[W]" and untagged lines do not.
        bool passesAtLevel2;
    } cases[] = {
        {"[!] warning", true}, {"[E] error", true}, {"[e] error", true}, {"[#] fatal", true},
        {"[d] debug", false},  {"[*] counter", false}, {"[.] info", false}, {"[W] warn", false},
        {"no tag", false},
    };
    // With RTMP_C_LOGLEVEL set before init, the environment fixes the level and later set_level
    // calls are ignored.
    setenv("RTMP_C_LOGLEVEL", "2", 1);
    rtmpc_log_init();
    rtmpc_log_set_level(5); // the environment wins
    EXPECT_EQ(rtmpc_log_get_level(), 2);
    {
        LogCapture log;
        // The "%s" format keeps each case's text from being read as a format string.
        for (const auto& c : cases)
            rtmpc_log("%s", c.line);
        for (const auto& c : cases)
            EXPECT_EQ(log.contains(c.line), c.passesAtLevel2) << c.line;
    }
    // Once the variable is removed and init runs again, set_level takes effect. At level 5 all
    // nine lines, the untagged one included, are written.
    unsetenv("RTMP_C_LOGLEVEL");
    rtmpc_log_init();
    rtmpc_log_set_level(5);
    {
        LogCapture log;
        for (const auto& c : cases)
            rtmpc_log("%s", c.line);
        EXPECT_EQ(log.lines().size(), sizeof(cases) / sizeof(cases[0]));
    }
    // Level 0 silences even "[E]" lines.
    rtmpc_log_set_level(0);
    {
        LogCapture log;
        rtmpc_log("[E] nothing at level 0");
        EXPECT_TRUE(log.lines().empty());
    }
    // Restores level 5 for the tests that follow.
    rtmpc_log_set_level(5);
}

TEST(Logger, LongLinesAreCutAndFilesGetTimeStamps)
{
    testing_support::TempDir dir;
    std::string path = (dir.path() / "rtmp.log").string();
    rtmpc_log_set_file(path.c_str());
    // With every flag bit set the file sink is on. 0xF7 clears only bit 0x08, and the missing "not
    // written" line shows that bit is the file sink.
    rtmpc_log_set_flags(0xFF);
    // Writes "." plus 2000 'x', 2001 characters, far past the cut length.
    rtmpc_log(".%s", std::string(2000, 'x').c_str());
    rtmpc_log_set_flags(0xF7); // file sink off
    rtmpc_log("[E] not written");
    // Detaches the file sink before the file is read back.
    rtmpc_log_set_file(nullptr);
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    std::string text = all.str();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text[0], '[');
    // '[' plus the 19-character stamp puts ']' at index 20 and a space at 21, so the message
    // starts at index 22.
    EXPECT_EQ(text.find("] ."), 20u); // "[YYYY-mm-dd HH:MM:SS] "
    std::string line = text.substr(22);
    // Only the first 1023 characters are kept, followed by " ...\n": 1023 + 4 + 1 = 1028.
    EXPECT_EQ(line.size(), 1023u + 4 + 1);
    EXPECT_EQ(line.substr(1023), " ...\n");
    EXPECT_EQ(text.find("not written"), std::string::npos);
}

TEST(Logger, HexdumpGroupsBytesByFour)
{
    LogCapture log;
    uint8_t bytes[18];
    for (int i = 0; i < 18; ++i)
        bytes[i] = uint8_t(i);
    // 18 bytes give a header line with the count, one line of 16 bytes in four groups of four
    // (each group followed by two spaces), and a line with the last 2 bytes.
    rtmpc_log_hexdump(bytes, 18);
    rtmpc_log_hexdump(bytes, 0);
    auto lines = log.lines();
    // Together with the zero-length call this makes exactly four lines; the last is a rule with no
    // count.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "================================================= 18");
    EXPECT_EQ(lines[1], "00 01 02 03  04 05 06 07  08 09 0a 0b  0c 0d 0e 0f  ");
    EXPECT_EQ(lines[2], "10 11 ");
    EXPECT_EQ(lines[3], "=================================================");
}
