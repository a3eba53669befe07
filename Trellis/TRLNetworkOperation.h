#pragma once
// The base of the kit platform's network operations: an asynchronous operation with the API key
// and the request base that stamps the kit's identification headers.

#include "Trellis/TRLAsyncOperation.h"

#include "platform/foundation/url_request.h"

#include <string>

// The kits' developer token: a fixed value of 40 lower-case hex digits that names the kit itself
// (not the application, whose API key travels beside it) to the kit service. It is sent with every
// request the kits make: the platform's settings and onboarding requests, the crash kit's report
// upload and beta check ("X-Faultline-Developer-Token") and the analytics upload.
inline constexpr std::string_view TRLDeveloperToken = "5a1c9e07b3d2f48e61a0c7b95d3e2f18a4c60b9d";

class TRLNetworkOperation : public TRLAsyncOperation {
public:
    explicit TRLNetworkOperation(std::string APIKey) : APIKey_(std::move(APIKey)) {}
    const std::string& APIKey() const { return APIKey_; }

    platform::URLRequest mutableRequestWithDefaultHTTPHeadersForURL(const std::string& url, double timeout) const;
    platform::URLRequest mutableRequestWithDefaultHTTPHeaderFieldsAndTimeoutForURL(const std::string& url) const;
    static std::string userAgentString();
    // The current locale's identifier ("en_US"), from the environment.
    static std::string localeIdentifier();

private:
    std::string APIKey_;
};
