#pragma once
// One chat room: the object-level face of the RTMP library's IRC client. It chooses the IRC
// identity (anonymous, or the user's with a session id), registers again under "<name>-1",
// "<name>-2", ... when the nick is taken, and turns the IRC client's callbacks, which come on the
// library's run-loop thread, into delegate calls on the main thread.
//
// Threads: every method on the main thread (elsewhere a main-thread assertion is recorded through
// Diagnostics and the call goes on). Events reach the main thread through hvchat::toMain.
// Ownership: the chat client owns its IRC client; the delegate is held weakly; IRCHelper holds the
// chat client weakly. A stopped chat client is finished: it neither starts again nor takes new
// credentials or messages.

#include "HVFramework/HVChat/HVIRCMessage.h"
#include "RTMPC/irc/ircclient.h"
#include "platform/foundation/error.h"
#include "platform/foundation/object.h"

#include <cstdint>
#include <memory>
#include <string>

class HVChatClient;

// What the IRC client's user data points at: enough for the run-loop callbacks to name the chat
// client to IRCHelper without touching it.
struct HVChatForwarding {
    const void* client;
    std::uint64_t registration;
};

// Every method is optional: the defaults do nothing.
class HVChatClientDelegate {
public:
    virtual ~HVChatClientDelegate() = default;
    virtual void chatClientDidStart(HVChatClient& client) { (void)client; }
    virtual void chatClientDidReceiveMessage(HVChatClient& client, const std::shared_ptr<HVIRCMessage>& message)
    {
        (void)client, (void)message;
    }
    virtual void chatClientDidSendMessage(HVChatClient& client, const std::shared_ptr<HVIRCMessage>& message)
    {
        (void)client, (void)message;
    }
    virtual void chatClientDidFailConnectionWithError(HVChatClient& client, const platform::ErrorRef& error)
    {
        (void)client, (void)error;
    }
    virtual void chatClientDidFailAuthenticationWithError(HVChatClient& client, const platform::ErrorRef& error)
    {
        (void)client, (void)error;
    }
};

class HVChatClient : public platform::Object {
    PLATFORM_OBJECT(HVChatClient, platform::Object)
public:
    // The password anonymous users register with.
    static constexpr const char* kAnonymousPassword = "quillfen";

    // A room of "#" and a name is joined by the name alone; the IRC port is 6667 (the IRC client's
    // `port` may be changed before start).
    static std::shared_ptr<HVChatClient> create(const std::string& server, const std::string& room);

    void start();
    void stop();
    void setCredentials(const std::string& username, const std::string& displayName, const std::string& sessionId);
    // True only when the message went to the queue of a joined room; a message sent earlier is
    // queued too and goes out after the join, but gives false.
    bool sendMessage(const std::string& text);

    // Events of the IRC client, on the main thread (IRCHelper calls them).
    void onMessage(const std::string& text, const std::string& user);
    void onMessageSent(const std::string& text, const std::string& user);
    void onError(std::int32_t code);

    bool isRunning() const { return running_; }
    bool isAuthenticated() const { return authenticated_; }
    const std::string& username() const { return username_; }
    const std::string& displayName() const { return displayName_; }
    const std::string& sessionId() const { return sessionId_; }
    std::int64_t nickPostfix() const { return nickPostfix_; }
    IRCClient* ircClient() const { return ircClient_; }

    void setDelegate(const std::shared_ptr<HVChatClientDelegate>& delegate) { delegate_ = delegate; }
    std::shared_ptr<HVChatClientDelegate> delegate() const { return delegate_.lock(); }

protected:
    void willDealloc() override;

private:
    HVChatClient() = default;
    void useAnonymousIdentity();
    void release();
    std::shared_ptr<HVIRCMessage> messageFrom(const std::string& text, const std::string& user) const;

    IRCClient* ircClient_ = nullptr;
    HVChatForwarding forwarding_{nullptr, 0};
    bool running_ = false;
    bool authenticated_ = false;
    std::string username_;
    std::string displayName_;
    std::string sessionId_;
    std::int64_t nickPostfix_ = 0;
    std::weak_ptr<HVChatClientDelegate> delegate_;
};
