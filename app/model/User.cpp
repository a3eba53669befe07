/*
 * Builds the User and Channel model objects from the service's answers, checking each field's
 * type, and orders channels by title through a per-thread ICU collator with a bytewise fallback.
 * channelListFromAnswer turns a channels answer into Channel objects, chooses the default channel
 * and produces a title-sorted copy for the User. A Channel fetches its streaming key through the
 * REST client, wrapping the request in a queued task and publishing progress through the
 * observable streamingKeyState. Setters that feed observed properties wrap the change in will/did
 * notifications.
 */
#include "app/model/User.h"

#include "HVFramework/Ordano/ODOperationTaskManager.h"
#include "HVFramework/Ordano/ODOperationTaskQueue.h"
#include "app/model/AppLog.h"
#include "platform/foundation/format.h"

#include <unicode/coll.h>
#include <unicode/unistr.h>

#include <algorithm>

using platform::Value;

namespace {

Value dictionaryField(const platform::DictionaryRef& dictionary, const char* key)
{
    // Joins the null check for the dictionary with stringOrNil, so a missing dictionary, a missing
    // key and a non-string value all give nil.
    return dictionary ? stringOrNil(dictionary->get(Value(key))) : Value();
}

// A collator per thread: ICU's collators are not to be shared between threads while comparing.
const icu::Collator* titleCollator()
{
    // The initializer runs once per thread; if creating the collator fails, that thread keeps a
    // null collator and every later comparison on it uses the bytewise fallback.
    thread_local std::unique_ptr<icu::Collator> collator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::Collator> made(icu::Collator::createInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status) || !made)
            return std::unique_ptr<icu::Collator>();
        // Secondary strength: letters and accents count, case does not.
        made->setStrength(icu::Collator::SECONDARY);
        // Numeric collation compares runs of digits by value, so "Desk 2" sorts before "Desk 10"
        // rather than after it.
        made->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
        return made;
    }();
    return collator.get();
}

std::string titleText(const Value& title) { return title.isString() ? title.string() : std::string(); }

} // namespace

int compareChannelTitles(const Value& left, const Value& right)
{
    const std::string a = titleText(left);
    const std::string b = titleText(right);
    const icu::Collator* collator = titleCollator();
    if (!collator)
        return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
    UErrorCode status = U_ZERO_ERROR;
    const UCollationResult result = collator->compare(icu::UnicodeString::fromUTF8(a), icu::UnicodeString::fromUTF8(b), status);
    return result == UCOL_LESS ? -1 : (result == UCOL_EQUAL ? 0 : 1);
}

// ---- Channel ----

void Channel::declareClass(platform::ClassDeclaration<Channel>& d)
{
    // Only streamingKey is writable through the declaration; its setter goes through
    // setStreamingKey so observers are notified. The other properties are read-only.
    d.property("streamingKey", [](const Channel& c) { return c.streamingKey_; },
               [](Channel& c, const Value& v) { c.setStreamingKey(v); });
    // The state is exposed as its underlying number, for example 3 for Unreachable.
    d.property("streamingKeyState", [](const Channel& c) { return Value(std::uint64_t(c.streamingKeyState_)); });
    d.property("title", [](const Channel& c) { return c.title_; });
    d.property("channelID", [](const Channel& c) { return c.channelID_; });
    d.property("tinyUrl", [](const Channel& c) { return c.tinyUrl_; });
}

