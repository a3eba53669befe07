#pragma once
// The client of the service's JSON method gateway: every call names a method ("Broadcaster.getServer")
// and passes a flat dictionary of parameters; every answer is an envelope with "success" and a
// payload, which the response mapper turns into the client's model dictionaries.
//
//   HVGatewayClient::defaultClient()->performMethod("Broadcaster.getServer",
//       Value::makeDictionary({{"channelCode", code}, {"sessionID", session}}),
//       [](const Value& result, const ErrorRef& error) { /* result["rtmpUrl"] */ });
//
// On the wire: always https, on the regular gateway host or, for the five cached methods, on the
// cached one (a host without a port: 443). A GET carries its parameters as one more path segment
// after the method name, the compact JSON percent-encoded with every "." as "%2E", and no query; a
// POST carries them as a JSON body.
//
// Threads: calls may start on any thread; completions run on the session manager's completion
// queue (the main queue unless one is set). The shared client is made once.

#include "Vexel/VXHTTPSessionManager.h"
#include "Vexel/VXURLRequestSerialization.h"
#include "Vexel/VXURLResponseSerialization.h"
#include "platform/foundation/error.h"
#include "platform/foundation/object.h"
#include "platform/foundation/value.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

extern const std::string HVGatewayClientErrorDomain;
extern const std::string HVGatewayClientResponseErrorKey;

// Errors of the gateway (code 1: the envelope said no, or lacked its payload).
namespace HVGatewayError {
bool isGatewayClientError(const platform::ErrorRef& error);
// The whole decoded envelope (or the text "Response is empty") of a gateway error, else nil.
platform::Value gatewayResponse(const platform::ErrorRef& error);
// The envelope's "error" entry.
platform::Value gatewayResponseErrorObject(const platform::ErrorRef& error);
// The user info copied, its description replaced by the given one or the generic gateway text.
platform::ErrorRef gatewayErrorWithCode(std::int64_t code, const platform::DictionaryRef& userInfo,
                                        const std::optional<std::string>& localizedDescription);
} // namespace HVGatewayError

// The per-method table: payload key, collection flag, type key, HTTP method, cached host.
namespace HVGatewayDescription {
platform::Value descriptionForGatewayMethod(const std::string& method);
std::optional<std::string> payloadKeyForGatewayMethod(const std::string& method);
std::optional<std::string> typeKeyForGatewayMethod(const std::string& method);
bool isCollectionGatewayMethod(const std::string& method);
bool isCachingEnabledForGatewayMethod(const std::string& method);
std::string HTTPMethodForGatewayMethod(const std::string& method);
} // namespace HVGatewayDescription

// Caller keys to the gateway's keys: a common renaming for every method, then the method's own.
namespace HVGatewayRequestMapper {
platform::Value mappedRequest(const platform::Value& parameters, const std::string& method);
platform::Value mappedCommonRequest(const platform::Value& parameters);
const std::vector<std::string>& supportedGatewayLocales();
// The locale when the gateway knows it, else "en_US".
std::string supportedLocale(const std::string& locale);
} // namespace HVGatewayRequestMapper

class HVGatewayRequestSerializer : public VXJSONRequestSerializer {
public:
    HVGatewayRequestSerializer(std::string baseHost, std::string baseHostCached);

    platform::Value defaultParameters() const;
    void setDefaultParameters(platform::Value parameters);
    const std::string& baseHost() const { return baseHost_; }
    const std::string& baseHostCached() const { return baseHostCached_; }

    std::optional<platform::URLRequest> requestBySerializingRequest(const platform::URLRequest& request,
                                                                    const platform::Value& parameters,
                                                                    platform::ErrorRef* error) const override;
    std::shared_ptr<VXURLRequestSerialization> copy() const override;

private:
    std::string baseHost_;
    std::string baseHostCached_;
    mutable std::mutex mutex_;
    platform::Value defaultParameters_;
};

class HVGatewayResponseSerializer : public VXJSONResponseSerializer {
public:
    HVGatewayResponseSerializer();
    platform::Value responseObjectForResponse(const platform::URLResponse* response, const platform::Bytes* data,
                                              platform::ErrorRef* error) const override;
    VXURLResponseSerializationRef copy() const override;
    // True when the envelope is good; otherwise the gateway error (code 1) goes to error.
    static bool validateResponseObject(const platform::Value& envelope, const std::string& method, platform::ErrorRef* error);
};

class HVGatewayClient : public platform::Object {
    PLATFORM_OBJECT(HVGatewayClient, platform::Object)
public:
    using Completion = std::function<void(const platform::Value& result, const platform::ErrorRef& error)>;

    // The shared client: made once by the first caller (empty hosts: the service's own); later
    // calls return it whatever they pass.
    static std::shared_ptr<HVGatewayClient> defaultClient();
    static std::shared_ptr<HVGatewayClient> defaultClientWithBaseHost(const std::string& baseHost,
                                                                      const std::string& baseHostCached);
    static std::shared_ptr<HVGatewayClient> create(const std::string& baseHost, const std::string& baseHostCached,
                                                   std::optional<platform::URLSessionConfiguration> configuration = std::nullopt);
    // The base URL's host becomes the regular host; the cached one is the service's.
    static std::shared_ptr<HVGatewayClient> createWithBaseURL(const std::string& baseURL,
                                                              std::optional<platform::URLSessionConfiguration> configuration = std::nullopt);

    const std::shared_ptr<VXHTTPSessionManager>& requestOperationManager() const { return manager_; }
    platform::Value defaultParameters() const;
    void setDefaultParameters(platform::Value parameters);

    // The resumed task, or nothing after the completion got the request error.
    VXURLSessionTaskRef performMethod(const std::string& method, const platform::Value& parameters, Completion completion);
    static platform::Value fillMissingParameters(const platform::Value& result, const std::string& method,
                                                 const platform::Value& parameters);

private:
    HVGatewayClient() = default;
    void setUp(const std::string& baseURL, std::shared_ptr<HVGatewayRequestSerializer> serializer,
               std::optional<platform::URLSessionConfiguration> configuration);

    std::shared_ptr<VXHTTPSessionManager> manager_;
    std::shared_ptr<HVGatewayRequestSerializer> serializer_;
};
