/*
 * Talks to a JSON gateway whose methods are named in the URL path. performMethod builds a request
 * through HVGatewayRequestSerializer. The serializer merges default parameters over the caller's,
 * renames keys for the gateway, picks the cached or plain host by method, forces https and, for
 * GET, appends the JSON as an escaped last path component. HVGatewayResponseSerializer decodes the
 * reply, checks the success flag and payload key in validateResponseObject, and hands the payload
 * to the response mapper. fillMissingParameters patches a few results before the completion runs.
 */
#include "HVFramework/HVNetworking/HVGatewayClient.h"

#include "HVFramework/HVFoundation/HVBundleExtensions.h"
#include "HVFramework/HVFoundation/HVLogger.h"
#include "HVFramework/HVFoundation/HVStringExtensions.h"
#include "HVFramework/HVNetworking/HVGatewayResponseMapper.h"
#include "HVFramework/HVFoundation/HVServiceConfiguration.h"
#include "HVFramework/HVNetworking/HVServiceHosts.h"
#include "Vexel/VXJSON.h"
#include "platform/foundation/format.h"

#include <algorithm>
#include <map>
#include <set>

using platform::ErrorRef;
using platform::Value;

// Errors made by gatewayErrorWithCode carry this domain; isGatewayClientError tests only the
// domain, never the code.
const std::string HVGatewayClientErrorDomain = "HVGatewayClientErrorDomain";
// The userInfo key under which validateResponseObject stores the whole decoded envelope, or the
// text "Response is empty" when nothing was decoded.
const std::string HVGatewayClientResponseErrorKey = "HVGatewayClientResponseErrorKey";

