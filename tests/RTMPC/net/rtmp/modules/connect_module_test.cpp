// The connect module: the "connect" command, its signature, and every way a connect can fail.

#include "RTMPC/formats/mediaconfig.h"
#include "RTMPC/net/rtmp/modules/rtmpmodule_connect.h"
#include "tests/RTMPC/support/amf_build.h"
#include "tests/RTMPC/support/rtmpc_test_support.h"
#include "tests/support/peers.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <filesystem>
#include <fstream>
#include <string>

using namespace rtmpc_test;

namespace {

// Exercises RTMPModuleConnect over a ChunkHarness. Once the handshake finishes, the module sends a
// connect command with the app name and an identity set by the fixture, then reads the server's
// _result, _error or reject reply. Replies are fed as built AMF commands, and the client's written
// bytes are parsed back into messages. Callbacks land in a Reports record through g_reports.
// Failures are checked three ways: the reject_reason the module sets, the detail handed to
// on_error, and the text rtmpclient_error_text gives the client's owner. A last test signs the
// connect and recomputes the HMAC-SHA1 with OpenSSL.
struct Reports {
    int connected = 0;
    std::vector<int> kinds;
    std::vector<int> reasons;
    std::vector<std::string> details;
};

// Points at the live fixture's Reports; the plain callback functions can reach it only through
// here.
Reports* g_reports = nullptr;

void on_connected(RTMPModuleConnect*) { g_reports->connected++; }

// Records one error report: the kind, the module's reject_reason at that moment, and a detail
// text. Which struct detail points to follows from reject_reason. The hash-lock reason gives a
// token and URL, any other non-null detail is read as a cluster name and host, and no detail gives
// an empty string.
void on_error(RTMPModuleConnect* m, int32_t kind, void* detail)
{
    g_reports->kinds.push_back(kind);
    g_reports->reasons.push_back(m->reject_reason);
    std::string text;
    if (detail && m->reject_reason == RTMP_CONNECT_REJECT_HASH_LOCK) {
        auto* d = static_cast<RTMPConnectHashLock*>(detail);
        text = std::string(d->messageToken) + "|" + d->url;
    } else if (detail) {
        auto* d = static_cast<RTMPConnectCluster*>(detail);
        text = std::string(d->name) + "|" + d->host;
    }
    g_reports->details.push_back(text);
}

struct Fixture {
    InstanceScope instance;
    ChunkHarness h;
    RTMPModuleConnect* m;
    Reports reports;
    // Connect module for app "live" with a fixed identity: session, streaming key, the instance's
    // rpin, type, stream name prefix and device type 2. Skipping the handshake lets a test set
    // more fields before connect goes out.
    explicit Fixture(bool handshake = true)
    {
        g_reports = &reports;
        m = rtmpmodule_connect_new(h.client, "live");
        rtmpmodule_connect_set(&m->sid, "session-1");
        rtmpmodule_connect_set(&m->streamingKey, "key-1");
        rtmpmodule_connect_set(&m->rpin, instance.instance()->rpin);
        rtmpmodule_connect_set(&m->type, "broadcaster");
        rtmpmodule_connect_set(&m->streamNamePrefix, "17");
        m->device_type = 2;
        m->on_connected = on_connected;
        m->on_error = on_error;
        if (handshake)
            h.handshake();
    }
    ~Fixture() { g_reports = nullptr; }
    // Parses the written bytes at the helper's default chunk size.
    std::vector<WireMessage> sent() { return parseClientStream(h.sent); }
};

// Joins an object's keys in chain order, each followed by a comma, so key order is compared as one
// string.
std::string keysOf(AMFChain* object)
{
    std::string keys;
    for (AMFChain* c = object; c; c = c->next)
        keys += std::string(c->key) + ",";
    return keys;
}

// Wraps element in an _error reply to transaction 1 with code NetConnection.Connect.Rejected. The
// elements form the single object of the application array, where the module looks for a reason.
std::vector<uint8_t> rejected(std::initializer_list<AMFChain*> element)
{
    return serverCommand("_error", 1,
                         {nul(), obj(nullptr, {str("level", "error"), str("code", "NetConnection.Connect.Rejected"),
                                               str("description", "Connection failed."),
                                               arr("application", {obj(nullptr, element)})})});
}

} // namespace

