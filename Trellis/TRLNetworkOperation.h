#pragma once
// The base of the kit platform's network operations: an asynchronous operation with the API key
// and the request base that stamps the kit's identification headers.

#include "Trellis/TRLAsyncOperation.h"

#include "platform/foundation/url_request.h"

#include <string>

// The kit's developer token, sent with every platform request.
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
