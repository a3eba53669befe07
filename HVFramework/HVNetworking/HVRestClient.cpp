/*
 * Sends the REST API's requests through one session manager and hands each completion the decoded
 * JSON or an error passed through mapError. Endpoint methods build an escaped path, optional
 * parameters and an optional bearer token, and go through performRequestWithHTTPMethodPath, which
 * prefixes the API base URL; the OAuth grants instead go through tokenGrant, which posts to the
 * web base URL without a token. performRequestWithHTTPMethod is where every request is serialized,
 * gets its Authorization, version and platform headers, and is resumed. The two base URLs are
 * trimmed of trailing slashes at creation, so every path must begin with "/".
 */
#include "HVFramework/HVNetworking/HVRestClient.h"

#include "HVFramework/HVFoundation/HVStringExtensions.h"
#include "HVFramework/HVFoundation/HVServiceConfiguration.h"
#include "HVFramework/HVNetworking/HVServiceHosts.h"
#include "Vexel/VXURLResponseSerialization.h"
#include "platform/foundation/bundle.h"

#include <QCoreApplication>

#include <array>

using platform::ErrorRef;
using platform::Value;

const std::string HVRestClientErrorDomain = "HVRestClientErrorDomain";
const std::string HVRestClientStatusCode = "HVRestClientStatusCode";
const std::string HVRestClientChannelGrantClientID = "e83b0f5a2d94c71e6b0a3f8d52c7e19a04b6d3f7";

namespace {

// The bundle's short version string when it is a string, otherwise the Qt application version, so
// the header is set even where the bundle has no such key.
std::string appVersion()
{
    const Value version = platform::Bundle::mainBundle()->objectForInfoDictionaryKey("CFBundleShortVersionString");
    if (version.isString())
        return version.string();
    return QCoreApplication::applicationVersion().toStdString();
}

// The status of the first failing response along the underlying-error chain: a 401 whose body is
// not JSON has the parse error on top and the status error beneath it.
int failingStatusOf(ErrorRef error)
{
    // Walks from the given error down through each underlying error and stops at the first one
    // whose user info holds a failing-response dictionary with a numeric "statusCode"; a null
    // error or a chain without one gives 0.
    for (; error; error = error->underlyingError()) {
        const Value response = error->userInfo()->get(Value(VXFailingResponseErrorKey));
        if (response.isDictionary()) {
            const Value status = response.dictionary()->get(Value("statusCode"));
            if (status.isNumber())
                return status.intValue();
        }
    }
    return 0;
}

// The rest defaults to ".json", so channelPath("42") is "/channels/42.json" and channelPath("42",
// "/videos.json") is "/channels/42/videos.json"; the rest is appended unescaped, so callers escape
// any value they put in it.
std::string channelPath(const std::string& channelID, const std::string& rest = ".json")
{
    return "/channels/" + HVEscapedPathSegment(channelID) + rest;
}

} // namespace

std::string HVEscapedPathSegment(const std::string& text)
{
    return HV::urlEncodedString(text);
}

std::shared_ptr<HVRestClient> HVRestClient::create(const std::string& apiBaseURL, const std::string& webBaseURL,
                                                   std::optional<platform::URLSessionConfiguration> configuration)
{
    auto client = platform::makeObject<HVRestClient>();
    // A caller's configuration keeps its other settings, but its resource time-out is always
    // overwritten.
    auto sessionConfiguration = configuration.value_or(platform::URLSessionConfiguration {});
    sessionConfiguration.timeoutIntervalForResource = kHVServiceResourceTimeout;
    // At most three requests run at once; later ones wait their turn.
    sessionConfiguration.maximumConcurrentTasks = 3;
    client->manager_ = VXHTTPSessionManager::create(apiBaseURL, sessionConfiguration);
    client->apiBaseURL_ = apiBaseURL;
    while (!client->apiBaseURL_.empty() && client->apiBaseURL_.back() == '/')
        client->apiBaseURL_.pop_back();
    client->webBaseURL_ = webBaseURL;
    while (!client->webBaseURL_.empty() && client->webBaseURL_.back() == '/')
        client->webBaseURL_.pop_back();
    return client;
}

