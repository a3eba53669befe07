// The test launcher of the fake streaming service: its JSON reader, and a fake started, spoken to
// over a plain socket, read back and stopped.

#include "tests/support/fake_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fstream>

using testing_support::FakeService;
using testing_support::FakeServiceOptions;
using testing_support::JsonValue;

namespace {

// Each case pairs a text with a check on the value it parses to; a text that does not parse fails
// the ASSERT and ends the whole test there, before its check and before the cases after it.
TEST(JsonValueTest, ParsesWellFormedTexts)
{
    struct Case {
        const char* text;
        std::function<bool(const JsonValue&)> check;
    };
    // The cases pin down edge values: -0.5e2 must read as exactly -50.0, 12300000000 lies beyond
    // 32 bits and must come back whole from asInt, escapes must come out as UTF-8 with a surrogate
    // pair joined into one four-byte sequence, and a repeated key keeps both members (size 2)
    // while a lookup finds the first.
    const std::vector<Case> cases = {
        {"null", [](const JsonValue& v) { return v.isNull(); }},
        {" true ", [](const JsonValue& v) { return v.asBool() && v.isBool(); }},
        {"-0.5e2", [](const JsonValue& v) { return v.asNumber() == -50.0; }},
        {"12300000000", [](const JsonValue& v) { return v.asInt() == 12300000000LL; }},
        {R"("a\"b\\c\/d\n\u00e9\ud83d\ude00")",
         [](const JsonValue& v) { return v.asString() == "a\"b\\c/d\n\xc3\xa9\xf0\x9f\x98\x80"; }},
        {R"({"event":"command","args":[{"sid":"s1"},2],"conn":1})",
         [](const JsonValue& v) {
             // A chain of lookups goes through an object, then an array, then an object again, so
             // each kind of indexing is checked in one expression.
             return v["event"].asString() == "command" && v["args"][0]["sid"].asString() == "s1"
                 && v["args"][1].asInt() == 2 && v["args"].size() == 2 && v["conn"].asInt() == 1;
         }},
        {R"({"a":1,"a":2})", [](const JsonValue& v) { return v["a"].asInt() == 1 && v.size() == 2; }},
        {R"([[], {}, ""])",
         [](const JsonValue& v) { return v[0].isArray() && v[1].isObject() && v[2].isString() && v.size() == 3; }},
        {R"({"x":{"y":null}})",
         [](const JsonValue& v) {
             // contains tells a key that is present with a null value apart from one that is
             // absent; isNull alone cannot tell them apart.
             return v.contains("x") && v["x"].contains("y") && v["x"]["y"].isNull() && !v["x"].contains("z");
         }},
    };
    for (const auto& c : cases) {
        auto value = JsonValue::parse(c.text);
        ASSERT_TRUE(value.has_value()) << c.text;
        // dump in the message shows how the parser read a text that the check rejected.
        EXPECT_TRUE(c.check(*value)) << c.text << " read as " << value->dump();
    }
}

TEST(JsonValueTest, RefusesMalformedTexts)
{
    // Each text breaks one rule: an empty text, a value left open, a trailing comma, a leading
    // zero, a bare dot or exponent, an unknown escape, an unpaired surrogate, data after the
    // value, a raw tab inside a string, or a key that is not a string.
    const char* texts[] = {"",       "{",          "[1,]",         "{\"a\" 1}",   "01",          "1.",
                           "-",      "tru",        "\"abc",        "\"\\x\"",     "\"\\ud800\"", "\"\\udc00x\"",
                           "[1] 2",  "{\"a\":1,}", "\"tab\there\"", "nul",        "1e",          "{1:2}"};
    for (const char* text : texts)
        EXPECT_FALSE(JsonValue::parse(text).has_value()) << text;
    // A thousand nested arrays are well-formed JSON, so the parser can refuse this text only
    // through a depth limit below 1000.
    std::string deep(1000, '[');
    deep += std::string(1000, ']');
    EXPECT_FALSE(JsonValue::parse(deep).has_value()) << "nesting without a cap";
}

TEST(JsonValueTest, MissingLookupsGiveNullValues)
{
    // Lookups by a missing key, by an index past the end, or on the wrong kind of value give a
    // null value rather than failing, so long chains need no check at each step.
    auto value = JsonValue::parse(R"({"a":[1]})");
    ASSERT_TRUE(value);
    EXPECT_TRUE((*value)["b"]["c"][3].isNull());
    // On a null value, asInt returns the default it is given, here -1.
    EXPECT_EQ((*value)["a"][5].asInt(-1), -1);
    EXPECT_EQ((*value)["a"].asString(), "");
    // dump writes compact text with no spaces and keeps the escaped quote, so this text comes back
    // unchanged.
    EXPECT_EQ(JsonValue::parse(R"({"s":"x\"y","n":[true,null,1.5]})")->dump(), R"({"s":"x\"y","n":[true,null,1.5]})");
}

