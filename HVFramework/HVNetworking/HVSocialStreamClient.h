#pragma once
// Fetches the social messages the service collects for a channel, one slice at a time, polling
// from a timestamp: "<channel>/default" for the latest slice, "<channel>/timeslice/<lastTimestamp>/
// <refreshInterval>" for the one after a timestamp, beneath "/socialstream/get.json".
//
//   client->fetchMessagesWithChannelID("4242", Value::makeDictionary({{"lastTimestamp", ts}, {"refreshInterval", 10}}),
//       [](const Value& items, const Value& result, const ErrorRef& error) { /* result["endTimestamp"] */ });
//
// Delivered items hold "author", "avatarURL", "messageID", "creationDate", "networks" and "text"
// (without its trailing parenthesised suffix); items of another "type" pass untouched; messages
// imported from twitter are dropped.
//
// Threads: calls may start on any thread; one request runs at a time per client; completions run
// on the session manager's completion queue (the main queue unless one is set).

#include "Vexel/VXHTTPSessionManager.h"
#include "Vexel/VXURLResponseSerialization.h"
#include "platform/foundation/error.h"
#include "platform/foundation/object.h"
#include "platform/foundation/value.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

extern const std::string HVSocialStreamClientErrorDomain;

class HVSocialStreamResponseSerializer : public VXJSONResponseSerializer {
public:
    platform::Value responseObjectForResponse(const platform::URLResponse* response, const platform::Bytes* data,
                                              platform::ErrorRef* error) const override;
    VXURLResponseSerializationRef copy() const override;
    // Codes 0 ("success" not true), 1 ("payload" missing), 2 ("payload" not an array).
    static bool validateResponseObject(const platform::Value& envelope, platform::ErrorRef* error);
    // The text without its trailing parenthesised suffix; a value that is not text gives nil.
    static platform::Value strippedMessageTextFromText(const platform::Value& text);
};

class HVSocialStreamClient : public platform::Object {
    PLATFORM_OBJECT(HVSocialStreamClient, platform::Object)
public:
    using Completion = std::function<void(const platform::Value& items, const platform::Value& result,
                                          const platform::ErrorRef& error)>;

    // baseURL: where "get.json" lives, e.g. "http://host/socialstream/get.json".
    static std::shared_ptr<HVSocialStreamClient> create(const std::string& baseURL,
                                                        std::optional<platform::URLSessionConfiguration> configuration = std::nullopt);
    static const std::shared_ptr<HVSocialStreamClient>& defaultClient();

    const std::shared_ptr<VXHTTPSessionManager>& requestOperationManager() const { return manager_; }

    VXURLSessionTaskRef fetchMessagesWithChannelID(const std::string& channelID, const platform::Value& parameters,
                                                   Completion completion);

private:
    HVSocialStreamClient() = default;
    std::shared_ptr<VXHTTPSessionManager> manager_;
};
