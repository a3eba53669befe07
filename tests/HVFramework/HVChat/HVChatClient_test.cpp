// The chat client over the fake service's chat server: delegate calls on the main thread, the
// identity it registers with, new nicks after a taken one, errors, and events for clients that
// are gone.

#include "HVFramework/HVChat/HVChatClient.h"
#include "HVFramework/HVChat/HVChatSupport.h"
#include "HVFramework/HVChat/IRCHelper.h"
#include "HVFramework/HVFoundation/Diagnostics.h"
#include "platform/dispatch/dispatch_queue.h"
#include "tests/RTMPC/support/rtmpc_test_support.h"
#include "tests/support/fake_service.h"
#include "tests/support/irc_fake.h"
#include "tests/support/pump.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

using testing_support::FakeEvent;
using testing_support::FakeService;
using testing_support::FakeServiceOptions;
using testing_support::startIrcFake;
using testing_support::pumpUntil;

namespace {

using Lines = std::vector<std::string>;

// Turns each delegate call into one text line, in call order, so a test can compare whole
// sequences. Errors are also kept so their domain, code and text can be checked.
class RecordingDelegate : public HVChatClientDelegate {
public:
    void chatClientDidStart(HVChatClient&) override { note("start"); }
    void chatClientDidReceiveMessage(HVChatClient&, const std::shared_ptr<HVIRCMessage>& m) override
    {
        note("received <" + m->author() + "> " + m->text());
    }
    void chatClientDidSendMessage(HVChatClient&, const std::shared_ptr<HVIRCMessage>& m) override
    {
        note("sent <" + m->author() + "> " + m->text());
    }
    void chatClientDidFailConnectionWithError(HVChatClient&, const platform::ErrorRef& e) override
    {
        errors.push_back(e);
        note("connection error " + std::to_string(e->code()));
    }
    void chatClientDidFailAuthenticationWithError(HVChatClient&, const platform::ErrorRef& e) override
    {
        errors.push_back(e);
        note("authentication error " + std::to_string(e->code()));
    }
    bool saw(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }

    Lines lines;
    std::vector<platform::ErrorRef> errors;
    // Counts callbacks made off the main thread; the tests expect 0.
    int offMainThread = 0;

private:
    // Every callback passes through here, so the thread check covers all of them.
    void note(const std::string& line)
    {
        if (!platform::isMainThread())
            offMainThread++;
        lines.push_back(line);
    }
};

// Collects diagnostic logs under a mutex, because a log can be recorded from a worker thread.
class AssertRecorder : public DiagnosticRecorder {
public:
    void recordLog(const std::string& message) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        logs.push_back(message);
    }
    std::mutex mutex;
    Lines logs;
};

// The port is set on the IRC client after creation, because create takes only the host and room.
std::shared_ptr<HVChatClient> chatFor(const FakeService& fake, const std::string& room = "#room")
{
    auto client = HVChatClient::create(fake.ircHost(), room);
    client->ircClient()->port = fake.ircPort();
    return client;
}

// A client whose server is a loopback port nobody listens on.
std::shared_ptr<HVChatClient> unreachableChat()
{
    auto client = HVChatClient::create("127.0.0.1", "#room");
    // A free loopback port has no listener, so start never reaches a server.
    client->ircClient()->port = testing_support::freeLoopbackPort("127.0.0.1");
    return client;
}

bool joined(const std::shared_ptr<HVChatClient>& client)
{
    // After stop the IRC client is null, so the pointer is checked before its state is read.
    return client->ircClient() && client->ircClient()->state == IRC_STATE_JOINED;
}