std::shared_ptr<HVRestClient> HVRestClient::create()
{
    const auto service = HVServiceConfiguration::current();
    platform::URLSessionConfiguration configuration;
    // Only the CA file is taken from the service configuration; the rest of the session
    // configuration is default.
    configuration.trust.caFile = service.caFile;
    return create(service.apiBaseURL(), service.webBaseURL(), configuration);
}

const std::shared_ptr<HVRestClient>& HVRestClient::defaultClient()
{
    // A function-local static, so it is made on the first call (initialization is thread-safe in
    // C++11) and the same client is returned for the life of the program.
    static const std::shared_ptr<HVRestClient> client = create();
    return client;
}

VXURLSessionTaskRef HVRestClient::performRequestWithHTTPMethod(const std::string& method, const std::string& URLString,
                                                               const Token& accessToken, const Value& parameters,
                                                               Completion completion)
{
    ErrorRef error;
    // The URL string is resolved against the manager's base URL, so a relative string works as
    // well as an absolute one.
    auto request = manager_->requestSerializer()->requestWithMethod(method, VXResolveURL(URLString, manager_->baseURL()),
                                                                    parameters, &error);
    // A serialization failure calls the completion at once, on the calling thread and before
    // returning, with the unmapped error, and returns no task.
    if (!request || error) {
        if (completion)
            completion(Value(), error);
        return nullptr;
    }
    // The Authorization header is only set when a token is present; an empty optional sends the
    // request without one.
    if (accessToken)
        request->setValue("Bearer " + *accessToken, "Authorization");
    request->setValue(appVersion(), "X-App-Version");
    // The service tells its clients apart by this value; it stays as the service knows it.
    request->setValue("Ios", "X-App-Platform");
    auto task = manager_->dataTaskWithRequest(
        *request, [completion](const std::optional<platform::URLResponse>&, const Value& object, const ErrorRef& failure) {
            if (!completion)
                return;
            // The response object is passed on only on success; on failure the completion gets a
            // nil value and the mapped error.
            if (failure)
                completion(Value(), mapError(failure));
            else
                completion(object, nullptr);
        });
    // The task is resumed here, so callers get a running task and need only keep it to cancel it.
    if (task)
        task->resume();
    return task;
}

VXURLSessionTaskRef HVRestClient::performRequestWithHTTPMethodPath(const std::string& method, const std::string& path,
                                                                   const Token& accessToken, const Value& parameters,
                                                                   Completion completion)
{
    // Plain concatenation: the path must start with "/" and its segments must already be escaped.
    return performRequestWithHTTPMethod(method, apiBaseURL_ + path, accessToken, parameters, std::move(completion));
}

ErrorRef HVRestClient::mapError(const ErrorRef& error)
{
    if (!error)
        return nullptr;
    // URL-domain errors are looked at first, so a transport failure never reaches the status
    // lookup.
    if (error->domain() == platform::kURLErrorDomain) {
        static constexpr std::array<std::int64_t, 8> transport = {-1001, -1003, -1004, -1005, -1006, -1007, -1008, -1010};
        std::int64_t code = 0;
        // Not-connected becomes code -1 and the listed URL error codes become -2, each with the
        // original as the underlying error and a status of 0; any other URL-domain error comes
        // back unchanged and without the status key.
        if (error->code() == platform::URLErrorCode::notConnectedToInternet)
            code = HVRestClientErrorCode::notConnected;
        else if (std::find(transport.begin(), transport.end(), error->code()) != transport.end())
            code = HVRestClientErrorCode::transport;
        else
            return error;
        auto userInfo = platform::Dictionary::make();
        userInfo->set(Value(platform::ErrorKey::underlyingError), Value(error));
        userInfo->set(Value(HVRestClientStatusCode), Value(0));
        return platform::Error::make(HVRestClientErrorDomain, code, userInfo);
    }
    const int status = failingStatusOf(error);
    // These four statuses become client-domain errors whose code is the status itself, so callers
    // can test code 401 without reading user info.
    if (status == 401 || status == 403 || status == 404 || status == 409) {
        auto userInfo = platform::Dictionary::make();
        userInfo->set(Value(platform::ErrorKey::underlyingError), Value(error));
        userInfo->set(Value(HVRestClientStatusCode), Value(status));
        return platform::Error::make(HVRestClientErrorDomain, status, userInfo);
    }
    // Any other failure keeps its domain and code and gains the status in a copy of its user info;
    // an HTTP 500 keeps its original code and carries 500, and a failure with no response carries
    // 0.
    auto userInfo = error->userInfo()->copy();
    userInfo->set(Value(HVRestClientStatusCode), Value(status));
    return platform::Error::make(error->domain(), error->code(), userInfo);
}

