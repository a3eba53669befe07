#pragma once
// Turns a finished response into done, failed or to be retried, with an error in the domain
// "TRLNetworkError". Plain functions, no state; any thread.
//
// Response types: 0 success (200, 201, 202, 204, 304), 1 other failure (and no status), 2 client
// error, 3 retryable (408, 5xx), 4 rate-limited (420, 429).

#include "platform/foundation/error.h"
#include "platform/foundation/url_request.h"
#include "platform/network/url_session.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

inline constexpr std::string_view TRLNetworkErrorDomain = "TRLNetworkError";

enum TRLNetworkClientResponseType {
    TRLNetworkClientResponseSuccess = 0,
    TRLNetworkClientResponseFailure = 1,
    TRLNetworkClientResponseInvalid = 2,
    TRLNetworkClientResponseRetry = 3,
    TRLNetworkClientResponseBackOff = 4,
};

namespace TRLNetworkErrorCode {
inline constexpr std::int64_t retryable = -1;
inline constexpr std::int64_t taskNotCreated = -3;
inline constexpr std::int64_t failed = -4;
inline constexpr std::int64_t clientError = -5;
inline constexpr std::int64_t retryLimitReached = -6;
} // namespace TRLNetworkErrorCode

// Delays never pass this many seconds before they become timers (a power of a large Retry-After
// would otherwise overflow any timer).
inline constexpr double TRLMaximumRetryDelay = 3600;

class TRLNetworkResponseHandler {
public:
    using ResponseOptional = std::optional<platform::URLResponse>;

    static std::optional<std::string> headerForResponse(const ResponseOptional& response, const std::string& key);
    // Seconds: the header read as a number; missing, negative or unreadable: 2.
    static double retryValueForResponse(const ResponseOptional& response);
    static std::string requestIdForResponse(const ResponseOptional& response);
    static bool contentTypeForResponse(const ResponseOptional& response, const platform::URLRequest& request);
    static std::int64_t cancelReasonFromURLError(const platform::ErrorRef& error);
    static bool retryableURLError(const platform::ErrorRef& error);
    static platform::ErrorRef errorForCode(std::int64_t code, platform::DictionaryRef userInfo);
    static platform::ErrorRef errorForResponse(const ResponseOptional& response, int type, int status);
    static void clientResponseType(const ResponseOptional& response, const std::function<void(int type, int status)>& handler);
    static void handleCompletedResponse(const ResponseOptional& response, const platform::URLRequest& originalRequest,
                                        const platform::ErrorRef& error,
                                        const std::function<void(bool retry, const platform::ErrorRef& error)>& block);
};
