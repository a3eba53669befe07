#pragma once
// The signed-in user and the account's channels.
//
// User: the five fields of the user-details answer, the channel list sorted by title, the
// default channel and the bearer token it signed in with. Channel: one entry of the channel list
// (a map from channel id to entry in the answer) and its streaming key, fetched on demand.
//
// Every value comes from the service and is checked before it is kept: a field that is not a
// string is nil (a numeric user "id" becomes its decimal text), "default" counts only when it is a
// number, and the RTMP URL is the first of "broadcast_urls" only when that is a non-empty string
// (anything else leaves it nil, and the caller reports the channel). A streaming-key answer that
// is not a non-empty string leaves the key nil, so nothing starts a broadcast with a bad key.
//
// A channel also says how its key's last fetch went (streamingKeyState): the main screen tells
// the user why Start cannot start when there is no key (the service could not be reached, or it
// refused the key), and the application model asks again by itself only while the service did
// not answer.
//
// Threads: the main thread.

#include "HVFramework/HVNetworking/HVRestClient.h"
#include "HVFramework/Ordano/ODAsyncOperationTask.h"
#include "app/model/Tokens.h"
#include "platform/foundation/object.h"
#include "platform/foundation/value.h"

#include <memory>
#include <vector>

class Channel;
using ChannelRef = std::shared_ptr<Channel>;

class Channel : public platform::Object {
    PLATFORM_OBJECT(Channel, platform::Object)
public:
    static void declareClass(platform::ClassDeclaration<Channel>& d);
    // initWithDictionary:channelID: — one entry of the list and its key.
    static ChannelRef create(const platform::DictionaryRef& entry, const platform::Value& channelID);

    const platform::Value& channelID() const { return channelID_; }
    const platform::Value& title() const { return title_; }
    const platform::Value& url() const { return url_; }
    const platform::Value& tinyUrl() const { return tinyUrl_; }
    const platform::Value& desc() const { return desc_; }
    const platform::Value& rtmpUrl() const { return rtmpUrl_; }
    const platform::Value& streamingKey() const { return streamingKey_; }
    void setStreamingKey(platform::Value key);
    // The key is usable: a non-empty string.
    bool hasStreamingKey() const { return streamingKey_.isString() && !streamingKey_.string().empty(); }

    // How the latest fetch of the key went (key-value observable "streamingKeyState", the number).
    // Unreachable: no answer, or an answer of a failing server (a broken connection, a time-out, a
    // status of 500 or more); Refused: an answer of 400 to 499, or an answer without a usable key.
    enum class StreamingKeyState : std::uint64_t { NotFetched = 0, Fetching = 1, Fetched = 2, Unreachable = 3, Refused = 4 };
    StreamingKeyState streamingKeyState() const { return streamingKeyState_; }
    void setStreamingKeyState(StreamingKeyState state);
    // The state a failed fetch's error stands for (Unreachable or Refused).
    static StreamingKeyState stateOfFetchError(const platform::ErrorRef& error);
    bool defaultChannel() const { return defaultChannel_; }

    // Titles compared case-insensitively, digit runs as numbers ("Desk 2" before "desk 10"); a
    // nil title as the empty one. Negative, zero or positive.
    int compare(const Channel& other) const;

    // Fetches the streaming key on the task manager's default queue; the task ("streamingKeyTask")
    // finishes once the answer is in (with the key, or nil for an answer without a usable one) and
    // fails with the REST client's error. streamingKeyState is Fetching until then, and says how
    // it went after. A failed fetch keeps the key the channel had.
    std::shared_ptr<ODFacadeTask> updateStreamingKeyWithRestClient(const std::shared_ptr<HVRestClient>& restClient,
                                                                   const platform::Value& accessToken);

    std::string description() const override;

private:
    Channel() = default;
    platform::Value channelID_;
    platform::Value title_;
    platform::Value url_;
    platform::Value tinyUrl_;
    platform::Value desc_;
    platform::Value rtmpUrl_;
    platform::Value streamingKey_;
    StreamingKeyState streamingKeyState_ = StreamingKeyState::NotFetched;
    bool defaultChannel_ = false;
};

// Compares two titles as Channel::compare does.
int compareChannelTitles(const platform::Value& left, const platform::Value& right);

class User : public platform::Object {
    PLATFORM_OBJECT(User, platform::Object)
public:
    static void declareClass(platform::ClassDeclaration<User>& d);
    static std::shared_ptr<User> create() { return platform::makeObject<User>(); }
    // initWithDictionary:
    static std::shared_ptr<User> create(const platform::Value& details);
    // Copies "id", "username", "first_name", "last_name" and "email"; a details answer that is not
    // a dictionary leaves them all nil.
    void setupWithDictionary(const platform::Value& details);

    const platform::Value& userId() const { return userId_; }
    const platform::Value& username() const { return username_; }
    const platform::Value& firstName() const { return firstName_; }
    const platform::Value& lastName() const { return lastName_; }
    const platform::Value& email() const { return email_; }

    const std::vector<ChannelRef>& channels() const { return channels_; }
    void setChannels(std::vector<ChannelRef> channels);
    const ChannelRef& defaultChannel() const { return defaultChannel_; }
    void setDefaultChannel(ChannelRef channel);
    const BearerTokenRef& bearerToken() const { return bearerToken_; }
    void setBearerToken(BearerTokenRef token) { bearerToken_ = std::move(token); }
    const MacTokenRef& macToken() const { return macToken_; }
    void setMacToken(MacTokenRef token) { macToken_ = std::move(token); }

    std::string description() const override;

private:
    User() = default;
    platform::Value userId_;
    platform::Value username_;
    platform::Value firstName_;
    platform::Value lastName_;
    platform::Value email_;
    std::vector<ChannelRef> channels_;
    ChannelRef defaultChannel_;
    BearerTokenRef bearerToken_;
    MacTokenRef macToken_;
};

using UserRef = std::shared_ptr<User>;

// The channel list of a channels answer, in the answer's document order, each entry checked; the
// default channel is the last one flagged, else the first; `channels` sorted by title (stable).
struct ChannelList {
    std::vector<ChannelRef> inDocumentOrder;
    std::vector<ChannelRef> sorted;
    ChannelRef defaultChannel;
    // Keys whose entries were not dictionaries, skipped.
    std::vector<std::string> skipped;
};
ChannelList channelListFromAnswer(const platform::Value& answer);
// The streaming key of the service's answer for a channel: a non-empty string, else nil.
platform::Value streamingKeyFromAnswer(const platform::Value& answer);
