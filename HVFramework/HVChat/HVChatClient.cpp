/*
 * Wraps the library's IRC client in a chat client object. create registers it with IRCHelper, sets
 * the server, the room and an anonymous identity, installs the three callbacks and publishes the
 * forwarding record as the IRC client's user data. The callbacks run on the library's thread: they
 * copy that record and their strings and post them to the main thread. There IRCHelper checks the
 * pointer and the registration before calling onMessage, onMessageSent or onError. release clears
 * the user data before stopping and freeing the IRC client, and both stop and willDealloc go
 * through it.
 */
#include "HVFramework/HVChat/HVChatClient.h"

#include "HVFramework/HVChat/HVChatSupport.h"
#include "HVFramework/HVChat/IRCHelper.h"
#include "platform/foundation/value.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The IRC client's callbacks, on the run-loop thread: copy what they carry (the IRC client reuses
// its buffers) and hand it to the main thread, where IRCHelper finds the chat client if it still
// lives.
using Target = HVChatForwarding;

bool targetOf(IRCClient* irc, Target* out)
{
    // The acquire load pairs with the release stores in create and release, so a non-null pointer
    // is seen with its client and registration already written.
    auto* forwarding = static_cast<const Target*>(__atomic_load_n(&irc->user_data, __ATOMIC_ACQUIRE));
    if (!forwarding)
        return false;
    *out = *forwarding;
    return true;
}

void forwardMessage(IRCClient* irc, const char* message, const char* nick)
{
    Target t;
    if (!targetOf(irc, &t))
        return;
    // Null strings from the library become empty ones.
    std::string text = message ? message : "", user = nick ? nick : "";
    hvchat::toMain([t, text, user] { IRCHelper::sharedInstance()->chatClientOnMessage(t.client, t.registration, text, user); });
}

void forwardMessageSent(IRCClient* irc, const char* message, const char* nick)
{
    Target t;
    if (!targetOf(irc, &t))
        return;
    std::string text = message ? message : "", user = nick ? nick : "";
    hvchat::toMain(
        [t, text, user] { IRCHelper::sharedInstance()->chatClientOnMessageSent(t.client, t.registration, text, user); });
}

void forwardError(IRCClient* irc, int32_t code)
{
    Target t;
    if (!targetOf(irc, &t))
        return;
    hvchat::toMain([t, code] { IRCHelper::sharedInstance()->chatClientOnError(t.client, t.registration, code); });
}

// authentication picks the delegate's authentication-failure call over the connection-failure one;
// key is looked up through hvchat::localizedString.
struct ErrorRow {
    bool authentication;
    const char* key;
};
// By the IRC client's error code.
const ErrorRow kErrors[] = {
    {false, "chatClient.error.connection"},
    {false, "chatClient.error.authenticationError"},
    {true, "chatClient.error.nickAlreadyTaken"},
    {false, "chatClient.error.roomJoin"},
    {false, "chatClient.error.loginNeeded"},
};

} // namespace

std::shared_ptr<HVChatClient> HVChatClient::create(const std::string& server, const std::string& room)
{
    hvchat::assertMainThread();
    auto client = platform::makeObject<HVChatClient>();
    // The forwarding record is filled in here but published only at the end, so a callback never
    // sees it half set.
    client->forwarding_.client = client.get();
    client->forwarding_.registration = IRCHelper::sharedInstance()->registerChatClient(client);
    IRCClient* irc = ircclient_new();
    client->ircClient_ = irc;
    // Without an IRC client the object is still registered and returned; start and sendMessage
    // then do nothing.
    if (!irc)
        return client;
    ircclient_set(&irc->server, server.c_str());
    // A leading '#' is dropped only when a name follows: "#news" joins "news", while "#" is passed
    // as it is.
    if (!room.empty())
        ircclient_set(&irc->room, room.size() >= 2 && room[0] == '#' ? room.c_str() + 1 : room.c_str());
    client->useAnonymousIdentity();
    irc->on_message = forwardMessage;
    irc->on_message_sent = forwardMessageSent;
    irc->on_error = forwardError;
    __atomic_store_n(&irc->user_data, static_cast<void*>(&client->forwarding_), __ATOMIC_RELEASE);
    return client;
}

void HVChatClient::useAnonymousIdentity()
{
    char name[32];
    // The name is the fixed prefix followed by a number below 1000000 from random(); the 32 bytes
    // leave room for both.
    snprintf(name, sizeof name, "Zezovirad%ld", random() % 1000000);
    ircclient_set(&ircClient_->username, name);
    ircclient_set(&ircClient_->nick, name);
    ircclient_set(&ircClient_->password, kAnonymousPassword);
    ircclient_set(&ircClient_->session_id, nullptr);
}

void HVChatClient::start()
{
    hvchat::assertMainThread();
    if (!ircClient_)
        return;
    ircclient_start(ircClient_);
    if (auto d = delegate())
        d->chatClientDidStart(*this);
    running_ = true;
}