TEST(HVChatClient, DelegateHearsEverythingOnTheMainThread)
{
    rtmpc_test::InstanceScope instance;
    // The fake accepts session sid-1 for alice and replays one earlier line from bob.
    auto fake = startIrcFake(R"({"irc": {"sessions": {"sid-1": "alice"}, "history": [{"nick": "bob", "text": "earlier"}]}})");
    ASSERT_TRUE(fake);
    auto delegate = std::make_shared<RecordingDelegate>();
    auto client = chatFor(*fake);
    client->setDelegate(delegate);
    client->ircClient()->show_log = 1;
    client->setCredentials("alice", "Alice", "sid-1");
    EXPECT_TRUE(client->isAuthenticated());
    client->start();
    EXPECT_TRUE(client->isRunning());
    // Before the join the message is queued, yet the answer is no.
    EXPECT_FALSE(client->sendMessage("hello early"));
    ASSERT_TRUE(pumpUntil([&] { return delegate->saw("received <bob> earlier"); })) << fake->logText();
    ASSERT_TRUE(pumpUntil([&] { return joined(client); }));
    EXPECT_TRUE(client->sendMessage("héllo again"));
    // Carol's line is asked for through the fake's control channel, which nothing orders after
    // our own socket: only once our line has gone out does the order below hold.
    ASSERT_TRUE(pumpUntil([&] { return delegate->saw("sent <Alice> héllo again"); }));
    // The fake's control channel makes carol speak in the room.
    auto said = fake->control(R"({"side": "irc", "actions": [{"action": "say", "nick": "carol", "room": "room", "text": "hi Alice"}]})");
    ASSERT_TRUE(said && (*said)["ok"].asBool());
    ASSERT_TRUE(pumpUntil([&] { return delegate->saw("received <carol> hi Alice"); }));

    // Each line of our own is echoed as received before it is reported as sent, and the queued
    // early line comes before bob's history.
    EXPECT_EQ(delegate->lines, (Lines{"start", "received <Alice> hello early", "sent <Alice> hello early",
                                      "received <bob> earlier", "received <Alice> héllo again",
                                      "sent <Alice> héllo again", "received <carol> hi Alice"}));
    EXPECT_EQ(delegate->offMainThread, 0);
    // The fake registers the display name as the nick, together with the user and the session id.
    auto registration = fake->waitForEvent("registration");
    ASSERT_TRUE(registration);
    EXPECT_EQ((*registration)["nick"].asString(), "Alice");
    EXPECT_EQ((*registration)["user"].asString(), "alice");
    EXPECT_EQ((*registration)["session_id"].asString(), "sid-1");

    client->stop();
    EXPECT_FALSE(client->isRunning());
    EXPECT_EQ(client->ircClient(), nullptr);
    // Finished: no new start, no messages.
    client->start();
    EXPECT_FALSE(client->sendMessage("late"));
    EXPECT_FALSE(client->isRunning());
}

TEST(HVChatClient, ATakenNickIsRetriedWithANumber)
{
    rtmpc_test::InstanceScope instance;
    auto fake = startIrcFake(R"({"irc": {"taken_nicks": ["Alice", "Alice-1"]}})");
    ASSERT_TRUE(fake);
    auto delegate = std::make_shared<RecordingDelegate>();
    auto client = chatFor(*fake);
    client->setDelegate(delegate);
    client->setCredentials("alice", "Alice", "sid-1");
    client->start();
    ASSERT_TRUE(pumpUntil([&] { return joined(client); })) << fake->logText();
    Lines nicks;
    for (const FakeEvent& e : fake->events("registration"))
        nicks.push_back(e["result"].asString() + " " + e["nick"].asString());
    // Alice and Alice-1 are taken, so the third try, Alice-2, is accepted.
    EXPECT_EQ(nicks, (Lines{"nick_taken Alice", "nick_taken Alice-1", "ok Alice-2"}));
    // Each taken nick gives authentication error 2 and then a new start.
    EXPECT_EQ(delegate->lines, (Lines{"start", "authentication error 2", "start", "authentication error 2", "start"}));
    ASSERT_EQ(delegate->errors.size(), 2u);
    EXPECT_EQ(delegate->errors[0]->domain(), "HVChatClient");
    EXPECT_EQ(delegate->errors[0]->localizedDescription(), hvchat::localizedString("chatClient.error.nickAlreadyTaken"));
    // After joining as Alice-2, the postfix stands at 3.
    EXPECT_EQ(client->nickPostfix(), 3);
}

TEST(HVChatClient, ErrorsReachTheMatchingDelegateMethod)
{
    rtmpc_test::InstanceScope instance;
    auto fake = startIrcFake("{}");
    ASSERT_TRUE(fake);
    // Only the room-join key gets a text from the lookup; codes 0, 1 and 4 are expected to keep
    // their built-in English texts despite the empty answers.
    hvchat::setStringLookup([](const std::string& key) { return key == "chatClient.error.roomJoin" ? "Room closed" : ""; });
    struct Case {
        int code;
        const char* call;
        std::string description;
    } cases[] = {
        {0, "connection error 0", "Could not connect to the chat."},
        {1, "connection error 1", "The chat did not accept your sign-in."},
        {3, "connection error 3", "Room closed"},
        {4, "connection error 4", "Sign in to chat in this room."},
    };
    auto delegate = std::make_shared<RecordingDelegate>();
    auto client = chatFor(*fake);
    client->setDelegate(delegate);
    // Not running yet: errors are not reported.
    client->onError(0);
    EXPECT_TRUE(delegate->lines.empty());
    client->start();
    for (auto& c : cases) {
        delegate->lines.clear();
        delegate->errors.clear();
        client->onError(c.code);
        EXPECT_EQ(delegate->lines, (Lines{c.call}));
        ASSERT_EQ(delegate->errors.size(), 1u);
        EXPECT_EQ(delegate->errors[0]->domain(), "HVChatClient");
        EXPECT_EQ(delegate->errors[0]->code(), c.code);
        EXPECT_EQ(delegate->errors[0]->localizedDescription(), c.description);
    }
    // The lookup is cleared so that later tests see the built-in texts.
    hvchat::setStringLookup(nullptr);
}