// A handshake spoken by hand: C0 and a digest-style C1, S0/S1/S2 read, C2 echoing S1.
bool handshakeByHand(const std::string& host, int port, std::array<unsigned char, 1536>& s1)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    // On a refused connection the socket is closed before returning, so a failed attempt leaves no
    // descriptor open.
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return false;
    }
    // C0 and C1 go out in one buffer: byte 0 is the version 3, followed by 1536 bytes of C1 with
    // its first eight bytes overwritten below.
    std::vector<unsigned char> hello(1 + 1536, 0x5a);
    hello[0] = 3;
    const unsigned char version[] = {0, 0, 0, 0, 0x80, 0, 7, 2};
    std::memcpy(hello.data() + 1, version, sizeof version);
    // MSG_NOSIGNAL turns a write to a peer that has gone into an error, where SIGPIPE would
    // otherwise end the test program.
    bool ok = send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) == ssize_t(hello.size());
    // S0, S1 and S2 together are 1 + 2 × 1536 = 3073 bytes. recv may return fewer, so the loop
    // reads until all of them have come.
    std::vector<unsigned char> reply(1 + 2 * 1536);
    std::size_t got = 0;
    while (ok && got < reply.size()) {
        ssize_t n = recv(fd, reply.data() + got, reply.size() - got, 0);
        // A return of 0 (the peer closed) or -1 both end the loop as a failure.
        ok = n > 0;
        got += ok ? std::size_t(n) : 0;
    }
    if (ok) {
        // S1 is copied out for the caller. The reply then counts only if S0 is 3 and S2 repeats C1
        // byte for byte.
        std::memcpy(s1.data(), reply.data() + 1, s1.size());
        ok = reply[0] == 3 && std::memcmp(reply.data() + 1 + 1536, hello.data() + 1, 1536) == 0;
        ok = ok && send(fd, s1.data(), s1.size(), MSG_NOSIGNAL) == ssize_t(s1.size());
    }
    // Closing right after C2 is what the fake must log as a close by the client.
    close(fd);
    return ok;
}

TEST(FakeServiceTest, StartsScriptedLogsWhatItReceivedAndStops)
{
    FakeServiceOptions options;
    // The inline script makes the fake send an all-zero S1, which is what the handshake below
    // checks for.
    options.script = R"({"rtmp": {"handshake": "zeros"}})";
    options.httpsAddress = "127.0.0.1";
    options.ircAddress = "127.0.0.1";
    FakeService fake(options);
    // When the fake fails to start, its output file goes into the failure message.
    ASSERT_TRUE(fake.start()) << std::ifstream(fake.outputPath()).rdbuf();
    // rfind from position 0 only matches at the start, so this is a prefix test.
    EXPECT_EQ(fake.httpsUrl().rfind("https://127.0.0.1:", 0), 0u) << fake.httpsUrl();
    EXPECT_TRUE(std::filesystem::is_regular_file(fake.caCertificate())) << fake.caCertificate();
    EXPECT_GT(fake.ircPort(), 0);
    ASSERT_GT(fake.rtmpPort(), 0);
    EXPECT_EQ(fake.rtmpHost(), "127.0.0.1");
    EXPECT_EQ(fake.rtmpUrl("live"), "rtmp://127.0.0.1:" + std::to_string(fake.rtmpPort()) + "/live");

    std::array<unsigned char, 1536> s1 {};
    // S1 is filled with 0xff first, so only a received all-zero S1 makes the comparison below
    // pass.
    s1.fill(0xff);
    ASSERT_TRUE(handshakeByHand(fake.rtmpHost(), fake.rtmpPort(), s1));
    EXPECT_EQ(s1, (std::array<unsigned char, 1536> {})) << "the inline script did not reach the fake";

    // The close event is waited for first, so the events read next are all in the log.
    auto closed = fake.waitForEvent("closed");
    ASSERT_TRUE(closed) << fake.logText();
    EXPECT_EQ((*closed)["by"].asString(), "client");
    auto handshakes = fake.events("handshake");
    ASSERT_EQ(handshakes.size(), 1u) << fake.logText();
    EXPECT_EQ(handshakes[0]["c0_version"].asInt(), 3);
    EXPECT_TRUE(handshakes[0]["c1_digest_style"].asBool());
    EXPECT_TRUE(handshakes[0]["c2_echoes_s1"].asBool());
    // No connect command is logged, because nothing was sent after C2.
    EXPECT_TRUE(fake.commands("connect").empty());
    EXPECT_TRUE(fake.faults().empty()) << fake.logText();

    auto changed = fake.control(R"({"side": "https", "module": "event_log", "set": {"default": {"status": 503}}})");
    ASSERT_TRUE(changed);
    EXPECT_TRUE((*changed)["ok"].asBool()) << changed->dump();
    // An RTMP action needs a live connection, and the only one has closed, so ok comes back false
    // while the reply itself still arrives.
    auto refused = fake.control(R"({"side": "rtmp", "actions": [{"action": "ping"}]})");
    ASSERT_TRUE(refused);
    EXPECT_FALSE((*refused)["ok"].asBool()) << "the only connection has closed";

    fake.stop();
    EXPECT_FALSE(fake.isRunning());
    // stop ends the fake by a signal, and the fake logs that as the reason it stopped.
    auto stopped = fake.events("stopped");
    ASSERT_EQ(stopped.size(), 1u) << fake.logText();
    EXPECT_EQ(stopped[0]["reason"].asString(), "signal");
}

TEST(FakeServiceTest, StartFailsWhenTheFakeCannotRun)
{
    struct Case {
        const char* why;
        FakeServiceOptions options;
    };
    // Each set of options breaks only one thing and keeps the other defaults, so each case fails
    // for its own reason alone.
    FakeServiceOptions badScript;
    badScript.script = "{not json";
    FakeServiceOptions outsideLoopback;
    outsideLoopback.rtmpAddress = "0.0.0.0";
    const std::vector<Case> cases = {{"malformed script", badScript}, {"address outside loopback", outsideLoopback}};
    for (const auto& c : cases) {
        FakeService fake(c.options);
        EXPECT_FALSE(fake.start()) << c.why;
        // A start that fails leaves nothing running.
        EXPECT_FALSE(fake.isRunning()) << c.why;
    }
}

} // namespace
