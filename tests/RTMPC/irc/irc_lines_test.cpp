// How the IRC client reads server lines in each state: what it answers, which state follows and
// what its owner is told.

#include "RTMPC/irc/ircclient.h"
#include "tests/RTMPC/support/rtmpc_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Keeps every callback in the order it fired, in the same "message <n> text", "sent <n> text" and
// "error N" forms that the fake-server test uses.
struct Seen {
    std::vector<std::string> calls;
};

// The client never connects. Its state is set by hand so that ircclient_handle_line can be fed one
// line in any state, and no user name, session id or password is set.
IRCClient* makeClient(Seen* seen, int state, bool showLog = false)
{
    IRCClient* c = ircclient_new();
    ircclient_set(&c->server, "chat.test");
    ircclient_set(&c->room, "room");
    ircclient_set(&c->nick, "me");
    // Going by the section comments in the tables below, the cases use 2 while registering, 3
    // while joining and 4 once joined.
    c->state = state;
    c->show_log = showLog ? 1 : 0;
    c->user_data = seen;
    c->on_message = [](IRCClient* c, const char* m, const char* n) {
        static_cast<Seen*>(c->user_data)->calls.push_back(std::string("message <") + n + "> " + m);
    };
    c->on_message_sent = [](IRCClient* c, const char* m, const char* n) {
        static_cast<Seen*>(c->user_data)->calls.push_back(std::string("sent <") + n + "> " + m);
    };
    c->on_error = [](IRCClient* c, int32_t code) {
        static_cast<Seen*>(c->user_data)->calls.push_back("error " + std::to_string(code));
    };
    return c;
}

std::vector<std::string> queued(Deque* q)
{
    std::vector<std::string> out;
    // Drains the whole deque and releases each buffer, so nothing queued is left for
    // ircclient_free. The text is taken from the buffer's size, which includes the trailing "\n".
    while (auto* b = static_cast<DataBuffer*>(deque_pop_front(q))) {
        out.emplace_back(reinterpret_cast<char*>(b->data), b->size);
        databuffer_release(b);
    }
    return out;
}

TEST(IrcLines, EachStateReadsItsReplies)
{
    struct Case {
        int state;
        const char* line;
        bool showLog;
        int nextState;
        std::vector<std::string> commands;
        std::vector<std::string> calls;
        bool failed;
    };
    // For example, "PING" without a token is answered "PONG \n", with an empty token. 376 or 422
    // moves state 2 to 3 and queues JOIN. 366 queues MODE, and 329 moves on to 4 and queues
    // SHOWLOG only when showLog is set. A 433 matters only while registering, and a 477 only while
    // joining. History lines (851) reach on_message only when showLog is set.
    const Case cases[] = {
        // Keep-alive, in any state.
        {2, "PING :abc", false, 2, {"PONG abc\n"}, {}, false},
        {4, "PING", false, 4, {"PONG \n"}, {}, false},
        {4, ":chat.test PONG chat.test :abc", false, 4, {}, {}, false},
        {4, ":chat.test NOTICE me :PING me later", false, 4, {}, {}, false},
        // Registration.
        {2, ":chat.test 001 me :Welcome", false, 2, {}, {}, false},
        {2, ":chat.test 376 me :End of MOTD", false, 3, {"JOIN #room\n"}, {}, false},
        {2, ":chat.test 422 me :No MOTD", false, 3, {"JOIN #room\n"}, {}, false},
        {2, ":chat.test 433 * me :Nickname is already in use", false, 2, {}, {"error 2"}, true},
        {2, ":chat.test 464 me :Password incorrect", false, 2, {}, {"error 1"}, true},
        {2, ":chat.test 477 me :odd here", false, 2, {}, {}, false},
        // Joining.
        {3, ":chat.test 366 me #room :End of NAMES", false, 3, {"MODE #room\n"}, {}, false},
        {3, ":chat.test 329 me #room 1700000000", false, 4, {}, {}, false},
        {3, ":chat.test 329 me #room 1700000000", true, 4, {"SHOWLOG #room\n"}, {}, false},
        {3, ":chat.test 477 me #room :Need a registered nick", false, 3, {}, {"error 4"}, true},
        {3, ":chat.test 474 me #room :Banned", false, 3, {}, {"error 3"}, true},
        {3, ":chat.test 403 me #room :No such channel", false, 3, {}, {"error 3"}, true},
        {3, ":chat.test 433 * me :late", false, 3, {}, {}, false},
        // Channel messages only once joined.
        {4, ":bob!b@host PRIVMSG #room :hello there", false, 4, {}, {"message <bob> hello there"}, false},
        {4, ":bob!b@host PRIVMSG #room :a: b", false, 4, {}, {"message <bob> a: b"}, false},
        {3, ":bob!b@host PRIVMSG #room :hello there", false, 3, {}, {}, false},
        {4, ":bob!b@host PRIVMSG me :private", false, 4, {}, {}, false},
        {4, ":bob!b@host PRIVMSG #room no colon", false, 4, {}, {}, false},
        // History.
        {4, ":chat.test 851 me #room :<carol> earlier words", true, 4, {}, {"message <carol> earlier words"}, false},
        {4, ":chat.test 851 me #room :<carol> earlier words", false, 4, {}, {}, false},
        // Lines without a command token.
        {2, "garbage", false, 2, {}, {}, false},
        {2, ":only-one-space", false, 2, {}, {}, false},
    };
    for (const auto& k : cases) {
        Seen seen;
        IRCClient* c = makeClient(&seen, k.state, k.showLog);
        // ircclient_handle_line takes a non-const char*. Copying into a std::string gives it a
        // writable buffer instead of a string literal.
        std::string line = k.line;
        ircclient_handle_line(c, line.data());
        EXPECT_EQ(c->state, k.nextState) << k.line;
        // Control lines are queued on commands, separate from the chat deque, and each ends in a
        // single "\n".
        EXPECT_EQ(queued(c->commands), k.commands) << k.line;
        EXPECT_EQ(seen.calls, k.calls) << k.line;
        // Every refusal case sets failed, and the cases that call nothing leave it clear.
        EXPECT_EQ(c->failed != 0, k.failed) << k.line;
        ircclient_free(c);
    }
}

