/*
 * Turns the social stream service's JSON into message items and issues the channel polls. The
 * serializer decodes the body with the JSON base class, checks the envelope's "success" and
 * "payload" fields, then rebuilds the payload. Items that are not objects are logged and skipped,
 * items of another type are kept as they are, and message items are cut down to the mapped keys
 * and renamed through PXPropertyMapper, with "text" passed through the stripping method. The
 * client builds a session manager limited to one task that uses this serializer. It turns the poll
 * parameters into a channel path and splits the reply envelope into items and a result dictionary
 * for the completion.
 */
#include "HVFramework/HVNetworking/HVSocialStreamClient.h"

#include "HVFramework/HVFoundation/HVLogger.h"
#include "HVFramework/HVFoundation/HVStringExtensions.h"
#include "HVFramework/HVNetworking/HVRestClient.h"
#include "HVFramework/HVNetworking/HVServiceHosts.h"
#include "PXPropertyMapper/PXPropertyMapper.h"
#include "platform/foundation/format.h"

#include <mutex>

using platform::ErrorRef;
using platform::Value;

// Domain of the errors that validateResponseObject builds with codes 0 to 2.
const std::string HVSocialStreamClientErrorDomain = "HVSocialStreamClientErrorDomain";

namespace {

constexpr const char* kSocialStreamLogModule = "HVFramework/HVNetworking/SocialStream";

// Every response error has the same description; only the code and the failure reason differ.
ErrorRef responseError(std::int64_t code, const char* reason)
{
    auto userInfo = platform::Dictionary::make();
    userInfo->set(Value(platform::ErrorKey::localizedDescription), Value("Response error"));
    userInfo->set(Value(platform::ErrorKey::localizedFailureReason), Value(reason));
    return platform::Error::make(HVSocialStreamClientErrorDomain, code, userInfo);
}

// Built once, on first use, as a function-local static. Registering the dictionary method before
// the map is returned means the name that the "text" descriptor refers to is already known to the
// mapper when mapping runs. The registered method passes its first argument to
// strippedMessageTextFromText, or nil when it gets no arguments. Keys are the service's field
// names; values are the delivered property names.
const Value& messageMap()
{
    static const Value map = [] {
        PXPropertyMapper::registerDictionaryMethod(
            "strippedMessageTextFromText:", [](const Value&, const platform::Arguments& arguments) {
                return HVSocialStreamResponseSerializer::strippedMessageTextFromText(arguments.empty() ? Value()
                                                                                                       : arguments.front());
            });
        return Value::makeDictionary(
            {{"profileUserName", "author"},
             {"profilePictureUrl", "avatarURL"},
             {"uid", "messageID"},
             {"createdAt", "creationDate"},
             {"network", "networks"},
             {"text", Value(PXPropertyDescriptor::descriptorWithPropertyNameSelector("text", "strippedMessageTextFromText:"))}});
    }();
    return map;
}

// Path segments need text. Strings pass as they are, numbers go through the platform formatter,
// and any other value gives an empty string.
std::string textOf(const Value& value)
{
    if (value.isString())
        return value.string();
    if (value.isNumber())
        return platform::format("%@", {value});
    return {};
}

} // namespace

// ---- response serializer

Value HVSocialStreamResponseSerializer::strippedMessageTextFromText(const Value& text)
{
    // A missing or non-string text maps to nil rather than to an empty string.
    return text.isString() ? Value(HV::stringByRemovingSocialStreamSuffix(text.string())) : Value();
}

// When the envelope is not a dictionary, both fields read as nil, so a non-object body fails with
// code 0. "success" counts only when it is a number or a string whose boolValue is true. The
// checks run in order and the first failure wins: {"success":true,"payload":{}} gives code 2. The
// error is written only when a pointer is given.
bool HVSocialStreamResponseSerializer::validateResponseObject(const Value& envelope, ErrorRef* error)
{
    const Value success = envelope.isDictionary() ? envelope.dictionary()->get(Value("success")) : Value();
    const Value payload = envelope.isDictionary() ? envelope.dictionary()->get(Value("payload")) : Value();
    ErrorRef failure;
    if (!((success.isNumber() || success.isString()) && success.boolValue()))
        failure = responseError(0, "Success field is false in the response");
    else if (payload.isNil())
        failure = responseError(1, "Payload is missing from the response");
    else if (!payload.isArray())
        failure = responseError(2, "Payload is not an array");
    if (failure && error)
        *error = failure;
    return !failure;
}