// ---- endpoints

VXURLSessionTaskRef HVRestClient::fetchUserDetailsForAccessToken(const Token& accessToken, Completion completion)
{
    return performRequestWithHTTPMethodPath("GET", "/users/self.json", accessToken, Value(), std::move(completion));
}

VXURLSessionTaskRef HVRestClient::fetchChannelListForAccessToken(const Token& accessToken, Completion completion)
{
    // The detail level is only asked for with a token; without one the request has no parameters.
    const Value parameters = accessToken ? Value::makeDictionary({{"detail_level", "broadcaster"}}) : Value();
    return performRequestWithHTTPMethodPath("GET", "/users/self/channels.json", accessToken, parameters,
                                            std::move(completion));
}

VXURLSessionTaskRef HVRestClient::fetchChannelWithChannelID(const std::string& channelID, const Token& accessToken,
                                                            Completion completion)
{
    // The opposite of the channel list: the minimal detail level is asked for only when there is
    // no token.
    const Value parameters = accessToken ? Value() : Value::makeDictionary({{"detail_level", "minimal"}});
    return performRequestWithHTTPMethodPath("GET", channelPath(channelID), accessToken, parameters, std::move(completion));
}

VXURLSessionTaskRef HVRestClient::fetchVideoListForChannelID(const std::string& channelID, const Token& accessToken,
                                                             Completion completion)
{
    return performRequestWithHTTPMethodPath("GET", channelPath(channelID, "/videos.json"), accessToken, Value(),
                                            std::move(completion));
}

VXURLSessionTaskRef HVRestClient::fetchRecorderForChannelID(const std::string& channelID, const Token& accessToken,
                                                            Completion completion)
{
    return performRequestWithHTTPMethodPath("GET", channelPath(channelID, "/recorder.json"), accessToken, Value(),
                                            std::move(completion));
}

VXURLSessionTaskRef HVRestClient::fetchStreamingKeyWithChannelID(const std::string& channelID, const Token& accessToken,
                                                                 Completion completion)
{
    return performRequestWithHTTPMethodPath("GET", channelPath(channelID, "/authorizations/broadcasting.json"), accessToken,
                                            Value(), std::move(completion));
}

VXURLSessionTaskRef HVRestClient::editBroadcastDetailsForChannelID(const std::string& channelID, const std::string& title,
                                                                   const Token& accessToken, Completion completion)
{
    // The new title is sent as the "title" parameter of a POST to the broadcast-title resource.
    return performRequestWithHTTPMethodPath("POST", channelPath(channelID, "/broadcast-title.json"), accessToken,
                                            Value::makeDictionary({{"title", title}}), std::move(completion));
}

VXURLSessionTaskRef HVRestClient::editChannelDetailsForChannelID(const std::string& channelID, const std::string& title,
                                                                 const std::optional<std::string>& description,
                                                                 const std::optional<std::string>& tags, Completion completion)
{
    // The title is always sent; description and tags are only added when given, so an absent one
    // is left out of the request rather than sent empty.
    auto parameters = Value::makeDictionary({{"title", title}});
    if (description)
        parameters.dictionary()->set(Value("description"), Value(*description));
    if (tags)
        parameters.dictionary()->set(Value("tags"), Value(*tags));
    // This request is sent without an access token.
    return performRequestWithHTTPMethodPath("POST", channelPath(channelID), std::nullopt, parameters, std::move(completion));
}

VXURLSessionTaskRef HVRestClient::editVideoDetailsForVideoID(const std::string& videoID, const std::string& title,
                                                             const std::string& description,
                                                             const std::optional<std::string>& protect, Completion completion)
{
    // Title and description are always sent, the protect value only when given; like the channel
    // edit, no token is passed.
    auto parameters = Value::makeDictionary({{"title", title}, {"description", description}});
    if (protect)
        parameters.dictionary()->set(Value("protect"), Value(*protect));
    return performRequestWithHTTPMethodPath("POST", "/videos/" + HVEscapedPathSegment(videoID) + ".json", std::nullopt,
                                            parameters, std::move(completion));
}