TEST(ConnectModule, SendsConnectWithTheIdentityOnceTheHandshakeIsDone)
{
    Fixture f;
    f.h.pump();
    auto messages = f.sent();
    // The only message is the connect, on chunk stream 3 with transaction 1.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].type, RTMP_TYPE_COMMAND);
    EXPECT_EQ(messages[0].csid, 3u);
    AMFChain* chain = decodeBody(messages[0].body);
    EXPECT_EQ(amf_chain_compare(chain, 1, "connect"), 0);
    double transaction = 0;
    amf_chain_get_number(chain, 2, &transaction);
    EXPECT_EQ(transaction, 1);
    AMFChain* command = nullptr;
    ASSERT_EQ(amf_chain_get_object(chain, 3, &command), 1);
    // Both objects are compared by key order as well as by content.
    EXPECT_EQ(keysOf(command),
              "app,flashVer,swfUrl,tcUrl,capabilities,audioCodecs,videoCodecs,videoFunction,pageUrl,objectEncoding,fpad,");
    EXPECT_EQ(amf_chain_find_compare(command, "tcUrl", "rtmp://127.0.0.1/live"), 0);
    EXPECT_EQ(amf_chain_find_compare(command, "flashVer", "LNX 9,0,124,0"), 0);
    AMFChain* args = nullptr;
    ASSERT_EQ(amf_chain_get_object(chain, 4, &args), 1);
    EXPECT_EQ(keysOf(args), "deviceType,phoneType,deviceOS,appId,appFlavor,appVersion,brandId,buildNumber,buildTime,"
                            "rpin,sid,streamingKey,type,streamNamePrefix,");
    EXPECT_EQ(amf_chain_find_compare(args, "deviceType", "desktop"), 0);
    EXPECT_EQ(amf_chain_find_compare(args, "phoneType", "Test Machine"), 0);
    EXPECT_EQ(amf_chain_find_compare(args, "appId", "7"), 0);
    EXPECT_EQ(amf_chain_find_compare(args, "streamNamePrefix", "17"), 0);
    amf_chain_free(chain);

    // The whole body is pinned by a committed reference (the identity above is fixed).
    std::ifstream fixture(testing_support::sourceDir() / "tests/RTMPC/fixtures/connect_command.hex");
    std::string hex((std::istreambuf_iterator<char>(fixture)), std::istreambuf_iterator<char>());
    // An empty read means the reference is missing or blank, so the test stops rather than compare
    // against nothing.
    ASSERT_FALSE(hex.empty());
    std::string body = toHex(messages[0].body.data(), messages[0].body.size());
    // The rpin derives from the device identifier; it is the same on every machine.
    EXPECT_EQ(body, toHex(fromHex(hex).data(), fromHex(hex).size()));
}

TEST(ConnectModule, SuccessRaisesTheChunkSizeAnnouncesTheWindowAndReportsConnected)
{
    Fixture f;
    f.h.pump();
    f.h.sent.clear();
    // Success reply to transaction 1: a server-info object followed by the status object.
    f.h.feed(serverCommand("_result", 1,
                           {obj(nullptr, {str("fmsVer", "FMS/3,0,1,123"), num("capabilities", 31)}),
                            obj(nullptr, {str("level", "status"), str("code", "NetConnection.Connect.Success"),
                                          str("description", "Connection succeeded."), num("objectEncoding", 0)})}));
    f.h.pump();
    EXPECT_EQ(f.reports.connected, 1);
    EXPECT_TRUE(f.reports.kinds.empty());
    auto messages = f.sent();
    ASSERT_EQ(messages.size(), 2u);
    // Success makes the client raise its outgoing chunk size; the body 00000400 matches the
    // out_chunk_size of 1024.
    EXPECT_EQ(messages[0].type, RTMP_TYPE_SET_CHUNK_SIZE);
    EXPECT_EQ(toHex(messages[0].body.data(), 4), "00000400");
    EXPECT_EQ(f.h.client->out_chunk_size, 1024);
    // The acknowledgement window follows, so servers that acknowledge by it talk to a publisher.
    EXPECT_EQ(messages[1].type, RTMP_TYPE_WINDOW_ACK_SIZE);
    EXPECT_EQ(toHex(messages[1].body.data(), 4), "00004000");
}