TEST(IrcLines, SendingDependsOnTheState)
{
    rtmpc_test::InstanceScope instance;
    struct Case {
        int state;
        bool failed;
        const char* text;
        int result;
        std::vector<std::string> chat;
    };
    // In states 1 and 3 the text is queued and the call returns 3. Once joined it returns 4. A
    // null text returns 2 and queues nothing, and a failed client returns 0.
    const Case cases[] = {
        {4, false, "hi", 4, {"PRIVMSG #room :hi\n"}},
        {4, false, nullptr, 2, {}},
        {1, false, "early", 3, {"PRIVMSG #room :early\n"}},
        {3, false, "early", 3, {"PRIVMSG #room :early\n"}},
        {4, true, "refused", 0, {}},
        // A line break would start a second command on the server.
        {4, false, "one\r\nQUIT :bye", 4, {"PRIVMSG #room :one  QUIT :bye\n"}},
    };
    for (const auto& k : cases) {
        Seen seen;
        IRCClient* c = makeClient(&seen, k.state);
        c->failed = k.failed;
        EXPECT_EQ(ircclient_send_message(c, k.text), k.result);
        EXPECT_EQ(queued(c->chat), k.chat);
        ircclient_free(c);
    }
    // A null client is answered 0 rather than being dereferenced.
    EXPECT_EQ(ircclient_send_message(nullptr, "x"), 0);
}

TEST(IrcLines, OverlongTextsAreCutOrRefused)
{
    Seen seen;
    IRCClient* c = makeClient(&seen, 4);
    // A message longer than a line is cut, never at a UTF-8 continuation byte, and keeps its end.
    std::string text;
    // Builds 1100 bytes out of 550 copies of one two-byte sequence, too long for a single line.
    while (text.size() < 1100)
        text += "\xc3\xa9";
    EXPECT_EQ(ircclient_send_message(c, text.c_str()), 4);
    auto chat = queued(c->chat);
    ASSERT_EQ(chat.size(), 1u);
    // The whole queued line, "\n" included, stays within 1023 bytes.
    EXPECT_LE(chat[0].size(), 1023u);
    EXPECT_EQ(chat[0].back(), '\n');
    std::string body = chat[0].substr(strlen("PRIVMSG #room :"), chat[0].size() - strlen("PRIVMSG #room :") - 1);
    // An even body length means the cut fell between two sequences, never inside one.
    EXPECT_EQ(body.size() % 2, 0u);
    EXPECT_EQ(body.substr(0, 2), "\xc3\xa9");

    rtmpc_test::LogCapture log;
    // "JOIN #" plus 1021 characters is 1027 bytes before the "\n". That is over the limit, so
    // nothing is queued and only a warning is logged.
    ircclient_send_line(c, "JOIN #%s", std::string(1021, 'r').c_str());
    EXPECT_TRUE(queued(c->commands).empty());
    EXPECT_TRUE(log.contains("[!] IRC message too long"));
    // "JOIN #" plus 1016 characters is 1022 bytes, 1023 with the "\n", which is still accepted.
    ircclient_send_line(c, "JOIN #%s", std::string(1016, 'r').c_str());
    EXPECT_EQ(queued(c->commands).size(), 1u);
    ircclient_free(c);
}

TEST(IrcLines, StartNeedsServerUserNickAndACredential)
{
    struct Case {
        const char* what;
        void (*strip)(IRCClient*);
    } cases[] = {
        {"no server", [](IRCClient* c) { ircclient_set(&c->server, nullptr); }},
        {"no user", [](IRCClient* c) { ircclient_set(&c->username, nullptr); }},
        {"no nick", [](IRCClient* c) { ircclient_set(&c->nick, nullptr); }},
        {"no credential", [](IRCClient* c) { ircclient_set(&c->password, nullptr); }},
    };
    for (auto& k : cases) {
        rtmpc_test::LogCapture log;
        Seen seen;
        IRCClient* c = makeClient(&seen, 0);
        // Each case starts with everything ircclient_start needs and then removes one item.
        // makeClient sets no session id, so removing the password leaves no credential at all.
        ircclient_set(&c->username, "user");
        ircclient_set(&c->password, "secret");
        k.strip(c);
        ircclient_start(c);
        // A refused start leaves state 0 and opens no stream.
        EXPECT_EQ(c->state, 0) << k.what;
        EXPECT_EQ(c->stream, nullptr) << k.what;
        EXPECT_TRUE(log.contains("[-] ircclient_start: unable to connect: missing credentials or server name")) << k.what;
        ircclient_free(c);
    }
}

} // namespace