VXURLSessionTaskRef HVRestClient::fetchVideoDetailsForVideoID(const std::string& videoID, Completion completion)
{
    return performRequestWithHTTPMethodPath("GET", "/videos/" + HVEscapedPathSegment(videoID) + ".json", std::nullopt,
                                            Value(), std::move(completion));
}

VXURLSessionTaskRef HVRestClient::fetchHashForChannelID(const std::string& channelID, const std::string& code,
                                                        Completion completion)
{
    // The passcode becomes its own escaped path segment and the POST has no body parameters.
    return performRequestWithHTTPMethodPath("POST",
                                            channelPath(channelID, "/twostepauth/passcodes/" + HVEscapedPathSegment(code) + ".json"),
                                            std::nullopt, Value(), std::move(completion));
}

VXURLSessionTaskRef HVRestClient::sendAccessCodeInEmailForChannelID(const std::string& channelID,
                                                                    const std::optional<std::string>& recordID,
                                                                    const std::string& email, Completion completion)
{
    // The e-mail address is escaped as one segment, and the record id is escaped the same way
    // before it is appended as the query value.
    std::string path = channelPath(channelID, "/twostepauth/users/" + HVEscapedPathSegment(email) + ".json");
    if (recordID)
        path += "?video_id=" + HVEscapedPathSegment(*recordID);
    return performRequestWithHTTPMethodPath("PUT", path, std::nullopt, Value(), std::move(completion));
}

// ---- OAuth grants

VXURLSessionTaskRef HVRestClient::tokenGrant(Value form, Completion completion)
{
    // Grants go to the web base URL rather than the API one, never carry a token, and hand the
    // form to the request serializer as parameters.
    return performRequestWithHTTPMethod("POST", webBaseURL_ + "/oauth2/token", std::nullopt, form, std::move(completion));
}

VXURLSessionTaskRef HVRestClient::fetchAccessTokenForChannelID(const std::string& channelID, const std::string& password,
                                                               Completion completion)
{
    // The channel password grant sends the fixed channel-grant client identifier and no client
    // secret.
    return tokenGrant(Value::makeDictionary({{"grant_type", "channel_password"},
                                             {"channel_id", channelID},
                                             {"password", password},
                                             {"client_id", HVRestClientChannelGrantClientID}}),
                      std::move(completion));
}

VXURLSessionTaskRef HVRestClient::fetchAccessTokenForChannelID(const std::string& channelID, const std::string& hash,
                                                               const std::string& hashExpires, const std::string& email,
                                                               Completion completion)
{
    // The hash grant sends the e-mail under the bracketed key "hash_data[email]" as one field
    // name, next to the hash and its expiry.
    return tokenGrant(Value::makeDictionary({{"grant_type", "channel_hash"},
                                             {"channel_id", channelID},
                                             {"hash", hash},
                                             {"hash_expires", hashExpires},
                                             {"hash_data[email]", email},
                                             {"client_id", HVRestClientChannelGrantClientID}}),
                      std::move(completion));
}

namespace {

// The form shared by the bearer and the mac password grants, which differ only in the token type
// the mac one adds.
Value passwordGrant(const std::string& username, const std::string& password, const std::string& clientID,
                    const std::string& clientSecret)
{
    return Value::makeDictionary({{"grant_type", "password"},
                                  {"username", username},
                                  {"password", password},
                                  {"client_id", clientID},
                                  {"client_secret", clientSecret}});
}

} // namespace

VXURLSessionTaskRef HVRestClient::fetchAccessTokenForUsername(const std::string& username, const std::string& password,
                                                              const std::string& clientID, const std::string& clientSecret,
                                                              Completion completion)
{
    return tokenGrant(passwordGrant(username, password, clientID, clientSecret), std::move(completion));
}

VXURLSessionTaskRef HVRestClient::fetchMacTokenForUsername(const std::string& username, const std::string& password,
                                                           const std::string& clientID, const std::string& clientSecret,
                                                           Completion completion)
{
    Value form = passwordGrant(username, password, clientID, clientSecret);
    // The only difference from fetchAccessTokenForUsername is this extra "token_type" field.
    form.dictionary()->set(Value("token_type"), Value("mac"));
    return tokenGrant(form, std::move(completion));
}