TEST(ConnectModule, RejectedResultsAreClassified)
{
    // Each case feeds one reply to the connect and checks the reported reasons, the error kind 1
    // whenever a report is made, and the text rtmpclient_error_text returns.
    struct Case {
        const char* name;
        std::vector<uint8_t> reply;
        std::vector<int> reasons; // empty: no callback
        std::string words;        // the client's reason in words, after the server's address
    };
    // Builds a rejection whose reason object holds an authLock text and whose error object holds
    // an authLock messageToken.
    auto authLock = [](const char* text, const char* token) {
        return rejected({obj("reason", {str("authLock", text)}),
                         obj("error", {obj("authLock", {str("messageToken", token)})})});
    };
    // A known token decides the reason: errorInvalidChannel gives 2, errorInvalidToken gives 1
    // even with "Token expired", and errorGWTimeout gives 5 with no text. Otherwise the text
    // decides, and unknown text still reports with reason 0. passwordLock gives 14 when
    // generatedPassword is "1" and 10 otherwise. A reply with no reason object makes neither a
    // report nor text. Server text is escaped and cut to 80 characters.
    Case cases[] = {
        {"age expired", authLock("Age expired", ""), {3}, "rejected \"connect\": age verification expired (reject reason 3)"},
        {"channel token", authLock("whatever", "errorInvalidChannel"), {2},
         "rejected \"connect\": channel not available (reject reason 2)"},
        {"auth before token expiry", authLock("Token expired", "errorInvalidToken"), {1},
         "rejected \"connect\": authentication failed (reject reason 1)"},
        {"token expired", authLock("Token expired", "other"), {4}, "rejected \"connect\": token expired (reject reason 4)"},
        {"gateway time-out", authLock("", "errorGWTimeout"), {5},
         "rejected \"connect\": the service's gateway timed out (reject reason 5)"},
        {"unknown text", authLock("something else", ""), {0},
         "refused \"connect\" (NetConnection.Connect.Rejected: Connection failed.)"},
        {"generated password", rejected({obj("reason", {obj("passwordLock", {str("generatedPassword", "1")})})}), {14},
         "rejected \"connect\": generated password lock (reject reason 14)"},
        {"password", rejected({obj("reason", {obj("passwordLock", {str("generatedPassword", "0")})})}), {10},
         "rejected \"connect\": password lock (reject reason 10)"},
        {"no reason structure", rejected({str("other", "x")}), {}, ""},
        {"an _error without a code", serverCommand("_error", 1, {nul()}), {0}, "refused \"connect\" (_error)"},
        {"a failure code", serverCommand("_error", 1, {nul(), obj(nullptr, {str("code", "NetConnection.Connect.Failed")})}),
         {0}, "refused \"connect\" (NetConnection.Connect.Failed)"},
        // What the server wrote goes in escaped: no newline to start a forged line, no ESC or CR for
        // the terminal, a backslash of its own told apart from an escape, a long text cut.
        {"a code with control characters", serverCommand("_error", 1, {nul(), obj(nullptr, {str("code", "Bad\n[E] x")})}),
         {0}, "refused \"connect\" (Bad\\n[E] x)"},
        {"a description with control characters",
         serverCommand("_error", 1,
                       {nul(), obj(nullptr, {str("code", "NetConnection.Connect.Failed"),
                                             str("description", "no\r\n[E] forged\x1b[2J\t\\x00\x7f\xc3\xa9")})}),
         {0}, "refused \"connect\" (NetConnection.Connect.Failed: no\\r\\n[E] forged\\x1b[2J\\t\\\\x00\\x7f\\xc3\\xa9)"},
        {"a long description", serverCommand("_error", 1, {nul(), obj(nullptr, {str("code", "C"), str("description", std::string(500, 'd').c_str())})}),
         {0}, "refused \"connect\" (C: " + std::string(80, 'd') + ")"},
    };
    for (auto& c : cases) {
        Fixture f;
        f.h.pump();
        f.h.feed(c.reply);
        f.h.pump();
        EXPECT_EQ(f.reports.reasons, c.reasons) << c.name;
        if (!c.reasons.empty()) {
            EXPECT_EQ(f.reports.kinds, std::vector<int>{1}) << c.name;
        }
        // The owner reads why in words, never a bare code.
        const std::string words = rtmpclient_error_text(f.h.client);
        // Cases with no expected words expect the client to hold no error text at all.
        if (!c.words.empty())
            EXPECT_EQ(words, std::string("the server at 127.0.0.1:1935 ") + c.words) << c.name;
        else
            EXPECT_EQ(words, "") << c.name;
        // None of these replies counts as a successful connect.
        EXPECT_EQ(f.reports.connected, 0) << c.name;
    }
}