TEST(HVChatClient, IdentityAndRoomName)
{
    rtmpc_test::InstanceScope instance;
    struct RoomCase {
        const char* given;
        const char* joined;
    } rooms[] = {{"#music", "music"}, {"#", "#"}, {"music", "music"}, {"", nullptr}};
    for (auto& r : rooms) {
        auto client = HVChatClient::create("chat.test", r.given);
        if (r.joined) {
            EXPECT_STREQ(client->ircClient()->room, r.joined) << r.given;
        } else {
            EXPECT_EQ(client->ircClient()->room, nullptr) << r.given;
        }
    }
    struct IdentityCase {
        const char* user;
        const char* display;
        const char* session;
        bool authenticated;
        const char* nick; // null: anonymous
    } identities[] = {
        {"alice", "Alice", "sid", true, "Alice"},
        {"alice", "", "sid", true, "alice"},
        {"alice", "Alice", "", false, nullptr},
        {"", "Alice", "sid", false, nullptr},
    };
    // Both a user and a session id are needed for authentication, and an empty display name falls
    // back to the user. Otherwise the nick is anonymous: it starts with a fixed prefix, the
    // username equals the nick, the anonymous password is set and there is no session id.
    for (auto& k : identities) {
        auto client = HVChatClient::create("chat.test", "#room");
        client->setCredentials(k.user, k.display, k.session);
        IRCClient* irc = client->ircClient();
        EXPECT_EQ(client->isAuthenticated(), k.authenticated);
        if (k.nick) {
            EXPECT_STREQ(irc->nick, k.nick);
            EXPECT_STREQ(irc->session_id, k.session);
            EXPECT_EQ(irc->password, nullptr);
        } else {
            std::string nick = irc->nick;
            EXPECT_EQ(nick.rfind("Zezovirad", 0), 0u) << nick;
            EXPECT_STREQ(irc->username, irc->nick);
            EXPECT_STREQ(irc->password, HVChatClient::kAnonymousPassword);
            EXPECT_EQ(irc->session_id, nullptr);
        }
    }
}

TEST(HVChatClient, EventsForAClientThatIsGoneReachNobody)
{
    rtmpc_test::InstanceScope instance;
    auto delegate = std::make_shared<RecordingDelegate>();
    auto client = HVChatClient::create("chat.test", "#room");
    client->setDelegate(delegate);
    // The raw pointer is kept as the key the helper uses to map events to clients.
    const void* pointer = client.get();
    ASSERT_EQ(IRCHelper::sharedInstance()->chatClientFromPointer(pointer), client);
    // The run-loop side has handed events over; the client goes before they arrive.
    IRCClient* irc = client->ircClient();
    // These events are queued before the client is released, and the pump below delivers them only
    // after it is gone.
    irc->on_message(irc, "late", "bob");
    irc->on_error(irc, 0);
    client.reset();
    testing_support::pumpEvents();
    // Releasing the client removes its pointer from the helper, so the queued events reach no
    // delegate.
    EXPECT_EQ(IRCHelper::sharedInstance()->chatClientFromPointer(pointer), nullptr);
    EXPECT_TRUE(delegate->lines.empty());

    // An event that names an earlier registration is not delivered to a later client.
    auto second = unreachableChat();
    second->setDelegate(delegate);
    second->start();
    // With 0 as its second argument the message is dropped, and only "start" was heard.
    IRCHelper::sharedInstance()->chatClientOnMessage(second.get(), 0, "stale", "bob");
    EXPECT_EQ(delegate->lines, (Lines{"start"}));
    second->stop();
}

TEST(HVChatClient, CallsOffTheMainThreadAreRecorded)
{
    rtmpc_test::InstanceScope instance;
    auto recorder = std::make_shared<AssertRecorder>();
    Diagnostics::sharedDiagnostics()->registerDiagnosticRecorder(recorder);
    auto client = unreachableChat();
    // A call from a worker thread records one log that starts with "MainThreadAssert: ".
    std::thread([&] { client->sendMessage("from a worker"); }).join();
    Lines logs;
    {
        std::lock_guard<std::mutex> lock(recorder->mutex);
        logs = recorder->logs;
    }
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].rfind("MainThreadAssert: ", 0), 0u);
    // On the main thread nothing is recorded.
    client->sendMessage("from main");
    std::lock_guard<std::mutex> lock(recorder->mutex);
    EXPECT_EQ(recorder->logs.size(), 1u);
}

} // namespace
