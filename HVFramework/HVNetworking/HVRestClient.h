#pragma once
// The client of the service's REST API: user and channel details, the channel's recorder and
// streaming authorization, broadcast and video titles, two-step access codes, and the OAuth token
// grants of the service's web host. Each call hands the decoded JSON answer (unmapped), or an error
// mapped into "HVRestClientErrorDomain", to its completion.
//
//   auto client = HVRestClient::create("https://api.example.test", "https://www.example.test");
//   client->fetchChannelListForAccessToken(token, [](const platform::Value& answer, const platform::ErrorRef& error) {
//       if (error && error->domain() == HVRestClientErrorDomain && error->code() == 401) { /* sign in again */ }
//   });
//
// Every id and the e-mail address travel as one path segment each, percent-encoded ("/", "?", "#",
// "%" and "+" included), so no value can leave its segment.
//
// Threads: calls may start on any thread; completions run on the session manager's completion
// queue (the main queue unless one is set). At most one exchange lasts 120 s.

#include "Vexel/VXHTTPSessionManager.h"
#include "platform/foundation/error.h"
#include "platform/foundation/object.h"
#include "platform/foundation/value.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

extern const std::string HVRestClientErrorDomain;
// User-info key: the HTTP status of the failed answer (0 when there was none).
extern const std::string HVRestClientStatusCode;
// The OAuth client identifier the two channel grants send.
extern const std::string HVRestClientChannelGrantClientID;

namespace HVRestClientErrorCode {
inline constexpr std::int64_t notConnected = -1;
inline constexpr std::int64_t transport = -2;
} // namespace HVRestClientErrorCode

// One path segment: everything but letters, digits, "-", ".", "_" and "~" percent-encoded.
std::string HVEscapedPathSegment(const std::string& text);

class HVRestClient : public platform::Object {
    PLATFORM_OBJECT(HVRestClient, platform::Object)
public:
    using Completion = std::function<void(const platform::Value& responseObject, const platform::ErrorRef& error)>;
    using Token = std::optional<std::string>;

    // apiBaseURL: "https://host[:port][/path]"; webBaseURL: where "/oauth2/token" lives. The
    // configuration is the session's (its resource time-out becomes 120 s).
    static std::shared_ptr<HVRestClient> create(const std::string& apiBaseURL, const std::string& webBaseURL,
                                                std::optional<platform::URLSessionConfiguration> configuration = std::nullopt);
    // On the service's own hosts.
    static std::shared_ptr<HVRestClient> create();
    static const std::shared_ptr<HVRestClient>& defaultClient();

    const std::shared_ptr<VXHTTPSessionManager>& requestOperationManager() const { return manager_; }
    const std::string& webBaseURL() const { return webBaseURL_; }

    // The resumed data task, or nothing after the completion was called with the request error.
    VXURLSessionTaskRef performRequestWithHTTPMethod(const std::string& method, const std::string& URLString,
                                                     const Token& accessToken, const platform::Value& parameters,
                                                     Completion completion);
    // The path (already escaped) appended to the base URL's path.
    VXURLSessionTaskRef performRequestWithHTTPMethodPath(const std::string& method, const std::string& path,
                                                         const Token& accessToken, const platform::Value& parameters,
                                                         Completion completion);

    // Transport failures into the client's domain (-1 no network, -2 transport), 401/403/404/409
    // answers into codes of their status, anything else unchanged; every mapped error but the
    // unchanged transport ones carries "HVRestClientStatusCode".
    static platform::ErrorRef mapError(const platform::ErrorRef& error);

    VXURLSessionTaskRef fetchUserDetailsForAccessToken(const Token& accessToken, Completion completion);
    VXURLSessionTaskRef fetchChannelListForAccessToken(const Token& accessToken, Completion completion);
    VXURLSessionTaskRef fetchChannelWithChannelID(const std::string& channelID, const Token& accessToken, Completion completion);
    VXURLSessionTaskRef fetchVideoListForChannelID(const std::string& channelID, const Token& accessToken, Completion completion);
    VXURLSessionTaskRef fetchRecorderForChannelID(const std::string& channelID, const Token& accessToken, Completion completion);
    VXURLSessionTaskRef fetchStreamingKeyWithChannelID(const std::string& channelID, const Token& accessToken,
                                                       Completion completion);
    VXURLSessionTaskRef editBroadcastDetailsForChannelID(const std::string& channelID, const std::string& title,
                                                         const Token& accessToken, Completion completion);
    VXURLSessionTaskRef editChannelDetailsForChannelID(const std::string& channelID, const std::string& title,
                                                       const std::optional<std::string>& description,
                                                       const std::optional<std::string>& tags, Completion completion);
    VXURLSessionTaskRef editVideoDetailsForVideoID(const std::string& videoID, const std::string& title,
                                                   const std::string& description, const std::optional<std::string>& protect,
                                                   Completion completion);
    VXURLSessionTaskRef fetchVideoDetailsForVideoID(const std::string& videoID, Completion completion);
    VXURLSessionTaskRef fetchHashForChannelID(const std::string& channelID, const std::string& code, Completion completion);
    VXURLSessionTaskRef sendAccessCodeInEmailForChannelID(const std::string& channelID,
                                                          const std::optional<std::string>& recordID,
                                                          const std::string& email, Completion completion);

    // OAuth grants: POST "/oauth2/token" on the web host with a form body, no Authorization.
    VXURLSessionTaskRef fetchAccessTokenForChannelID(const std::string& channelID, const std::string& password,
                                                     Completion completion);
    VXURLSessionTaskRef fetchAccessTokenForChannelID(const std::string& channelID, const std::string& hash,
                                                     const std::string& hashExpires, const std::string& email,
                                                     Completion completion);
    VXURLSessionTaskRef fetchAccessTokenForUsername(const std::string& username, const std::string& password,
                                                    const std::string& clientID, const std::string& clientSecret,
                                                    Completion completion);
    VXURLSessionTaskRef fetchMacTokenForUsername(const std::string& username, const std::string& password,
                                                 const std::string& clientID, const std::string& clientSecret,
                                                 Completion completion);

private:
    HVRestClient() = default;
    VXURLSessionTaskRef tokenGrant(platform::Value form, Completion completion);

    std::shared_ptr<VXHTTPSessionManager> manager_;
    std::string apiBaseURL_;
    std::string webBaseURL_;
};