TEST(ConnectModule, RejectCommandLocks)
{
    // Each case sends a server "reject" command whose object names one lock, and checks the reason
    // code, the detail given to on_error, the log line and the owner's text. geoLock gives 12
    // instead of 7 when its limit is above 0. Only hashLock and cluster carry details, and a
    // hashLock without messageToken carries none.
    struct Case {
        const char* name;
        AMFChain* lock;
        int reason;
        std::string detail;
    } cases[] = {
        {"empty", obj(nullptr, {}), 0, ""},
        {"age", obj(nullptr, {str("ageLock", "x")}), 6, ""},
        {"geo without a limit", obj(nullptr, {obj("geoLock", {num("limit", 0)})}), 7, ""},
        {"geo with a limit", obj(nullptr, {obj("geoLock", {num("limit", 5)})}), 12, ""},
        {"geo limit", obj(nullptr, {str("geoLimitLock", "")}), 12, ""},
        {"hash", obj(nullptr, {obj("hashLock", {str("messageToken", "tok"), str("url", "https://h")})}), 8, "tok|https://h"},
        {"hash without its strings", obj(nullptr, {obj("hashLock", {str("url", "https://h")})}), 8, ""},
        {"ip", obj(nullptr, {str("ipLock", "")}), 9, ""},
        {"password", obj(nullptr, {obj("passwordLock", {})}), 10, ""},
        {"generated password", obj(nullptr, {obj("passwordLock", {str("generatedPassword", "1")})}), 14, ""},
        {"referrer", obj(nullptr, {str("referrerLock", "")}), 11, ""},
        {"player SDK", obj(nullptr, {str("playerSdkLock", "")}), 13, ""},
        {"cluster", obj(nullptr, {obj("cluster", {str("name", "eu"), str("host", "eu.example")})}), 15, "eu|eu.example"},
        {"viewer hours", obj(nullptr, {str("viewerHourLimitLock", "")}), 16, ""},
        {"unknown", obj(nullptr, {str("moonLock", "")}), 0, ""},
        {"unknown, with a line break", obj(nullptr, {str("moon\nLock", "")}), 0, ""},
    };
    for (auto& c : cases) {
        Fixture f;
        LogCapture log;
        f.h.feed(serverCommand("reject", 0, {nul(), c.lock}));
        f.h.pump();
        ASSERT_EQ(f.reports.reasons.size(), 1u) << c.name;
        EXPECT_EQ(f.reports.reasons[0], c.reason) << c.name;
        EXPECT_EQ(f.reports.details[0], c.detail) << c.name;
        EXPECT_TRUE(log.contains("[!] RTMP reject: ")) << c.name;
        const std::string words = rtmpclient_error_text(f.h.client);
        // Known reasons read as rtmpmodule_connect_reject_text's words plus the number; reason 0
        // falls back to a "refused" text.
        if (c.reason)
            EXPECT_EQ(words, std::string("the server at 127.0.0.1:1935 rejected \"connect\": ") +
                                 rtmpmodule_connect_reject_text(c.reason) + " (reject reason " +
                                 std::to_string(c.reason) + ")")
                << c.name;
        else
            EXPECT_EQ(words.rfind("the server at 127.0.0.1:1935 refused \"connect\" (", 0), 0u) << c.name << ": " << words;
        // Even a lock key containing a line break must not put one into the text.
        EXPECT_EQ(words.find('\n'), std::string::npos) << c.name;
    }
    // Two rejects handled in one pump: the first, an empty object, is logged as (unknown), and the
    // second brings no further report.
    Fixture f;
    LogCapture log;
    f.h.feed(serverCommand("reject", 0, {nul(), obj(nullptr, {})}));
    f.h.feed(serverCommand("reject", 0, {nul(), obj(nullptr, {str("ipLock", "")})}));
    f.h.pump();
    EXPECT_TRUE(log.contains("[!] RTMP reject: (unknown)"));
    EXPECT_EQ(f.reports.kinds.size(), 1u); // one report per module
}

