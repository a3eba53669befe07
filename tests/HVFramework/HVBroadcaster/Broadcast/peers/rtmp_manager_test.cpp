// The RTMP session manager over real sockets: publishing to nginx-rtmp (also on ports other than
// 1935, over IPv4 and IPv6), reconnecting to the same server after nginx was killed and started
// again, refusing a bad URL, and retrying a refused port until the window closes on the manual
// clock, with the reason in words logged once as a warning. The URL forms as a table.

#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCRtmpSender.h"
#include "HVFramework/HVBroadcaster/Classes/Broadcast/RtmpManager.h"
#include "platform/foundation/log_text.h"
#include "platform/foundation/secret_text.h"
#include "tests/HVFramework/HVBroadcaster/Classes/Media/CoreMedia/media_test_support.h"
#include "tests/HVFramework/HVBroadcaster/Broadcast/peers/rtmp_manager_recorder.h"
#include "tests/RTMPC/support/rtmpc_test_support.h"
#include "tests/support/ingest_urls.h"
#include "tests/support/pump.h"
#include "tests/support/real_time.h"
#include "tests/support/rtmp_peers.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <utility>
#include <vector>

using testing_support::pumpUntil;
using namespace std::chrono_literals;

namespace {

const char kManagerNginxAddress[] = "127.0.0.171";
const char kSilentAddress[] = "127.0.0.172"; // nothing listens here: connections are refused
const char kPortAddress[] = "127.0.0.184";   // nginx on ports of its own, not 1935
const int kIpv4Port = 19351;
const int kIpv6Port = 19352;

using Recorder = RtmpManagerRecorder;

TEST(RtmpManagerPeer, PublishesAndReconnectsToTheSameServerAfterNginxRestarts)
{
    rtmpc_test::InstanceScope instance;
    testing_support::NginxRtmpServer nginx;
    ASSERT_TRUE(nginx.start(kManagerNginxAddress)) << nginx.errorLogText();
    auto manager = RtmpManager::createWithRtmpUrl(std::string("rtmp://") + kManagerNginxAddress + "/live", "key-1");
    auto recorder = Recorder::create();
    manager->addListener(recorder);

    manager->start();
    EXPECT_EQ(manager->state(), 1);
    EXPECT_GE(manager->streamNamePrefix(), 1000);
    EXPECT_LE(manager->streamNamePrefix(), 9999);
    ASSERT_TRUE(pumpUntil([&] { return manager->state() == 2; }, 10s)) << nginx.errorLogText();
    EXPECT_EQ(recorder->connected, 1);
    EXPECT_EQ(manager->connectionLostTime(), 0u);
    ASSERT_NE(manager->broadcasterModule(), nullptr);
    EXPECT_EQ(manager->broadcasterModule()->streamPublished.load(), 1);

    auto log = BroadcastLogCapture::install();
    nginx.stop();
    ASSERT_TRUE(pumpUntil([&] { return recorder->disconnected > 0; }, 10s));
    EXPECT_EQ(manager->state(), 3);
    // A connection made and then lost is a warning at once: viewers see it now.
    EXPECT_FALSE(log->matching("RTMP connection failed: ", 3).empty());
    log->uninstall();
    EXPECT_NE(manager->connectionLostTime(), 0u);
    ASSERT_TRUE(nginx.start(kManagerNginxAddress)) << nginx.errorLogText();
    // The retries (every second) reach the same URL once nginx listens again.
    ASSERT_TRUE(pumpUntil([&] { return manager->state() == 2; }, 15s)) << nginx.errorLogText();
    EXPECT_EQ(recorder->connected, 2);
    EXPECT_EQ(recorder->connectionErrors, 0);
    EXPECT_EQ(manager->rtmpUrl(), std::string("rtmp://") + kManagerNginxAddress + "/live");

    manager->stop();
    EXPECT_EQ(manager->state(), 0);
    EXPECT_EQ(manager->rtmpClient(), nullptr);
    EXPECT_TRUE(manager->rtmpUrl().empty());
    // Commands without a connection do nothing.
    manager->startBroadcast();
    manager->startRecord();
    EXPECT_EQ(manager->bytesQueued(), 0.0);
    EXPECT_EQ(manager->bytesSent(), 0.0);
    EXPECT_EQ(manager->bytesInSocketBuffer(), 0.0);
}

// A frame sender is handed the manager's client once the stream is published, as the broadcaster
// does at state 2, and hears nothing after: the connection then ends by a stop, by a reconnect
// (which makes the next client at once) or with the manager itself. Its next picture finds no
// client and is dropped (counted, its payload left with the frame), never queued in a freed one.
TEST(RtmpManagerPeer, ASenderNeverReachesAClientWhoseConnectionEnded)
{
    rtmpc_test::InstanceScope instance;
    testing_support::NginxRtmpServer nginx;
    ASSERT_TRUE(nginx.start(kManagerNginxAddress)) << nginx.errorLogText();
    struct Case {
        const char* what;
        void (*end)(RtmpManagerRef&);
    } cases[] = {
        {"stopped", [](RtmpManagerRef& manager) { manager->stop(); }},
        {"reconnecting", [](RtmpManagerRef& manager) { manager->reconnect(); }},
        {"gone", [](RtmpManagerRef& manager) { manager.reset(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto manager = RtmpManager::createWithRtmpUrl(std::string("rtmp://") + kManagerNginxAddress + "/live", "key-s");
        manager->start();
        ASSERT_TRUE(pumpUntil([&] { return manager->state() == 2; }, 10s)) << nginx.errorLogText();
        auto sender = BCRtmpSender::createWithRtmpClient(nullptr);
        sender->setRtmpClient(manager->clientSlot());
        using media_test::makeFrame;
        sender->pushFrame(makeFrame(MFFrame::kTypeVideo, 0, {0x17, 0x00, 0, 0, 0, 1, 0x4D, 0, 0x1F, 0xFF},
                                    MFFrame::kVideoConfiguration));
        sender->pushFrame(makeFrame(MFFrame::kTypeVideo, 0, {0x17, 0x01, 0, 0, 0, 0, 0, 0, 1, 0x65}));
        ASSERT_EQ(sender->picturesQueued(), 1u);
        ASSERT_TRUE(sender->hasRtmpClient());

        c.end(manager);
        auto picture = makeFrame(MFFrame::kTypeVideo, 33, {0x27, 0x01, 0, 0, 0, 0, 0, 0, 1, 0x41});
        sender->pushFrame(picture);
        EXPECT_FALSE(sender->hasRtmpClient());
        EXPECT_EQ(sender->picturesQueued(), 1u);
        EXPECT_EQ(sender->picturesDropped(), 1u);
        EXPECT_EQ(picture->dataSize(), 10u);
        if (manager) {
            manager->stop();
        }
    }
}

// nginx stopped where it stands (SIGSTOP) while a stream of 60 kB a second flows: the connection
// stays open and nothing is read. Some 8 s on, long before the socket's 40 s inactivity time-out,
// the manager says the server takes nothing (one warning in the log); let go on, the server reads
// and acknowledges again and the manager takes it back at its next sample, on the same connection.
TEST(RtmpManagerPeer, AStoppedNginxIsSaidToTakeNothingWithinTenSecondsAndTakenBackWhenItGoesOn)
{
    rtmpc_test::InstanceScope instance;
    auto log = BroadcastLogCapture::install();
    testing_support::NginxRtmpServer nginx;
    ASSERT_TRUE(nginx.start(kManagerNginxAddress)) << nginx.errorLogText();
    auto manager = RtmpManager::createWithRtmpUrl(std::string("rtmp://") + kManagerNginxAddress + "/live", "key-stall");
    auto recorder = Recorder::create();
    manager->addListener(recorder);
    manager->start();
    ASSERT_TRUE(pumpUntil([&] { return manager->state() == 2; }, 10s)) << nginx.errorLogText();
    auto sender = BCRtmpSender::createWithRtmpClient(nullptr);
    sender->setRtmpClient(manager->clientSlot());
    using media_test::makeFrame;
    sender->pushFrame(makeFrame(MFFrame::kTypeVideo, 0, {0x17, 0x00, 0, 0, 0, 1, 0x4D, 0, 0x1F, 0xFF},
                                MFFrame::kVideoConfiguration));
    const auto begin = std::chrono::steady_clock::now();
    std::uint64_t sentMs = 0;
    // Pictures of 2 kB at 30 a second on the stream's clock, as time passes.
    auto feed = [&] {
        const auto now = std::uint64_t(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count());
        for (; sentMs <= now; sentMs += 33) {
            std::vector<std::uint8_t> picture(2000, 0x41);
            picture[0] = sentMs % 990 == 0 ? 0x17 : 0x27;
            picture[1] = 0x01;
            sender->pushFrame(makeFrame(MFFrame::kTypeVideo, sentMs, std::move(picture),
                                        sentMs % 990 == 0 ? MFFrame::kVideoKeyFrame : MFFrame::kVideoInterFrame));
        }
    };
    // Three seconds of a server that reads: nothing said.
    pumpUntil([&] { feed(); return manager->ingestStalled() || std::chrono::steady_clock::now() - begin > 3s; }, 10s);
    ASSERT_FALSE(manager->ingestStalled());
    ASSERT_GT(sender->picturesQueued(), 60u);

    ASSERT_EQ(::kill(nginx.pid(), SIGSTOP), 0);
    struct ContinueAtExit {
        int pid;
        ~ContinueAtExit() { ::kill(pid, SIGCONT); }
    } continueAtExit{nginx.pid()};
    const auto stoppedAt = std::chrono::steady_clock::now();
    EXPECT_TRUE(pumpUntil([&] { feed(); return manager->ingestStalled(); }, testing_support::realTimeBound(12s)));
    const double saidAfter = std::chrono::duration<double>(std::chrono::steady_clock::now() - stoppedAt).count();
    EXPECT_GE(saidAfter, 7.5) << "nothing is said before 8 s without a word from the server";
    EXPECT_EQ(manager->state(), 2);
    EXPECT_EQ(recorder->ingestStalls, std::vector<bool>{true});
    EXPECT_EQ(log->matching("takes nothing", 3).size(), 1u);

    ::kill(nginx.pid(), SIGCONT);
    const auto continuedAt = std::chrono::steady_clock::now();
    EXPECT_TRUE(pumpUntil([&] { feed(); return !manager->ingestStalled(); }, testing_support::realTimeBound(5s)));
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - continuedAt).count(),
              testing_support::realTimeBound(2.5))
        << "taken back at the next sample of the second";
    EXPECT_EQ(recorder->ingestStalls, (std::vector<bool>{true, false}));
    EXPECT_EQ(manager->state(), 2);
    EXPECT_EQ(recorder->disconnected, 0) << "the same connection throughout";

    manager->stop();
    EXPECT_FALSE(manager->ingestStalled());
}

TEST(RtmpManagerPeer, InvalidUrlIsRefusedWithoutAClientAndNotRetried)
{
    platform::ManualClockScope clock;
    auto log = BroadcastLogCapture::install();
    struct Case {
        Case(std::string u, std::string w, std::string l = {})
            : url(std::move(u)), why(std::move(w)), logged(std::move(l))
        {
        }
        std::string url;
        std::string why;    // what the refusal's log line says after the URL
        std::string logged; // the URL as the line shows it, when not as it is
    } cases[] = {
        {"not a url", "not a URL: no \"rtmp://\" at its start"},
        {"rtmp://host", "the URL has no application after its host (rtmp://host/application)"},
        {"http://127.0.0.172/live", "the scheme \"http\" is not rtmp: the URL must start with \"rtmp://\""},
        {"rtmps://127.0.0.172/live", "rtmps:// (RTMP over TLS) is not supported: the URL must start with \"rtmp://\""},
        {"rtmp:///live", "the URL has no host"},
        {"rtmp://h", "the URL has no application after its host (rtmp://host/application)"},
        {"rtmp://127.0.0.172:0/live", "the port \"0\" is not a number from 1 to 65535"},
        {"rtmp://127.0.0.172:65536/live", "the port \"65536\" is not a number from 1 to 65535"},
        {"rtmp://127.0.0.172:99999/live", "the port \"99999\" is not a number from 1 to 65535"},
        {"rtmp://127.0.0.172:abc/live", "the port \"abc\" is not a number from 1 to 65535"},
        {"rtmp://127.0.0.172:/live", "the port \"\" is not a number from 1 to 65535"},
        {"rtmp://127.0.0.172:19x5/live", "the port \"19x5\" is not a number from 1 to 65535"},
        {"rtmp://[::1/live", "the host \"[::1\" lacks its closing \"]\""},
        {"rtmp://::1:1935/live", "the host \"::1:1935\" has more than one \":\" (an IPv6 address goes in [brackets])"},
        {"rtmp://ho st/live", "the host \"ho st\" is not a host name or an address"},
        // Neither a user part nor a control character reaches the log: the password would be in
        // every log and terminal, a newline would start a forged line, ESC or CR steer the terminal.
        {"rtmp://user:secret@127.0.0.172/live", "the URL carries user information before its host (not supported)",
         "rtmp://127.0.0.172/live"},
        {"rtmp://user@127.0.0.173/live", "the URL carries user information before its host (not supported)",
         "rtmp://127.0.0.173/live"},
        {"rtmp://user:secret@[::1]:19352/live", "the URL carries user information before its host (not supported)",
         "rtmp://[::1]:19352/live"},
        {"rtmp://127.0.0.172/live\n[E] [2026-01-01 00:00:00 +0000] forged", "the URL holds a control character",
         "rtmp://127.0.0.172/live\\n[E] [2026-01-01 00:00:00 +0000] forged"},
        {"rtmp://127.0.0.172/live\r[E] forged", "the URL holds a control character",
         "rtmp://127.0.0.172/live\\r[E] forged"},
        {"rtmp://127.0.0.172/\x1b[2Jlive", "the URL holds a control character", "rtmp://127.0.0.172/\\x1b[2Jlive"},
        {"rtmp://127.0.0.172/li\tve", "the URL holds a control character", "rtmp://127.0.0.172/li\\tve"},
        {std::string("rtmp://127.0.0.172\0evil/live", 28), "the URL holds a control character",
         "rtmp://127.0.0.172\\0evil/live"},
        {"rtmp://127.0.0.172/live\x7f", "the URL holds a control character", "rtmp://127.0.0.172/live\\x7f"},
        {"rtmp://127.0.0.172:19\xff/live", "the port \"19\\xff\" is not a number from 1 to 65535",
         "rtmp://127.0.0.172:19\\xff/live"},
        // A long value is cut, in the URL and in the reason alike.
        {"rtmp://127.0.0.172:" + std::string(300, '9') + "/live",
         "the port \"" + std::string(80, '9') + "...\" is not a number from 1 to 65535",
         "rtmp://127.0.0.172:" + std::string(256 - 19, '9') + "..."},
    };
    for (const auto& [url, why, logged] : cases) {
        SCOPED_TRACE(url);
        auto manager = RtmpManager::createWithRtmpUrl(url, "key");
        auto recorder = Recorder::create();
        manager->addListener(recorder);
        manager->start();
        EXPECT_EQ(manager->state(), 0) << url;
        EXPECT_EQ(manager->rtmpClient(), nullptr);
        EXPECT_EQ(recorder->connectionErrors, 1);
        clock.advance(30s);
        EXPECT_EQ(manager->rtmpClient(), nullptr);
        EXPECT_EQ(recorder->connectionErrors, 1);
        // Started again (a broadcast asked for): refused again at once, nothing left pending.
        manager->start();
        EXPECT_EQ(manager->state(), 0) << url;
        EXPECT_EQ(recorder->connectionErrors, 2);
        clock.advance(30s);
        EXPECT_EQ(manager->rtmpClient(), nullptr);
        EXPECT_EQ(recorder->disconnected, 0);
        EXPECT_EQ(recorder->connectionErrors, 2);
        // Each refusal says why, in words.
        const std::string shown = logged.empty() ? url : logged;
        EXPECT_EQ(log->matching("refusing invalid rtmp url: " + shown + ": " + why, 2).size(), 2u);
    }
    log->uninstall();
    for (const auto& line : log->matching("")) {
        EXPECT_EQ(line.message.find("secret"), std::string::npos) << line.message;
        EXPECT_EQ(line.message.find_first_of(std::string("\0\t\n\r\x1b\x7f\xff", 7)), std::string::npos)
            << line.message;
    }
    EXPECT_TRUE(RtmpManager::isValidRtmpUrl("rtmp://h/a"));
    EXPECT_FALSE(RtmpManager::isValidRtmpUrl("rtmp://ha"));
    EXPECT_FALSE(RtmpManager::isValidRtmpUrl("rtmps://h/a"));
}

TEST(RtmpManagerUrl, HostPortAndApplicationOfEachForm)
{
    struct Case {
        const char* url;
        bool valid;
        const char* host;
        int port;
        const char* application;
    } cases[] = {
        {"rtmp://127.0.0.1/live", true, "127.0.0.1", 1935, "live"},
        {"rtmp://127.0.0.1:1935/live", true, "127.0.0.1", 1935, "live"},
        {"rtmp://ingest.example.com:19350/live/extra", true, "ingest.example.com", 19350, "live/extra"},
        {"rtmp://h:1/a", true, "h", 1, "a"},
        {"rtmp://h:65535/a", true, "h", 65535, "a"},
        {"rtmp://h:00080/a", true, "h", 80, "a"},
        {"rtmp://[::1]/live", true, "::1", 1935, "live"},
        {"rtmp://[::1]:19352/live", true, "::1", 19352, "live"},
        {"rtmp://[2001:db8::7]:443/app", true, "2001:db8::7", 443, "app"},
        {"rtmp://h/a", true, "h", 1935, "a"},
        {"rtmp://h:0/a", false, "", 0, ""},
        {"rtmp://h:65536/a", false, "", 0, ""},
        {"rtmp://h:999999/a", false, "", 0, ""},
        {"rtmp://h:/a", false, "", 0, ""},
        {"rtmp://h:-1/a", false, "", 0, ""},
        {"rtmp://h:+80/a", false, "", 0, ""},
        {"rtmp://h:80x/a", false, "", 0, ""},
        {"rtmp://h:80:81/a", false, "", 0, ""},
        {"rtmp://:1935/live", false, "", 0, ""},
        {"rtmp://::1/live", false, "", 0, ""},
        {"rtmp://[::1/live", false, "", 0, ""},
        {"rtmp://[]:1935/live", false, "", 0, ""},
        {"rtmp://[host]:1935/live", false, "", 0, ""},
        {"rtmp://[::1]x/live", false, "", 0, ""},
        {"rtmp://[::1]:/live", false, "", 0, ""},
        {"rtmp://h:1935/", false, "", 0, ""},
        {"rtmp://h:1935", false, "", 0, ""},
        {"rtmps://h:1935/a", false, "", 0, ""},
        {"rtmp://ho st/live", false, "", 0, ""},
        {"rtmp://user@h/live", false, "", 0, ""},
        {"rtmp://h\x01x/live", false, "", 0, ""},
        {"rtmp://h/li\nve", false, "", 0, ""},
        {"rtmp://in-gest_1.example/live", true, "in-gest_1.example", 1935, "live"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto address = RtmpManager::parseRtmpUrl(c.url);
        EXPECT_EQ(address.has_value(), c.valid);
        EXPECT_EQ(RtmpManager::isValidRtmpUrl(c.url), c.valid);
        if (address && c.valid) {
            EXPECT_EQ(address->host, c.host);
            EXPECT_EQ(address->port, c.port);
            EXPECT_EQ(address->application, c.application);
        }
    }
    // A NUL would cut the host or the application short where they go on as C strings.
    EXPECT_FALSE(RtmpManager::isValidRtmpUrl(std::string("rtmp://h\0evil/live", 18)));
    EXPECT_FALSE(RtmpManager::isValidRtmpUrl(std::string("rtmp://h/live\0x", 16)));
}

TEST(RtmpManagerUrl, RefusalsSayWhyWithoutRepeatingWhatShouldNotBeLogged)
{
    struct Case {
        std::string url;
        const char* why;
    } cases[] = {
        {"", "the URL is empty"},
        {"rtmp://h/li\nve", "the URL holds a control character"},
        {std::string("rtmp://h\0evil/live", 18), "the URL holds a control character"},
        // Neither the user information nor the password is quoted back.
        {"rtmp://user:secret@h/live", "the URL carries user information before its host (not supported)"},
        {"ftp://h/a", "the scheme \"ftp\" is not rtmp: the URL must start with \"rtmp://\""},
        {"\x7f\x80://h/a", "the URL holds a control character"},
        {"\x80\xff://h/a", "the scheme \"\\x80\\xff\" is not rtmp: the URL must start with \"rtmp://\""},
        {"a\\b\xc3\xa9://h/a", "the scheme \"a\\\\b\\xc3\\xa9\" is not rtmp: the URL must start with \"rtmp://\""},
        {"rtmp://[host]:1935/live", "the host \"[host]\" is not an IPv6 address"},
        {"rtmp://[::1]x/live", "the host \"[::1]x\" has more after its \"]\" than a port"},
        {"rtmp://h:+80/a", "the port \"+80\" is not a number from 1 to 65535"},
        {"rtmp://h:1935/", "the URL has no application after its host (rtmp://host/application)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        std::string why;
        EXPECT_FALSE(RtmpManager::parseRtmpUrl(c.url, &why));
        EXPECT_EQ(why, c.why);
    }
    std::string why = "untouched";
    EXPECT_TRUE(RtmpManager::parseRtmpUrl("rtmp://h/a", &why));
    EXPECT_EQ(why, "untouched");
}

// The table that ./tools/run.sh's --ingest check is tested on too: what the script lets through,
// the program takes, and what the script refuses, the program refuses.
TEST(RtmpManagerUrl, TakesExactlyWhatTheSharedTableAccepts)
{
    const auto table = testing_support::ingestUrlTable();
    EXPECT_EQ(table.problems, "");
    for (const auto& c : table.cases) {
        SCOPED_TRACE(c.written + " (" + c.note + ")");
        std::string why;
        const auto address = RtmpManager::parseRtmpUrl(c.url, &why);
        EXPECT_EQ(address.has_value(), c.accepted) << why;
        if (address) {
            EXPECT_NE(c.url.find(address->host), std::string::npos) << address->host;
            EXPECT_FALSE(address->application.empty());
            // The URL as its log lines quote it ("connecting to server: ..."), and as the last pass
            // over every line masks it where a line carried it whole: no password of its query.
            EXPECT_EQ(testing_support::shownPassword(c, platform::loggedURL(c.url)), "") << platform::loggedURL(c.url);
            const std::string carried = platform::maskSecretsInText("RTMP URL " + c.url + ", attempt 2");
            EXPECT_EQ(testing_support::shownPassword(c, carried), "") << carried;
        } else {
            EXPECT_FALSE(why.empty());
            // Neither the reason nor the URL as the refusal's log line quotes it shows a password,
            // nor a piece of one.
            EXPECT_EQ(testing_support::shownPassword(c, why), "") << why;
            EXPECT_EQ(testing_support::shownPassword(c, platform::loggedRefusedURL(c.url)), "") << platform::loggedRefusedURL(c.url);
        }
    }
}

// Ingest servers take credentials in the query: the session manager publishes with them (nginx
// takes the application without its query) and no line of the log shows them, the names kept.
TEST(RtmpManagerPeer, CredentialsInTheQueryReachTheServerAndNoLogLine)
{
    rtmpc_test::InstanceScope instance;
    testing_support::NginxRtmpServer nginx;
    ASSERT_TRUE(nginx.start(kManagerNginxAddress)) << nginx.errorLogText();
    const std::string base = std::string("rtmp://") + kManagerNginxAddress + ":1935/live?";
    struct Case {
        std::string query;
        std::string secret;
        std::string logged;
    } cases[] = {
        {"user=caster&password=hunter2-Qz", "hunter2-Qz", "user=***&password=***"},
        {"token=tk-9Zq4Wm", "tk-9Zq4Wm", "token=***"},
        {"pass=pa-7Rk2Lx", "pa-7Rk2Lx", "pass=***"},
        {"pwd=pw-3Jx8Nv", "pw-3Jx8Nv", "pwd=***"},
        {"auth=au-5Lm1Cs&x=1", "au-5Lm1Cs", "auth=***&x=***"},
        {"hx-8Wd2Kp", "hx-8Wd2Kp", "***"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto log = BroadcastLogCapture::install("");
        auto manager = RtmpManager::createWithRtmpUrl(base + c.query, "key-query");
        auto recorder = Recorder::create();
        manager->addListener(recorder);
        manager->start();
        ASSERT_TRUE(pumpUntil([&] { return manager->state() == 2 || recorder->disconnected > 0; }, 10s))
            << nginx.errorLogText();
        EXPECT_EQ(manager->state(), 2) << nginx.errorLogText();
        manager->stop();
        log->uninstall();
        EXPECT_FALSE(log->matching("connecting to server: " + base + c.logged).empty());
        for (const auto& line : log->matching(""))
            EXPECT_EQ(line.message.find(c.secret), std::string::npos) << line.message;
    }
}

TEST(RtmpManagerPeer, PublishesToNginxOnAPortOfItsOwn)
{
    struct Case {
        const char* address;
        int port;
        std::string url;
    } cases[] = {
        {kPortAddress, kIpv4Port, std::string("rtmp://") + kPortAddress + ":" + std::to_string(kIpv4Port) + "/live"},
        {"::1", kIpv6Port, "rtmp://[::1]:" + std::to_string(kIpv6Port) + "/live"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        rtmpc_test::InstanceScope instance;
        testing_support::NginxRtmpServer nginx;
        nginx.port = c.port;
        ASSERT_TRUE(nginx.start(c.address)) << nginx.errorLogText();
        auto manager = RtmpManager::createWithRtmpUrl(c.url, "key-port");
        auto recorder = Recorder::create();
        manager->addListener(recorder);
        manager->start();
        ASSERT_TRUE(pumpUntil([&] { return manager->state() == 2 || recorder->disconnected > 0; }, 10s))
            << nginx.errorLogText();
        EXPECT_EQ(manager->state(), 2) << nginx.errorLogText();
        EXPECT_EQ(recorder->disconnected, 0);
        ASSERT_NE(manager->rtmpClient(), nullptr);
        EXPECT_EQ(manager->rtmpClient()->port, c.port);
        EXPECT_STREQ(manager->rtmpClient()->server, c.address);
        ASSERT_NE(manager->broadcasterModule(), nullptr);
        EXPECT_EQ(manager->broadcasterModule()->streamPublished.load(), 1);
        manager->stop();
    }
}

TEST(RtmpManagerPeer, RefusedPortIsRetriedEverySecondUntilTheWindowCloses)
{
    rtmpc_test::InstanceScope instance;
    platform::ManualClockScope clock;
    auto log = BroadcastLogCapture::install();
    auto manager = RtmpManager::createWithRtmpUrl(std::string("rtmp://") + kSilentAddress + "/live", "key");
    auto recorder = Recorder::create();
    manager->addListener(recorder);
    manager->start();
    int losses = 0;
    // Each refusal is reported on the main thread; the retry waits a second of the manual clock.
    while (manager->state() != 0) {
        ASSERT_TRUE(pumpUntil([&] { return recorder->disconnected > losses; }, 10s)) << losses;
        losses = recorder->disconnected;
        if (manager->state() == 3) {
            ASSERT_NE(manager->rtmpClient(), nullptr);
            clock.advance(1s);
        }
        ASSERT_LT(losses, 40);
    }
    // Attempts at 0, 1, ..., 20 s were retried; the one at 21 s (past 20,001 ms) gives up.
    EXPECT_EQ(losses, 22);
    EXPECT_EQ(recorder->connectionErrors, 1);
    EXPECT_EQ(manager->rtmpClient(), nullptr);
    EXPECT_EQ(recorder->states.back(), 0);
    clock.advance(10s);
    EXPECT_EQ(manager->rtmpClient(), nullptr);
    // A start again that fails the same way and is stopped before the manager gives up (as the
    // application's start task does) adds no warning: the application warns for its start.
    manager->start();
    ASSERT_TRUE(pumpUntil([&] { return recorder->disconnected > losses; }, 10s));
    manager->stop();
    // Why, in words, once as a warning when the manager gave up; the first failure and the 22 that
    // failed the same way after it only in the full log.
    const std::string why = std::string("connection to ") + kSilentAddress + ":1935 failed: connection refused";
    const auto warnings = log->warnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, 3);
    EXPECT_EQ(warnings[0].message, "RTMP connection failed: " + why);
    EXPECT_EQ(log->matching("RTMP connection failed: " + why, 5).size(), 1u);
    EXPECT_EQ(log->matching("RTMP connection failed again: " + why, 5).size(), 22u);
    EXPECT_TRUE(log->matching("reason code").empty());
    log->uninstall();
}

TEST(RtmpManagerPeer, HostWithoutAnAddressIsLoggedInWords)
{
    // A name with an empty label has no address, and the resolver refuses it without asking a name
    // server: the lookup fails at once, and nothing leaves the machine.
    rtmpc_test::InstanceScope instance;
    platform::ManualClockScope clock;
    auto log = BroadcastLogCapture::install();
    auto manager = RtmpManager::createWithRtmpUrl("rtmp://nonexistent..invalid/live", "key");
    auto recorder = Recorder::create();
    manager->addListener(recorder);
    manager->start();
    ASSERT_TRUE(pumpUntil([&] { return recorder->disconnected == 1; }, 20s));
    EXPECT_EQ(manager->state(), 3);
    // In the full log while the manager retries; no warning until it gives up or the start fails.
    EXPECT_TRUE(log->warnings().empty());
    const auto failures = log->matching("RTMP connection failed: ", 5);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].message.rfind("RTMP connection failed: the host nonexistent..invalid has no address (", 0), 0u)
        << failures[0].message;
    EXPECT_TRUE(log->matching("reason code").empty());
    manager->stop();
    log->uninstall();
}

} // namespace