ChannelRef Channel::create(const platform::DictionaryRef& entry, const Value& channelID)
{
    auto channel = platform::makeObject<Channel>();
    // The id is the entry's key in the answer; a key that is not a string leaves it nil, and
    // updateStreamingKeyWithRestClient then refuses at once.
    channel->channelID_ = stringOrNil(channelID);
    channel->title_ = dictionaryField(entry, "title");
    channel->url_ = dictionaryField(entry, "url");
    channel->tinyUrl_ = dictionaryField(entry, "tiny_url");
    channel->desc_ = dictionaryField(entry, "description");
    const Value urls = entry ? entry->get(Value("broadcast_urls")) : Value();
    // Only the first element is looked at; a missing, empty or non-string first URL leaves rtmpUrl
    // nil, which updateChannelsForUser reports for that channel.
    if (urls.isArray() && !urls.array()->isEmpty()) {
        const Value first = urls.array()->at(0);
        if (first.isString() && !first.string().empty())
            channel->rtmpUrl_ = first;
    }
    const Value flag = entry ? entry->get(Value("default")) : Value();
    // A string such as "true" does not count as a flag here; only a number whose boolean value is
    // true does.
    channel->defaultChannel_ = flag.isNumber() && flag.boolValue();
    return channel;
}

void Channel::setStreamingKey(Value key)
{
    // Unlike setStreamingKeyState, this notifies even when the key is unchanged.
    willChangeValueForKey("streamingKey");
    streamingKey_ = std::move(key);
    didChangeValueForKey("streamingKey");
}

void Channel::setStreamingKeyState(StreamingKeyState state)
{
    // An unchanged state sends no notification, so observers see only real transitions.
    if (state == streamingKeyState_)
        return;
    willChangeValueForKey("streamingKeyState");
    streamingKeyState_ = state;
    didChangeValueForKey("streamingKeyState");
}

Channel::StreamingKeyState Channel::stateOfFetchError(const platform::ErrorRef& error)
{
    // The REST client puts the failing answer's status in the error (0: no answer at all).
    const Value status = error && error->userInfo() ? error->userInfo()->get(Value(HVRestClientStatusCode)) : Value();
    // Examples: 404 gives Refused, 503 gives Unreachable, and a missing status reads as 0, which
    // also gives Unreachable.
    const std::int64_t code = status.isNumber() ? status.integerValue() : 0;
    return code >= 400 && code < 500 ? StreamingKeyState::Refused : StreamingKeyState::Unreachable;
}

int Channel::compare(const Channel& other) const { return compareChannelTitles(title_, other.title_); }

std::string Channel::description() const
{
    return platform::format("[%@, Title = %@]", {Value(platform::Object::description()), title_});
}

std::shared_ptr<ODFacadeTask> Channel::updateStreamingKeyWithRestClient(const std::shared_ptr<HVRestClient>& restClient,
                                                                        const Value& accessToken)
{
    // The task is queued before any early return, so the caller always gets a queued task that
    // ends either way.
    auto task = ODFacadeTask::taskWithIdentifier(Value("streamingKeyTask"), Value());
    ODOperationTaskManager::sharedManager()->defaultQueue()->addTask(task);
    if (!restClient || !channelID_.isString()) {
        // With no client or no string id, the state becomes Refused and the task fails before this
        // method returns.
        setStreamingKeyState(StreamingKeyState::Refused);
        task->setFailedWithError(platform::Error::make("HalvaneServerError", 1, "The channel has no id"));
        return task;
    }
    setStreamingKeyState(StreamingKeyState::Fetching);
    // Held weakly: a channel released before the answer arrives is simply not updated, but the
    // task still ends.
    std::weak_ptr<Channel> weakSelf = sharedFromThis<Channel>();
    // A non-string access token is sent as no token at all.
    const HVRestClient::Token token = accessToken.isString() ? HVRestClient::Token(accessToken.string()) : std::nullopt;
    restClient->fetchStreamingKeyWithChannelID(channelID_.string(), token,
                                               [weakSelf, task](const Value& answer, const platform::ErrorRef& error) {
                                                   if (error) {
                                                       if (auto self = weakSelf.lock())
                                                           self->setStreamingKeyState(stateOfFetchError(error));
                                                       // The task fails whether or not the channel still
                                                       // exists, and the key is left as it was.
                                                       task->setFailedWithError(error);
                                                       return;
                                                   }
                                                   const Value key = streamingKeyFromAnswer(answer);
                                                   if (auto self = weakSelf.lock()) {
                                                       self->setStreamingKey(key);
                                                       // An answer without a usable key replaces any
                                                       // earlier key with nil and marks the state Refused.
                                                       self->setStreamingKeyState(key.isNil() ? StreamingKeyState::Refused
                                                                                              : StreamingKeyState::Fetched);
                                                   }
                                                   // Finishing means an answer arrived, not that the
                                                   // key is usable; callers check hasStreamingKey or
                                                   // the state.
                                                   task->setFinished();
                                               });
    return task;
}