Value HVSocialStreamResponseSerializer::responseObjectForResponse(const platform::URLResponse* response,
                                                                 const platform::Bytes* data, ErrorRef* error) const
{
    ErrorRef decodeError;
    const Value decoded = VXJSONResponseSerializer::responseObjectForResponse(response, data, &decodeError);
    // A decoding failure is passed on unchanged and validation is never reached.
    if (decodeError) {
        if (error)
            *error = decodeError;
        return Value();
    }
    // Validation writes its own error through the same pointer, so the caller sees codes 0 to 2
    // here.
    if (!validateResponseObject(decoded, error))
        return Value();
    // The envelope is copied so that its other keys, such as "range" and "refreshInterval",
    // survive and only "payload" is replaced. Validation has already ensured that "payload" is an
    // array.
    auto envelope = decoded.dictionary()->copy();
    auto items = platform::Array::make();
    for (const Value& item : *envelope->get(Value("payload")).array()) {
        if (!item.isDictionary()) {
            // Not a message at all: nothing to show, and nothing to map.
            HVLog(kSocialStreamLogModule, HVLogSource(), 3, platform::format("Skipping a social stream item that is not an object: %@", {item}));
            continue;
        }
        // An item without "type" is treated as a message. Any other type, including a non-string
        // one, is passed through unmapped.
        const Value type = item.dictionary()->get(Value("type"));
        if (!type.isNil() && !(type.isString() && type.string() == "msg")) {
            items->add(item);
            continue;
        }
        // Imported messages from the excluded network are dropped. The check applies only when
        // "importInfo" is an object and its "network" is a string.
        const Value importInfo = item.dictionary()->get(Value("importInfo"));
        if (importInfo.isDictionary()) {
            const Value network = importInfo.dictionary()->get(Value("network"));
            if (network.isString() && network.string() == "twitter")
                continue;
        }
        Value delivered(platform::Dictionary::make());
        auto source = Value(platform::Dictionary::make());
        // Only the mapped fields are delivered.
        for (const auto& [key, value] : *messageMap().dictionary())
            if (item.dictionary()->contains(key))
                source.dictionary()->set(key, item.dictionary()->get(key));
        // The mapper writes the values into delivered under the renamed keys, and "text" goes
        // through the registered stripping method.
        PXPropertyMapper::mapValuesFrom(source, delivered, messageMap());
        items->add(delivered);
    }
    envelope->set(Value("payload"), Value(items));
    return Value(envelope);
}

// Only the reading options and null-key removal are carried over. Every other setting of the copy
// is whatever a fresh serializer starts with.
VXURLResponseSerializationRef HVSocialStreamResponseSerializer::copy() const
{
    auto other = std::make_shared<HVSocialStreamResponseSerializer>();
    other->setReadingOptions(readingOptions());
    other->setRemovesKeysWithNullValues(removesKeysWithNullValues());
    return other;
}

// ---- client

std::shared_ptr<HVSocialStreamClient> HVSocialStreamClient::create(const std::string& baseURL,
                                                                   std::optional<platform::URLSessionConfiguration> configuration)
{
    // The caller's configuration is copied, but its resource timeout is always replaced by
    // kHVServiceResourceTimeout.
    auto sessionConfiguration = configuration.value_or(platform::URLSessionConfiguration {});
    sessionConfiguration.timeoutIntervalForResource = kHVServiceResourceTimeout;
    // One fetch at a time: a poll waits for the one before it.
    sessionConfiguration.maximumConcurrentTasks = 1;
    auto client = platform::makeObject<HVSocialStreamClient>();
    client->manager_ = VXHTTPSessionManager::create(baseURL, sessionConfiguration);
    client->manager_->setResponseSerializer(std::make_shared<HVSocialStreamResponseSerializer>());
    return client;
}

// Created on the first call and shared for the rest of the process.
const std::shared_ptr<HVSocialStreamClient>& HVSocialStreamClient::defaultClient()
{
    static const std::shared_ptr<HVSocialStreamClient> client =
        create("http://" + std::string(kHVDefaultSocialStreamHost) + "/socialstream/get.json");
    return client;
}

VXURLSessionTaskRef HVSocialStreamClient::fetchMessagesWithChannelID(const std::string& channelID, const Value& parameters,
                                                                     Completion completion)
{
    // Both values are read only from dictionary parameters. Any other parameters, or a missing
    // value, lead to the "/default" path.
    const Value lastTimestamp = parameters.isDictionary() ? parameters.dictionary()->get(Value("lastTimestamp")) : Value();
    const Value interval = parameters.isDictionary() ? parameters.dictionary()->get(Value("refreshInterval")) : Value();
    std::string path = HVEscapedPathSegment(channelID);
    // Without an interval the service has no slice to describe: the latest one is asked for.
    if (!lastTimestamp.isNilOrNull() && !interval.isNilOrNull())
        path += "/timeslice/" + HVEscapedPathSegment(textOf(lastTimestamp)) + "/" + HVEscapedPathSegment(textOf(interval));
    else
        path += "/default";
    // A copy of the channel is captured by the failure block for its log line.
    const std::string channel = channelID;
    // The path is relative to the manager's base URL, and no query parameters are sent.
    return manager_->GET(
        path, Value(),
        [completion](const VXURLSessionTaskRef&, const Value& object) {
            // "endTimestamp" is the second element of "range" when that array has at least two
            // items; "refreshInterval" is copied when present. A non-dictionary object gives nil
            // items and an empty result, with no error.
            auto result = platform::Dictionary::make();
            Value payload;
            if (object.isDictionary()) {
                const auto& envelope = *object.dictionary();
                payload = envelope.get(Value("payload"));
                const Value range = envelope.get(Value("range"));
                if (range.isArray() && range.array()->count() > 1)
                    result->set(Value("endTimestamp"), range.array()->at(1));
                const Value refresh = envelope.get(Value("refreshInterval"));
                if (!refresh.isNil())
                    result->set(Value("refreshInterval"), refresh);
            }
            if (completion)
                completion(payload, Value(result), nullptr);
        },
        [completion, channel](const VXURLSessionTaskRef&, const ErrorRef& error) {
            // Failures are logged at level 2 together with the channel; the completion then
            // receives nil items, a nil result and the error.
            HVLog(kSocialStreamLogModule, HVSocialStreamClient::staticClass(), 2,
                  platform::format("Social stream call (%@) failed", {Value(channel)}));
            if (completion)
                completion(Value(), Value(), error);
        });
}
