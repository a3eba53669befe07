// The IRC client against the fake service's chat server: registration with a session id or a
// password, joining, history, messages both ways, pings, refusals and over-long lines.

#include "RTMPC/irc/ircclient.h"
#include "tests/RTMPC/support/rtmpc_test_support.h"
#include "tests/support/fake_service.h"
#include "tests/support/irc_fake.h"
#include "tests/support/pump.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

using testing_support::FakeEvent;
using testing_support::FakeService;
using testing_support::FakeServiceOptions;
using testing_support::startIrcFake;
using testing_support::pumpUntil;

namespace {

using Lines = std::vector<std::string>;

// One IRC client whose callbacks are recorded as lines.
class ChatPeer {
public:
    // Both the user name and the nick get the same text, which is why the fake later sees lines
    // such as "USER alice alice alice ..." and "NICK alice". The client is only built and
    // configured here; the constructor does not start it.
    ChatPeer(const FakeService& fake, const char* nick, const char* sessionId, const char* password = nullptr)
    {
        client = ircclient_new();
        ircclient_set(&client->server, fake.ircHost().c_str());
        client->port = fake.ircPort();
        ircclient_set(&client->room, "room");
        ircclient_set(&client->username, nick);
        ircclient_set(&client->nick, nick);
        ircclient_set(&client->session_id, sessionId);
        ircclient_set(&client->password, password);
        // The callbacks are captureless lambdas, so they carry no pointer to this peer; user_data
        // is how self() finds the peer again inside each callback.
        client->user_data = this;
        // The client calls this for the nick's own outgoing text as well, so after a send the
        // first test expects "message <alice> ..." just before "sent <alice> ...".
        client->on_message = [](IRCClient* c, const char* m, const char* n) {
            self(c)->note(std::string("message <") + n + "> " + m);
        };
        client->on_message_sent = [](IRCClient* c, const char* m, const char* n) {
            self(c)->note(std::string("sent <") + n + "> " + m);
        };
        // The code is recorded as a number, so the tests can compare against strings such as
        // "error 0" or "error 2".
        client->on_error = [](IRCClient* c, int32_t code) { self(c)->note("error " + std::to_string(code)); };
    }
    // The client is stopped before it is freed. ALostConnectionIsReported has already stopped its
    // client, so there this call runs on a client that is already stopped.
    ~ChatPeer()
    {
        ircclient_stop(client);
        ircclient_free(client);
    }
    // Returns a copy taken under the mutex, so the caller can keep reading it while later
    // callbacks append to lines_.
    Lines lines() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    bool saw(const std::string& line) const
    {
        // Each call takes a fresh snapshot, so pumpUntil can poll saw() until a callback has
        // recorded the wanted line.
        auto all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
    // Reads the client's state directly, without lines_ or the mutex.
    bool joined() const { return client->state == IRC_STATE_JOINED; }

    IRCClient* client;

private:
    static ChatPeer* self(IRCClient* c) { return static_cast<ChatPeer*>(c->user_data); }
    void note(const std::string& line)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(line);
    }
    // The mutex is mutable so that the const lines() can lock it.
    mutable std::mutex mutex_;
    Lines lines_;
};

// The control port reads one JSON object per line.
bool act(const FakeService& fake, std::string actions, const char* conn = "last")
{
    // Only real newline characters from multi-line raw strings are turned into spaces. The "\r\n"
    // written inside JSON strings are two-character escapes, so they reach the fake unchanged and
    // it turns them into CR LF.
    std::replace(actions.begin(), actions.end(), '\n', ' ');
    // The request comes out as {"side": "irc", "conn": "last", "actions": [...]}. act() fails when
    // the control port gives no answer or the answer's "ok" is not true.
    auto answer = fake.control(std::string(R"({"side": "irc", "conn": ")") + conn + R"(", "actions": )" + actions + "}");
    return answer && (*answer)["ok"].asBool();
}

// The lines the fake received from its connection `conn`.
Lines received(const FakeService& fake, int conn)
{
    // Connections are numbered in the order they were opened: in the first test alice's is 1 and
    // carol's is 2.
    Lines out;
    for (const FakeEvent& e : fake.events("line"))
        if (e["conn"].asInt() == conn)
            out.push_back(e["line"].asString());
    return out;
}

TEST(IrcWithFake, JoinsReadsHistoryAndTalks)
{
    rtmpc_test::InstanceScope instance;
    rtmpc_test::LogCapture log;
    // The session "s-alice" maps to the nick alice, and the room history holds one line from bob.
    // That line comes back as "message <bob> earlier".
    auto fake = startIrcFake(R"({"irc": {"sessions": {"s-alice": "alice"}, "history": [{"nick": "bob", "text": "earlier"}]}})");
    ASSERT_TRUE(fake);
    ChatPeer alice(*fake, "alice", "s-alice");
    // With show_log set, the client sends "SHOWLOG #room" after MODE and passes the history on. In
    // the expected list for connection 2, carol, who does not set it, sends no SHOWLOG.
    alice.client->show_log = 1;
    // Sent before the connection exists: queued, and out right after the join.
    EXPECT_EQ(ircclient_send_message(alice.client, nullptr), 1);
    // alice is never passed to ircclient_start. The fake still records her whole registration, so
    // these queued sends are what set her connection going.
    EXPECT_EQ(ircclient_send_message(alice.client, "first words"), 3);
    // The queued message is confirmed before the history line arrives, which matches the order the
    // expected list for alice checks at the end.
    ASSERT_TRUE(pumpUntil([&] { return alice.saw("sent <alice> first words"); })) << fake->logText();
    ASSERT_TRUE(pumpUntil([&] { return alice.saw("message <bob> earlier"); })) << fake->logText();
    EXPECT_EQ(ircclient_send_message(alice.client, "second"), 4);

    // carol is built with a session id, which is then cleared and replaced by a password, so she
    // registers the password way.
    ChatPeer carol(*fake, "carol", "s-carol", nullptr);
    ircclient_set(&carol.client->session_id, nullptr);
    ircclient_set(&carol.client->password, "pw");
    ircclient_start(carol.client);
    ASSERT_TRUE(pumpUntil([&] { return carol.joined(); })) << fake->logText();
    // The text contains ": " after its first word. This checks that only the colon that opens the
    // trailing part is taken as a separator, so "hello: all" arrives whole. "all" sends the line
    // to both connections.
    ASSERT_TRUE(act(*fake, R"([{"action": "say", "nick": "dave", "room": "room", "text": "hello: all"}])", "all"));
    ASSERT_TRUE(pumpUntil([&] { return alice.saw("message <dave> hello: all") && carol.saw("message <dave> hello: all"); }));
    // carol is joined by now, and a send in that state returns 4, as it does for "second".
    EXPECT_EQ(ircclient_send_message(carol.client, "from carol"), 4);
    ASSERT_TRUE(pumpUntil([&] { return alice.saw("message <carol> from carol"); }));

    // alice records no "sent" line for other people's messages. Her own texts each give a
    // "message" line followed by a "sent" line.
    EXPECT_EQ(alice.lines(), (Lines{"message <alice> first words", "sent <alice> first words", "message <bob> earlier",
                                    "message <alice> second", "sent <alice> second", "message <dave> hello: all",
                                    "message <carol> from carol"}));
    // The session id goes out as "PASS session_id:<id>" after USER and NICK. carol's password
    // instead rides on the NICK line ("NICK carol :pw"), with no PASS line. JOIN follows
    // registration in both cases.
    EXPECT_EQ(received(*fake, 1), (Lines{"USER alice alice alice :127.0.0.1", "NICK alice", "PASS session_id:s-alice",
                                         "JOIN #room", "MODE #room", "SHOWLOG #room", "PRIVMSG #room :first words",
                                         "PRIVMSG #room :second"}));
    EXPECT_EQ(received(*fake, 2), (Lines{"USER carol carol carol :127.0.0.1", "NICK carol :pw", "JOIN #room",
                                         "MODE #room", "PRIVMSG #room :from carol"}));
    EXPECT_TRUE(fake->faults().empty());
    // What was sent is logged, the credentials hidden.
    EXPECT_TRUE(log.contains("[irc> PASS ****"));
    EXPECT_TRUE(log.contains("[irc> NICK carol :****"));
    EXPECT_TRUE(log.contains("[irc> JOIN #room"));
    // Besides the masking, neither secret may appear anywhere in the captured log.
    EXPECT_FALSE(log.contains("s-alice"));
    EXPECT_FALSE(log.contains(":pw"));
}

TEST(IrcWithFake, PingsAreAnsweredAndLookalikesAreNot)
{
    rtmpc_test::InstanceScope instance;
    // With an empty script the fake still accepts the session "s" used below, since the join
    // succeeds.
    auto fake = startIrcFake("{}");
    ASSERT_TRUE(fake);
    ChatPeer peer(*fake, "pinged", "s");
    ircclient_start(peer.client);
    ASSERT_TRUE(pumpUntil([&] { return peer.joined(); })) << fake->logText();
    // Five lookalikes come first, and only the final real ping should be answered: a NOTICE whose
    // text begins with PING, an unasked-for PONG, a 2000-byte line, an empty line, and "PING
    // :evil" placed after 1025 filler bytes. That last one sits inside an over-long line, not at
    // the start of a line.
    ASSERT_TRUE(act(*fake, R"([{"action": "raw", "text": ":fake NOTICE pinged :PING soon\r\n"},
                               {"action": "raw", "text": ":fake PONG fake :early\r\n"},
                               {"action": "long_line", "bytes": 2000}, {"action": "raw", "text": "\r\n"},
                               {"action": "raw", "text": ")" + std::string(1025, 'x') + R"(PING :evil\r\n"},
                               {"action": "ping", "token": "abc"}])"));
    ASSERT_TRUE(fake->waitForEvent("line", [](const FakeEvent& e) { return e["command"].asString() == "PONG"; }));
    // A second ping works as a marker. Both pings use the same connection, so once "PONG last" has
    // arrived, any answer to an earlier lookalike would already be among the received lines.
    ASSERT_TRUE(act(*fake, R"([{"action": "ping", "token": "last"}])"));
    ASSERT_TRUE(fake->waitForEvent("line", [](const FakeEvent& e) { return e["line"].asString() == "PONG last"; }));
    Lines pongs;
    for (const auto& line : received(*fake, 1))
        if (line.rfind("PONG", 0) == 0)
            pongs.push_back(line);
    EXPECT_EQ(pongs, (Lines{"PONG abc", "PONG last"}));
    // The over-long and empty lines produce no callback at all, not even an error, and the client
    // stays joined.
    EXPECT_TRUE(peer.lines().empty());
    EXPECT_TRUE(peer.joined());
}

TEST(IrcWithFake, RefusalsAreReportedOnce)
{
    struct Case {
        const char* what;
        const char* script;
        const char* password;
        std::string error;
    } cases[] = {
        {"nick taken", R"({"irc": {"taken_nicks": ["eve"]}})", nullptr, "error 2"},
        {"session refused", R"({"irc": {"sessions": {}}})", nullptr, "error 1"},
        {"password refused", R"({"irc": {"passwords": {"eve": "right"}}})", "wrong", "error 1"},
        {"registered nick needed", R"({"irc": {"rooms": {"room": {"join": "need_registered"}}}})", nullptr, "error 4"},
        {"banned", R"({"irc": {"rooms": {"room": {"join": "banned"}}}})", nullptr, "error 3"},
    };
    for (auto& c : cases) {
        rtmpc_test::InstanceScope instance;
        auto fake = startIrcFake(c.script);
        ASSERT_TRUE(fake) << c.what;
        // Password cases register without a session id, and the others use the session "s-eve".
        ChatPeer peer(*fake, "eve", c.password ? nullptr : "s-eve", c.password);
        ircclient_start(peer.client);
        // Waits only for the first callback. The later check that exactly one line exists is what
        // shows the close adds nothing.
        ASSERT_TRUE(pumpUntil([&] { return !peer.lines().empty(); })) << c.what << fake->logText();
        // The server closing the connection afterwards is not a second error; sending is refused.
        ASSERT_TRUE(act(*fake, R"([{"action": "close"}])")) << c.what;
        ASSERT_TRUE(fake->waitForEvent("closed")) << c.what;
        // A client that has failed refuses the send with 0 and queues nothing, as the state table
        // in the lines test also shows.
        EXPECT_EQ(ircclient_send_message(peer.client, "x"), 0) << c.what;
        EXPECT_EQ(peer.lines(), (Lines{c.error})) << c.what;
    }
}

TEST(IrcWithFake, ALostConnectionIsReported)
{
    rtmpc_test::InstanceScope instance;
    auto fake = startIrcFake("{}");
    ASSERT_TRUE(fake);
    ChatPeer peer(*fake, "frank", "s");
    ircclient_start(peer.client);
    ASSERT_TRUE(pumpUntil([&] { return peer.joined(); })) << fake->logText();
    // "reset" drops the connection abruptly. The client reports this as error 0, unlike the
    // refusal codes 1 to 4.
    ASSERT_TRUE(act(*fake, R"([{"action": "reset"}])"));
    ASSERT_TRUE(pumpUntil([&] { return peer.saw("error 0"); }));
    // A stopped client says nothing more.
    ircclient_stop(peer.client);
    EXPECT_EQ(peer.lines(), (Lines{"error 0"}));
}

} // namespace