// ---- User ----

void User::declareClass(platform::ClassDeclaration<User>& d)
{
    d.property("userId", [](const User& u) { return u.userId_; });
    d.property("username", [](const User& u) { return u.username_; });
    d.property("email", [](const User& u) { return u.email_; });
    d.property("defaultChannel", [](const User& u) { return Value(u.defaultChannel_); });
}

std::shared_ptr<User> User::create(const Value& details)
{
    // setupWithDictionary can be called again later; userDetailsForUser uses it to refill a user
    // built from a token alone.
    auto user = create();
    user->setupWithDictionary(details);
    return user;
}

void User::setupWithDictionary(const Value& details)
{
    const platform::DictionaryRef dictionary = details.isDictionary() ? details.dictionary() : nullptr;
    Value id = dictionary ? dictionary->get(Value("id")) : Value();
    // The service sends ids as numbers or texts; the program keys everything by the text.
    if (id.isNumber() && id.numberType() != Value::NumberType::Bool)
        id = Value(id.description());
    userId_ = stringOrNil(id);
    username_ = dictionaryField(dictionary, "username");
    firstName_ = dictionaryField(dictionary, "first_name");
    lastName_ = dictionaryField(dictionary, "last_name");
    email_ = dictionaryField(dictionary, "email");
}

// Unlike setDefaultChannel, this sends no change notification.
void User::setChannels(std::vector<ChannelRef> channels) { channels_ = std::move(channels); }

void User::setDefaultChannel(ChannelRef channel)
{
    willChangeValueForKey("defaultChannel");
    defaultChannel_ = std::move(channel);
    didChangeValueForKey("defaultChannel");
}

std::string User::description() const
{
    return platform::format("[%@, name = %@]", {Value(platform::Object::description()), username_});
}

// ---- The channel list ----

Value streamingKeyFromAnswer(const Value& answer)
{
    if (!answer.isDictionary())
        return Value();
    const Value candidate = answer.dictionary()->get(Value("streaming_key"));
    return candidate.isString() && !candidate.string().empty() ? candidate : Value();
}

ChannelList channelListFromAnswer(const Value& answer)
{
    ChannelList list;
    const Value channels = answer.isDictionary() ? answer.dictionary()->get(Value("channels")) : Value();
    if (!channels.isDictionary())
        return list;
    // The reader keeps the answer's document order, so "the first entry" is the service's first.
    for (const auto& [key, entry] : *channels.dictionary()) {
        if (!entry.isDictionary()) {
            // The key's description is kept so that the caller can log each skipped entry.
            list.skipped.push_back(key.description());
            continue;
        }
        auto channel = Channel::create(entry.dictionary(), key);
        // Each flagged entry overwrites the previous choice, so the last flagged one stays.
        if (channel->defaultChannel())
            list.defaultChannel = channel;
        list.inDocumentOrder.push_back(channel);
    }
    if (!list.defaultChannel && !list.inDocumentOrder.empty())
        list.defaultChannel = list.inDocumentOrder.front();
    // Both vectors share the same Channel objects. The stable sort keeps document order among
    // titles the collator treats as equal, such as "News" and "news".
    list.sorted = list.inDocumentOrder;
    std::stable_sort(list.sorted.begin(), list.sorted.end(),
                     [](const ChannelRef& a, const ChannelRef& b) { return a->compare(*b) < 0; });
    return list;
}