TEST(ConnectModule, ConnectionEventsReportOnce)
{
    // A socket error followed by a protocol error gives one report, of kind 0; the second event is
    // not reported again.
    Fixture f;
    rtmpclient_dispatch_event(f.h.client, RTMP_EVENT_SOCKET_ERROR);
    rtmpclient_dispatch_event(f.h.client, RTMP_EVENT_PROTOCOL_ERROR);
    EXPECT_EQ(f.reports.kinds, std::vector<int>{0});
}

TEST(ConnectModule, SignedConnectCarriesAVerifiableMac)
{
    // No handshake yet, so the MAC fields set below are in place before connect is built.
    Fixture f(false);
    rtmpmodule_connect_set(&f.m->macId, "mac-id");
    rtmpmodule_connect_set(&f.m->macKey, "secret key");
    rtmpmodule_connect_set(&f.m->macNonce, "nonce-1");
    rtmpmodule_connect_set(&f.m->apiKey, "api/key");
    f.m->apiKeyVersion = 2.5;

    // The arguments to sign. The expected request shows app added, keys sorted by name, the slash
    // in apiKey percent-encoded as %2F, the number printed with six decimals and the boolean as 1.
    AMFChain* args = chainOf({str("apiKey", "api/key"), num("apiKeyVersion", 2.5), amf_chain_boolean(nullptr, "reconnecting", 1),
                              str("deviceType", "desktop")});
    char request[2048];
    char signature[128];
    ASSERT_EQ(rtmpmodule_connect_sign(f.m, args, request, sizeof(request), signature), 1);
    EXPECT_STREQ(request, "connect?apiKey=api%2Fkey&apiKeyVersion=2.500000&app=live&deviceType=desktop&reconnecting=1");
    // Rebuilds the signed text (nonce, method, request, host and port, one per line, ending in
    // empty lines), then computes an HMAC-SHA1 under the 10-byte key "secret key" and
    // base64-encodes it.
    std::string normalized = std::string("nonce-1\nPOST\n") + request + "\n127.0.0.1\n1935\n\n\n";
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLength = 0;
    HMAC(EVP_sha1(), "secret key", 10, reinterpret_cast<const unsigned char*>(normalized.data()), normalized.size(), mac,
         &macLength);
    char expected[64];
    base64_encode(mac, macLength, expected, sizeof(expected));
    EXPECT_STREQ(signature, expected);
    amf_chain_free(args);

    f.h.handshake();
    auto messages = f.sent();
    ASSERT_EQ(messages.size(), 1u);
    AMFChain* chain = decodeBody(messages[0].body);
    AMFChain* sent = nullptr;
    ASSERT_EQ(amf_chain_get_object(chain, 4, &sent), 1);
    const char* macSig = nullptr;
    ASSERT_EQ(amf_chain_find_string(sent, "macSig", &macSig), 1);
    // A 20-byte SHA-1 MAC base64-encodes to 28 characters.
    EXPECT_EQ(strlen(macSig), 28u);
    EXPECT_EQ(amf_chain_find_compare(sent, "macId", "mac-id"), 0);
    // macSig is appended as the last key of the arguments object.
    AMFChain* last = amf_chain_last(sent);
    EXPECT_STREQ(last->key, "macSig");
    amf_chain_free(chain);
}