void HVChatClient::release()
{
    if (!ircClient_)
        return;
    // The user data is cleared first, so callbacks that run while the client stops forward
    // nothing.
    __atomic_store_n(&ircClient_->user_data, static_cast<void*>(nullptr), __ATOMIC_RELEASE);
    ircclient_stop(ircClient_);
    ircclient_free(ircClient_);
    // With the pointer nulled, a second release does nothing, and start and sendMessage return
    // early; setCredentials still stores its fields but no longer touches an IRC client.
    ircClient_ = nullptr;
}

void HVChatClient::stop()
{
    hvchat::assertMainThread();
    release();
    running_ = false;
}

void HVChatClient::setCredentials(const std::string& username, const std::string& displayName,
                                  const std::string& sessionId)
{
    hvchat::assertMainThread();
    username_ = username;
    // An empty display name falls back to the username.
    displayName_ = displayName.empty() ? username : displayName;
    sessionId_ = sessionId;
    if (!ircClient_)
        return;
    // A running IRC client is stopped while its identity changes and is started again below.
    if (running_)
        ircclient_stop(ircClient_);
    ircclient_set(&ircClient_->username, nullptr);
    ircclient_set(&ircClient_->password, nullptr);
    ircclient_set(&ircClient_->session_id, nullptr);
    ircclient_set(&ircClient_->nick, nullptr);
    // The user's identity needs both a username and a session id; if either is missing, a fresh
    // anonymous identity is used.
    if (username_.empty() || sessionId_.empty()) {
        useAnonymousIdentity();
        authenticated_ = false;
    } else {
        ircclient_set(&ircClient_->username, username_.c_str());
        ircclient_set(&ircClient_->session_id, sessionId_.c_str());
        std::string nick = displayName_;
        // Each call moves the postfix on: display name "ann" registers as "ann", the next call (as
        // after a taken nick) as "ann-1", then "ann-2".
        if (nickPostfix_ != 0)
            nick += "-" + std::to_string(nickPostfix_);
        ircclient_set(&ircClient_->nick, nick.c_str());
        nickPostfix_++;
        authenticated_ = true;
    }
    if (running_) {
        ircclient_start(ircClient_);
        if (auto d = delegate())
            d->chatClientDidStart(*this);
    }
}

bool HVChatClient::sendMessage(const std::string& text)
{
    hvchat::assertMainThread();
    if (!ircClient_)
        return false;
    return ircclient_send_message(ircClient_, text.c_str()) == 4;
}

std::shared_ptr<HVIRCMessage> HVChatClient::messageFrom(const std::string& text, const std::string& user) const
{
    // Text or a nick that is not valid UTF-8 is dropped rather than delivered.
    if (!platform::isValidUTF8(text) || !platform::isValidUTF8(user))
        return nullptr;
    return HVIRCMessage::create(text, user, platform::Date::now());
}

void HVChatClient::onMessage(const std::string& text, const std::string& user)
{
    hvchat::assertMainThread();
    auto d = delegate();
    // Events that arrive after stop, or when there is no delegate, are dropped.
    if (!running_ || !d)
        return;
    if (auto message = messageFrom(text, user))
        d->chatClientDidReceiveMessage(*this, message);
}

void HVChatClient::onMessageSent(const std::string& text, const std::string& user)
{
    hvchat::assertMainThread();
    auto d = delegate();
    if (!running_ || !d)
        return;
    if (auto message = messageFrom(text, user))
        d->chatClientDidSendMessage(*this, message);
}

void HVChatClient::onError(std::int32_t code)
{
    hvchat::assertMainThread();
    // The code indexes kErrors directly, so codes outside the table are ignored.
    if (!running_ || code < 0 || code >= std::int32_t(std::size(kErrors)))
        return;
    const ErrorRow& row = kErrors[code];
    auto error = platform::Error::make(className(), code, hvchat::localizedString(row.key));
    if (auto d = delegate()) {
        if (row.authentication)
            d->chatClientDidFailAuthenticationWithError(*this, error);
        else
            d->chatClientDidFailConnectionWithError(*this, error);
    }
    if (code == IRC_ERROR_NICK_TAKEN) {
        // Register again under the next nick, after the delegate has heard of this one.
        std::weak_ptr<HVChatClient> weak = weakFromThis<HVChatClient>();
        hvchat::toMain([weak] {
            // running_ is checked again because stop may come between the error and the retry.
            if (auto self = weak.lock())
                if (self->running_)
                    self->setCredentials(self->username_, self->displayName_, self->sessionId_);
        });
    }
}

void HVChatClient::willDealloc()
{
    // Deregistering first means that events already queued for this client find no entry.
    IRCHelper::sharedInstance()->deregisterChatClient(this);
    // Never started or already stopped, the IRC client is freed all the same.
    release();
    running_ = false;
    platform::Object::willDealloc();
}