namespace {

constexpr const char* kGatewayLogModule = "HVFramework/HVNetworking/Gateway";

// The description table and request hooks are keyed by the form hookFormOfGatewayMethod returns.
// The caching and HTTP-verb sets below instead match the full method name as passed.
std::string shortName(const std::string& method)
{
    return HVGatewayResponseMapper::hookFormOfGatewayMethod(method);
}

// The generic gateway error text: the program's translation of its key, else the networking
// bundle's; the English text when neither bundle is installed (a library used outside the program).
std::string genericErrorText()
{
    static const std::string key = "networkKit.gateway.error.unknown";
    std::string text = HV::localizedStringForKey(key, HV::HVNetworkingBundle());
    // An answer equal to the key is read as meaning no translation was found.
    return text != key ? text : "The service could not complete the request.";
}

// Path characters that travel as they are; everything else is a UTF-8 percent escape.
std::string escapedForPath(const std::string& text)
{
    static const std::string marks = "!$&'()*+,-./:=@_~";
    static const char* hex = "0123456789ABCDEF";
    std::string escaped;
    for (unsigned char c : text) {
        // The kept set is letters, digits and the listed marks. In the C locale isalnum is false
        // above 127, so each byte of a multibyte UTF-8 character is escaped on its own. For
        // example, "é" (C3 A9) becomes "%C3%A9", a space "%20", and the JSON characters {, } and "
        // become "%7B", "%7D" and "%22".
        if (std::isalnum(c) || marks.find(char(c)) != std::string::npos) {
            escaped += char(c);
        } else {
            escaped += '%';
            escaped += hex[c >> 4];
            escaped += hex[c & 15];
        }
    }
    return escaped;
}

// The path components of a URL path: "/" first, then each segment.
std::vector<std::string> pathComponents(const std::string& path)
{
    std::vector<std::string> components;
    // A leading slash becomes its own "/" component. For "/json.php/User.update" the list is ["/",
    // "json.php", "User.update"], so the method sits at index 2.
    if (!path.empty() && path.front() == '/')
        components.emplace_back("/");
    std::size_t start = 0;
    while (start < path.size()) {
        const auto slash = path.find('/', start);
        const auto end = slash == std::string::npos ? path.size() : slash;
        // Empty segments from "//" or a trailing "/" are dropped. "/a//b/" gives ["/", "a", "b"],
        // and an empty path gives an empty list.
        if (end > start)
            components.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return components;
}

Value renamed(const Value& parameters, const std::map<std::string, std::string>& renames, bool convertLocale)
{
    auto result = platform::Dictionary::make();
    if (!parameters.isDictionary())
        return Value(result);
    for (const auto& [key, value] : *parameters.dictionary()) {
        // Nil and null values are dropped, so an explicit null never passes through this mapping.
        if (value.isNilOrNull())
            continue;
        // A non-string key is looked up as "", which no rename table holds, so it is copied
        // unchanged.
        std::string name = key.isString() ? key.string() : std::string();
        if (auto rename = renames.find(name); rename != renames.end()) {
            // Only with convertLocale on. A string locale outside supportedGatewayLocales becomes
            // "en_US", the list's first entry, and a non-string locale is replaced by "en_US". So
            // "fr_FR" stays and "fr_CA" becomes "en_US".
            if (convertLocale && name == "locale") {
                result->set(Value(rename->second),
                            value.isString() ? Value(HVGatewayRequestMapper::supportedLocale(value.string())) : Value("en_US"));
                continue;
            }
            // Several source keys can share a target, such as "recordID" and "videoID", which both
            // write "videoId".
            result->set(Value(rename->second), value);
        } else {
            result->set(key, value);
        }
    }
    return Value(result);
}

} // namespace

// ---- errors

namespace HVGatewayError {

bool isGatewayClientError(const ErrorRef& error)
{
    // A null error is not a gateway error.
    return error && error->domain() == HVGatewayClientErrorDomain;
}

Value gatewayResponse(const ErrorRef& error)
{
    // Nil for other domains and when the key is absent. Otherwise it is the envelope, or the
    // "Response is empty" text set by validateResponseObject.
    return isGatewayClientError(error) ? error->userInfo()->get(Value(HVGatewayClientResponseErrorKey)) : Value();
}

Value gatewayResponseErrorObject(const ErrorRef& error)
{
    const Value response = gatewayResponse(error);
    // The envelope's "error" member. It is nil when the stored response is not a dictionary,
    // including the empty-response text.
    return response.isDictionary() ? response.dictionary()->get(Value("error")) : Value();
}

ErrorRef gatewayErrorWithCode(std::int64_t code, const platform::DictionaryRef& userInfo,
                              const std::optional<std::string>& localizedDescription)
{
    // Works on userInfo->copy(), and the localized description set here replaces any the caller's
    // dictionary had.
    auto info = userInfo ? userInfo->copy() : platform::Dictionary::make();
    info->set(Value(platform::ErrorKey::localizedDescription), Value(localizedDescription.value_or(genericErrorText())));
    return platform::Error::make(HVGatewayClientErrorDomain, code, info);
}

} // namespace HVGatewayError

// ---- descriptions

namespace HVGatewayDescription {

namespace {
// payloadKey names the envelope member holding the result, and isCollection marks methods that
// return a list. typeKey is set only for SearchMedia.
struct Description {
    const char* payloadKey;
    bool isCollection;
    const char* typeKey;
};
const std::map<std::string, Description, std::less<>>& table()
{
    // Keys must match hookFormOfGatewayMethod's output. A method missing here has no payload key,
    // so its whole envelope is treated as the payload.
    static const std::map<std::string, Description, std::less<>> descriptions = {
        {"CreateChannel", {"channel", false, nullptr}},
        {"GetChannelsBySessionId", {"channels", true, nullptr}},
        {"GetEventProfile", {"event", false, nullptr}},
        {"GetEvents", {"events", true, nullptr}},
        {"GetProductList", {"products", true, nullptr}},
        {"GetShowProfile", {"channel", false, nullptr}},
        {"GetUpcomingFeatured", {"upcoming", true, nullptr}},
        {"GetUserVideos", {"videos", true, nullptr}},
        {"GetVideoInfo", {"video", false, nullptr}},
        {"ListFollowedChannels", {"channels", true, nullptr}},
        {"ListFollowedUpcoming", {"upcoming", true, nullptr}},
        {"SearchBroadcast", {"channels", true, nullptr}},
        {"SearchRecorded", {"recordeds", true, nullptr}},
        {"SearchUpcoming", {"upcoming", true, nullptr}},
        {"SearchMedia", {"medias", true, "mediaType"}},
        {"UserVideos", {"videos", true, nullptr}},
        {"GetAllByUser", {"videos", true, nullptr}},
        {"GetUserChannels", {"channels", true, nullptr}},
    };
    return descriptions;
}
} // namespace

Value descriptionForGatewayMethod(const std::string& method)
{
    const auto found = table().find(shortName(method));
    if (found == table().end())
        return Value();
    auto description = Value::makeDictionary(
        {{"payloadKey", found->second.payloadKey}, {"isCollection", Value(found->second.isCollection)}});
    if (found->second.typeKey)
        description.dictionary()->set(Value("typeKey"), Value(found->second.typeKey));
    return description;
}

std::optional<std::string> payloadKeyForGatewayMethod(const std::string& method)
{
    const auto found = table().find(shortName(method));
    return found == table().end() ? std::nullopt : std::optional<std::string>(found->second.payloadKey);
}

std::optional<std::string> typeKeyForGatewayMethod(const std::string& method)
{
    const auto found = table().find(shortName(method));
    if (found == table().end() || !found->second.typeKey)
        return std::nullopt;
    return std::string(found->second.typeKey);
}

bool isCollectionGatewayMethod(const std::string& method)
{
    const auto found = table().find(shortName(method));
    return found != table().end() && found->second.isCollection;
}

bool isCachingEnabledForGatewayMethod(const std::string& method)
{
    // Matched on the exact full name. These calls go to baseHostCached_ in
    // requestBySerializingRequest.
    static const std::set<std::string, std::less<>> cached = {"Halvane.getShowProfile", "Halvane.searchBroadcast",
                                                              "Halvane.searchMedia", "Halvane.searchRecorded",
                                                              "Halvane.searchUpcoming"};
    return cached.count(method) != 0;
}

std::string HTTPMethodForGatewayMethod(const std::string& method)
{
    static const std::set<std::string, std::less<>> posts = {
        "Broadcaster.loginMobile", "Purchase.startITunesInAppPurchase", "Halvane.forgotPassword", "Halvane.registerUser",
        "Halvane.changePassword",  "User.uploadProfilePicture",         "User.update"};
    // Any method not listed, unknown ones included, is sent as GET with its parameters in the
    // path.
    return posts.count(method) ? "POST" : "GET";
}

} // namespace HVGatewayDescription

// ---- request mapping

namespace HVGatewayRequestMapper {

const std::vector<std::string>& supportedGatewayLocales()
{
    // Order matters: the first entry is the fallback that supportedLocale answers.
    static const std::vector<std::string> locales = {"en_US", "ja_JP", "pt_BR", "hu_BU", "hu_HU", "en_SG", "ko_KR", "fr_FR",
                                                     "de_DE", "es_ES", "ru_RU", "nl_NL", "it_IT", "zh_TW", "zh_CN"};
    return locales;
}

std::string supportedLocale(const std::string& locale)
{
    const auto& locales = supportedGatewayLocales();
    // The match is exact and case-sensitive, so "en_us" is not found and falls back to "en_US".
    return std::find(locales.begin(), locales.end(), locale) != locales.end() ? locale : locales.front();
}

Value mappedCommonRequest(const Value& parameters)
{
    // Applies to every method, before that method's own hook, with locale conversion on.
    return renamed(parameters,
                   {{"eventID", "eventId"}, {"channelID", "channelId"}, {"recordID", "videoId"}, {"videoID", "videoId"},
                    {"sessionID", "sessionId"}, {"locale", "locale"}},
                   true);
}

Value mappedRequest(const Value& parameters, const std::string& method)
{
    static const std::map<std::string, std::map<std::string, std::string>, std::less<>> hooks = {
        {"AddVideo", {{"videoDescription", "description"}}},
        {"ConnectTwitter", {{"accessToken", "oauth_token"}, {"accessTokenSecret", "oauth_token_secret"}}},
        {"GetAllByUser", {{"itemPerPage", "limit"}}},
        {"UpdateEvent", {{"repeatType", "period"}, {"repeatData", "weekdays"}}},
        // The common renaming has made "channelId" of the caller's "channelID" already: the
        // gateway wants "channelCode" for this method, whichever the caller wrote.
        {"SetTagline", {{"channelID", "channelCode"}, {"channelId", "channelCode"}, {"sessionID", "sessionId"}}},
    };
    // Common renaming runs first, so hook tables see names like "channelId" rather than the
    // caller's "channelID". The hook then runs with locale conversion off. For SetTagline,
    // {"channelID": "abc", "locale": "de_DE"} becomes {"channelId": "abc", "locale": "de_DE"} and
    // then {"channelCode": "abc", "locale": "de_DE"}.
    const Value common = mappedCommonRequest(parameters);
    const auto hook = hooks.find(shortName(method));
    return hook == hooks.end() ? common : renamed(common, hook->second, false);
}

} // namespace HVGatewayRequestMapper

// ---- request serializer

HVGatewayRequestSerializer::HVGatewayRequestSerializer(std::string baseHost, std::string baseHostCached)
    : baseHost_(baseHost.empty() ? HVServiceConfiguration::current().apiHost : std::move(baseHost)),
      baseHostCached_(baseHostCached.empty() ? std::string(kHVDefaultCachedGatewayHost) : std::move(baseHostCached))
{
}

Value HVGatewayRequestSerializer::defaultParameters() const
{
    // defaultParameters_ is shared with setDefaultParameters across threads, so the returned copy
    // is taken under the lock.
    std::lock_guard lock(mutex_);
    return defaultParameters_;
}

void HVGatewayRequestSerializer::setDefaultParameters(Value parameters)
{
    std::lock_guard lock(mutex_);
    defaultParameters_ = std::move(parameters);
}

std::optional<platform::URLRequest> HVGatewayRequestSerializer::requestBySerializingRequest(const platform::URLRequest& request,
                                                                                           const Value& parameters,
                                                                                           ErrorRef* error) const
{
    // Defaults are set after the caller's values, so a default wins on a shared key: caller
    // {"locale": "fr_FR"} with defaults {"locale": "en_US"} sends "en_US".
    auto merged = parameters.isDictionary() ? parameters.dictionary()->copy() : platform::Dictionary::make();
    const Value defaults = defaultParameters();
    if (defaults.isDictionary())
        for (const auto& [key, value] : *defaults.dictionary())
            merged->set(key, value);

    VXURLParts parts = VXSplitURL(request.url);
    const auto components = pathComponents(parts.path);
    // The method is the last component of the incoming URL, e.g. "User.update" from
    // ".../json.php/User.update". This holds because the JSON component is only appended further
    // down.
    const std::string method = components.empty() ? std::string() : components.back();
    parts.scheme = "https";
    // Whatever scheme and host the request came with, it goes out over https. Caching-enabled
    // methods use the cached host and all others use baseHost_.
    parts.authority = HVGatewayDescription::isCachingEnabledForGatewayMethod(method) ? baseHostCached_ : baseHost_;
    const Value mapped = HVGatewayRequestMapper::mappedRequest(Value(merged), method);

    auto serialized = VXJSONRequestSerializer::requestBySerializingRequest(request, mapped, error);
    // When the base JSON serializer answers no request, none is answered here either.
    if (!serialized)
        return std::nullopt;
    if (serialized->httpMethod == "GET") {
        std::string text;
        // An empty or non-dictionary parameter set sends empty text, so the path ends in "/".
        if (mapped.isDictionary() && !mapped.dictionary()->isEmpty()) {
            ErrorRef writeError;
            // A JSON write failure is only logged; the request still goes out with an empty
            // parameter component.
            if (auto json = VXJSONDataWithObject(mapped, false, &writeError))
                text = std::string(json->begin(), json->end());
            else
                HVLog(kGatewayLogModule, HVLogSource(), 5, platform::format("Error: %@", {Value(writeError)}));
        }
        text = HV::urlEscapedOfOccurences(escapedForPath(text), '.');
        parts.path += "/" + text;
    }
    // Any query the incoming URL carried is dropped before the URL is rebuilt.
    parts.query.reset();
    serialized->url = VXJoinURL(parts);
    return serialized;
}

std::shared_ptr<VXURLRequestSerialization> HVGatewayRequestSerializer::copy() const
{
    // Built from the already resolved hosts, so the copy does not fall back to the configuration
    // again. The base settings, writing options and defaults are then carried over.
    auto other = std::make_shared<HVGatewayRequestSerializer>(baseHost_, baseHostCached_);
    copyBaseTo(*other);
    other->setWritingOptions(writingOptions());
    other->setDefaultParameters(defaultParameters());
    return other;
}

// ---- response serializer

HVGatewayResponseSerializer::HVGatewayResponseSerializer()
{
    // value_or gives an empty set when none was configured, and then text/html is the only
    // accepted type.
    auto types = acceptableContentTypes().value_or(std::set<std::string>{});
    types.insert("text/html");
    setAcceptableContentTypes(types);
}

VXURLResponseSerializationRef HVGatewayResponseSerializer::copy() const
{
    auto other = std::make_shared<HVGatewayResponseSerializer>();
    other->setReadingOptions(readingOptions());
    other->setRemovesKeysWithNullValues(removesKeysWithNullValues());
    return other;
}

Value HVGatewayResponseSerializer::responseObjectForResponse(const platform::URLResponse* response, const platform::Bytes* data,
                                                            ErrorRef* error) const
{
    ErrorRef decodeError;
    // The decode error is held back: the envelope check runs first, and its error takes
    // precedence.
    const Value envelope = VXJSONResponseSerializer::responseObjectForResponse(response, data, &decodeError);
    std::string method;
    if (response) {
        const auto components = pathComponents(VXSplitURL(response->url).path);
        // Index 2 is the method for a URL shaped "/json.php/<method>/<json>". Fewer components
        // leave the method empty, so no payload key applies.
        if (components.size() > 2)
            method = components[2];
    }
    ErrorRef envelopeError;
    if (!validateResponseObject(envelope, method, &envelopeError)) {
        if (error)
            *error = envelopeError;
        return Value();
    }
    // Reached only after a valid envelope. The error then carries the decode error, which is null
    // on a clean decode.
    if (error)
        *error = decodeError;
    const auto payloadKey = HVGatewayDescription::payloadKeyForGatewayMethod(method);
    // For a described method the payload member is taken out, and validateResponseObject has
    // checked that it is present. Otherwise the whole envelope goes to the mapper.
    const Value payload = payloadKey ? envelope.dictionary()->get(Value(*payloadKey)) : envelope;
    return HVGatewayResponseMapper::mappedResponse(payload, method);
}

bool HVGatewayResponseSerializer::validateResponseObject(const Value& envelope, const std::string& method, ErrorRef* error)
{
    auto userInfo = platform::Dictionary::make();
    // This description does not reach the error. gatewayErrorWithCode sets its own over it, from
    // the message or the generic text.
    userInfo->set(Value(platform::ErrorKey::localizedDescription), Value("Response error"));
    const Value success = envelope.isDictionary() ? envelope.dictionary()->get(Value("success")) : Value();
    // Success needs a number or string that reads true; a missing field, another type or a false
    // value fails. {"success": 1} passes. {"success": 0, "error": {"message": "Bad token"}} fails
    // with "Bad token" as both description and failure reason.
    const bool succeeded = (success.isNumber() || success.isString()) && success.boolValue();
    if (!succeeded) {
        std::optional<std::string> message;
        const Value errorObject = envelope.isDictionary() ? envelope.dictionary()->get(Value("error")) : Value();
        if (errorObject.isDictionary()) {
            const Value text = errorObject.dictionary()->get(Value("message"));
            if (text.isString())
                message = text.string();
        }
        userInfo->set(Value(platform::ErrorKey::localizedFailureReason),
                      Value(message.value_or("Success field is false in the response")));
        // A nil envelope, meaning nothing decoded, is recorded as the text "Response is empty", so
        // gatewayResponse still has something to answer.
        userInfo->set(Value(HVGatewayClientResponseErrorKey), envelope.isNil() ? Value("Response is empty") : envelope);
        if (error)
            *error = HVGatewayError::gatewayErrorWithCode(1, userInfo, message);
        return false;
    }
    const auto payloadKey = HVGatewayDescription::payloadKeyForGatewayMethod(method);
    // The envelope is known to be a dictionary here, because success could only have been read
    // from one.
    if (payloadKey && envelope.dictionary()->get(Value(*payloadKey)).isNil()) {
        userInfo->set(Value(platform::ErrorKey::localizedFailureReason),
                      Value(platform::format("Payload (%@) is not present in the response", {Value(*payloadKey)})));
        userInfo->set(Value(HVGatewayClientResponseErrorKey), envelope);
        if (error)
            *error = HVGatewayError::gatewayErrorWithCode(1, userInfo, std::nullopt);
        return false;
    }
    return true;
}

// ---- client

std::shared_ptr<HVGatewayClient> HVGatewayClient::defaultClient()
{
    // Empty hosts make the serializer take the configured API host and the default cached host.
    return defaultClientWithBaseHost({}, {});
}

std::shared_ptr<HVGatewayClient> HVGatewayClient::defaultClientWithBaseHost(const std::string& baseHost,
                                                                            const std::string& baseHostCached)
{
    static std::once_flag once;
    static std::shared_ptr<HVGatewayClient> shared;
    // Only the first call creates the client; hosts passed on later calls are ignored, and
    // defaultClient shares this same instance.
    std::call_once(once, [&] { shared = create(baseHost, baseHostCached); });
    return shared;
}

std::shared_ptr<HVGatewayClient> HVGatewayClient::create(const std::string& baseHost, const std::string& baseHostCached,
                                                         std::optional<platform::URLSessionConfiguration> configuration)
{
    auto serializer = std::make_shared<HVGatewayRequestSerializer>(baseHost, baseHostCached);
    auto client = platform::makeObject<HVGatewayClient>();
    client->setUp("http://" + serializer->baseHost() + "/json.php", serializer, std::move(configuration));
    return client;
}

std::shared_ptr<HVGatewayClient> HVGatewayClient::createWithBaseURL(const std::string& baseURL,
                                                                    std::optional<platform::URLSessionConfiguration> configuration)
{
    std::string host = VXSplitURL(baseURL).authority.value_or("");
    // Any user information up to the last "@" is cut: authority "u:p@h:8080" gives host "h:8080".
    // No authority gives an empty host, and the serializer then uses the configured API host.
    if (const auto at = host.rfind('@'); at != std::string::npos)
        host.erase(0, at + 1);
    auto serializer = std::make_shared<HVGatewayRequestSerializer>(host, std::string());
    auto client = platform::makeObject<HVGatewayClient>();
    client->setUp(baseURL, serializer, std::move(configuration));
    return client;
}

void HVGatewayClient::setUp(const std::string& baseURL, std::shared_ptr<HVGatewayRequestSerializer> serializer,
                            std::optional<platform::URLSessionConfiguration> configuration)
{
    auto sessionConfiguration = configuration.value_or(platform::URLSessionConfiguration {});
    if (!configuration)
        sessionConfiguration.trust.caFile = HVServiceConfiguration::current().caFile;
    // The resource timeout is set even in a configuration the caller supplied.
    sessionConfiguration.timeoutIntervalForResource = kHVServiceResourceTimeout;
    // At most three calls run at once; later ones wait their turn.
    sessionConfiguration.maximumConcurrentTasks = 3;
    manager_ = VXHTTPSessionManager::create(baseURL, sessionConfiguration);
    serializer_ = std::move(serializer);
    manager_->setRequestSerializer(serializer_);
    manager_->setResponseSerializer(std::make_shared<HVGatewayResponseSerializer>());
}

Value HVGatewayClient::defaultParameters() const
{
    // Defaults live in the serializer, so requestBySerializingRequest and copy see the same
    // values.
    return serializer_->defaultParameters();
}

void HVGatewayClient::setDefaultParameters(Value parameters)
{
    serializer_->setDefaultParameters(std::move(parameters));
}

VXURLSessionTaskRef HVGatewayClient::performMethod(const std::string& method, const Value& parameters, Completion completion)
{
    const std::string httpMethod = HVGatewayDescription::HTTPMethodForGatewayMethod(method);
    std::string base = manager_->baseURL().value_or("");
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    ErrorRef error;
    auto request = manager_->requestSerializer()->requestWithMethod(httpMethod, base + "/" + method, parameters, &error);
    // A request returned together with an error still fails. On failure the completion runs
    // synchronously, before this returns nullptr.
    if (!request || error) {
        if (completion)
            completion(Value(), error);
        return nullptr;
    }
    auto task = manager_->dataTaskWithRequest(
        *request, [completion, method, parameters](const std::optional<platform::URLResponse>&, const Value& object,
                                                   const ErrorRef& failure) {
            // Any failure reported by the task ends here, and the completion gets a nil result.
            if (failure) {
                HVLog(kGatewayLogModule, HVGatewayClient::staticClass(), 5,
                      platform::format("Gateway call (%@) error: %@", {Value(method), Value(failure)}));
                if (completion)
                    completion(Value(), failure);
                return;
            }
            if (completion)
                completion(fillMissingParameters(object, method, parameters), nullptr);
        });
    // When no task is made, the completion is never called.
    if (!task)
        return nullptr;
    task->resume();

    const VXURLParts parts = VXSplitURL(request->url);
    const auto components = pathComponents(parts.path);
    std::string keys;
    // More than three components means a JSON component follows the method; only its top-level
    // keys are logged, never the values. An empty GET parameter set ends the path in "/", which
    // pathComponents drops, so no keys are listed.
    if (httpMethod == "GET" && components.size() > 3) {
        if (auto text = HV::urlDecodedString(components.back())) {
            const Value sent = VXJSONObjectWithData(platform::bytesFromString(*text), false, nullptr);
            if (sent.isDictionary())
                for (const auto& [key, value] : *sent.dictionary())
                    keys += (keys.empty() ? "" : ", ") + (key.isString() ? key.string() : std::string());
        }
    }
    HVLog(kGatewayLogModule, HVGatewayClient::staticClass(), 5,
          platform::format("Request: %@ method: %@ protocol: %@ host:%@ parameters: %@",
                           {Value(components.size() > 2 ? components[2] : std::string()), Value(httpMethod),
                            Value(parts.scheme), Value(parts.authority.value_or("")), Value(keys)}));
    return task;
}

Value HVGatewayClient::fillMissingParameters(const Value& result, const std::string& method, const Value& parameters)
{
    if (!result.isDictionary())
        return result;
    // The video-info result gets the caller's "recordID" copied in. It is nil when the caller sent
    // none or sent a non-dictionary.
    if (method == "Halvane.getVideoInfo") {
        auto copy = result.dictionary()->copy();
        copy->set(Value("recordID"), parameters.isDictionary() ? parameters.dictionary()->get(Value("recordID")) : Value());
        return Value(copy);
    }
    // A mobile-login result without "displayName" gains an explicit null under that key. Other
    // methods' results pass through unchanged.
    if (method == "Broadcaster.loginMobile" && result.dictionary()->get(Value("displayName")).isNil()) {
        auto copy = result.dictionary()->copy();
        copy->set(Value("displayName"), Value::null());
        return Value(copy);
    }
    return result;
}
